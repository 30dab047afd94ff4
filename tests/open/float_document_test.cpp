// 32-bit float documents: which opens deliver them, what they hold, what
// their kept header says, and that a host that does not ask is unaffected.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "open_support.h"

using namespace testfits;
using namespace testopen;
using plughost::DescriptorItem;

namespace {

constexpr int32_t kGray = 1 << plugInModeGrayScale, kRgb = 1 << plugInModeRGBColor,
                  kMulti = 1 << plugInModeMultichannel;

DescriptorItem floatModes(int32_t modes) { return DescriptorItem::integerKey(FourCC("fl32"), modes); }

plughost::Faults withKeys(std::vector<DescriptorItem> keys) {
  plughost::Faults f;
  f.descriptor.keys = std::move(keys);
  return f;
}

std::string fileOf(int bitpix, const std::vector<long long>& axes, const std::string& data,
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> cards = imageCards(bitpix, axes);
  cards.insert(cards.end(), extra.begin(), extra.end());
  return header(cards) + padData(data);
}

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

std::string beBits(const std::vector<uint32_t>& bits) {
  std::vector<int64_t> v(bits.begin(), bits.end());
  return be32(v);
}

std::vector<uint32_t> docBits(const plughost::Document& doc) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < doc.samples.size(); ++i) out.push_back(bitsOf(doc.samples.floatAt(i)));
  return out;
}

