// Opening a file: the overwrite warning, the header with its four-block
// limit into the held header, the rows, and the file test.
#include <cstdio>
#include <cstring>

#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/legacy_messages.h"
#include "platform/platform.h"

namespace legacy {

HeaderStore gStore;
int16_t gHostDepth;
int16_t gHostSampleBytes;
float gBzero;
float gBscale = 1.0f;

namespace {

// What the header said, as read (64-bit, before any check).
struct Geometry {
  bool hasBitpix, hasNaxis1, hasNaxis2;
  int64_t bitpix, naxis1, naxis2;
};

void appendCard(const char* card, bool endSeen) {
  if (gStore.cardCount >= kMaxCards) return;
  if (endSeen && !gStore.identCardPresent && gStore.cardCount < kIdentCardLimit) {
    layIdentCard(gStore.cards + gStore.cardCount * kCardBytes);
    ++gStore.cardCount;
    gStore.identCardPresent = true;
  }
  std::memcpy(gStore.cards + gStore.cardCount * kCardBytes, card, kCardBytes);
  ++gStore.cardCount;
}

void applyKeyword(const char* card, Geometry& geo, bool& endSeen) {
  if (keywordIs(card, "BITPIX  ")) {
    geo.hasBitpix = true;
    geo.bitpix = readInteger(card);
  } else if (keywordIs(card, "NAXIS1  ")) {
    geo.hasNaxis1 = true;
    geo.naxis1 = readInteger(card);
  } else if (keywordIs(card, "NAXIS2  ")) {
    geo.hasNaxis2 = true;
    geo.naxis2 = readInteger(card);
  } else if (keywordIs(card, "BZERO   ")) {
    gBzero = float(readReal(card));
  } else if (keywordIs(card, "BSCALE  ")) {
    gBscale = float(readReal(card));
  } else if (keywordIs(card, "END     ")) {
    endSeen = true;
  } else if (keywordIs(card, "STARVANE")) {
    gStore.identCardPresent = true;
  }
}

// The text shown when the header cannot be described; empty when it can.
void describeRefusal(const Geometry& geo, char* message, size_t bytes) {
  message[0] = '\0';
  if (!geo.hasBitpix)
    std::snprintf(message, bytes, messages::kMissingKeyword, "BITPIX");
  else if (geo.bitpix != 8 && geo.bitpix != 16)
    std::snprintf(message, bytes, messages::kBadBitpix, (long long)geo.bitpix);
  else if (!geo.hasNaxis1)
    std::snprintf(message, bytes, messages::kMissingKeyword, "NAXIS1");
  else if (geo.naxis1 < 1 || geo.naxis1 > 32767)
    std::snprintf(message, bytes, messages::kAxisRange, "NAXIS1", (long long)geo.naxis1);
  else if (!geo.hasNaxis2)
    std::snprintf(message, bytes, messages::kMissingKeyword, "NAXIS2");
  else if (geo.naxis2 < 1 || geo.naxis2 > 32767)
    std::snprintf(message, bytes, messages::kAxisRange, "NAXIS2", (long long)geo.naxis2);
}

void refuse(PluginCore& g, const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption, MB_OK);
  recordError(g, formatCannotRead);
}

bool readRow(PluginGlobals& g) {
  if (g.result != noErr) return false;
  int32_t count = g.rowBufferBytes;
  if (!recordError(g, fileRead(g.formatRecord->dataFork, &count, g.rowBuffer))) return false;
  if (count < g.rowBufferBytes) return recordError(g, eofErr);
  if (gHostSampleBytes == 2)
    decodeRow16(static_cast<unsigned char*>(g.rowBuffer), g.rowBufferBytes / 2, gBscale, gBzero);
  return true;
}

}  // namespace

void ReadPrepare(PluginGlobals& g) {
  if (g.result != noErr) return;
  if (g.heldHeader[0] == 'S')
    MessageBoxA(nullptr, messages::kOverwriteText, messages::kOverwriteCaption, MB_OK);
}

void ReadStart(PluginGlobals& g) {
  if (g.result != noErr) return;
  FormatRecord* fr = g.formatRecord;
  gStore.cardCount = 0;
  gStore.identCardPresent = false;
  bool endSeen = false;
  gBzero = 0.0f;
  gBscale = 1.0f;
  if (!requireHostSuites(g)) return;

  fileSeek(fr->dataFork, FILE_BEGIN, 0);
  char card[kCardBytes];
  if (!readCard(g, card)) return;
  gStore.headerBytesTaken = kCardBytes;
  appendCard(card, endSeen);
  if (!isFitsSignature(card)) return refuse(g, messages::kNotFits, messages::kHeaderCaption);

  // Counted here and kept only on success: a failed open leaves the held header as it was.
  int blocks = 0;
  Geometry geo = {};
  for (;;) {
    if (gStore.headerBytesTaken % kBlockBytes == 0 && endSeen) break;
    if (!readCard(g, card)) return;
    gStore.headerBytesTaken += kCardBytes;
    if (gStore.headerBytesTaken % kBlockBytes == 0 && ++blocks > kMaxHeaderBlocks)
      return refuse(g, messages::kTooBigText, messages::kTooBigCaption);
    // What follows END in its block is not header: kept as read, not interpreted.
    if (!endSeen) applyKeyword(card, geo, endSeen);
    appendCard(card, endSeen);
  }

  char message[160];
  describeRefusal(geo, message, sizeof message);
  if (message[0]) return refuse(g, message, messages::kHeaderCaption);

  gHostDepth = int16_t(geo.bitpix);
  gHostSampleBytes = int16_t(gHostDepth / 8);
  fr->imageSize.h = int16_t(geo.naxis1);
  fr->imageSize.v = int16_t(geo.naxis2);
  fr->depth = gHostDepth;
  fr->planes = 1;
  fr->imageMode = plugInModeGrayScale;
  fr->imageRsrcData = nullptr;
  fr->imageRsrcSize = 0;
  std::memcpy(g.heldHeader, gStore.cards, size_t(blocks) * kBlockBytes);
  gStore.headerBlocks = int16_t(blocks);
}

void ReadContinue(PluginGlobals& g) {
  if (g.result != noErr) return;
  FormatRecord* fr = g.formatRecord;
  disposeImageResources(g);
  const int32_t total = int32_t(fr->imageSize.v) * fr->planes;
  int32_t done = 0;
  if (acquireRowBuffer(g, fr->depth / 8)) {
    describeRowTransfer(g, gHostSampleBytes);
    for (int16_t p = 0; g.result == noErr && p < fr->planes; ++p) {
      fr->loPlane = fr->hiPlane = p;
      for (int16_t r = 0; g.result == noErr && r < fr->imageSize.v; ++r) {
        fr->theRect.top = r;
        fr->theRect.bottom = int16_t(r + 1);
        if (readRow(g)) recordError(g, fr->advanceState());
        ++done;
        reportProgress(fr, done, total);
      }
    }
  }
  fr->data = nullptr;
  releaseRowBuffer(g);
}

void FilterFile(PluginGlobals& g) { testFitsFile(g); }

}  // namespace legacy
