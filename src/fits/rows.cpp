#include "fits/rows.h"

#include <cmath>
#include <cstring>

#include "codec/byte_order.h"

namespace {

// floor(x + 0.5) clamped to 0..65535 is x + 0.5 clamped, then truncated:
// for values from 0 up both round down. NaN gives 0.
inline uint16_t scaleToHost(double physical, double lo, double span, double steps,
                            double floorHalf) {
  double t = (physical - lo) / span * steps + floorHalf;
  t = t >= 0.0 ? t : 0.0;
  t = t <= 65535.0 ? t : 65535.0;
  return uint16_t(int32_t(t));
}

// NaN for infinities and NaN, x itself otherwise: x * 0 is NaN exactly for
// the non-finite, and adding x back leaves every finite x as it was. No
// comparison, so that a loop of it vectorises.
inline double finiteOrNaN(double x) { return x * 0.0 + x; }

// Physical value of a sample in host order; NaN for the undefined.
inline double physicalOf(float raw, const Scaling32& s) {
  return finiteOrNaN(double(raw) * s.bscale + s.bzero);
}
inline double physicalOf(double raw, const Scaling32& s) {
  return finiteOrNaN(raw * s.bscale + s.bzero);
}
inline double physicalOf(int32_t raw, const Scaling32& s) {
  double v = finiteOrNaN(double(raw) * s.bscale + s.bzero);
  return (s.hasBlank & (raw == s.blank)) ? NAN : v;  // no branch: the loop vectorises
}
inline double physicalOf(int64_t raw, const Scaling32& s) {
  double v = finiteOrNaN(double(raw) * s.bscale + s.bzero);
  return s.hasBlank && raw == s.blank ? NAN : v;
}

// A chunk of samples stays bytes; each sample is loaded through memcpy,
// which the compiler turns into plain (vector) loads.
template <class T>
inline T sampleAt(const unsigned char* p, int64_t i) {
  T v;
  std::memcpy(&v, p + sizeof(T) * i, sizeof(T));
  return v;
}

inline double physicalAt(const unsigned char* p, int64_t i, int sampleBytes, bool isFloat,
                         const Scaling32& s) {
  if (sampleBytes == 8)
    return isFloat ? physicalOf(sampleAt<double>(p, i), s) : physicalOf(sampleAt<int64_t>(p, i), s);
  return isFloat ? physicalOf(sampleAt<float>(p, i), s) : physicalOf(sampleAt<int32_t>(p, i), s);
}

// The range sample by sample; for 64-bit data and for scalings where the
// shortcut below could overflow.
void widenRange(const unsigned char* p, int64_t count, int sampleBytes, bool isFloat,
                const Scaling32& s, RangeMap* range) {
  for (int64_t i = 0; i < count; ++i) {
    double v = physicalAt(p, i, sampleBytes, isFloat, s);
    if (std::isnan(v)) {
      range->undefined = true;
      continue;
    }
    if (!range->any || v < range->lo) range->lo = v;
    if (!range->any || v > range->hi) range->hi = v;
    range->any = true;
  }
}

// raw x BSCALE + BZERO keeps the order of the raw values (rounding is
// monotonic), so the physical range of 32-bit data is that of the two raw
// extremes, found with integer minima and maxima, which vectorise. Floats
// compare through their order keys.

// Signed comparison of keys is the floats' order; the map is its own inverse.
inline int32_t orderKey(uint32_t bits) {
  return int32_t(bits ^ ((0u - (bits >> 31)) & 0x7FFFFFFFu));
}

// Scalings for which no finite raw value (at most 3.4e38) overflows.
bool extremesSuffice(const Scaling32& s) {
  return std::fabs(s.bscale) <= 1e250 && std::fabs(s.bzero) <= 1e300;
}

// The fast loops in a version for AVX2 where the processor has it (chosen
// at load time) and one for the baseline instruction set; where the system
// cannot choose (Windows), the baseline one.
#if defined(__GNUC__) && defined(__ELF__) && defined(__x86_64__) && !defined(__clang__)
#define STARVANE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define STARVANE_VECTOR_CLONES
#endif
// Inlined into each version, so that each is compiled for its instruction set.
#if defined(__GNUC__)
#define STARVANE_INLINE inline __attribute__((always_inline))
#else
#define STARVANE_INLINE inline
#endif

// A 4-byte sample's bits: in host order, or as stored (big-endian), put
// together from its two halves each swapped, in 16-bit steps that vectorise
// on the baseline instruction set too.
template <bool Stored>
STARVANE_INLINE uint32_t bitsAt(const unsigned char* p, int64_t i) {
  if (!Stored) return sampleAt<uint32_t>(p, i);
  const uint32_t high = swapBig16(sampleAt<uint16_t>(p, 2 * i));
  const uint32_t low = swapBig16(sampleAt<uint16_t>(p, 2 * i + 1));
  return (high << 16) | low;
}

// Samples that do not count become INT32_MAX for the minimum and INT32_MIN
// for the maximum through masks, not selects: the compiler vectorises those.
// Float infinities and NaN alike do not count, so samples as stored give
// what their host-order form (infinities made NaN) gives.
template <bool Stored>
STARVANE_INLINE void extremesOf(const unsigned char* p, int64_t count, bool isFloat,
                                const Scaling32& s, RangeScan* scan) {
  int32_t lo = scan->lo, hi = scan->hi;
  uint32_t skipped = 0;
  if (isFloat) {
    for (int64_t i = 0; i < count; ++i) {
      const uint32_t bits = bitsAt<Stored>(p, i);
      const uint32_t skip = 0u - uint32_t((bits & 0x7F800000u) == 0x7F800000u);  // NaN
      const uint32_t key = uint32_t(orderKey(bits));
      const int32_t low = int32_t((key & ~skip) | (0x7FFFFFFFu & skip));
      const int32_t high = int32_t((key & ~skip) | (0x80000000u & skip));
      lo = low < lo ? low : lo;
      hi = high > hi ? high : hi;
      skipped |= skip;
    }
  } else {
    const bool blankFits = s.hasBlank && s.blank >= INT32_MIN && s.blank <= INT32_MAX;
    const uint32_t blankCounts = blankFits ? ~0u : 0u;
    const int32_t blank = blankFits ? int32_t(s.blank) : 0;
    for (int64_t i = 0; i < count; ++i) {
      const uint32_t bits = bitsAt<Stored>(p, i);
      const uint32_t skip = (0u - uint32_t(int32_t(bits) == blank)) & blankCounts;
      const int32_t low = int32_t((bits & ~skip) | (0x7FFFFFFFu & skip));
      const int32_t high = int32_t((bits & ~skip) | (0x80000000u & skip));
      lo = low < lo ? low : lo;
      hi = high > hi ? high : hi;
      skipped |= skip;
    }
  }
  scan->lo = lo;
  scan->hi = hi;
  scan->undefined = scan->undefined || skipped != 0;
}

STARVANE_VECTOR_CLONES void widenExtremes(const unsigned char* p, int64_t count, bool isFloat,
                                          const Scaling32& s, RangeScan* scan) {
  extremesOf<false>(p, count, isFloat, s, scan);
}
STARVANE_VECTOR_CLONES void widenExtremesStored(const unsigned char* p, int64_t count,
                                                bool isFloat, const Scaling32& s,
                                                RangeScan* scan) {
  extremesOf<true>(p, count, isFloat, s, scan);
}

RangeMap rangeOfExtremes(const RangeScan& e, bool isFloat, const Scaling32& s) {
  if (e.lo > e.hi) return RangeMap{0.0, 0.0, false, e.undefined};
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
  return a <= b ? RangeMap{a, b, true, e.undefined} : RangeMap{b, a, true, e.undefined};
}

// Four-byte samples: each half's bytes swapped, then the halves, in 16-bit
// steps that vectorise (a 32-bit swap becomes a scalar one on the baseline
// instruction set). Float infinities become NaN on the way, as they would
// after scaling.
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

// Eight-byte samples; non-finite doubles are told by their physical value.
void toHostOrder64(unsigned char* bytes, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    uint32_t high, low;
    std::memcpy(&high, bytes + 8 * i, 4);
    std::memcpy(&low, bytes + 8 * i + 4, 4);
    high = swapBig32(high);
    low = swapBig32(low);
    std::memcpy(bytes + 8 * i, kHostBigEndian ? &high : &low, 4);
    std::memcpy(bytes + 8 * i + 4, kHostBigEndian ? &low : &high, 4);
  }
}