// Which document an open delivers, for the modes the host says it holds at
// 32 bits: the mode the open would deliver must be among them.
TEST(FloatDocument, DeliveredOnlyInModesTheHostHolds) {
  struct Case {
    const char* name;
    int bitpix;
    std::vector<long long> axes;
    std::vector<DescriptorItem> keys;
    int16_t mode, depth, planes;
  } cases[] = {
      {"float_gray", -32, {2, 1}, {floatModes(kGray | kRgb | kMulti)}, plugInModeGrayScale, 32, 1},
      {"double_gray", -64, {2, 1}, {floatModes(kGray)}, plugInModeGrayScale, 32, 1},
      {"int32_gray", 32, {2, 1}, {floatModes(kGray)}, plugInModeGrayScale, 32, 1},
      {"int64_gray", 64, {2, 1}, {floatModes(kGray)}, plugInModeGrayScale, 32, 1},
      {"no_key_mapped", -32, {2, 1}, {}, plugInModeGrayScale, 16, 1},
      {"no_modes_mapped", -32, {2, 1}, {floatModes(0)}, plugInModeGrayScale, 16, 1},
      {"gray_not_held_mapped", -32, {2, 1}, {floatModes(kRgb | kMulti)}, plugInModeGrayScale, 16, 1},
      {"16bit_stays_16bit", 16, {2, 1}, {floatModes(kGray)}, plugInModeGrayScale, 16, 1},
      {"8bit_stays_8bit", 8, {2, 1}, {floatModes(kGray)}, plugInModeGrayScale, 8, 1},
      {"three_planes_rgb", -32, {1, 2, 3}, {floatModes(kRgb)}, plugInModeRGBColor, 32, 3},
      {"rgb_not_held_mapped", -32, {1, 2, 3}, {floatModes(kGray | kMulti)}, plugInModeRGBColor, 16, 3},
      {"every_plane_multichannel", -32, {1, 2, 5},
       {floatModes(kMulti), DescriptorItem::integerKey(FourCC("plns"), 0)}, plugInModeMultichannel, 32, 5},
      {"one_plane_gray", -32, {1, 2, 5},
       {DescriptorItem::integerKey(FourCC("plns"), 2), floatModes(kGray)}, plugInModeGrayScale, 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int bytes = (c.bitpix < 0 ? -c.bitpix : c.bitpix) / 8;
    int64_t samples = 1;
    for (long long a : c.axes) samples *= a;
    Opened o = openBytes(c.name, fileOf(c.bitpix, c.axes, std::string(size_t(samples * bytes), '\0')),
                         withKeys(c.keys));
    ASSERT_TRUE(o.run.ok()) << o.run.result << " " << o.run.hostError;
    EXPECT_EQ(o.doc.imageMode, c.mode);
    EXPECT_EQ(o.doc.depth, c.depth);
    EXPECT_EQ(o.doc.planes, c.planes);
    EXPECT_EQ(o.acct.outstandingHandles(), 0);
    EXPECT_EQ(o.acct.outstandingBuffers(), 0);
  }
}

// The samples are BZERO + BSCALE x stored as float32, NaN where undefined,
// infinities kept, host row 0 the last file row.
TEST(FloatDocument, HoldsPhysicalValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const double nan64 = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int bitpix;
    std::vector<std::string> extra;
    std::string data;       // two rows of three samples
    std::vector<float> want;  // host order: the second file row first
  } cases[] = {
      {"float_as_stored", -32, {}, beFloat({1.5f, nan, inf, -inf, -0.0f, 3e38f}),
       {-inf, -0.0f, 3e38f, 1.5f, nan, inf}},
      {"float_scaled", -32, {card("BSCALE", "2.0"), card("BZERO", "10.0")},
       beFloat({1.0f, nan, inf, -1.0f, 0.5f, 0.0f}), {8.0f, 11.0f, 10.0f, 12.0f, nan, inf}},
      {"int32_blank_and_unsigned_offset", 32, {card("BZERO", "2147483648"), card("BLANK", "-1")},
       be32({0, -1, 2147483647, -2147483648LL, 5, 1}), {0.0f, 2147483653.0f, 2147483649.0f, 2147483648.0f,
                                                      nan, 4294967295.0f}},
      {"int32_scaled", 32, {card("BSCALE", "0.5"), card("BZERO", "-3")}, be32({0, 1, 2, 3, 16777217, -4}),
       {-1.5f, float(16777217 * 0.5 - 3), -5.0f, -3.0f, -2.5f, -2.0f}},
      {"int64_blank", 64, {card("BLANK", "-999")}, be64({-999, 9007199254740993LL, 3, -3, 0, 1LL << 62}),
       {-3.0f, 0.0f, float(1LL << 62), nan, float(9007199254740993.0), 3.0f}},
      {"double_beyond_float", -64, {}, beDouble({1e300, -1e300, 1e-300, nan64, 1.0 / 3, 2.5}),
       {nan, float(1.0 / 3), 2.5f, inf, -inf, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = openBytes(c.name, fileOf(c.bitpix, {3, 2}, c.data, c.extra), withKeys({floatModes(kGray)}));
    ASSERT_TRUE(o.run.ok()) << o.run.result << " " << o.run.hostError;
    ASSERT_EQ(o.doc.depth, 32);
    ASSERT_EQ(o.doc.samples.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      const float got = o.doc.samples.floatAt(i);
      if (std::isnan(c.want[i]))
        EXPECT_TRUE(std::isnan(got)) << got;
      else
        EXPECT_EQ(bitsOf(got), bitsOf(c.want[i])) << got << " want " << c.want[i];
    }
  }
}

// Unscaled floats keep their bits: a NaN's payload and a zero's sign.
TEST(FloatDocument, UnscaledFloatsKeepTheirBits) {
  const std::vector<uint32_t> file = {0x7FC00123u, 0xFFA00001u, 0x80000000u, 0x00000001u, 0x7F800000u,
                                      0x3F800000u};
  Opened o = openBytes("bits", fileOf(-32, {3, 2}, beBits(file)), withKeys({floatModes(kGray)}));
  ASSERT_TRUE(o.run.ok());
  EXPECT_EQ(docBits(o.doc), bottomUp(file, 3, 2));
}

// Rows of more than one read: every row where it belongs.
TEST(FloatDocument, RowsAcrossReadChunks) {
  const int columns = 700, rows = 90;  // 2800-byte rows, 64 KiB reads
  std::vector<float> values;
  for (int i = 0; i < columns * rows; ++i) values.push_back(float(i) * 0.25f);
  for (int bitpix : {-32, -64, 32, 64}) {
    SCOPED_TRACE(bitpix);
    std::string data;
    std::vector<std::string> scaling;
    if (bitpix == -32) {
      data = beFloat(values);
    } else if (bitpix == -64) {
      data = beDouble(std::vector<double>(values.begin(), values.end()));
    } else {
      // Integers i with BSCALE 0.25: the same values.
      std::vector<int64_t> stored;
      for (int i = 0; i < columns * rows; ++i) stored.push_back(i);
      data = bitpix == 32 ? be32(stored) : be64(stored);
      scaling = {card("BSCALE", "0.25")};
    }
    Opened o = openBytes("chunks", fileOf(bitpix, {columns, rows}, data, scaling), withKeys({floatModes(kGray)}));
    ASSERT_TRUE(o.run.ok());
    const std::vector<float> want = bottomUp(values, columns, rows);
    std::vector<float> got;
    for (size_t i = 0; i < o.doc.samples.size(); ++i) got.push_back(o.doc.samples.floatAt(i));
    EXPECT_EQ(got, want);
    EXPECT_EQ(o.acct.rowsExchanged(), rows);
  }
}

// The kept header describes the float document.
TEST(FloatDocument, KeptHeaderDescribesIt) {
  struct Case {
    const char* name;
    int bitpix;
    std::vector<std::string> extra;
    std::vector<std::string> want;     // cards the kept header holds
    std::vector<std::string> absent;   // keywords it must not hold as keywords
  } cases[] = {
      {"float_identity_cards_stay", -32,
       {card("BSCALE", "1.0"), card("BZERO", "0.0"), card("DATAMAX", "7.5")},
       {card("BITPIX", -32), card("BSCALE", "1.0"), card("BZERO", "0.0"), card("DATAMAX", "7.5")},
       {"HISTORY Starvane: BITPIX"}},
      {"float_scaled", -32, {card("BSCALE", "2.0"), card("BZERO", "10.0")},
       {rawCard("COMMENT = BSCALE Removal by Starvane. Was 2.0; float values."),
        rawCard("COMMENT = BZERO Removal by Starvane. Was 10.0; float values.")},
       {"BSCALE  =", "BZERO   =", "HISTORY Starvane: BITPIX"}},
      {"int32_unsigned_blank", 32,
       {card("BZERO", "2147483648"), card("BLANK", "-1"), card("DATAMIN", "0.0")},
       {card("BITPIX", -32), rawCard("COMMENT = BZERO Removal by Starvane. Was 2147483648; float values."),
        rawCard("COMMENT = BLANK Removal by Starvane. Was -1; float values."), card("DATAMIN", "0.0"),
        rawCard("HISTORY Starvane: BITPIX 32 opened as 32-bit float physical values")},
       {"BZERO   =", "BLANK   ="}},
      {"double", -64, {},
       {card("BITPIX", -32), rawCard("HISTORY Starvane: BITPIX -64 opened as 32-bit float physical values")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int bytes = (c.bitpix < 0 ? -c.bitpix : c.bitpix) / 8;
    Opened o = openBytes(c.name, fileOf(c.bitpix, {2, 1}, std::string(size_t(2 * bytes), '\0'), c.extra),
                         withKeys({floatModes(kGray)}));
    ASSERT_TRUE(o.run.ok());
    const std::vector<std::string> kept = plughost::headerCards(o.doc);
    for (const std::string& w : c.want)
      EXPECT_NE(std::find(kept.begin(), kept.end(), w), kept.end()) << "missing: " << w;
    for (const std::string& a : c.absent)
      for (const std::string& k : kept) EXPECT_NE(k.compare(0, a.size(), a), 0) << k;
  }
}

// A host that does not ask, or asks for modes the document is not in, gets
// the document and header it got before, sample for sample and card for card.
TEST(FloatDocument, OtherHostsSeeTheSameDocument) {
  const std::string file =
      fileOf(-32, {3, 2}, beFloat({1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(), 4.0f, 5.0f, 6.0f}),
             {card("BLANK", "7")});
  const std::string u16 = fileOf(16, {2, 1}, be16({-5, 5}), {card("BZERO", "32768")});
  for (int which = 0; which < 2; ++which) {
    const std::string& bytes = which == 0 ? file : u16;
    Opened plain = openBytes("before", bytes, plughost::Faults{});
    for (int32_t modes : {0, kRgb | kMulti, kGray}) {
      SCOPED_TRACE(modes);
      Opened asked = openBytes("asked", bytes, withKeys({floatModes(modes)}));
      ASSERT_TRUE(asked.run.ok());
      if (modes == kGray && which == 0) continue;  // the one that becomes a float document
      EXPECT_EQ(asked.doc.depth, plain.doc.depth);
      EXPECT_EQ(asked.doc.samples, plain.doc.samples);
      EXPECT_EQ(plughost::headerCards(asked.doc), plughost::headerCards(plain.doc));
    }
  }
}

// A file too short for its data fails before the host sizes a document.
TEST(FloatDocument, ShortFileFailsBeforeAnyRow) {
  std::string bytes = fileOf(-32, {100, 100}, std::string(40000, '\0'));
  bytes.resize(kBlock + 20000);
  Opened o = openBytes("short", bytes, withKeys({floatModes(kGray)}));
  EXPECT_EQ(o.run.result, eofErr);
  EXPECT_FALSE(o.doc.hasImage());
  EXPECT_EQ(o.acct.outstandingBuffers(), 0);
}

// A saved float document: BITPIX -32, its samples' bits, the kept cards in
// place; and a float document the host made, with a header of its own.
TEST(FloatDocument, SavesAsBitpixMinus32) {
  const std::vector<uint32_t> file = {0x3F800000u, 0x7FC00000u, 0x80000000u, 0x7F800000u, 0x40490FDBu,
                                      0xFF800000u};
  const std::string bytes =
      fileOf(-32, {3, 2}, beBits(file), {card("OBJECT", "'M42'"), card("DATAMAX", "3.14159")});
  const std::string dir = tempDir("float-save");
  const std::string in = writeFile(dir + "/in.fits", bytes);
  plughost::TestHost host(mainEdition(), withKeys({floatModes(kGray)}));
  plughost::Document doc;
  ASSERT_TRUE(host.open(in, doc).ok());
  ASSERT_TRUE(host.save(doc, dir + "/out.fits").ok());
  const std::string out = readFile(dir + "/out.fits");
  ASSERT_EQ(out.size(), 2 * kBlock);
  EXPECT_EQ(out.substr(0, 5 * kCard), bytes.substr(0, 5 * kCard));
  EXPECT_EQ(out.substr(kBlock), bytes.substr(kBlock));
  EXPECT_NE(out.find(card("OBJECT", "'M42'")), std::string::npos);
  EXPECT_NE(out.find(card("DATAMAX", "3.14159")), std::string::npos);

  // No kept header: a new one, BITPIX -32 and no offset.
  plughost::Document made;
  ASSERT_TRUE(made.allocate(plugInModeGrayScale, 2, 1, 32, 1));
  made.samples.setFloat(0, -1.25f);
  made.samples.setFloat(1, 1e-20f);
  ASSERT_TRUE(host.save(made, dir + "/made.fits").ok());
  const std::string fresh = readFile(dir + "/made.fits");
  ASSERT_EQ(fresh.size(), 2 * kBlock);
  EXPECT_EQ(fresh.substr(kCard, kCard), card("BITPIX", -32));
  EXPECT_NE(fresh.find(card("BZERO", "0.0")), std::string::npos);
  EXPECT_EQ(fresh.substr(kBlock, 8), beFloat({-1.25f, 1e-20f}));
}

// A kept header that says BITPIX -32 with scaling and BLANK (carried from
// another host, never made by an open, which drops them): a float document
// holds physical values, so the save makes those cards comments, and the file
// holds the document's values as any reader scales them.
TEST(FloatDocument, SaveDropsScalingOfAKeptFloatHeader) {
  const std::string head = header({card("SIMPLE", "T"), card("BITPIX", -32), card("NAXIS", 2), card("NAXIS1", 2),
                                   card("NAXIS2", 1), card("BSCALE", "2.0"), card("BZERO", "-1.5"),
                                   card("BLANK", 7), card("BSCALE", "1.0")});
  plughost::Document doc;
  ASSERT_TRUE(doc.allocate(plugInModeGrayScale, 2, 1, 32, 1));
  doc.samples.setFloat(0, 3.0f);
  doc.samples.setFloat(1, std::numeric_limits<float>::quiet_NaN());
  for (size_t at = 0; at < head.size(); at += kCard)
    doc.resources[FourCC("hist")].emplace_back(head.begin() + long(at), head.begin() + long(at + kCard));
  const std::string dir = tempDir("float-kept-scaling");
  plughost::TestHost host(mainEdition(), withKeys({floatModes(kGray)}));
  ASSERT_TRUE(host.save(doc, dir + "/out.fits").ok());
  const std::string out = readFile(dir + "/out.fits");
  ASSERT_EQ(out.size(), 2 * kBlock);
  const std::vector<std::string> cards = {out.substr(5 * kCard, kCard), out.substr(6 * kCard, kCard),
                                          out.substr(7 * kCard, kCard), out.substr(8 * kCard, kCard)};
  EXPECT_EQ(cards[0].substr(0, 8), "COMMENT ");
  EXPECT_NE(cards[0].find("Was 2.0; float values."), std::string::npos);
  EXPECT_NE(cards[1].find("Was -1.5; float values."), std::string::npos);
  EXPECT_EQ(cards[2].substr(0, 8), "COMMENT ");
  EXPECT_NE(cards[2].find("BLANK"), std::string::npos);
  EXPECT_EQ(cards[3], card("BSCALE", "1.0"));  // says what the values are: kept
  EXPECT_EQ(out.substr(kBlock, 4), beFloat({3.0f}));
  plughost::Document again;
  ASSERT_TRUE(host.open(dir + "/out.fits", again).ok());
  ASSERT_EQ(again.depth, 32);
  EXPECT_EQ(again.samples.floatAt(0), 3.0f);
  EXPECT_TRUE(std::isnan(again.samples.floatAt(1)));
}

}  // namespace

namespace {

// The HISTORY card finds no room in a full block: the kept header grows a
// block, END still last, and a save writes it whole.
TEST(FloatDocument, HistoryGrowsAFullHeaderByABlock) {
  std::vector<std::string> extra;
  for (int i = 0; i < 30; ++i) extra.push_back(rawCard("HISTORY filler " + std::to_string(i)));
  // Five axis cards, 30 fillers and the identification card leave END the 36th.
  const std::string bytes = fileOf(-64, {2, 1}, beDouble({1.5, -2.5}), extra);
  ASSERT_EQ(bytes.size(), 2 * kBlock);
  const std::string dir = tempDir("float-full");
  const std::string in = writeFile(dir + "/in.fits", bytes);
  plughost::TestHost host(mainEdition(), withKeys({floatModes(kGray)}));
  plughost::Document doc;
  ASSERT_TRUE(host.open(in, doc).ok());
  const std::vector<std::string> kept = plughost::headerCards(doc);
  ASSERT_EQ(kept.size(), 72u);
  EXPECT_EQ(kept[35], rawCard("HISTORY Starvane: BITPIX -64 opened as 32-bit float physical values"));
  EXPECT_EQ(kept[36], rawCard("END"));
  // Saved as the float document it is (without the record, whose source
  // would have its encoding kept): the grown header whole.
  plughost::Document alone = doc;
  alone.resources.erase(plughost::kSourceRecordResource);
  ASSERT_TRUE(host.save(alone, dir + "/out.fits").ok());
  const std::string out = readFile(dir + "/out.fits");
  ASSERT_EQ(out.size(), 3 * kBlock);
  EXPECT_EQ(out.substr(36 * kCard, kCard), rawCard("END"));
  EXPECT_EQ(out.substr(2 * kBlock, 8), beFloat({1.5f, -2.5f}));
  // With it, the source's encoding back: BITPIX -64, the HISTORY card gone,
  // END back in the first block, the doubles as stored.
  ASSERT_TRUE(host.save(doc, dir + "/kept.fits").ok());
  const std::string kept64 = readFile(dir + "/kept.fits");
  ASSERT_EQ(kept64.size(), 2 * kBlock);
  EXPECT_EQ(kept64.substr(kCard, kCard), card("BITPIX", -64));
  EXPECT_EQ(kept64.substr(35 * kCard, kCard), rawCard("END"));
  EXPECT_EQ(kept64.substr(kBlock, 16), bytes.substr(kBlock, 16));
}

}  // namespace

namespace {

// The legacy edition has no float documents: a host's key changes nothing.
TEST(FloatDocument, LegacyEditionUnchanged) {
  static plughost::Plugin legacy(testeditions::pluginPath("StarvaneLegacy"));
  const std::string dir = tempDir("float-legacy");
  const std::string u16 = writeFile(dir + "/u16.fits", fileOf(16, {2, 1}, be16({-5, 5})));
  const std::string f32 = writeFile(dir + "/f32.fits", fileOf(-32, {2, 1}, beFloat({1.0f, 2.0f})));
  plughost::TestHost plain(legacy), asking(legacy, withKeys({floatModes(kGray)}));
  plughost::Document a, b;
  ASSERT_TRUE(plain.open(u16, a).ok());
  ASSERT_TRUE(asking.open(u16, b).ok());
  EXPECT_EQ(b.depth, 16);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_EQ(plughost::headerCards(a), plughost::headerCards(b));
  plughost::Document c;
  EXPECT_EQ(asking.open(f32, c).result, formatCannotRead);
}

}  // namespace

namespace {

// A plane a script chose: that plane's values, from where it starts.
TEST(FloatDocument, ChosenPlaneHoldsItsOwnValues) {
  const std::vector<float> planes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 3 planes of 2 x 2
  for (int plane = 1; plane <= 3; ++plane) {
    SCOPED_TRACE(plane);
    Opened o = openBytes("plane", fileOf(-32, {2, 2, 3}, beFloat(planes)),
                         withKeys({DescriptorItem::integerKey(FourCC("plns"), plane), floatModes(kGray)}));
    ASSERT_TRUE(o.run.ok());
    ASSERT_EQ(o.doc.depth, 32);
    const std::vector<float> own(planes.begin() + 4 * (plane - 1), planes.begin() + 4 * plane);
    const std::vector<float> want = bottomUp(own, 2, 2);
    std::vector<float> got;
    for (size_t i = 0; i < o.doc.samples.size(); ++i) got.push_back(o.doc.samples.floatAt(i));
    EXPECT_EQ(got, want);
  }
}

}  // namespace
