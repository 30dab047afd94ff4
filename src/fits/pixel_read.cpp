// ReadContinue: the data array, row by row, to the host. 8-bit rows go over
// as they are read; 16- and 32-bit data are converted into a 16-bit image
// held whole (32-bit data needs its range first), then handed over in a
// second pass.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "entry/messages.h"
#include "fits/header_store.h"
#include "fits/read_internal.h"
#include "platform/platform.h"

void* sampleValues = nullptr;
int64_t sampleCursor = 0;

void releaseSampleValues() {
  std::free(sampleValues);
  sampleValues = nullptr;
  sampleCursor = 0;
}

void releaseRowBuffers(PluginGlobals& g) {
  releaseSampleValues();
  releaseRowBuffer(g);
}

void convertRow16(const unsigned char* big, int64_t count, double bscale, double bzero,
                  uint16_t* out) {
  // The common scalings, exact without floating point.
  if (bscale == 1.0 && bzero == 32768.0) {
    for (int64_t i = 0; i < count; ++i)
      out[i] = uint16_t(((big[2 * i] << 8) | big[2 * i + 1]) ^ 0x8000);
    return;
  }
  if (bscale == 1.0 && bzero == 0.0) {
    for (int64_t i = 0; i < count; ++i) out[i] = uint16_t((big[2 * i] << 8) | big[2 * i + 1]);
    return;
  }
  const bool isSigned = bzero != 0.0;
  for (int64_t i = 0; i < count; ++i) {
    uint16_t bits = uint16_t((big[2 * i] << 8) | big[2 * i + 1]);
    double raw = isSigned ? double(int16_t(bits)) : double(bits);
    double v = raw * bscale + bzero;
    if (!(v >= 0.0)) v = 0.0;  // NaN too
    if (v > 65535.0) v = 65535.0;
    out[i] = uint16_t(v);      // the whole part
  }
}

double physical32(uint32_t raw, bool isFloat, double bscale, double bzero, bool hasBlank,
                  int64_t blank) {
  double value;
  if (isFloat) {
    float f;
    std::memcpy(&f, &raw, sizeof f);
    value = double(f);
  } else {
    int32_t i = int32_t(raw);
    if (hasBlank && i == blank) return NAN;
    value = double(i);
  }
  value = value * bscale + bzero;
  return std::isfinite(value) ? value : NAN;
}

uint16_t mapToHost(double physical, const RangeMap& range) {
  if (!range.any || std::isnan(physical) || range.hi <= range.lo) return 0;
  double scaled = (physical - range.lo) / (range.hi - range.lo) * 65535.0;
  double rounded = std::floor(scaled + 0.5);
  if (rounded < 0.0) rounded = 0.0;
  if (rounded > 65535.0) rounded = 65535.0;
  return uint16_t(rounded);
}