// The mapping of one row. The fast loop multiplies by a factor taken once,
// steps / span, in place of a division a sample; it agrees with the exact
// formula but within a hair of a rounding boundary. Each result is taken
// moved a hair down and a hair up: where the two differ, the sample lies
// that near a boundary and gets the exact formula, so the output is what
// the division gives. The loop has one load, two conversions and one store,
// which the compiler vectorises.
struct Mapping {
  double lo, span, steps, floorHalf, factor;
  // kHair, handed in rather than known where the loops are compiled: a
  // constant there turns the clamps into branches, and the loop stays scalar.
  double hair;
};

// The two formulas' results differ by a few units in the last place of
// values below 65536; a hair is far more than that.
constexpr double kHair = 1e-9;

// The value a sample maps from: raw (floats with BSCALE 1 and BZERO 0) or
// physical. Samples as stored are 4-byte ones read big-endian in place; a
// float infinity among them gives NaN, as in host order (toHostOrder).
template <class T, bool Raw, bool Stored>
STARVANE_INLINE double valueAt(const unsigned char* p, int64_t i, const Scaling32& s) {
  T x;
  if (Stored) {
    const uint32_t bits = bitsAt<true>(p, i);
    std::memcpy(&x, &bits, sizeof x);
  } else {
    x = sampleAt<T>(p, i);
  }
  if (Raw) return Stored ? finiteOrNaN(double(x)) : double(x);
  return physicalOf(x, s);
}

