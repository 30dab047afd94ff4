// Opening FITS files through the built main edition, as a host does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "open_support.h"

using namespace testfits;
using namespace testopen;

namespace {

std::vector<std::string> texts(const plughost::Accounting& a) {
  std::vector<std::string> out;
  for (const auto& box : a.messageBoxes) out.push_back(box.text);
  return out;
}

// -- Pixels -------------------------------------------------------------------

struct PixelCase {
  const char* name;
  int bitpix;
  std::vector<long long> axes;
  std::vector<std::string> extra;  // cards after the axes
  std::string data;
  int16_t mode, depth, planes;
  int width, height;
  std::vector<uint16_t> samples;  // plane-major, host rows: the last file row first
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const double kNaN64 = std::numeric_limits<double>::quiet_NaN();
const double kInf64 = std::numeric_limits<double>::infinity();

// 8-bit: the stored byte. 16-bit: the stored value read as signed + 32768,
// whatever BZERO and BSCALE say. Deeper data: the defined physical values'
// range onto 0..65535, or onto 1..65535 with the undefined at 0.
std::vector<PixelCase> pixelCases() {
  return {
      {"8bit_bytes_unchanged_despite_bzero", 8, {3, 2}, {card("BZERO", "-128")},
       std::string("\x00\x01\x7f\x80\xfe\xff", 6), 1, 8, 1, 3, 2, {128, 254, 255, 0, 1, 127}},
      {"16bit_bzero_32768", 16, {3, 1}, {card("BZERO", "32768"), card("BSCALE", "1.0")},
       be16({-32768, -1, 32767}), 1, 16, 1, 3, 1, {0, 32767, 65535}},
      {"16bit_no_bzero_signed", 16, {3, 1}, {}, be16({0xFFFF, 0x8000, 1}), 1, 16, 1, 3, 1,
       {32767, 0, 32769}},
      {"16bit_bzero_0_signed", 16, {3, 1}, {card("BZERO", "0.0")}, be16({-100, 100, 32767}), 1, 16,
       1, 3, 1, {32668, 32868, 65535}},
      {"16bit_bzero_minus_100_not_applied", 16, {2, 1}, {card("BZERO", "-100")}, be16({50, 200}), 1,
       16, 1, 2, 1, {32818, 32968}},
      {"16bit_bscale_2_not_applied", 16, {2, 1}, {card("BSCALE", "2")}, be16({40000, 3}), 1, 16, 1,
       2, 1, {7232, 32771}},
      {"16bit_bscale_half_bzero_10_not_applied", 16, {2, 1},
       {card("BSCALE", "0.5"), card("BZERO", "10")}, be16({3, 5}), 1, 16, 1, 2, 1, {32771, 32773}},
      {"16bit_negative_bscale_not_applied", 16, {2, 1}, {card("BSCALE", "-1.0")}, be16({-5, 5}), 1,
       16, 1, 2, 1, {32763, 32773}},
      {"16bit_bscale_0_stored_value", 16, {1, 1}, {card("BSCALE", "0.0")}, be16({7}), 1, 16, 1, 1,
       1, {32775}},
      {"16bit_1x1", 16, {1, 1}, {card("BZERO", "32768")}, be16({0}), 1, 16, 1, 1, 1, {32768}},
      {"8bit_odd_3x5_bottom_row_first", 8, {3, 5}, {}, std::string("abcdefghijklmno"), 1, 8, 1, 3, 5,
       {'m', 'n', 'o', 'j', 'k', 'l', 'g', 'h', 'i', 'd', 'e', 'f', 'a', 'b', 'c'}},
      {"8bit_odd_3x5_rows_top_down", 8, {3, 5}, {card("ROWORDER", "'TOP-DOWN'")},
       std::string("abcdefghijklmno"), 1, 8, 1, 3, 5,
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}},
      {"8bit_odd_3x5_rows_bottom_up", 8, {3, 5}, {card("ROWORDER", "'BOTTOM-UP'")},
       std::string("abcdefghijklmno"), 1, 8, 1, 3, 5,
       {'m', 'n', 'o', 'j', 'k', 'l', 'g', 'h', 'i', 'd', 'e', 'f', 'a', 'b', 'c'}},
      {"16bit_cube_each_plane_bottom_row_first", 16, {1, 2, 3}, {card("BZERO", "32768")},
       be16({-32768 + 1, -32768 + 2, -32768 + 3, -32768 + 4, -32768 + 5, -32768 + 6}), 3, 16, 3, 1, 2,
       {2, 1, 4, 3, 6, 5}},
      {"8bit_cube_as_rgb", 8, {2, 1, 3}, {}, std::string("\x01\x02\x03\x04\x05\x06", 6), 3, 8, 3, 2,
       1, {1, 2, 3, 4, 5, 6}},
      {"cube_of_5_planes_gives_3", 8, {1, 1, 5}, {}, std::string("\x01\x02\x03\x04\x05", 5), 3, 8,
       3, 1, 1, {1, 2, 3}},
      {"cube_of_2_planes_gives_first", 8, {2, 1, 2}, {}, std::string("\x01\x02\x03\x04", 4), 1, 8,
       1, 2, 1, {1, 2}},
      {"4_axes_give_first_plane", 16, {1, 2, 2, 2}, {}, be16({10, 20, 30, 40, 50, 60, 70, 80}), 1,
       16, 1, 1, 2, {32788, 32778}},
      {"32bit_blank_gives_0_the_rest_from_1", 32, {4, 1}, {card("BLANK", "-999")},
       be32({-10, 0, 10, -999}), 1, 16, 1, 4, 1, {1, 32768, 65535, 0}},
      {"32bit_bscale_bzero", 32, {3, 1}, {card("BZERO", "1"), card("BSCALE", "2")},
       be32({0, 1, 2}), 1, 16, 1, 3, 1, {0, 32768, 65535}},
      {"32bit_bscale_0_counts_as_1", 32, {3, 1}, {card("BSCALE", "0.0"), card("BZERO", "-5")},
       be32({0, 4, 8}), 1, 16, 1, 3, 1, {0, 32768, 65535}},
      {"32bit_two_rows_bottom_row_first", 32, {2, 2}, {}, be32({0, 1, 2, 3}), 1, 16, 1, 2, 2,
       {43690, 65535, 0, 21845}},
      {"float_nan_and_inf_give_0_the_rest_from_1", -32, {5, 1}, {},
       beFloat({1.0f, kNaN, 3.0f, 2.0f, kInf}), 1, 16, 1, 5, 1, {1, 0, 65535, 32768, 0}},
      {"float_constant_gives_0", -32, {2, 1}, {}, beFloat({5.0f, 5.0f}), 1, 16, 1, 2, 1, {0, 0}},
      {"float_constant_and_nan_gives_1", -32, {2, 1}, {}, beFloat({5.0f, kNaN}), 1, 16, 1, 2, 1,
       {1, 0}},
      {"float_all_nan_gives_0", -32, {2, 1}, {}, beFloat({kNaN, -kInf}), 1, 16, 1, 2, 1, {0, 0}},
      {"float_cube_shares_one_range", -32, {1, 1, 3}, {}, beFloat({0.0f, 1.0f, 4.0f}), 3, 16, 3, 1,
       1, {0, 16384, 65535}},
      {"64bit_extremes", 64, {3, 1}, {},
       be64({std::numeric_limits<int64_t>::min(), 0, std::numeric_limits<int64_t>::max()}), 1, 16, 1,
       3, 1, {0, 32768, 65535}},
      {"64bit_blank_beyond_32_bits", 64, {4, 1}, {card("BLANK", "9223372036854775807")},
       be64({-4, 0, 4, std::numeric_limits<int64_t>::max()}), 1, 16, 1, 4, 1, {1, 32768, 65535, 0}},
      {"64bit_bscale_bzero", 64, {3, 1}, {card("BSCALE", "-2"), card("BZERO", "1e15")},
       be64({0, 1, 2}), 1, 16, 1, 3, 1, {65535, 32768, 0}},
      {"double_nan_and_inf_give_0", -64, {5, 1}, {}, beDouble({0.0, kNaN64, 2.0, -kInf64, 1.0}), 1,
       16, 1, 5, 1, {1, 0, 65535, 0, 32768}},
      // A span below 65535 / DBL_MAX: steps / span is infinite.
      {"double_span_of_denormals", -64, {3, 1}, {}, beDouble({0.0, 1e-310, 2.5e-311}), 1, 16, 1, 3, 1,
       {0, 65535, 16384}},
      {"double_two_rows_bottom_row_first", -64, {2, 2}, {}, beDouble({0.0, 1e300, -1e300, 5e299}),
       1, 16, 1, 2, 2, {0, 49151, 32768, 65535}},
  };
}

TEST(Open, DeliversPixelsAsConverted) {
  for (const PixelCase& c : pixelCases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cards = imageCards(c.bitpix, c.axes);
    cards.insert(cards.end(), c.extra.begin(), c.extra.end());
    Opened o = openBytes(c.name, header(cards) + padData(c.data));
    ASSERT_TRUE(o.run.ok()) << o.run.result << " " << o.run.hostError;
    EXPECT_EQ(o.doc.imageMode, c.mode);
    EXPECT_EQ(o.doc.depth, c.depth);
    EXPECT_EQ(o.doc.planes, c.planes);
    EXPECT_EQ(o.doc.width, c.width);
    EXPECT_EQ(o.doc.height, c.height);
    EXPECT_EQ(o.doc.samples, c.samples);
    EXPECT_EQ(o.doc.samples.sampleBytes(), c.depth / 8);  // the host holds 8-bit images at a byte
    EXPECT_EQ(o.acct.rowsExchanged(), int64_t(c.height) * c.planes);
    EXPECT_TRUE(o.acct.messageBoxes.empty());
    EXPECT_EQ(o.acct.outstandingHandles(), 0);
    EXPECT_EQ(o.acct.outstandingBuffers(), 0);
  }
}

// Progress counts handed-over rows only, once: 8- and 16-bit rows as they
// are read, the rows of mapped data and of 16-bit data of unknown length in
// their second pass.
TEST(Open, ProgressCountsRowsHandedOver) {
  struct Case {
    int bitpix;
    std::string data;
    bool lengthUnknown;
  } cases[] = {{8, std::string(6, '\x05'), false},
               {16, be16({1, 2, 3, 4, 5, 6}), false},
               {16, be16({1, 2, 3, 4, 5, 6}), true},
               {-32, beFloat({1, 2, 3, 4, 5, 6}), false},
               {-64, beDouble({1, 2, 3, 4, 5, 6}), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bitpix << (c.lengthUnknown ? " length unknown" : ""));
    Opened o = openBytes("progress", header(imageCards(c.bitpix, {1, 2, 3})) + padData(c.data), {},
                         c.lengthUnknown);
    ASSERT_TRUE(o.run.ok());
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (int32_t i = 1; i <= 6; ++i) expected.push_back({i, 6});
    EXPECT_EQ(o.acct.progress, expected);
  }
}

// -- The header kept with the document ----------------------------------------

std::vector<std::string> fillerCards(int n) {
  std::vector<std::string> cards;
  for (int i = 0; i < n; ++i)
    cards.push_back(rawCard("HISTORY line " + std::to_string(i) + std::string(50, 'x') + "|end"));
  return cards;
}

TEST(Open, HeaderGoesToTheDocumentCardForCard) {
  struct Case {
    const char* name;
    int extraCards;       // after the 5 mandatory cards
    bool hasIdent;
    int expectedBlocks;
    int identIndex;       // where the identification card lands, -1 for none
  } cases[] = {
      {"end_at_index_9", 4, false, 1, 9},
      {"end_at_index_35", 30, false, 1, -1},
      {"two_blocks", 35, false, 2, -1},
      {"five_blocks", 36 * 4 + 10, false, 5, -1},
      {"ident_already_there", 2, true, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cards = imageCards(8, {2, 2});
    if (c.hasIdent) cards.push_back(rawCard("STARVANE= 'Photoshop Plugin earlier version'"));
    for (const std::string& f : fillerCards(c.extraCards)) cards.push_back(f);
    std::string head = header(cards);
    ASSERT_EQ(head.size(), size_t(c.expectedBlocks) * kBlock);
    Opened o = openBytes(c.name, head + padData("abcd"));
    ASSERT_TRUE(o.run.ok());
    std::vector<std::string> kept = plughost::headerCards(o.doc);
    ASSERT_EQ(kept.size(), size_t(c.expectedBlocks) * 36);

    std::vector<std::string> fileCards = splitCards(head, kept.size());
    if (c.identIndex >= 0 && !c.hasIdent) {
      EXPECT_EQ(kept[c.identIndex].substr(0, 11), "STARVANE= '");
      EXPECT_EQ(kept[c.identIndex][79], '\'');
      // One card more before END, the last blank card dropped: same length.
      fileCards.insert(fileCards.begin() + c.identIndex, kept[c.identIndex]);
      fileCards.pop_back();
    }
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], fileCards[i]) << "card " << i;
    EXPECT_EQ(o.doc.samples, (std::vector<uint16_t>{'c', 'd', 'a', 'b'}));  // file row 0 at the bottom
  }
}

