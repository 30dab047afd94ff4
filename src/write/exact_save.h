// A 32-bit document saved back in its source's encoding. The open made
// float32 physical values of BITPIX 32, 64 and -64 data (and of scaled -32
// data), which float32 cannot always hold; when the source still matches
// the document's record, a first pass over the host's rows beside the
// source's stored values decides whether every sample can be written in
// the source's BITPIX with its BZERO, BSCALE and BLANK. A sample as the
// open delivered it goes back as its stored value; a changed one only when
// it encodes exactly. Then the image's header is the kept one with the
// source's encoding restored, and an unchanged open and save writes the
// source's data bytes; otherwise the save writes BITPIX -32 as before.
#pragma once

#include <cstdint>

#include "main/globals.h"
#include "write/save_sink.h"

// The encoding the source image's header states (`cards` whole blocks, as
// the carry's walk read them), into the plan.
void noteSourceEncoding(CarryPlan& c, const char* header, int64_t cards);

// Whether the save may keep the source's encoding (g.carry.exact): a 32-bit
// document of a plainly stored image whose source matches, whose size and
// planes are the ones opened, saved plain or gzipped.
void planExact(PluginGlobals& g);

// The first pass: the host's rows beside the source's. True when every
// sample fits the source's encoding; otherwise g.carry.exact is cleared and
// a box says the image is saved as 32-bit float. Counts the first half of
// `progressTotal`.
bool exactSamplesFit(PluginGlobals& g, bool topDown, int32_t progressTotal);

// The kept image header (`count` cards, `room` fit) given the source's
// encoding back: BITPIX, BSCALE, BZERO and BLANK as the source has them and
// the float opening's HISTORY card gone. Answers the cards after it, or -1
// when a card finds no room.
int64_t restoreSourceEncoding(const CarryPlan& c, char* cards, int64_t count, int64_t room);

// The second pass: the host's rows written in the source's encoding into the
// sink, counting the second half of `progressTotal`.
void writeExactRows(PluginGlobals& g, SaveSink& sink, bool topDown, int32_t progressTotal);