// The fast loop's clamp to 0..65535, NaN to 0. Strict comparisons, which
// the compiler makes single max and min instructions; a zero of either sign
// truncates to 0 all the same.
STARVANE_INLINE double clampToHost(double t) {
  t = t > 0.0 ? t : 0.0;
  return t < 65535.0 ? t : 65535.0;
}

template <class T, bool Raw, bool Stored>
STARVANE_INLINE uint32_t mapFast(const unsigned char* p, int64_t count, const Scaling32& s,
                                 const Mapping& m, uint16_t* out) {
  // Locals, not the records' fields: the loop then has nothing to reload.
  const double lo = m.lo, factor = m.factor, floorHalf = m.floorHalf, hair = m.hair;
  const Scaling32 scaling = s;
  uint32_t differ = 0;
  for (int64_t i = 0; i < count; ++i) {
    const double v = valueAt<T, Raw, Stored>(p, i, scaling);
    const double t = clampToHost((v - lo) * factor + floorHalf);
    const int32_t down = int32_t(t - hair), up = int32_t(t + hair);
    differ |= uint32_t(down ^ up);
    out[i] = uint16_t(down);
  }
  return differ;
}

// A piece of a row at a time: a piece with a sample near a boundary is
// gone over again while it is in the cache.
constexpr int64_t kPieceSamples = 4096;

template <class T, bool Raw, bool Stored>
STARVANE_INLINE void mapPieces(const unsigned char* p, int64_t count, const Scaling32& s,
                               const Mapping& m, uint16_t* out) {
  for (int64_t at = 0; at < count; at += kPieceSamples) {
    const int64_t n = count - at < kPieceSamples ? count - at : kPieceSamples;
    const unsigned char* piece = p + at * int64_t(sizeof(T));
    if (mapFast<T, Raw, Stored>(piece, n, s, m, out + at) == 0) continue;
    for (int64_t i = 0; i < n; ++i) {
      const double v = valueAt<T, Raw, Stored>(piece, i, s);
      const double t = clampToHost((v - m.lo) * m.factor + m.floorHalf);
      if (int32_t(t - m.hair) != int32_t(t + m.hair))
        out[at + i] = scaleToHost(v, m.lo, m.span, m.steps, m.floorHalf);
    }
  }
}

