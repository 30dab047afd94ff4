// The open's walk over a file's headers, shared by its steps: one header
// read into the store, the HDU found that opens by default or the one a
// script names, and the planes asked of it.
#pragma once

#include <cstdint>

#include "fits/hdu_choice.h"
#include "fits/hdu_walk.h"
#include "fits/refusal.h"
#include "host/descriptor.h"
#include "main/globals.h"

namespace header_walk {

// The message shown and the result recorded for a file this module cannot open.
void refuse(PluginGlobals& g, const char* message, OSErr code);

// One header read into the store from card `first` on.
struct HeaderSpan {
  int64_t first;  // index of its first card in the store
  int64_t cards;  // whole blocks of cards, END's block the last
  bool ended;     // false: the file ended at its first card (no HDU there)
};

// Reads a header from the source's position: cards until the block holding
// END is complete. Cards after END in its block are blanks; a zero byte in
// column 0 makes a card blank.
bool readHeaderCards(PluginGlobals& g, HeaderSpan* span, bool primary = false);

// The header's cards in the store.
char* spanCards(const HeaderSpan& span);

// The data of the HDU whose header is `span`, or false (a message shown)
// when its header cannot say.
// `primary` names the primary header in the message.
bool dataSize(PluginGlobals& g, const HeaderSpan& span, HduSize* size, bool primary = false);

// The image whose data start at `dataOffset`; a tile-compressed one's header
// is made plain.
bool takeImage(PluginGlobals& g, HeaderSpan* image, int64_t dataOffset, bool tiled, bool lengthKnown,
               int64_t length);

// The default walk (default_walk.cpp).

// From an empty primary HDU to the first image: the HDUs between are
// skipped by their sizes, checked against the file's length.
bool findImage(PluginGlobals& g, int64_t offset, bool lengthKnown, int64_t length,
               HeaderSpan* image, int64_t* index);

// Whether the primary HDU is the image when no script names one: the
// question a host's listing asks too. A header whose data cannot be sized is
// taken, for its checks to tell why it cannot be opened.
bool primaryOpensByDefault(const HeaderSpan& span);

// The named walk (named_walk.cpp).

// The image a script names, by number or by EXTNAME and EXTVER: the walk
// from the primary HDU by HDU, each header but the primary's and the chosen
// one's dropped from the store. A name the file cannot answer is refused
// with the file's HDUs listed, never answered with another image.
bool findRequested(PluginGlobals& g, const ImageRequest& request, const HeaderSpan& primary,
                   bool lengthKnown, int64_t length, HeaderSpan* image, int64_t* index);

// The plane choice (plane_choice.cpp).

// The planes a script asks of the image: one (P >= 1) or all (0). Answers
// the planes to open and the bytes of data before the first, or false (a
// message shown) when the image has no such plane or more planes than a
// document holds.
bool choosePlanes(PluginGlobals& g, const ImageRequest& request, const HeaderSpan& image,
                  int64_t index, const HeaderFacts& facts, int* planes, int64_t* skipBytes,
                  bool* multichannel);

}  // namespace header_walk