// A zero byte inside a card before END, past column 0, goes to the document
// as a blank: each 'hist' resource is the whole 80-byte card, so that it
// never ends in a zero byte and reads back as the card (and not as the
// earlier counted form). The resources are looked at as the host holds them:
// headerCards reads any zero byte as a blank itself.
TEST(Open, ZeroByteInsideACardIsKeptAsABlank) {
  struct Case {
    const char* name;
    std::string card;
    size_t column;
  } cases[] = {
      {"in_the_comment", card("OBJECT", "'M31     '", "a comment long enough to reach column 50"), 50},
      {"in_the_last_column", rawCard("HISTORY " + std::string(71, 'h') + "|"), 79},
      {"in_commentary_text", rawCard("COMMENT text with a zero byte in it"), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.card[c.column], ' ');
    std::vector<std::string> cards = imageCards(8, {2, 1});
    std::string withZero = c.card;
    withZero[c.column] = '\0';
    cards.push_back(withZero);
    Opened o = openBytes(c.name, header(cards) + padData("ab"));
    ASSERT_TRUE(o.run.ok()) << o.run.result;
    const auto& resources = o.doc.resources[FourCC("hist")];
    ASSERT_GT(resources.size(), 5u);
    const std::vector<uint8_t>& kept = resources[5];
    ASSERT_EQ(kept.size(), kCard);
    std::string blanked = c.card;
    blanked[c.column] = ' ';
    EXPECT_EQ(std::string(kept.begin(), kept.end()), blanked);
    EXPECT_EQ(plughost::headerCards(o.doc)[5], blanked);
    EXPECT_EQ(o.doc.samples, (std::vector<uint16_t>{'a', 'b'}));
  }
}