STARVANE_VECTOR_CLONES void mapFloat(const unsigned char* p, int64_t count, const Scaling32& s,
                                     const Mapping& m, bool raw, bool stored, uint16_t* out) {
  if (stored)
    raw ? mapPieces<float, true, true>(p, count, s, m, out)
        : mapPieces<float, false, true>(p, count, s, m, out);
  else
    raw ? mapPieces<float, true, false>(p, count, s, m, out)
        : mapPieces<float, false, false>(p, count, s, m, out);
}
STARVANE_VECTOR_CLONES void mapInt32(const unsigned char* p, int64_t count, const Scaling32& s,
                                     const Mapping& m, bool, bool stored, uint16_t* out) {
  if (stored)
    mapPieces<int32_t, false, true>(p, count, s, m, out);
  else
    mapPieces<int32_t, false, false>(p, count, s, m, out);
}
STARVANE_VECTOR_CLONES void mapDouble(const unsigned char* p, int64_t count, const Scaling32& s,
                                      const Mapping& m, bool, bool, uint16_t* out) {
  mapPieces<double, false, false>(p, count, s, m, out);
}
STARVANE_VECTOR_CLONES void mapInt64(const unsigned char* p, int64_t count, const Scaling32& s,
                                     const Mapping& m, bool, bool, uint16_t* out) {
  mapPieces<int64_t, false, false>(p, count, s, m, out);
}

}  // namespace

namespace {
STARVANE_VECTOR_CLONES void convert16InPlace(uint16_t* out, int64_t count) {
  for (int64_t i = 0; i < count; ++i) out[i] = uint16_t(swapBig16(out[i]) ^ 0x8000u);
}
STARVANE_VECTOR_CLONES void convert16(const unsigned char* big, int64_t count, uint16_t* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = uint16_t(swapBig16(sampleAt<uint16_t>(big, i)) ^ 0x8000u);
}
}  // namespace

void convertRow16(const unsigned char* big, int64_t count, uint16_t* out) {
  // In place, the samples are loaded through `out` itself: one array, so the
  // compiler vectorises without an overlap check that would fail.
  if (static_cast<const void*>(big) == out) return convert16InPlace(out, count);
  convert16(big, count, out);
}

void encodeRow(void* row, int64_t samples, int sampleBytes) {
  if (sampleBytes != 2) return;
  auto* s = static_cast<uint16_t*>(row);
  // u - 32768 as a signed sample is u with its top bit inverted. Loaded and
  // stored as whole samples, so that the row vectorises.
  for (int64_t i = 0; i < samples; ++i) s[i] = swapBig16(uint16_t(s[i] ^ 0x8000u));
}

void toHostOrder(unsigned char* bytes, int64_t count, int sampleBytes, bool isFloat) {
  if (sampleBytes == 8)
    toHostOrder64(bytes, count);
  else
    toHostOrder32(bytes, count, isFloat);
}

RangeScan beginRangeScan(const Scaling32& s, int sampleBytes) {
  return RangeScan{sampleBytes == 4 && extremesSuffice(s), INT32_MAX, INT32_MIN, false,
                   RangeMap{0.0, 0.0, false, false}};
}

void widenRangeScan(RangeScan& scan, const unsigned char* samples, int64_t count,
                    int sampleBytes, bool isFloat, const Scaling32& s) {
  if (scan.byExtremes)
    widenExtremes(samples, count, isFloat, s, &scan);
  else
    widenRange(samples, count, sampleBytes, isFloat, s, &scan.range);
}

void widenRangeScanStored(RangeScan& scan, const unsigned char* big, int64_t count, bool isFloat,
                          const Scaling32& s) {
  widenExtremesStored(big, count, isFloat, s, &scan);
}

