// The save: options and estimate (nothing asked of the user), the header
// store taken from the document, then header, rows and fill in one step.
#include <cstdio>
#include <cstring>

#include "entry/messages.h"
#include "fits/header_store.h"
#include "host/host_services.h"
#include "platform/platform.h"
#include "write/write_internal.h"

namespace {

int64_t bytesWritten = 0;

// Only 8- and 16-bit samples have a FITS encoding here.
bool refuseUnsupportedDepth(PluginGlobals& g) {
  const int depth = g.formatRecord->depth;
  if (depth == 8 || depth == 16) return false;
  char message[128];
  std::snprintf(message, sizeof message, messages::kBadSaveDepth, depth);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, userCanceledErr);
  return true;
}

void writeHeader(PluginGlobals& g, int64_t bytes, const char* header) {
  if (g.result != noErr) return;
  int32_t count = int32_t(bytes);
  recordError(g, fileWrite(g.formatRecord->dataFork, &count, header));
}

void writeRow(PluginGlobals& g) {
  if (g.result != noErr) return;
  encodeRow(g.rowBuffer, g.rowBufferBytes / 2, gImage.hostSampleBytes, gImage.bzero != 0.0);
  int32_t count = g.rowBufferBytes;
  recordError(g, fileWrite(g.formatRecord->dataFork, &count, g.rowBuffer));
}


void writeFile(PluginGlobals& g) {
  FormatRecord* fr = g.formatRecord;
  if (!requireHostSuites(g) || refuseUnsupportedDepth(g)) return;
  fileSeek(fr->dataFork, FILE_BEGIN, 0);
  const int16_t rows = fr->imageSize.v;
  const int16_t planes = fr->planes;
  gImage.hostDepth = fr->depth;
  gImage.hostSampleBytes = int16_t(fr->depth / 8);

  if (!gStore.cards && !createStore()) return (void)recordError(g, memFullErr);
  if (!storedHeaderUsable()) {
    buildNewHeader(fr, gStore.cards);
    g.headerLength = kBlockBytes;
    gStore.headerBlocks = 1;
    gImage.bzero = 32768.0;  // the new header always has BZERO
  }
  writeHeader(g, g.headerLength, gStore.cards);
  bytesWritten += g.headerLength;
  if (g.result != noErr) return;

  const int32_t total = int32_t(rows) * planes;
  int32_t done = 0;
  if (!acquireRowBuffer(g, gImage.hostSampleBytes)) return;
  describeRowTransfer(g, gImage.hostSampleBytes);
  for (int16_t p = 0; g.result == noErr && p < planes; ++p) {
    fr->loPlane = fr->hiPlane = p;
    for (int16_t r = 0; g.result == noErr && r < rows; ++r) {
      fr->theRect.top = r;
      fr->theRect.bottom = int16_t(r + 1);
      recordError(g, fr->advanceState());
      writeRow(g);
      bytesWritten += g.rowBufferBytes;
      reportProgress(fr, ++done, total);
    }
  }
  fr->data = nullptr;
  releaseRowBuffer(g);

  const int64_t fill = roundUpToBlock(bytesWritten) - bytesWritten;
  if (g.result == noErr && fill > 0) {
    static const char zeros[kBlockBytes] = {};
    int32_t count = int32_t(fill);
    recordError(g, fileWrite(fr->dataFork, &count, zeros));
  }
}

}  // namespace

void OptionsStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g) || refuseUnsupportedDepth(g)) return;
  g.formatRecord->data = nullptr;
}

void EstimateStart(PluginGlobals& g) {
  if (g.result != noErr) return;
  if (g.headerLength == 0) g.headerLength = kBlockBytes;
  if (!requireHostSuites(g)) return;
  FormatRecord* fr = g.formatRecord;
  int64_t estimate = int64_t(fr->imageSize.h) * (fr->depth / 8) * fr->planes * fr->imageSize.v +
                     g.headerLength;
  // The host's fields are 32-bit: a larger file saturates.
  int32_t bytes = estimate > INT32_MAX ? INT32_MAX : int32_t(estimate);
  fr->minDataBytes = bytes;
  fr->maxDataBytes = bytes;
  fr->data = nullptr;
}

void WritePrepare(PluginGlobals& g) {
  if (g.result != noErr) return;
  bytesWritten = 0;
  g.formatRecord->maxData = 0;
  if (!createStore() || !loadStoredHeader(g) || !rewriteStoredHeader(g))
    recordError(g, memFullErr);
}

void WriteStart(PluginGlobals& g) {
  if (g.result != noErr) return;
  writeFile(g);
}

void WriteFinish(PluginGlobals& g) {
  (void)g;
  releaseStore();
}
