// ReadContinue: the data array, row by row, to the host. 8-bit rows go over
// as they are read; 16-bit data are converted into a 16-bit image held whole,
// then handed over in a second pass; 32-bit data are read twice, once for
// their range and once to map each row onto it, so that nothing the size of
// the image is held beside the host's.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "entry/messages.h"
#include "fits/byte_order.h"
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

namespace {

// The 16-bit conversion over a row, samples taken through `load`.
template <class Load>
void convert16(Load load, int64_t count, double bscale, double bzero, uint16_t* out) {
  // The common scalings, exact without floating point.
  if (bscale == 1.0 && bzero == 32768.0) {
    for (int64_t i = 0; i < count; ++i) out[i] = uint16_t(load(i) ^ 0x8000u);
    return;
  }
  if (bscale == 1.0 && bzero == 0.0) {
    for (int64_t i = 0; i < count; ++i) out[i] = load(i);
    return;
  }
  const bool isSigned = bzero != 0.0;
  for (int64_t i = 0; i < count; ++i) {
    uint16_t bits = load(i);
    double raw = isSigned ? double(int16_t(bits)) : double(bits);
    double v = raw * bscale + bzero;
    if (!(v >= 0.0)) v = 0.0;  // NaN too
    if (v > 65535.0) v = 65535.0;
    out[i] = uint16_t(v);      // the whole part
  }
}

// floor(x + 0.5) clamped to 0..65535 is x + 0.5 clamped, then truncated:
// for values from 0 up both round down. NaN gives 0.
inline uint16_t scaleToHost(double physical, double lo, double span) {
  double t = (physical - lo) / span * 65535.0 + 0.5;
  t = t >= 0.0 ? t : 0.0;
  t = t <= 65535.0 ? t : 65535.0;
  return uint16_t(int32_t(t));
}

// The scaling of 32-bit samples, taken from ImageState for a row's loop.
struct Scaling32 {
  double bscale, bzero;
  bool hasBlank;
  int64_t blank;
};

// NaN for infinities and NaN, x itself otherwise: x * 0 is NaN exactly for
// the non-finite, and adding x back leaves every finite x as it was. No
// comparison, so that a loop of it vectorises.
inline double finiteOrNaN(double x) { return x * 0.0 + x; }

// Physical value of a sample in host order; NaN for those that become 0.
inline double physicalOf(float raw, const Scaling32& s) {
  return finiteOrNaN(double(raw) * s.bscale + s.bzero);
}
inline double physicalOf(int32_t raw, const Scaling32& s) {
  double v = finiteOrNaN(double(raw) * s.bscale + s.bzero);
  return s.hasBlank && raw == s.blank ? NAN : v;
}

}  // namespace

void convertRow16(const unsigned char* big, int64_t count, double bscale, double bzero,
                  uint16_t* out) {
  // In place, the samples are loaded through `out` itself: one array, so the
  // compiler vectorises without an overlap check that would fail.
  if (static_cast<const void*>(big) == out)
    return convert16([out](int64_t i) { return swapBig16(out[i]); }, count, bscale, bzero, out);
  convert16(
      [big](int64_t i) {
        uint16_t v;
        std::memcpy(&v, big + 2 * i, 2);
        return swapBig16(v);
      },
      count, bscale, bzero, out);
}