RangeMap finishRangeScan(const RangeScan& scan, bool isFloat, const Scaling32& s) {
  return scan.byExtremes ? rangeOfExtremes(scan, isFloat, s) : scan.range;
}

namespace {

// mapRow and mapRowStored; `stored` only for 4-byte samples.
void mapSamples(const unsigned char* p, int64_t count, int sampleBytes, bool isFloat,
                const Scaling32& s, const RangeMap& range, bool stored, uint16_t* out) {
  const int h0 = mappedFloor(range);
  // A constant image (or none defined) gives h0 to every defined sample: a
  // span of 1 and no steps, NaN still falling to 0.
  const bool constant = !range.any || range.hi <= range.lo;
  Mapping m;
  m.lo = range.any ? range.lo : 0.0;
  m.span = constant ? 1.0 : range.hi - range.lo;
  m.steps = constant ? 0.0 : 65535.0 - h0;
  m.floorHalf = 0.5 + h0;
  m.factor = m.steps / m.span;
  m.hair = kHair;
  // A span below steps / DBL_MAX makes the factor infinite, and the fast
  // loop's (v - lo) * factor NaN: the division alone stays finite. A span
  // past DBL_MAX is infinite itself: the exact formula takes it halved.
  if (!std::isfinite(m.factor) || !std::isfinite(m.span)) {
    if (!stored) return mapRowExact(p, count, sampleBytes, isFloat, s, range, out);
    // The exact formula takes host order: a piece at a time put into it.
    unsigned char piece[kPieceSamples * 4];
    for (int64_t at = 0; at < count; at += kPieceSamples) {
      const int64_t n = count - at < kPieceSamples ? count - at : kPieceSamples;
      std::memcpy(piece, p + 4 * at, size_t(4 * n));
      toHostOrder(piece, n, 4, isFloat);
      mapRowExact(piece, n, 4, isFloat, s, range, out + at);
    }
    return;
  }
  // x * 1 + 0 is x but for the sign of a zero, which maps alike, and float
  // infinities are NaN already: the common float file's loop is shorter.
  const bool raw = isFloat && sampleBytes == 4 && s.bscale == 1.0 && s.bzero == 0.0;
  if (sampleBytes == 8)
    (isFloat ? mapDouble : mapInt64)(p, count, s, m, false, false, out);
  else
    (isFloat ? mapFloat : mapInt32)(p, count, s, m, raw, stored, out);
}

}  // namespace

void mapRow(const unsigned char* p, int64_t count, int sampleBytes, bool isFloat,
            const Scaling32& s, const RangeMap& range, uint16_t* out) {
  mapSamples(p, count, sampleBytes, isFloat, s, range, false, out);
}

void mapRowStored(const unsigned char* big, int64_t count, bool isFloat, const Scaling32& s,
                  const RangeMap& range, uint16_t* out) {
  mapSamples(big, count, 4, isFloat, s, range, true, out);
}

void mapRowExact(const unsigned char* p, int64_t count, int sampleBytes, bool isFloat,
                 const Scaling32& s, const RangeMap& range, uint16_t* out) {
  const int h0 = mappedFloor(range);
  const bool constant = !range.any || range.hi <= range.lo;
  const double lo = range.any ? range.lo : 0.0;
  const double span = constant ? 1.0 : range.hi - range.lo;
  const double steps = constant ? 0.0 : 65535.0 - h0;
  if (!std::isfinite(span)) {
    // A range wider than the largest double: halved, every term stays
    // finite (halving a double is exact), and the ratio is the same.
    const double halfLo = 0.5 * lo, halfSpan = 0.5 * range.hi - 0.5 * range.lo;
    for (int64_t i = 0; i < count; ++i)
      out[i] = scaleToHost(0.5 * physicalAt(p, i, sampleBytes, isFloat, s), halfLo, halfSpan,
                           steps, 0.5 + h0);
    return;
  }
  for (int64_t i = 0; i < count; ++i)
    out[i] = scaleToHost(physicalAt(p, i, sampleBytes, isFloat, s), lo, span, steps, 0.5 + h0);
}