// Mapped data: the kept header describes the 16-bit image the document holds,
// so that (u - 32768) x BSCALE + BZERO gives each physical value back to
// within half a step and BLANK names the undefined samples.
TEST(Open, MappedDataLeaveAKeptHeaderThatGivesThePhysicalValuesBack) {
  std::vector<std::string> fill;
  for (int i = 0; i < 30; ++i) fill.push_back(rawCard("COMMENT fills the block " + std::to_string(i)));
  struct Case {
    const char* name;
    int bitpix;
    std::vector<long long> axes;
    std::vector<std::string> extra;
    std::string data;
    std::vector<double> physical;  // file order; NaN for undefined
    std::vector<std::string> amended;  // the cards after the axes up to END, STARVANE aside
    size_t blocks;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::string> grown = fill;
  grown.push_back(card("BSCALE", "1.52590218966964E-05"));
  grown.push_back(card("BZERO", "1.5000076295109483"));
  grown.push_back(rawCard("HISTORY Starvane: BITPIX 32 mapped, range 1 to 2"));
  const Case cases[] = {
      {"32bit_blank_set", 32, {4, 1}, {card("BLANK", "-999")}, be32({-10, 0, 10, -999}),
       {-10, 0, 10, nan},
       {card("BLANK", "-32768"), card("BSCALE", "0.000305185094759972"), card("BZERO", "0.0"),
        rawCard("HISTORY Starvane: BITPIX 32 mapped, range -10 to 10")},
       1},
      {"32bit_scaled_blank_made_a_comment", 32, {3, 1},
       {card("BSCALE", "2"), card("BZERO", "1"), card("BLANK", "77")}, be32({0, 1, 2}), {1, 3, 5},
       {card("BSCALE", "6.10360875867857E-05"), card("BZERO", "3.0000305180437934"),
        rawCard("COMMENT = BLANK Removal by Starvane. No undefined samples."),
        rawCard("HISTORY Starvane: BITPIX 32 mapped, range 1 to 5")},
       1},
      {"float_constant", -32, {2, 1}, {}, beFloat({5.0f, 5.0f}), {5, 5},
       {card("BSCALE", "1.0"), card("BZERO", "32773.0"),
        rawCard("HISTORY Starvane: BITPIX -32 mapped, range 5 to 5")},
       1},
      {"double_nan_blank_inserted", -64, {2, 2}, {}, beDouble({1.5, nan, 0.1, 3e10}),
       {1.5, nan, 0.1, 3e10},
       {card("BSCALE", "457777.64213843195"), card("BZERO", "15000000000.050001"),
        card("BLANK", "-32768"), rawCard("HISTORY Starvane: BITPIX -64 mapped, range 0.1 to 3E+10")},
       1},
      {"64bit_bscale_bzero_rewritten", 64, {3, 1}, {card("BSCALE", "-2"), card("BZERO", "1e15")},
       be64({0, 1, 2}), {1e15, 1e15 - 2, 1e15 - 4},
       {card("BSCALE", "6.10360875867857E-05"), card("BZERO", "999999999999998.0"),
        rawCard("HISTORY Starvane: BITPIX 64 mapped, range 1E+15 to 1E+15")},
       1},
      {"full_block_grows_by_one", 32, {2, 1}, fill, be32({1, 2}), {1, 2}, grown, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cards = imageCards(c.bitpix, c.axes);
    cards.insert(cards.end(), c.extra.begin(), c.extra.end());
    Opened o = openBytes(c.name, header(cards) + padData(c.data));
    ASSERT_TRUE(o.run.ok()) << o.run.result << " " << o.run.hostError;
    std::vector<std::string> kept = plughost::headerCards(o.doc);
    EXPECT_EQ(kept.size(), c.blocks * 36);

    std::vector<std::string> want = imageCards(16, c.axes);
    want.insert(want.end(), c.amended.begin(), c.amended.end());
    want.push_back(rawCard("END"));
    std::vector<std::string> seen;
    double bscale = nan, bzero = nan, blank = nan;
    for (const std::string& k : kept) {
      if (k.compare(0, 8, "STARVANE") == 0) continue;
      seen.push_back(k);
      if (k.compare(0, 8, "BSCALE  ") == 0) bscale = std::strtod(k.substr(10, 20).c_str(), nullptr);
      if (k.compare(0, 8, "BZERO   ") == 0) bzero = std::strtod(k.substr(10, 20).c_str(), nullptr);
      if (k.compare(0, 8, "BLANK   ") == 0) blank = std::strtod(k.substr(10, 20).c_str(), nullptr);
      if (k.compare(0, 8, "END     ") == 0) break;
    }
    EXPECT_EQ(seen, want);

    ASSERT_EQ(o.doc.samples.size(), c.physical.size());
    const std::vector<double> physical = bottomUp(c.physical, o.doc.width, o.doc.height);
    for (size_t i = 0; i < physical.size(); ++i) {
      const double stored = double(o.doc.samples[i]) - 32768.0;
      if (std::isnan(physical[i])) {
        EXPECT_EQ(stored, blank) << "sample " << i;
        continue;
      }
      const double back = stored * bscale + bzero;
      const double ulps = 8 * std::numeric_limits<double>::epsilon() * std::fabs(physical[i]);
      EXPECT_NEAR(back, physical[i], bscale / 2 + ulps) << "sample " << i;
    }
  }
}

TEST(Open, TextAfterEndAndNulCardsAreKeptBlank) {
  std::vector<std::string> cards = imageCards(8, {1, 1});
  cards.push_back(std::string(1, '\0') + std::string(79, 'Z'));  // a card starting with NUL
  cards.push_back(rawCard("END"));
  cards.push_back(rawCard("GARBAGE = 'after the end'"));
  std::string head = header(cards, false);
  Opened o = openBytes("after_end", head + padData("q"));
  ASSERT_TRUE(o.run.ok());
  std::vector<std::string> kept = plughost::headerCards(o.doc);
  ASSERT_EQ(kept.size(), 36u);
  EXPECT_EQ(kept[5], std::string(80, ' '));
  EXPECT_EQ(kept[6].substr(0, 8), "STARVANE");
  EXPECT_EQ(kept[7], rawCard("END"));
  EXPECT_EQ(kept[8], std::string(80, ' '));
}

// -- Refusals -------------------------------------------------------------------

// Each is answered in ReadStart, before the host sizes an image: a file
// shorter than its header and data is measured as such.
struct BadCase {
  const char* name;
  std::string bytes;
  OSErr code;
  const char* message;  // shown text, or null for none
};

std::string withCards(int bitpix, std::vector<long long> axes, std::vector<std::string> extra = {},
                      std::string data = "") {
  std::vector<std::string> cards = imageCards(bitpix, axes);
  cards.insert(cards.end(), extra.begin(), extra.end());
  return header(cards) + padData(data);
}

std::vector<BadCase> badCases() {
  std::string good8 = withCards(8, {4, 4}, {}, std::string(16, 'x'));
  std::string good16 = withCards(16, {4, 4}, {}, std::string(32, 'x'));
  std::vector<std::string> many = imageCards(8, {1, 1});
  for (int i = 0; i < 40000; ++i) many.push_back(rawCard("COMMENT many"));
  std::vector<std::string> noNaxis2 = {card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 2),
                                       card("NAXIS1", 4)};
  return {
      {"empty", "", eofErr, nullptr},
      {"short_first_card", "SIMPLE  =                    T", eofErr, nullptr},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0'), formatCannotRead,
       nullptr},
      {"text", std::string(200, 'a'), formatCannotRead, nullptr},
      {"no_end", header(imageCards(8, {4, 4}), false), eofErr, nullptr},
      {"cut_in_header", good8.substr(0, 1000), eofErr, nullptr},
      {"cut_in_8bit_data", good8.substr(0, kBlock + 10), eofErr, nullptr},
      {"cut_in_16bit_data", good16.substr(0, kBlock + 30), eofErr, nullptr},
      {"16bit_data_one_byte_short", good16.substr(0, kBlock + 31), eofErr, nullptr},
      {"header_only_claiming_4000_square", withCards(16, {4000, 4000}), eofErr, nullptr},
      {"bitpix_64_header_only", withCards(64, {4, 4}), eofErr, nullptr},
      {"bitpix_minus_64_header_only", withCards(-64, {4, 4}), eofErr, nullptr},
      {"bitpix_12", withCards(12, {4, 4}), formatCannotRead,
       "Cannot open this FITS file: BITPIX 12 is not supported"},
      {"bitpix_0", withCards(0, {4, 4}), formatCannotRead,
       "Cannot open this FITS file: BITPIX 0 is not supported"},
      {"bitpix_24", withCards(24, {4, 4}), formatCannotRead,
       "Cannot open this FITS file: BITPIX 24 is not supported"},
      {"bitpix_128", withCards(128, {4, 4}), formatCannotRead,
       "Cannot open this FITS file: BITPIX 128 is not supported"},
      {"naxis_1", withCards(8, {4}), formatCannotRead,
       "Cannot open this FITS file: NAXIS 1, an image needs 2 axes or more"},
      // An axis of 0: an empty primary array, and no extension after it.
      {"naxis1_0", withCards(8, {0, 4}), formatCannotRead,
       "no image in this file: the primary array is empty and no image extension follows"},
      {"naxis1_minus_4", withCards(8, {-4, 4}), formatCannotRead,
       "Cannot open this FITS file: NAXIS1 -4 is outside 1 to 32767"},
      {"naxis1_40000", withCards(8, {40000, 4}), formatCannotRead,
       "Cannot open this FITS file: NAXIS1 40000 is outside 1 to 32767"},
      {"naxis2_overflowing", withCards(16, {32767, 2147483647LL * 4}), formatCannotRead,
       "Cannot open this FITS file: NAXIS2 8589934588 is outside 1 to 32767"},
      {"no_naxis2", header(noNaxis2), formatCannotRead,
       "Cannot open this FITS file: the header has no NAXIS2 card"},
      {"cube_without_naxis3", header({card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 3),
                                      card("NAXIS1", 4), card("NAXIS2", 4)}),
       formatCannotRead, "Cannot open this FITS file: the header has no NAXIS3 card"},
      {"too_many_cards", header(many), formatCannotRead,
       "Cannot open this FITS file: 32768 cards before END, more than 32767"},
  };
}

