// Opens of images larger than one read: rows come from the file many at a
// time, data of more than 16 bits are read twice. What the host receives
// must be what the sample-by-sample conversion gives, FITS row 0 at the
// bottom; a file measured short is refused before any row, and where its
// length cannot be measured a cut must stop at the same row as when every
// row is read alone. Cancels of large images are rows of the advanceState
// table in tests/reliability/host_fault_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "open_support.h"

using namespace testfits;
using namespace testopen;

namespace {

Opened open(const std::string& name, const std::string& bytes, plughost::Faults faults = {},
            bool lengthUnknown = false) {
  return openBytes("large-" + name, bytes, faults, lengthUnknown);
}

std::string file(int bitpix, const std::vector<long long>& axes, const std::vector<std::string>& extra,
                 const std::string& data) {
  std::vector<std::string> cards = imageCards(bitpix, axes);
  cards.insert(cards.end(), extra.begin(), extra.end());
  return header(cards) + padData(data);
}

// The mapping of deeper data sample by sample, as written: physical values
// (NaN for BLANK) in file order; NaN and infinities are undefined and give 0;
// the range of the rest onto h0..65535, rounded to nearest, where h0 is 1
// when some sample is undefined; a constant image gives h0. In the
// document's row order.
std::vector<uint16_t> mapped(const std::vector<double>& physical, int width, int height) {
  double lo = 0, hi = 0;
  bool any = false, undefined = false;
  for (double v : physical) {
    if (!std::isfinite(v)) {
      undefined = true;
      continue;
    }
    if (!any || v < lo) lo = v;
    if (!any || v > hi) hi = v;
    any = true;
  }
  const int h0 = undefined ? 1 : 0;
  std::vector<uint16_t> out;
  for (double v : physical) {
    if (!std::isfinite(v)) {
      out.push_back(0);
    } else if (hi <= lo) {
      out.push_back(uint16_t(h0));
    } else {
      double r = std::floor((v - lo) / (hi - lo) * (65535.0 - h0) + (0.5 + h0));
      out.push_back(uint16_t(r < 0 ? 0 : r > 65535 ? 65535 : r));
    }
  }
  return bottomUp(out, width, height);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(LargeOpen, EightBitRowsAcrossReads) {
  const int w = 3000, h = 50;  // a row is not a divisor of any read size
  std::string data;
  for (int i = 0; i < w * h; ++i) data += char(i * 7 + i / w);
  Opened o = open("gray8", file(8, {w, h}, {}, data));
  ASSERT_EQ(o.run.result, noErr);
  ASSERT_EQ(o.doc.samples.size(), size_t(w * h));
  std::vector<uint16_t> stored(data.begin(), data.end());
  for (uint16_t& v : stored) v &= 0xFF;
  const std::vector<uint16_t> want = bottomUp(stored, w, h);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(o.doc.samples[i], want[i]) << i;
  EXPECT_EQ(o.acct.progress.size(), size_t(h));
}

// Measured, the file is refused before the host sizes an image; unmeasured,
// the rows before the cut go over (the bottom 30 host rows are the last to
// come, so file rows 0..29 are host rows 49..20).
TEST(LargeOpen, EightBitFileCutMidRowGivesNoRowWhenMeasuredAndTheWholeRowsWhenNot) {
  const int w = 3000, h = 50;
  std::string data(size_t(w * h), 'a');
  std::string bytes = file(8, {w, h}, {}, data);
  bytes.resize(kBlock + size_t(w) * 30 + 17);  // 30 whole rows, then part of one
  for (bool lengthUnknown : {false, true}) {
    SCOPED_TRACE(lengthUnknown ? "length unknown" : "length measured");
    Opened o = open("cut8", bytes, {}, lengthUnknown);
    EXPECT_EQ(o.run.result, eofErr);
    EXPECT_EQ(o.run.called(formatSelectorReadContinue), lengthUnknown);
    EXPECT_EQ(o.doc.hasImage(), lengthUnknown);
    const int rows = lengthUnknown ? 30 : 0;
    EXPECT_EQ(o.acct.rowsExchanged(), rows);
    EXPECT_EQ(o.acct.advanceCalls, rows);
    // The short row is counted, not handed over.
    EXPECT_EQ(o.acct.progress.size(), lengthUnknown ? 31u : 0u);
    for (int r = 0; r < rows; ++r) EXPECT_EQ(o.acct.rowsDelivered.count({0, h - 1 - r}), 1u) << r;
    EXPECT_EQ(o.acct.outstandingBuffers(), 0);
  }
}

// BSCALE and BZERO say what the values mean; the document holds the stored
// value + 32768, read in one pass when the length is measured and through
// the value buffer when not.
TEST(LargeOpen, SixteenBitScaledCubeAcrossReadsKeepsTheStoredValues) {
  const int w = 3001, h = 20, planes = 3;
  std::vector<int> raw;
  std::mt19937 rng(5);
  for (int i = 0; i < w * h * planes; ++i) raw.push_back(int(rng() & 0xFFFF));
  std::vector<uint16_t> stored;
  for (int v : raw) stored.push_back(uint16_t(int(int16_t(uint16_t(v))) + 32768));
  const std::vector<uint16_t> want = bottomUp(stored, w, h);
  for (bool lengthUnknown : {false, true}) {
    SCOPED_TRACE(lengthUnknown ? "length unknown" : "length measured");
    Opened o = open("cube16",
                    file(16, {w, h, planes}, {card("BSCALE", "0.75"), card("BZERO", "-3000")}, be16(raw)),
                    {}, lengthUnknown);
    ASSERT_EQ(o.run.result, noErr);
    ASSERT_EQ(o.doc.samples.size(), raw.size());
    for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(o.doc.samples[i], want[i]) << i;
    EXPECT_EQ(o.acct.progress.size(), size_t(h * planes));
  }
}

TEST(LargeOpen, IntegersNearTheTopOfTheirRangeAndBlank) {
  const int w = 5000, h = 12;
  std::vector<int64_t> raw;
  std::mt19937 rng(7);
  for (int i = 0; i < w * h; ++i) {
    int64_t v = int32_t(rng());
    if (i % 97 == 0) v = -999;                      // BLANK
    if (i % 101 == 0) v = int32_t(0x7F800000 + i);  // bit patterns of float infinities
    if (i == 1234) v = std::numeric_limits<int32_t>::max();
    if (i == 4321) v = std::numeric_limits<int32_t>::min();
    raw.push_back(v);
  }
  Opened o = open("int32", file(32, {w, h}, {card("BLANK", "-999"), card("BSCALE", "-2.5"),
                                             card("BZERO", "10")},
                                be32(raw)));
  ASSERT_EQ(o.run.result, noErr);
  std::vector<double> physical;
  for (int64_t v : raw) physical.push_back(v == -999 ? NAN : double(v) * -2.5 + 10.0);
  EXPECT_EQ(o.doc.samples, mapped(physical, w, h));
}

TEST(LargeOpen, FloatsWithNonFiniteValuesAcrossReads) {
  const int w = 5000, h = 12;
  std::vector<float> raw;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1e6f, 1e6f);
  for (int i = 0; i < w * h; ++i) {
    float v = u(rng);
    if (i % 13 == 0) v = kNaN;
    if (i % 17 == 0) v = kInf;
    if (i % 19 == 0) v = -kInf;
    if (i % 23 == 0) v = -0.0f;
    if (i % 29 == 0) v = 1e-42f;  // denormal
    raw.push_back(v);
  }
  for (const char* bscale : {"1", "-3", "1e300"}) {  // the last overflows for large samples
    SCOPED_TRACE(bscale);
    Opened o = open("float", file(-32, {w, h}, {card("BSCALE", bscale)}, beFloat(raw)));
    ASSERT_EQ(o.run.result, noErr);
    std::vector<double> physical;
    for (float v : raw) physical.push_back(double(v) * std::stod(bscale) + 0.0);
    EXPECT_EQ(o.doc.samples, mapped(physical, w, h));
  }
}

// Data of several mebibytes, their range found a piece at a time: the lowest
// and highest samples at either end and in between, each the only one of
// its value, and an undefined sample alone in its piece.
TEST(LargeOpen, FloatsRangeFoundAcrossPieces) {
  const int w = 700, h = 1000;  // 2.8 MB of data
  const int n = w * h, last = n - 1, second = 300000;  // in the second mebibyte
  const struct {
    const char* name;
    int lowest, highest, undefined;  // sample positions; -1 for none undefined
  } cases[] = {
      {"lowest_first_highest_last", 0, last, -1},
      {"lowest_last_highest_first", last, 0, -1},
      {"both_in_the_second_mebibyte", second, second + 1, -1},
      {"highest_first_nan_last", second, 0, last},
      {"nan_first", last, second, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> raw(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) raw[size_t(i)] = float(i % 1000) * 0.5f;
    raw[size_t(c.lowest)] = -7.25f;
    raw[size_t(c.highest)] = 9999.5f;
    if (c.undefined >= 0) raw[size_t(c.undefined)] = kNaN;
    Opened o = open(c.name, file(-32, {w, h}, {}, beFloat(raw)));
    ASSERT_EQ(o.run.result, noErr);
    std::vector<double> physical(raw.begin(), raw.end());
    EXPECT_EQ(o.doc.samples, mapped(physical, w, h));
  }
}

TEST(LargeOpen, SixtyFourBitDataAcrossReads) {
  const int w = 3000, h = 15, planes = 3;
  std::mt19937_64 rng(11);
  std::vector<int64_t> integers;
  std::vector<double> doubles;
  for (int i = 0; i < w * h * planes; ++i) {
    integers.push_back(int64_t(rng()));
    std::uniform_real_distribution<double> u(-1e200, 1e200);
    double d = u(rng);
    if (i % 31 == 0) d = std::numeric_limits<double>::quiet_NaN();
    if (i % 37 == 0) d = std::numeric_limits<double>::infinity();
    if (i % 41 == 0) d = -std::numeric_limits<double>::infinity();
    if (i % 43 == 0) d = 4.9e-324;  // denormal
    doubles.push_back(d);
  }
  integers[77] = 123456789;  // BLANK
  integers[w * h * 2 + 5] = 123456789;
  const struct {
    const char* name;
    std::string bytes;
    std::vector<double> physical;
  } cases[] = {
      {"int64_blank_and_scaling",
       file(64, {w, h, planes}, {card("BLANK", "123456789"), card("BSCALE", "1e-9"), card("BZERO", "-7")},
            be64(integers)),
       [&] {
         std::vector<double> p;
         for (int64_t v : integers) p.push_back(v == 123456789 ? NAN : double(v) * 1e-9 + -7.0);
         return p;
       }()},
      {"double_non_finite", file(-64, {w, h, planes}, {}, beDouble(doubles)),
       [&] {
         std::vector<double> p;
         for (double v : doubles) p.push_back(v * 1.0 + 0.0);
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = open(c.name, c.bytes);
    ASSERT_EQ(o.run.result, noErr);
    EXPECT_EQ(o.doc.planes, planes);
    EXPECT_EQ(o.doc.samples, mapped(c.physical, w, h));
    EXPECT_EQ(o.acct.progress.size(), size_t(h * planes));
  }
}

TEST(LargeOpen, FloatsCutInTheDataHandNothingOver) {
  std::string bytes = file(-32, {5000, 12}, {}, beFloat(std::vector<float>(60000, 1.5f)));
  bytes.resize(kBlock + 4 * 5000 * 7 + 3);
  Opened o = open("cutfloat", bytes);
  EXPECT_EQ(o.run.result, eofErr);
  EXPECT_EQ(o.acct.rowsExchanged(), 0);
  EXPECT_TRUE(o.acct.progress.empty());
}

}  // namespace