namespace {

void showNoMemory(PluginGlobals& g) {
  MessageBoxA(nullptr, messages::kNoMemory, messages::kReportCaption, MB_OK);
  recordError(g, memFullErr);
}

void reportProgress(const FormatRecord* fr, int32_t done, int32_t total) {
  if (fr->progressProc) fr->progressProc(done, total);
}

// Reads `bytes` into `buffer`; a short read is eofErr, the missing tail zeroed.
bool readBytes(PluginGlobals& g, void* buffer, int32_t bytes) {
  if (g.result != noErr) return false;
  int32_t count = bytes;
  if (!recordError(g, fileRead(g.formatRecord->dataFork, &count, buffer))) return false;
  if (count < bytes) {
    std::memset(static_cast<char*>(buffer) + count, 0, size_t(bytes - count));
    return recordError(g, eofErr);
  }
  return true;
}

void handOver(PluginGlobals& g, int16_t row) {
  FormatRecord* fr = g.formatRecord;
  fr->theRect.top = row;
  fr->theRect.bottom = int16_t(row + 1);
  if (g.result == noErr) recordError(g, fr->advanceState());
}

void readPlanes8(PluginGlobals& g, int32_t total) {
  FormatRecord* fr = g.formatRecord;
  int32_t done = 0;
  for (int16_t p = 0; g.result == noErr && p < gImage.planes; ++p) {
    fr->loPlane = fr->hiPlane = p;
    for (int16_t k = 0; g.result == noErr && k < fr->imageSize.v; ++k) {
      readBytes(g, g.rowBuffer, g.rowBufferBytes);
      handOver(g, k);
      reportProgress(fr, ++done, total);
    }
  }
}

// First pass of buffered data: every row read and converted (16-bit) or kept
// raw in host byte order (32-bit), with the physical range.
void readPlanesBuffered(PluginGlobals& g, unsigned char* work, RangeMap* range) {
  const FormatRecord* fr = g.formatRecord;
  const int64_t columns = fr->imageSize.h;
  const int32_t rowFileBytes = int32_t(columns * gImage.fileSampleBytes);
  for (int16_t p = 0; g.result == noErr && p < gImage.planes; ++p) {
    for (int16_t k = 0; g.result == noErr && k < fr->imageSize.v; ++k) {
      bool whole = readBytes(g, work, rowFileBytes);
      if (gImage.fileSampleBytes == 2) {
        convertRow16(work, columns, gImage.bscale, gImage.bzero,
                     static_cast<uint16_t*>(sampleValues) + sampleCursor);
      } else {
        uint32_t* raw = static_cast<uint32_t*>(sampleValues) + sampleCursor;
        for (int64_t i = 0; i < columns; ++i) {
          const unsigned char* b = work + 4 * i;
          raw[i] = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
          if (!whole) continue;
          double v = physical32(raw[i], gImage.isFloat, gImage.bscale, gImage.bzero,
                                gImage.hasBlank, gImage.blank);
          if (std::isnan(v)) continue;
          if (!range->any || v < range->lo) range->lo = v;
          if (!range->any || v > range->hi) range->hi = v;
          range->any = true;
        }
      }
      sampleCursor += columns;
    }
  }
}

// Second pass: the converted image to the host, row by row.
void deliverSamples(PluginGlobals& g, const RangeMap& range, int32_t total) {
  FormatRecord* fr = g.formatRecord;
  const int64_t columns = fr->imageSize.h;
  auto* row = static_cast<uint16_t*>(g.rowBuffer);
  sampleCursor = 0;
  int32_t done = 0;
  for (int16_t p = 0; g.result == noErr && p < gImage.planes; ++p) {
    fr->loPlane = fr->hiPlane = p;
    for (int16_t k = 0; g.result == noErr && k < fr->imageSize.v; ++k) {
      if (gImage.fileSampleBytes == 2) {
        std::memcpy(row, static_cast<uint16_t*>(sampleValues) + sampleCursor,
                    size_t(columns) * 2);
      } else {
        const uint32_t* raw = static_cast<uint32_t*>(sampleValues) + sampleCursor;
        for (int64_t i = 0; i < columns; ++i)
          row[i] = mapToHost(physical32(raw[i], gImage.isFloat, gImage.bscale, gImage.bzero,
                                        gImage.hasBlank, gImage.blank),
                             range);
      }
      sampleCursor += columns;
      handOver(g, k);
      reportProgress(fr, ++done, total);
    }
  }
}

void readPixels(PluginGlobals& g) {
  FormatRecord* fr = g.formatRecord;
  if (gImage.bscale == 0.0) gImage.bscale = 1.0;
  disposeImageResources(g);
  const int32_t total = int32_t(fr->imageSize.v) * gImage.planes;
  const bool buffered = gImage.fileSampleBytes >= 2;

  if (buffered) {
    // A file too short for its data would fail before any row is handed
    // over; say so before taking memory for the whole image.
    if (gFileLengthKnown && gImage.fileLength < int64_t(g.headerLength) + gImage.dataBytes)
      return (void)recordError(g, eofErr);
    int64_t samples = int64_t(fr->imageSize.v) * fr->imageSize.h * gImage.planes;
    size_t bytes = size_t(samples) * (gImage.fileSampleBytes == 2 ? 2 : 4);
    releaseSampleValues();
    sampleValues = std::malloc(bytes);
    if (!sampleValues) return (void)recordError(g, memFullErr);
    sampleCursor = 0;
  }
  if (!acquireRowBuffer(g, gImage.hostSampleBytes)) return;

  fr->theRect.left = 0;
  fr->theRect.right = fr->imageSize.h;
  fr->colBytes = gImage.hostSampleBytes;
  fr->rowBytes = g.rowBufferBytes;
  fr->planeBytes = 0;
  fr->data = g.rowBuffer;

  if (!buffered) return readPlanes8(g, total);

  auto* work = static_cast<unsigned char*>(
      std::malloc(size_t(fr->imageSize.h) * size_t(gImage.fileSampleBytes)));
  if (!work) return showNoMemory(g);
  RangeMap range = {0.0, 0.0, false};
  readPlanesBuffered(g, work, &range);
  std::free(work);
  if (g.result == noErr) deliverSamples(g, range, total);
}

}  // namespace

void ReadContinue(PluginGlobals& g) {
  if (g.result != noErr) return;
  readPixels(g);
  g.formatRecord->data = nullptr;
  releaseRowBuffers(g);
  storeHeaderInHost(g);
}