TEST(Open, RefusesBadFilesWithCodeAndMessage) {
  for (const BadCase& c : badCases()) {
    SCOPED_TRACE(c.name);
    Opened o = openBytes(c.name, c.bytes);
    EXPECT_EQ(o.run.result, c.code);
    EXPECT_TRUE(o.run.hostError.empty()) << o.run.hostError;
    if (c.message) {
      ASSERT_EQ(texts(o.acct), std::vector<std::string>{c.message});
      EXPECT_EQ(o.acct.messageBoxes[0].caption.value_or("(none)"), "Starvane");
    } else {
      EXPECT_TRUE(o.acct.messageBoxes.empty());
    }
    EXPECT_FALSE(o.run.called(formatSelectorReadContinue));
    EXPECT_FALSE(o.doc.hasImage());
    EXPECT_EQ(o.acct.rowsExchanged(), 0);
    EXPECT_TRUE(o.acct.progress.empty());
    EXPECT_EQ(o.acct.outstandingHandles(), 0);
    EXPECT_EQ(o.acct.outstandingBuffers(), 0);
  }
}

TEST(Open, FileTestLooksAtTheFirstCardOnly) {
  plughost::Plugin& plugin = mainEdition();
  struct Case {
    std::string first;
    OSErr code;
  } cases[] = {
      {card("SIMPLE", "T"), noErr},
      {card("SIMPLE", "F"), noErr},
      {rawCard("SIMPLE =                    T"), formatCannotRead},
      {rawCard("simple  =                    T"), formatCannotRead},
      {rawCard("SIMPLE  :                    T"), formatCannotRead},
      {rawCard("SIMPLEX =                    T"), formatCannotRead},
      {"SIMPLE  =", eofErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    std::string path = writeFile(tempDir("filter") + "/f.fits", c.first);
    plughost::TestHost host(plugin);
    EXPECT_EQ(host.filterFile(path).result, c.code);
  }
}

// -- Host services while opening -------------------------------------------------

TEST(Open, ScriptingDescriptorIsWalkedAndDisposed) {
  struct Case {
    const char* name;
    int16_t version;
    OSErr closeResult;
    OSErr expected;
    bool disposed;
  } cases[] = {
      {"keys_read_and_disposed", 0, noErr, noErr, true},
      {"missing_parameter_ignored", 0, errMissingParameter, noErr, true},
      {"close_error_stands", 0, memFullErr, memFullErr, true},
      {"newer_suite_left_alone", 1, noErr, noErr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plughost::Faults f;
    f.descriptor.keys = {FourCC("fooB"), FourCC("barF")};
    f.descriptor.closeResult = c.closeResult;
    f.descriptor.parameters = plughost::SuiteSetup::withVersion(c.version);
    Opened o = openBytes(c.name, withCards(8, {2, 1}, {}, "ab"), f);
    EXPECT_EQ(o.run.result, c.expected);
    EXPECT_EQ(o.acct.descriptorsDisposed, c.disposed ? 1 : 0);
    EXPECT_EQ(o.acct.descriptorKeysRead, c.disposed ? 2 : 0);
    if (c.expected == noErr) EXPECT_EQ(o.doc.samples, (std::vector<uint16_t>{'a', 'b'}));
    else EXPECT_EQ(o.acct.rowsExchanged(), 0);
  }
}

// The keys a script passes with their values: planes chosen from a 2 x 1
// cube of 3 planes ("ab", "cd", "ef"), keys of other types refused by the
// host's value procs, and keys the module does not know passed by.
TEST(Open, ScriptKeysChooseThePlanesAndUnknownKeysArePassedBy) {
  using plughost::DescriptorItem;
  const std::string cube = withCards(8, {2, 1, 3}, {}, "abcdef");
  struct Case {
    const char* name;
    std::vector<DescriptorItem> keys;
    OSErr expected;
    int16_t mode;
    std::vector<uint16_t> samples;
    const char* message;  // part of the box shown, or null for none
  } cases[] = {
      {"no_keys_rgb", {}, noErr, plugInModeRGBColor, {'a', 'b', 'c', 'd', 'e', 'f'}, nullptr},
      {"unknown_keys_passed_by",
       {FourCC("fooB"), DescriptorItem::integerKey(FourCC("zzzz"), 7), DescriptorItem::textKey(FourCC("EXTm"), "x")},
       noErr, plugInModeRGBColor, {'a', 'b', 'c', 'd', 'e', 'f'}, nullptr},
      {"plane_2", {DescriptorItem::integerKey(FourCC("plns"), 2)}, noErr, plugInModeGrayScale, {'c', 'd'}, nullptr},
      {"plane_3_among_unknown",
       {FourCC("barF"), DescriptorItem::integerKey(FourCC("plns"), 3)}, noErr, plugInModeGrayScale, {'e', 'f'}, nullptr},
      {"every_plane", {DescriptorItem::integerKey(FourCC("plns"), 0)}, noErr, plugInModeMultichannel,
       {'a', 'b', 'c', 'd', 'e', 'f'}, nullptr},
      {"hdu_0", {DescriptorItem::integerKey(FourCC("HDU "), 0)}, noErr, plugInModeRGBColor,
       {'a', 'b', 'c', 'd', 'e', 'f'}, nullptr},
      {"plane_4_missing", {DescriptorItem::integerKey(FourCC("plns"), 4)}, formatCannotRead, 0, {},
       "plane 4 asked; the image (HDU 0) has 3 planes: 2 x 1 x 3 8-bit"},
      {"plane_negative", {DescriptorItem::integerKey(FourCC("plns"), -1)}, formatCannotRead, 0, {},
       "plane -1 asked"},
      {"hdu_1_missing", {DescriptorItem::integerKey(FourCC("HDU "), 1)}, formatCannotRead, 0, {},
       "HDU 1 asked; this file has 1 HDU: 0 2 x 1 x 3 8-bit"},
      {"name_missing", {DescriptorItem::textKey(FourCC("EXTN"), "SCI")}, formatCannotRead, 0, {},
       "EXTNAME 'SCI' asked; this file has 1 HDU"},
      {"hdu_as_text", {DescriptorItem::textKey(FourCC("HDU "), "1")}, errWrongDataType, 0, {}, nullptr},
      {"name_as_integer", {DescriptorItem::integerKey(FourCC("EXTN"), 1)}, errWrongDataType, 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plughost::Faults f;
    f.descriptor.keys = c.keys;
    Opened o = openBytes(c.name, cube, f);
    EXPECT_EQ(o.run.result, c.expected);
    EXPECT_EQ(o.acct.descriptorsDisposed, 1);
    EXPECT_EQ(o.acct.descriptorKeysRead, int(c.keys.size()));
    if (c.expected == noErr) {
      EXPECT_EQ(o.doc.imageMode, c.mode);
      EXPECT_EQ(o.doc.samples, c.samples);
    } else {
      EXPECT_EQ(o.acct.rowsExchanged(), 0);
    }
    if (c.message) {
      ASSERT_EQ(o.acct.messageBoxes.size(), 1u);
      EXPECT_NE(o.acct.messageBoxes[0].text.find(c.message), std::string::npos) << o.acct.messageBoxes[0].text;
    } else {
      EXPECT_TRUE(o.acct.messageBoxes.empty());
    }
  }
}

TEST(Open, PrivateHandlesNeverReachTheHost) {
  plughost::Faults f;
  f.handleProcs = plughost::SuiteSetup::withVersion(2);
  Opened o = openBytes("private", withCards(8, {2, 1}, {}, "ab"), f);
  EXPECT_EQ(o.run.result, userCanceledErr);
  ASSERT_EQ(texts(o.acct),
            std::vector<std::string>{"This plug-in is incompatible with this version of the host program."});
  EXPECT_EQ(o.acct.foreignHandleCalls, 0);
  EXPECT_EQ(o.acct.handlesAllocated, 0);
}

}  // namespace

// -- Files written by astropy ----------------------------------------------------

#ifndef STARVANE_PEER_SCRIPT
#error "STARVANE_PEER_SCRIPT names peer_files.py"
#endif

TEST(OpenPeers, AstropyFilesGiveTheSamplesWorkedOutByNumpy) {
  if (std::system("/usr/bin/python3 -c 'import astropy' 2>/dev/null") != 0)
    GTEST_SKIP() << "astropy is not installed";
  std::string dir = tempDir("peers");
  std::string command = "/usr/bin/python3 " STARVANE_PEER_SCRIPT " " + dir;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) lines.push_back(line);
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_GE(lines.size(), 24u);

  plughost::Plugin& plugin = mainEdition();
  for (const std::string& l : lines) {
    char name[64];
    int mode, planes, width, height, depth;
    ASSERT_EQ(std::sscanf(l.c_str(), "%63s %d %d %d %d %d", name, &mode, &planes, &width, &height,
                          &depth),
              6);
    SCOPED_TRACE(name);
    std::string expected = readFile(dir + "/" + name + ".u16");
    plughost::TestHost host(plugin);
    plughost::Document doc;
    plughost::Run run = host.open(dir + "/" + name + ".fits", doc);
    ASSERT_TRUE(run.ok()) << run.result;
    EXPECT_EQ(doc.imageMode, mode);
    EXPECT_EQ(doc.planes, planes);
    EXPECT_EQ(doc.width, width);
    EXPECT_EQ(doc.height, height);
    EXPECT_EQ(doc.depth, depth);
    ASSERT_EQ(expected.size(), doc.samples.size() * 2);
    for (size_t i = 0; i < doc.samples.size(); ++i) {
      uint16_t want = uint16_t(uint8_t(expected[2 * i]) | (uint8_t(expected[2 * i + 1]) << 8));
      ASSERT_EQ(doc.samples[i], want) << "sample " << i;
    }
    // Every card of the file's header in the document, amended for mapped data.
    std::string wantHeader = readFile(dir + "/" + name + ".hdr");
    std::vector<std::string> kept = plughost::headerCards(doc);
    size_t end = 0;
    while (end < kept.size() && kept[end].compare(0, 8, "END     ") != 0) ++end;
    ASSERT_LT(end, kept.size());
    size_t j = 0;
    for (size_t i = 0; i <= end; ++i) {
      if (kept[i].compare(0, 8, "STARVANE") == 0) continue;
      EXPECT_EQ(kept[i], wantHeader.substr(j * 80, 80)) << "card " << i;
      ++j;
    }
    EXPECT_EQ(j * 80, wantHeader.size());
  }
}
