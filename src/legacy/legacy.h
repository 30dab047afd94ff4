// The legacy edition: two-dimensional 8- and 16-bit grayscale FITS with
// headers of at most four blocks. It keeps no header with the document;
// instead it holds the header of the last file opened for as long as the
// library is loaded, and every save writes that header, brought into line
// with the image (or a new nine-card header while none is held).
#pragma once

#include <cstdint>

#include "shared/core.h"
#include "fits/card.h"

namespace legacy {

constexpr int kMaxHeaderBlocks = 4;
constexpr int kMaxCards = kMaxHeaderBlocks * kCardsPerBlock;     // 144
// A save may add a block to the header it holds (a BZERO card behind a full one).
constexpr int kHeldHeaderBlocks = kMaxHeaderBlocks + 1;
constexpr int kHeldHeaderBytes = kHeldHeaderBlocks * kBlockBytes;  // 14400
constexpr int kIdentCardLimit = 35;  // the card goes in only before END at index 0..34

struct PluginGlobals : PluginCore {
  // The header of the last file opened, whole blocks; held exactly when its
  // first byte is 'S'. Lives as long as the record, shared by every document.
  char heldHeader[kHeldHeaderBytes];
};

// The header of the current open or save, as it is read or rewritten.
struct HeaderScratch {
  char cards[kHeldHeaderBytes];  // filled from index 0 by each open or save
  int16_t cardCount;             // cards put in since the open began
  int16_t headerBlocks;          // blocks of the held (or just built) header; 0 after loading
  bool identCardPresent;         // the header being read has a STARVANE card
};

// The image of the current open or save.
struct LegacyImage {
  int16_t sampleBytes;  // opening: BITPIX / 8; saving: the host's depth / 8
  bool topDown;         // opening: ROWORDER = 'TOP-DOWN'
};

extern HeaderScratch gScratch;
extern LegacyImage gLegacyImage;

// Steps, one per selector that does something.
void ReadPrepare(PluginGlobals& g);
void ReadStart(PluginGlobals& g);
void ReadContinue(PluginGlobals& g);
void FilterFile(PluginGlobals& g);
void OptionsStart(PluginGlobals& g);
void EstimateStart(PluginGlobals& g);
void WriteStart(PluginGlobals& g);

// Blocks of the held header: headerBlocks, or (should the count have been
// lost) the blocks up to its END card; 0 when no header is held.
int heldHeaderBlocks(const PluginGlobals& g);

// The edition's own identification card, in legacy_header.cpp:
// STARVANE = 'Photoshop Plugin by <maker>'.
void layIdentCard(char* card);

}  // namespace legacy
