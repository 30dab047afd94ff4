// The legacy edition: two-dimensional 8- and 16-bit grayscale FITS with
// headers of at most four blocks. It keeps no header with the document;
// instead it holds the header of the last file opened for as long as the
// library is loaded, and every save writes that header, brought into line
// with the image (or a new nine-card header while none is held).
#pragma once

#include <cstdint>

#include "entry/core.h"
#include "fits/card.h"

namespace legacy {

constexpr int kMaxHeaderBlocks = 4;
constexpr int kMaxCards = kMaxHeaderBlocks * kCardsPerBlock;     // 144
constexpr int kHeldHeaderBytes = kMaxHeaderBlocks * kBlockBytes;  // 11520
constexpr int kIdentCardLimit = 35;  // the card goes in only before END at index 0..34

struct PluginGlobals : PluginCore {
  // The header of the last file opened, whole blocks; held exactly when its
  // first byte is 'S'. Lives as long as the record, shared by every document.
  char heldHeader[kHeldHeaderBytes];
};

// Module-wide header buffer of the current open or save.
struct HeaderStore {
  char cards[kHeldHeaderBytes];  // filled from index 0 by each open or save
  int16_t cardCount;             // cards put in since the open began
  int16_t headerBlocks;          // blocks of the held (or just built) header; 0 after loading
  int32_t headerBytesTaken;      // header bytes read in the current open
  bool identCardPresent;         // the header being read has a STARVANE card
};

extern HeaderStore gStore;
extern int16_t gHostDepth;       // opening: BITPIX; saving: the host's depth
extern int16_t gHostSampleBytes; // gHostDepth / 8
extern float gBzero;             // single precision, as this edition always kept them
extern float gBscale;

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

}  // namespace legacy
