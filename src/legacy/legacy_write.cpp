// Saving: the options and estimate steps, and the write start that writes
// the whole file: the held (rewritten) or a new header, the rows, the fill.
#include <cstdio>
#include <cstring>

#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/legacy_messages.h"
#include "platform/platform.h"

namespace legacy {

namespace {

// Subtracted from 16-bit samples: 32768 under a BZERO card, 0 for a held
// header that has none and no room for one.
uint16_t gWriteOffset = kUnsignedOffset;

// Writes at most 65535 bytes; answers the count written (0 when the write fails).
uint16_t fileWrite(intptr_t file, uint16_t count, const void* buffer) {
  UINT done = _lwrite(HFILE(file), static_cast<LPCCH>(buffer), count);
  if (done == UINT(HFILE_ERROR)) return 0;
  return uint16_t(done);
}

void writeHeader(PluginGlobals& g, int32_t bytes, const char* header) {
  if (g.result != noErr) return;
  if (fileWrite(g.formatRecord->dataFork, uint16_t(bytes), header) < bytes)
    recordError(g, dskFulErr);
}

void writeRow(PluginGlobals& g) {
  if (g.result != noErr) return;
  if (gHostSampleBytes == 2)
    encodeRow16(static_cast<unsigned char*>(g.rowBuffer), g.rowBufferBytes / 2, gWriteOffset);
  if (fileWrite(g.formatRecord->dataFork, uint16_t(g.rowBufferBytes), g.rowBuffer) <
      g.rowBufferBytes)
    recordError(g, eofErr);
}

void writeFill(PluginGlobals& g, int64_t written) {
  if (g.result != noErr) return;
  static const char zeros[kBlockBytes] = {};
  auto fill = uint16_t((kBlockBytes - written % kBlockBytes) % kBlockBytes);
  if (fill > 0 && fileWrite(g.formatRecord->dataFork, fill, zeros) < fill) recordError(g, eofErr);
}

// One plane of 8 or 16 bits in a grayscale mode: all that two axes of
// BITPIX 8 or 16 can describe.
bool describesImage(const FormatRecord* fr) {
  return fr->planes == 1 && (fr->depth == 8 || fr->depth == 16) &&
         (fr->imageMode == plugInModeGrayScale || fr->imageMode == plugInModeGray16);
}

}  // namespace

int heldHeaderBlocks(const PluginGlobals& g) {
  if (g.heldHeader[0] != 'S') return 0;
  if (gStore.headerBlocks >= 1 && gStore.headerBlocks <= kMaxHeaderBlocks) return gStore.headerBlocks;
  for (int i = 0; i < kMaxCards; ++i)
    if (keywordIs(g.heldHeader + i * kCardBytes, "END     ")) return i / kCardsPerBlock + 1;
  return 0;
}

void OptionsStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g)) return;
  g.formatRecord->data = nullptr;
}

void EstimateStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g)) return;
  FormatRecord* fr = g.formatRecord;
  int blocks = heldHeaderBlocks(g);
  if (blocks == 0) blocks = 1;
  int64_t bytes = int64_t(fr->imageSize.h) * (fr->depth / 8) * fr->imageSize.v * fr->planes +
                  int64_t(kBlockBytes) * blocks;
  if (bytes > INT32_MAX) bytes = INT32_MAX;
  fr->minDataBytes = fr->maxDataBytes = int32_t(bytes);
  fr->data = nullptr;
}

void WriteStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g)) return;
  FormatRecord* fr = g.formatRecord;
  const int16_t rows = fr->imageSize.v, columns = fr->imageSize.h, planes = fr->planes;
  if (!describesImage(fr)) {
    char message[200];
    std::snprintf(message, sizeof message, messages::kBadSaveImage, int(fr->depth), int(planes),
                  int(fr->imageMode));
    MessageBoxA(nullptr, message, messages::kSaveCaption, MB_OK);
    recordError(g, userCanceledErr);
    return;
  }
  fileSeek(fr->dataFork, FILE_BEGIN, 0);
  gHostDepth = fr->depth;
  gHostSampleBytes = int16_t(gHostDepth / 8);

  gWriteOffset = kUnsignedOffset;
  if (int blocks = heldHeaderBlocks(g)) {
    std::memcpy(gStore.cards, g.heldHeader, size_t(blocks) * kBlockBytes);
    if (!rewriteHeader(gStore.cards, blocks, gHostDepth, columns, rows) && gHostSampleBytes == 2) {
      // Offset samples need a BZERO card; with no room for one they are
      // written unoffset, as a header without BZERO reads them back.
      char bzero[kCardBytes];
      layCard(bzero, "BZERO", "32768.0");
      if (int grown = insertBeforeEnd(gStore.cards, blocks, bzero))
        blocks = grown;
      else
        gWriteOffset = 0;
    }
    std::memcpy(g.heldHeader, gStore.cards, size_t(blocks) * kBlockBytes);
    gStore.headerBlocks = int16_t(blocks);
  } else {
    buildHeader(gStore.cards, gHostDepth, columns, rows);
    gStore.headerBlocks = 1;
  }
  const int32_t headerBytes = int32_t(gStore.headerBlocks) * kBlockBytes;
  writeHeader(g, headerBytes, gStore.cards);
  if (g.result != noErr) return;

  const int32_t total = int32_t(planes) * rows;
  int32_t done = 0;
  if (acquireRowBuffer(g, gHostSampleBytes)) {
    describeRowTransfer(g, gHostSampleBytes);
    for (int16_t p = 0; g.result == noErr && p < planes; ++p) {
      fr->loPlane = fr->hiPlane = p;
      for (int16_t r = 0; g.result == noErr && r < rows; ++r) {
        fr->theRect.top = r;
        fr->theRect.bottom = int16_t(r + 1);
        recordError(g, fr->advanceState());
        writeRow(g);
        ++done;
        reportProgress(fr, done, total);
      }
    }
  }
  const int32_t rowBytes = g.rowBufferBytes;
  fr->data = nullptr;
  releaseRowBuffer(g);
  writeFill(g, int64_t(headerBytes) + int64_t(total) * rowBytes);
}

}  // namespace legacy
