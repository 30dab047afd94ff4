// The mapping of data of more than 16 bits onto host samples: the rule on
// small cases, and the fast row loop agreeing bit for bit with the rule's
// own formula over many random rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "fits/rows.h"

namespace {

template <class T>
std::vector<unsigned char> bytesOf(const std::vector<T>& v) {
  std::vector<unsigned char> b(v.size() * sizeof(T));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

const Scaling32 kPlain{1.0, 0.0, false, 0};

TEST(MapRow, RangeOntoH0To65535RoundedUndefinedToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> samples;
    RangeMap range;
    std::vector<uint16_t> host;
  } cases[] = {
      {"all_defined_from_0", {-2.5f, 0.0f, 100.25f}, {-2.5, 100.25, true, false}, {0, 1595, 65535}},
      {"undefined_from_1", {-2.5f, float(nan), 100.25f}, {-2.5, 100.25, true, true}, {1, 0, 65535}},
      {"constant", {6.25f, 6.25f}, {6.25, 6.25, true, false}, {0, 0}},
      {"constant_with_undefined", {6.25f, float(nan)}, {6.25, 6.25, true, true}, {1, 0}},
      {"nothing_defined", {float(nan)}, {0.0, 0.0, false, true}, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint16_t> out(k.samples.size()), exact(k.samples.size());
    const std::vector<unsigned char> b = bytesOf(k.samples);
    mapRow(b.data(), int64_t(k.samples.size()), 4, true, kPlain, k.range, out.data());
    mapRowExact(b.data(), int64_t(k.samples.size()), 4, true, kPlain, k.range, exact.data());
    EXPECT_EQ(out, k.host);
    EXPECT_EQ(exact, k.host);
  }
}

// Finite samples whose range hi - lo exceeds the largest double still map
// end to end, with finite scaling.
TEST(MapRow, RangePastTheLargestDoubleMapsEndToEnd) {
  const double big = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::vector<double> samples;
    RangeMap range;
    std::vector<uint16_t> host;
  } cases[] = {
      {"plus_minus_1e308", {-1e308, 0.0, 1e308}, {-1e308, 1e308, true, false}, {0, 32768, 65535}},
      {"the_largest_both_ways", {-big, big, 0.0}, {-big, big, true, false}, {0, 65535, 32768}},
      {"with_undefined", {-1e308, std::nan(""), 1e308}, {-1e308, 1e308, true, true}, {1, 0, 65535}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint16_t> out(k.samples.size()), exact(k.samples.size());
    const std::vector<unsigned char> b = bytesOf(k.samples);
    mapRow(b.data(), int64_t(k.samples.size()), 8, true, kPlain, k.range, out.data());
    mapRowExact(b.data(), int64_t(k.samples.size()), 8, true, kPlain, k.range, exact.data());
    EXPECT_EQ(out, k.host);
    EXPECT_EQ(exact, k.host);
  }
}

// (u - 32768) x BSCALE + BZERO gives lo at h0 and hi at 65535.
TEST(MapRow, ScalingGivesBackTheRangeEnds) {
  const double big = std::numeric_limits<double>::max();
  for (const RangeMap& r : {RangeMap{-2.5, 100.25, true, false}, RangeMap{-2.5, 100.25, true, true},
                            RangeMap{1e-30, 3e-30, true, false}, RangeMap{7.0, 7.0, true, true},
                            RangeMap{-1e308, 1e308, true, false}, RangeMap{-big, big, true, true}}) {
    SCOPED_TRACE(r.hi);
    double bscale, bzero;
    mappedScaling(r, &bscale, &bzero);
    ASSERT_TRUE(std::isfinite(bscale) && std::isfinite(bzero));
    const int h0 = mappedFloor(r);
    // Halved, as a reader of the widest ranges must take them to stay finite.
    EXPECT_DOUBLE_EQ((h0 - 32768.0) * (bscale / 2) + bzero / 2, r.lo / 2);
    if (r.hi > r.lo) {
      EXPECT_NEAR((65535 - 32768.0) * (bscale / 2) + bzero / 2, r.hi / 2, 1e-12 * std::fabs(r.hi));
    }
  }
}

// Random rows of every mapped type against the exact formula, with NaN,
// infinities, denormals, -0 and values at the range's ends among them.
TEST(MapRow, FastLoopEqualsTheExactFormula) {
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0.0, -0.0,
                             std::numeric_limits<float>::denorm_min(), 1e-310};
  // Spans below 65535 / DBL_MAX, where steps / span is infinite, from trial 400 on.
  const double infiniteFactor = 65535.0 / std::numeric_limits<double>::max();
  for (int trial = 0; trial < 440; ++trial) {
    // A range from tiny to huge, sometimes with undefined samples.
    const bool belowSteps = trial >= 400;
    const double scale = belowSteps ? infiniteFactor * (0.01 + 0.98 * unit(rng))
                                    : std::pow(10.0, unit(rng) * 60.0 - 30.0);
    double lo = (unit(rng) - 0.5) * scale;
    double hi = lo + unit(rng) * scale + (trial % 7 == 0 ? 0.0 : scale * 1e-9);
    if (trial == 401) lo = 0.0, hi = 1e-310;  // samples 0, 5e-311 and 1e-310 among them
    const RangeMap range{lo, hi, true, trial % 3 == 0};
    const Scaling32 s = trial % 5 == 0 ? Scaling32{-0.5, 3.0, true, 77} : kPlain;
    const int n = 4096;
    std::vector<float> f(n);
    std::vector<double> d(n);
    std::vector<int32_t> i32(n);
    std::vector<int64_t> i64(n);
    for (int i = 0; i < n; ++i) {
      double v = lo + (hi - lo) * (unit(rng) * 1.2 - 0.1);
      if (i % 97 == 0) v = specials[(i / 97) % 7];
      if (i % 89 == 0) v = i % 2 ? lo : hi;
      // Samples that land on a rounding boundary of the exact formula.
      if (i % 13 == 0 && hi > lo) v = lo + (hi - lo) * (std::floor(unit(rng) * 65535.0) + 0.5) / 65535.0;
      if (trial == 401 && i < 3) v = i == 0 ? 5e-311 : i == 1 ? 0.0 : 1e-310;
      // Floats arrive with their infinities made NaN by toHostOrder.
      f[size_t(i)] = std::isinf(v) ? std::numeric_limits<float>::quiet_NaN() : float(v);
      d[size_t(i)] = v;
      // Integers spread over most of their range from the same draws.
      const double w = std::isfinite(v * 1e6) ? std::fabs(v) * 1e6 : 0.0;
      i32[size_t(i)] = int32_t(int64_t(std::fmod(w, 2.0e9)) - 1000000000);
      i64[size_t(i)] = int64_t(std::fmod(w, 9.0e18)) - (int64_t(1) << 62);
    }
    struct Kind {
      std::vector<unsigned char> bytes;
      int sampleBytes;
      bool isFloat;
    } kinds[] = {{bytesOf(f), 4, true}, {bytesOf(d), 8, true}, {bytesOf(i32), 4, false}, {bytesOf(i64), 8, false}};
    for (const Kind& k : kinds) {
      RangeMap r = range;
      if (!k.isFloat) r = RangeMap{-1e9 * scale, 1e9 * scale + 1.0, true, range.undefined};
      std::vector<uint16_t> fast(n), exact(n);
      mapRow(k.bytes.data(), n, k.sampleBytes, k.isFloat, s, r, fast.data());
      mapRowExact(k.bytes.data(), n, k.sampleBytes, k.isFloat, s, r, exact.data());
      ASSERT_EQ(fast, exact) << "trial " << trial << " bytes " << k.sampleBytes << " float " << k.isFloat;
    }
  }
}

// Data read where they lie in the file (big-endian, infinities as stored)
// give the range and the host samples that the same data put into host
// order give, and those equal the exact formula: random bit patterns (NaN
// payloads, infinities, denormals, BLANK) and values, under plain and
// other scalings, with odd counts.
TEST(MapRow, StoredSamplesGiveWhatHostOrderGives) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Scaling32 scalings[] = {kPlain, Scaling32{-0.5, 3.0, true, 77}, Scaling32{2.0, -1e3, false, 0}};
  for (int trial = 0; trial < 120; ++trial) {
    const bool isFloat = trial % 2 == 0;
    const Scaling32 s = scalings[trial % 3];
    const int n = 4096 + 3 * trial + 1;
    std::vector<unsigned char> big(size_t(n) * 4);
    for (int i = 0; i < n; ++i) {
      uint32_t bits = uint32_t(rng());
      if (isFloat && trial % 4 != 0) {
        // Mostly ordinary values, some in a narrow band, some special.
        const float v = float((unit(rng) - 0.5) * std::pow(10.0, double(trial % 9) * 4.0 - 12.0));
        std::memcpy(&bits, &v, 4);
        if (i % 101 == 0) bits = 0x7F800000u;               // +infinity
        if (i % 103 == 0) bits = 0xFF800000u;               // -infinity
        if (i % 107 == 0) bits = 0x7FA00001u;               // a NaN payload
        if (i % 109 == 0) bits = 0x00000001u;               // a denormal
      }
      if (!isFloat && i % 97 == 0) bits = 77;  // BLANK where the scaling has one
      for (int b = 0; b < 4; ++b) big[size_t(4 * i + b)] = uint8_t(bits >> (24 - 8 * b));
    }
    std::vector<unsigned char> host = big;
    toHostOrder(host.data(), n, 4, isFloat);

    RangeScan stored = beginRangeScan(s, 4), hosted = beginRangeScan(s, 4);
    ASSERT_TRUE(stored.byExtremes);
    widenRangeScanStored(stored, big.data(), n, isFloat, s);
    widenRangeScan(hosted, host.data(), n, 4, isFloat, s);
    const RangeMap r = finishRangeScan(stored, isFloat, s);
    const RangeMap rh = finishRangeScan(hosted, isFloat, s);
    ASSERT_EQ(std::memcmp(&r.lo, &rh.lo, sizeof r.lo), 0) << "trial " << trial;
    ASSERT_EQ(std::memcmp(&r.hi, &rh.hi, sizeof r.hi), 0) << "trial " << trial;
    ASSERT_EQ(r.any, rh.any) << "trial " << trial;
    ASSERT_EQ(r.undefined, rh.undefined) << "trial " << trial;

    const size_t count = static_cast<size_t>(n);
    std::vector<uint16_t> fromStored(count), fromHost(count), exact(count);
    mapRowStored(big.data(), n, isFloat, s, r, fromStored.data());
    mapRow(host.data(), n, 4, isFloat, s, r, fromHost.data());
    mapRowExact(host.data(), n, 4, isFloat, s, r, exact.data());
    ASSERT_EQ(fromStored, fromHost) << "trial " << trial;
    ASSERT_EQ(fromStored, exact) << "trial " << trial;
  }
}

}  // namespace