void mappedScaling(const RangeMap& range, double* bscale, double* bzero) {
  const int h0 = mappedFloor(range);
  const double lo = range.any ? range.lo : 0.0;
  if (!range.any || range.hi <= range.lo) {
    *bscale = 1.0;
    *bzero = lo - h0 + 32768.0;
    return;
  }
  double s = (range.hi - range.lo) / (65535.0 - h0);
  // hi - lo may exceed the largest double where hi / 2 - lo / 2 cannot.
  if (!std::isfinite(s)) s = (0.5 * range.hi - 0.5 * range.lo) / (65535.0 - h0) * 2.0;
  *bscale = s;
  *bzero = lo - (h0 - 32768.0) * s;
  if (!std::isfinite(*bzero)) *bzero = (0.5 * lo - (h0 - 32768.0) * (0.5 * s)) * 2.0;
}

namespace {

inline uint32_t big32At(const unsigned char* p, int64_t i) {
  return swapBig32(sampleAt<uint32_t>(p, i));
}
inline uint64_t big64At(const unsigned char* p, int64_t i) {
  const uint64_t high = swapBig32(sampleAt<uint32_t>(p, 2 * i));
  const uint64_t low = swapBig32(sampleAt<uint32_t>(p, 2 * i + 1));
  return (high << 32) | low;
}
inline void putFloat(float* out, int64_t i, float v) { std::memcpy(out + i, &v, 4); }

// Through memcpy, as every sample here: the buffer holds floats.
STARVANE_VECTOR_CLONES void swap32InPlace(unsigned char* bytes, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t v = swapBig32(sampleAt<uint32_t>(bytes, i));
    std::memcpy(bytes + 4 * i, &v, 4);
  }
}

STARVANE_VECTOR_CLONES void scaledFloat32(const unsigned char* big, int64_t count,
                                          const Scaling32& s, float* out) {
  const double bscale = s.bscale, bzero = s.bzero;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t bits = big32At(big, i);
    float x;
    std::memcpy(&x, &bits, 4);
    putFloat(out, i, float(double(x) * bscale + bzero));
  }
}

STARVANE_VECTOR_CLONES void scaledInt32(const unsigned char* big, int64_t count, const Scaling32& s,
                                        float* out) {
  const double bscale = s.bscale, bzero = s.bzero;
  const bool blankFits = s.hasBlank && s.blank >= INT32_MIN && s.blank <= INT32_MAX;
  const int32_t blank = blankFits ? int32_t(s.blank) : 0;
  for (int64_t i = 0; i < count; ++i) {
    const int32_t raw = int32_t(big32At(big, i));
    const float v = float(double(raw) * bscale + bzero);
    putFloat(out, i, blankFits && raw == blank ? NAN : v);
  }
}

}  // namespace

void floatRow(const unsigned char* big, int64_t count, int sampleBytes, bool isFloat,
              const Scaling32& s, float* out) {
  if (sampleBytes == 4) {
    if (isFloat && s.bscale == 1.0 && s.bzero == 0.0) {
      if (static_cast<const void*>(big) != out) std::memcpy(out, big, size_t(count) * 4);
      return swap32InPlace(reinterpret_cast<unsigned char*>(out), count);
    }
    return isFloat ? scaledFloat32(big, count, s, out) : scaledInt32(big, count, s, out);
  }
  for (int64_t i = 0; i < count; ++i) {
    const uint64_t bits = big64At(big, i);
    if (isFloat) {
      double x;
      std::memcpy(&x, &bits, 8);
      putFloat(out, i, float(x * s.bscale + s.bzero));
    } else {
      const int64_t raw = int64_t(bits);
      putFloat(out, i, s.hasBlank && raw == s.blank ? NAN : float(double(raw) * s.bscale + s.bzero));
    }
  }
}

void encodeFloatRow(void* row, int64_t samples) {
  swap32InPlace(static_cast<unsigned char*>(row), samples);
}