namespace {

// Rows are read a chunk at a time: fewer, larger reads, and a chunk still
// fits the cache for the conversion that follows.
constexpr int64_t kReadChunkBytes = 64 * 1024;

int64_t rowsPerChunk(int64_t rowBytes) {
  return rowBytes >= kReadChunkBytes ? 1 : kReadChunkBytes / rowBytes;
}

void showNoMemory(PluginGlobals& g) {
  MessageBoxA(nullptr, messages::kNoMemory, messages::kReportCaption, MB_OK);
  recordError(g, memFullErr);
}


// Reads `bytes` into `buffer`; a short read is eofErr. What was not read is
// zeroed either way.
bool readBytes(PluginGlobals& g, void* buffer, int64_t bytes) {
  if (g.result != noErr) return false;
  int32_t count = int32_t(bytes);
  OSErr e = fileRead(g.formatRecord->dataFork, &count, buffer);
  if (e != noErr) count = 0;
  if (count < bytes) std::memset(static_cast<char*>(buffer) + count, 0, size_t(bytes - count));
  if (!recordError(g, e)) return false;
  return count < bytes ? recordError(g, eofErr) : true;
}

// The file's rows one at a time, read a chunk at a time into `work`. A
// failure (short file, read error) stands at the first row it spoils, so
// the rows before it are handed over as if each had been read alone.
struct RowSource {
  unsigned char* work;
  int64_t rowBytes;
  int64_t chunkRows;
  int64_t rowsLeft;   // rows of the data array not yet asked of the file
  int64_t ready;      // whole rows in `work`
  int64_t next;       // the next of them to hand out
  OSErr failure;      // what the row after the ready ones meets
};

RowSource rowSource(unsigned char* work, int64_t rowBytes, int64_t rows) {
  return RowSource{work, rowBytes, rowsPerChunk(rowBytes), rows, 0, 0, noErr};
}

// The next row, or null when it cannot be read whole (the failure recorded).
unsigned char* nextRow(PluginGlobals& g, RowSource& s) {
  if (g.result != noErr) return nullptr;
  if (s.next == s.ready) {
    if (s.failure != noErr || s.rowsLeft == 0) {
      recordError(g, s.failure != noErr ? s.failure : OSErr(eofErr));
      return nullptr;
    }
    const int64_t rows = s.chunkRows < s.rowsLeft ? s.chunkRows : s.rowsLeft;
    const int32_t bytes = int32_t(rows * s.rowBytes);
    int32_t count = bytes;
    OSErr e = fileRead(g.formatRecord->dataFork, &count, s.work);
    if (e != noErr) count = 0;
    s.rowsLeft -= rows;
    s.ready = count / s.rowBytes;
    s.next = 0;
    s.failure = e != noErr ? e : count < bytes ? OSErr(eofErr) : OSErr(noErr);
    if (s.ready == 0) return nextRow(g, s);
  }
  return s.work + s.rowBytes * s.next++;
}

void handOver(PluginGlobals& g, int16_t row) {
  FormatRecord* fr = g.formatRecord;
  fr->theRect.top = row;
  fr->theRect.bottom = int16_t(row + 1);
  if (g.result == noErr) recordError(g, fr->advanceState());
}

void readPlanes8(PluginGlobals& g, unsigned char* work, int32_t total) {
  FormatRecord* fr = g.formatRecord;
  RowSource source = rowSource(work, g.rowBufferBytes, int64_t(gImage.planes) * fr->imageSize.v);
  int32_t done = 0;
  for (int16_t p = 0; g.result == noErr && p < gImage.planes; ++p) {
    fr->loPlane = fr->hiPlane = p;
    for (int16_t k = 0; g.result == noErr && k < fr->imageSize.v; ++k) {
      if (const unsigned char* row = nextRow(g, source))
        std::memcpy(g.rowBuffer, row, size_t(g.rowBufferBytes));
      handOver(g, k);
      reportProgress(fr, ++done, total);
    }
  }
}

// First pass of 16-bit data: the rows read straight into the value buffer
// and converted there.
void readPlanes16(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  const int64_t columns = fr->imageSize.h;
  const int64_t rows = int64_t(gImage.planes) * fr->imageSize.v;
  const int64_t chunkRows = rowsPerChunk(columns * 2);
  auto* values = static_cast<uint16_t*>(sampleValues);
  for (int64_t r = 0; g.result == noErr && r < rows; r += chunkRows) {
    const int64_t n = chunkRows < rows - r ? chunkRows : rows - r;
    uint16_t* at = values + r * columns;
    // A short read still converts what it zero-filled, then stops the pass.
    readBytes(g, at, n * columns * 2);
    convertRow16(reinterpret_cast<const unsigned char*>(at), n * columns, gImage.bscale,
                 gImage.bzero, at);
    sampleCursor = (r + n) * columns;
  }
}

// Second pass of 16-bit data: the converted image to the host, row by row.
void deliverSamples16(PluginGlobals& g, int32_t total) {
  FormatRecord* fr = g.formatRecord;
  const int64_t columns = fr->imageSize.h;
  sampleCursor = 0;
  int32_t done = 0;
  for (int16_t p = 0; g.result == noErr && p < gImage.planes; ++p) {
    fr->loPlane = fr->hiPlane = p;
    for (int16_t k = 0; g.result == noErr && k < fr->imageSize.v; ++k) {
      std::memcpy(g.rowBuffer, static_cast<uint16_t*>(sampleValues) + sampleCursor,
                  size_t(columns) * 2);
      sampleCursor += columns;
      handOver(g, k);
      reportProgress(fr, ++done, total);
    }
  }
}

Scaling32 scaling32() { return Scaling32{gImage.bscale, gImage.bzero, gImage.hasBlank, gImage.blank}; }

// A chunk of 32-bit samples stays bytes; each sample is loaded through
// memcpy, which the compiler turns into plain (vector) loads.
inline uint32_t bitsAt(const unsigned char* p, int64_t i) {
  uint32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}
inline float floatAt(const unsigned char* p, int64_t i) {
  float v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}
inline int32_t intAt(const unsigned char* p, int64_t i) {
  int32_t v;
  std::memcpy(&v, p + 4 * i, 4);
  return v;
}

// Four-byte big-endian samples into host order, in place: each half's bytes
// swapped, then the halves, in 16-bit steps that vectorise (a 32-bit swap
// becomes a scalar one on the baseline instruction set). Float infinities
// become NaN on the way, as they would after scaling.
void toHostOrder32(unsigned char* bytes, int64_t count, bool isFloat) {
  const uint16_t exponent = isFloat ? 0x7F80u : 0u;  // integers never match
  for (int64_t i = 0; i < count; ++i) {
    uint16_t first, second;
    std::memcpy(&first, bytes + 4 * i, 2);
    std::memcpy(&second, bytes + 4 * i + 2, 2);
    uint16_t high = swapBig16(first), low = swapBig16(second);
    const uint16_t nonFinite = uint16_t(0u - unsigned((high & exponent) == 0x7F80u));
    high = uint16_t((high & ~nonFinite) | (0x7FC0u & nonFinite));
    low = uint16_t(low & ~nonFinite);
    std::memcpy(bytes + 4 * i, kHostBigEndian ? &high : &low, 2);
    std::memcpy(bytes + 4 * i + 2, kHostBigEndian ? &low : &high, 2);
  }
}

inline double physicalAt(const unsigned char* p, int64_t i, bool isFloat, const Scaling32& s) {
  return isFloat ? physicalOf(floatAt(p, i), s) : physicalOf(intAt(p, i), s);
}

// The range sample by sample; for scalings where the shortcut below could
// overflow.
void widenRange(const unsigned char* p, int64_t count, bool isFloat, const Scaling32& s,
                RangeMap* range) {
  for (int64_t i = 0; i < count; ++i) {
    double v = physicalAt(p, i, isFloat, s);
    if (std::isnan(v)) continue;
    if (!range->any || v < range->lo) range->lo = v;
    if (!range->any || v > range->hi) range->hi = v;
    range->any = true;
  }
}

// raw x BSCALE + BZERO keeps the order of the raw values (rounding is
// monotonic), so the physical range is that of the two raw extremes, found
// with integer minima and maxima, which vectorise. Floats compare through
// their order keys. lo > hi while no sample counts.
struct RawExtremes {
  int32_t lo, hi;
};

// Signed comparison of keys is the floats' order; the map is its own inverse.
inline int32_t orderKey(uint32_t bits) {
  return int32_t(bits ^ ((0u - (bits >> 31)) & 0x7FFFFFFFu));
}

// Scalings for which no finite raw value (at most 3.4e38) overflows.
bool extremesSuffice(const Scaling32& s) {
  return std::fabs(s.bscale) <= 1e250 && std::fabs(s.bzero) <= 1e300;
}

// Samples that do not count become INT32_MAX for the minimum and INT32_MIN
// for the maximum through masks, not selects: the compiler vectorises those.
void widenExtremes(const unsigned char* p, int64_t count, bool isFloat, const Scaling32& s,
                   RawExtremes* e) {
  int32_t lo = e->lo, hi = e->hi;
  if (isFloat) {
    for (int64_t i = 0; i < count; ++i) {
      const uint32_t bits = bitsAt(p, i);
      const uint32_t skip = 0u - uint32_t((bits & 0x7F800000u) == 0x7F800000u);  // NaN
      const uint32_t key = uint32_t(orderKey(bits));
      const int32_t low = int32_t((key & ~skip) | (0x7FFFFFFFu & skip));
      const int32_t high = int32_t((key & ~skip) | (0x80000000u & skip));
      lo = low < lo ? low : lo;
      hi = high > hi ? high : hi;
    }
  } else {
    const bool blankFits = s.hasBlank && s.blank >= INT32_MIN && s.blank <= INT32_MAX;
    const uint32_t blankCounts = blankFits ? ~0u : 0u;
    const int32_t blank = blankFits ? int32_t(s.blank) : 0;
    for (int64_t i = 0; i < count; ++i) {
      const uint32_t bits = bitsAt(p, i);
      const uint32_t skip = (0u - uint32_t(int32_t(bits) == blank)) & blankCounts;
      const int32_t low = int32_t((bits & ~skip) | (0x7FFFFFFFu & skip));
      const int32_t high = int32_t((bits & ~skip) | (0x80000000u & skip));
      lo = low < lo ? low : lo;
      hi = high > hi ? high : hi;
    }
  }
  *e = RawExtremes{lo, hi};
}

RangeMap rangeOfExtremes(const RawExtremes& e, bool isFloat, const Scaling32& s) {
  if (e.lo > e.hi) return RangeMap{0.0, 0.0, false};
  double a, b;
  if (isFloat) {
    uint32_t low = uint32_t(orderKey(uint32_t(e.lo))), high = uint32_t(orderKey(uint32_t(e.hi)));
    float fl, fh;
    std::memcpy(&fl, &low, 4);
    std::memcpy(&fh, &high, 4);
    a = physicalOf(fl, s);
    b = physicalOf(fh, s);
  } else {
    a = physicalOf(e.lo, s);
    b = physicalOf(e.hi, s);
  }
  // A negative BSCALE turns the order round.
  return a <= b ? RangeMap{a, b, true} : RangeMap{b, a, true};
}

void mapRow32(const unsigned char* p, int64_t count, bool isFloat, const Scaling32& s,
              const RangeMap& range, uint16_t* out) {
  if (!range.any || range.hi <= range.lo) {
    std::memset(out, 0, size_t(count) * 2);
    return;
  }
  const double lo = range.lo, span = range.hi - range.lo;
  if (isFloat && s.bscale == 1.0 && s.bzero == 0.0) {
    // x * 1 + 0 is x but for the sign of a zero, which maps alike, and the
    // infinities are NaN already: the common float file's loop is shorter.
    for (int64_t i = 0; i < count; ++i) out[i] = scaleToHost(double(floatAt(p, i)), lo, span);
  } else if (isFloat) {
    for (int64_t i = 0; i < count; ++i) out[i] = scaleToHost(physicalOf(floatAt(p, i), s), lo, span);
  } else {
    for (int64_t i = 0; i < count; ++i) out[i] = scaleToHost(physicalOf(intAt(p, i), s), lo, span);
  }
}

// 32-bit data: a first read of the whole array for the range of its values,
// then a second from the data's start that maps each row onto that range.
void readPlanes32(PluginGlobals& g, unsigned char* work, int32_t total) {
  FormatRecord* fr = g.formatRecord;
  const int64_t columns = fr->imageSize.h;
  const int64_t rowFileBytes = columns * 4;
  const int64_t rows = int64_t(gImage.planes) * fr->imageSize.v;
  const int64_t chunkRows = rowsPerChunk(rowFileBytes);
  const bool isFloat = gImage.isFloat;
  const Scaling32 s = scaling32();
  const bool byExtremes = extremesSuffice(s);
  RangeMap range = {0.0, 0.0, false};
  RawExtremes extremes = {INT32_MAX, INT32_MIN};
  for (int64_t r = 0; g.result == noErr && r < rows; r += chunkRows) {
    const int64_t n = chunkRows < rows - r ? chunkRows : rows - r;
    if (!readBytes(g, work, n * rowFileBytes)) break;
    toHostOrder32(work, n * columns, isFloat);
    if (byExtremes)
      widenExtremes(work, n * columns, isFloat, s, &extremes);
    else
      widenRange(work, n * columns, isFloat, s, &range);
  }
  if (g.result != noErr) return;
  if (byExtremes) range = rangeOfExtremes(extremes, isFloat, s);

  fileSeek(fr->dataFork, FILE_BEGIN, g.headerLength);
  RowSource source = rowSource(work, rowFileBytes, rows);
  auto* out = static_cast<uint16_t*>(g.rowBuffer);
  int32_t done = 0;
  for (int16_t p = 0; g.result == noErr && p < gImage.planes; ++p) {
    fr->loPlane = fr->hiPlane = p;
    for (int16_t k = 0; g.result == noErr && k < fr->imageSize.v; ++k) {
      if (unsigned char* row = nextRow(g, source)) {
        toHostOrder32(row, columns, isFloat);
        mapRow32(row, columns, isFloat, s, range, out);
      }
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
  const int64_t rowFileBytes = int64_t(fr->imageSize.h) * gImage.fileSampleBytes;

  if (gImage.fileSampleBytes >= 2) {
    // A file too short for its data would fail before any row is handed
    // over; say so before taking memory for the whole image.
    if (gFileLengthKnown && gImage.fileLength < int64_t(g.headerLength) + gImage.dataBytes)
      return (void)recordError(g, eofErr);
  }
  if (gImage.fileSampleBytes == 2) {
    int64_t samples = int64_t(fr->imageSize.v) * fr->imageSize.h * gImage.planes;
    releaseSampleValues();
    sampleValues = std::malloc(size_t(samples) * 2);
    if (!sampleValues) return (void)recordError(g, memFullErr);
    sampleCursor = 0;
  }
  if (!acquireRowBuffer(g, gImage.hostSampleBytes)) return;

  describeRowTransfer(g, gImage.hostSampleBytes);

  if (gImage.fileSampleBytes == 2) {
    readPlanes16(g);
    if (g.result == noErr) deliverSamples16(g, total);
    return;
  }
  // 8- and 32-bit rows pass through one chunk of working memory.
  auto* work = static_cast<unsigned char*>(
      std::malloc(size_t(rowsPerChunk(rowFileBytes) * rowFileBytes)));
  if (!work) return showNoMemory(g);
  if (gImage.fileSampleBytes == 1)
    readPlanes8(g, work, total);
  else if (gImage.fileSampleBytes == 4)
    readPlanes32(g, work, total);
  std::free(work);
}

}  // namespace

void ReadContinue(PluginGlobals& g) {
  if (g.result != noErr) return;
  readPixels(g);
  g.formatRecord->data = nullptr;
  releaseRowBuffers(g);
  storeHeaderInHost(g);
}
