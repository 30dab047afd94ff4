// Opens of images larger than one read: rows come from the file many at a
// time, 32-bit data are read twice. What the host receives must be what the
// sample-by-sample conversion gives, and a short file or a cancel must stop
// at the same row as when every row is read alone.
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

Opened open(const std::string& name, const std::string& bytes, plughost::Faults faults = {}) {
  return openBytes("large-" + name, bytes, faults);
}

std::string file(int bitpix, const std::vector<long long>& axes, const std::vector<std::string>& extra,
                 const std::string& data) {
  std::vector<std::string> cards = imageCards(bitpix, axes);
  cards.insert(cards.end(), extra.begin(), extra.end());
  return header(cards) + padData(data);
}

// The conversion of 32-bit data sample by sample, as written: physical =
// raw x BSCALE + BZERO; NaN, infinities and BLANK give 0; the range of the
// rest mapped onto 0..65535, rounded to nearest.
std::vector<uint16_t> mapped(const std::vector<double>& physical) {
  double lo = 0, hi = 0;
  bool any = false;
  for (double v : physical) {
    if (!std::isfinite(v)) continue;
    if (!any || v < lo) lo = v;
    if (!any || v > hi) hi = v;
    any = true;
  }
  std::vector<uint16_t> out;
  for (double v : physical) {
    if (!any || hi <= lo || !std::isfinite(v)) {
      out.push_back(0);
      continue;
    }
    double r = std::floor((v - lo) / (hi - lo) * 65535.0 + 0.5);
    out.push_back(uint16_t(r < 0 ? 0 : r > 65535 ? 65535 : r));
  }
  return out;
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
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(o.doc.samples[size_t(i)], uint8_t(data[size_t(i)])) << i;
  EXPECT_EQ(o.acct.progress.size(), size_t(h));
}

TEST(LargeOpen, EightBitFileCutMidRowKeepsTheRowsBefore) {
  const int w = 3000, h = 50;
  std::string data(size_t(w * h), 'a');
  std::string bytes = file(8, {w, h}, {}, data);
  bytes.resize(kBlock + size_t(w) * 30 + 17);  // 30 whole rows, then part of one
  Opened o = open("cut8", bytes);
  EXPECT_EQ(o.run.result, eofErr);
  EXPECT_EQ(o.acct.rowsExchanged(), 30);
  EXPECT_EQ(o.acct.advanceCalls, 30);
  EXPECT_EQ(o.acct.progress.size(), 31u);  // the short row is counted, not handed over
  EXPECT_EQ(o.acct.outstandingBuffers(), 0);
}

TEST(LargeOpen, EightBitCancelBetweenReadsStopsAtTheRow) {
  plughost::Faults f;
  f.advanceFailCall = 25;
  Opened o = open("cancel8", file(8, {3000, 50}, {}, std::string(150000, 'b')), f);
  EXPECT_EQ(o.run.result, userCanceledErr);
  EXPECT_EQ(o.acct.rowsExchanged(), 24);
  EXPECT_EQ(o.acct.advanceCalls, 25);
}

TEST(LargeOpen, SixteenBitScaledCubeAcrossReads) {
  const int w = 3001, h = 20, planes = 3;
  std::vector<int> raw;
  std::mt19937 rng(5);
  for (int i = 0; i < w * h * planes; ++i) raw.push_back(int(rng() & 0xFFFF));
  Opened o = open("cube16", file(16, {w, h, planes}, {card("BSCALE", "0.75"), card("BZERO", "-3000")},
                                 be16(raw)));
  ASSERT_EQ(o.run.result, noErr);
  ASSERT_EQ(o.doc.samples.size(), raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    double v = double(int16_t(uint16_t(raw[i]))) * 0.75 - 3000.0;
    uint16_t want = v < 0 ? 0 : v > 65535 ? 65535 : uint16_t(v);
    ASSERT_EQ(o.doc.samples[i], want) << i;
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
  EXPECT_EQ(o.doc.samples, mapped(physical));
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
    EXPECT_EQ(o.doc.samples, mapped(physical));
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

TEST(LargeOpen, FloatCancelInTheSecondReadKeepsTheRowsBefore) {
  plughost::Faults f;
  f.advanceFailCall = 9;
  std::vector<float> raw;
  for (int i = 0; i < 5000 * 12; ++i) raw.push_back(float(i % 1000));
  Opened o = open("cancelfloat", file(-32, {5000, 12}, {}, beFloat(raw)), f);
  EXPECT_EQ(o.run.result, userCanceledErr);
  EXPECT_EQ(o.acct.rowsExchanged(), 8);
  EXPECT_EQ(o.acct.outstandingBuffers(), 0);
}

}  // namespace
