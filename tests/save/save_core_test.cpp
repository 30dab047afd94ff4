// The save path's pure parts: the new header, the rewrite of a stored header
// and the sample encoding, driven directly on cards and rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/header_store.h"
#include "fits/header_write.h"
#include "fits/rows.h"
#include "fits_builder.h"
#include "hostapi/hostapi.h"  // image modes, naming the cases

using namespace testfits;

namespace {

// A card as FITS fixed format lays it: `text` from column 0, blank-padded.
std::string c(const std::string& text) { return rawCard(text); }

std::string identCard() { return std::string(kIdentCard, kCardBytes); }

SaveImage image(int16_t depth, int16_t planes, int16_t columns, int16_t rows) {
  return SaveImage{depth, columns, rows, planes};
}

// -- New header ---------------------------------------------------------------

struct NewHeaderCase {
  const char* name;
  int16_t mode, depth, planes, columns, rows;
  std::vector<std::string> cards;  // before the identification card
};

const NewHeaderCase kNewHeaders[] = {
    {"gray8_640x480", plugInModeGrayScale, 8, 1, 640, 480,
     {c("SIMPLE  =                    T"), c("BITPIX  =                    8"),
      c("NAXIS   =                    2"), c("NAXIS1  =                  640"),
      c("NAXIS2  =                  480"), c("BZERO   =                  0.0"),
      c("BSCALE  =                  1.0")}},
    {"gray16", plugInModeGray16, 16, 1, 20, 10,
     {c("SIMPLE  =                    T"), c("BITPIX  =                   16"),
      c("NAXIS   =                    2"), c("NAXIS1  =                   20"),
      c("NAXIS2  =                   10"), c("BZERO   =              32768.0"),
      c("BSCALE  =                  1.0")}},
    {"grayscale_mode_at_16", plugInModeGrayScale, 16, 1, 20, 10,
     {c("SIMPLE  =                    T"), c("BITPIX  =                   16"),
      c("NAXIS   =                    2"), c("NAXIS1  =                   20"),
      c("NAXIS2  =                   10"), c("BZERO   =              32768.0"),
      c("BSCALE  =                  1.0")}},
    {"rgb16", plugInModeRGBColor, 16, 3, 7, 5,
     {c("SIMPLE  =                    T"), c("BITPIX  =                   16"),
      c("NAXIS   =                    3"), c("NAXIS1  =                    7"),
      c("NAXIS2  =                    5"), c("NAXIS3  =                    3"),
      c("BZERO   =              32768.0"), c("BSCALE  =                  1.0")}},
    // A float document: BITPIX -32, no offset.
    {"float32", plugInModeGrayScale, 32, 1, 20, 10,
     {c("SIMPLE  =                    T"), c("BITPIX  =                  -32"),
      c("NAXIS   =                    2"), c("NAXIS1  =                   20"),
      c("NAXIS2  =                   10"), c("BZERO   =                  0.0"),
      c("BSCALE  =                  1.0")}},
    {"width30000", plugInModeGrayScale, 8, 1, 30000, 1,
     {c("SIMPLE  =                    T"), c("BITPIX  =                    8"),
      c("NAXIS   =                    2"), c("NAXIS1  =                30000"),
      c("NAXIS2  =                    1"), c("BZERO   =                  0.0"),
      c("BSCALE  =                  1.0")}},
};

void PrintTo(const NewHeaderCase& k, std::ostream* os) { *os << k.name; }

class NewHeader : public testing::TestWithParam<NewHeaderCase> {};

TEST_P(NewHeader, IsOneBlockByteForByte) {
  const NewHeaderCase& k = GetParam();
  std::string block(kBlockBytes + kCardBytes, '#');  // a card of guard bytes after the block
  buildNewHeader(image(k.depth, k.planes, k.columns, k.rows), kIdentCard, &block[0]);

  std::vector<std::string> cards = k.cards;
  cards.push_back(identCard());
  EXPECT_EQ(block.substr(0, kBlockBytes), header(cards));
  EXPECT_EQ(block.substr(kBlockBytes), std::string(kCardBytes, '#'));
}

INSTANTIATE_TEST_SUITE_P(Save, NewHeader, testing::ValuesIn(kNewHeaders),
                         [](const auto& p) { return std::string(p.param.name); });

// The identification card is a FITS string: quote in column 10, the text
// "Photoshop Plugin " then 51 characters, the closing quote in column 79.
TEST(IdentCard, IsAQuotedString) {
  const std::string card = identCard();
  EXPECT_EQ(card.substr(0, 11), "STARVANE= '");
  EXPECT_EQ(card.substr(11, 17), "Photoshop Plugin ");
  EXPECT_EQ(card.find('\'', 11), size_t(79));
}

// -- Header rewrite -----------------------------------------------------------

struct RewriteCase {
  const char* name;
  int16_t mode, depth, planes, columns, rows;
  std::vector<std::string> in;   // cards before END
  std::vector<std::string> out;  // the rewritten cards before END
  int blocks;                    // header blocks after the rewrite
  // Cards two places after END, in END's block, before and after the rewrite:
  // rewritten like the rest, but a reader never sees them, so they decide
  // nothing (the place after END is taken by END when a card goes in).
  std::vector<std::string> after = {}, afterOut = {};
};

// `cards` followed by `more`.
std::vector<std::string> with(std::vector<std::string> cards, const std::vector<std::string>& more) {
  cards.insert(cards.end(), more.begin(), more.end());
  return cards;
}

const std::vector<std::string> kGray16 = {
    c("SIMPLE  =                    T / conforms"), c("BITPIX  =                   16 / bits"),
    c("NAXIS   =                    2 / axes"), c("NAXIS1  =                   10 / columns"),
    c("NAXIS2  =                   20 / rows")};
const std::vector<std::string> kGray8 = {
    c("SIMPLE  =                    T / conforms"), c("BITPIX  =                    8 / bits"),
    c("NAXIS   =                    2 / axes"), c("NAXIS1  =                   10 / columns"),
    c("NAXIS2  =                   20 / rows")};
const std::vector<std::string> kFloat = {
    c("SIMPLE  =                    T / conforms"), c("BITPIX  =                  -32 / bits"),
    c("NAXIS   =                    2 / axes"), c("NAXIS1  =                   10 / columns"),
    c("NAXIS2  =                   20 / rows")};
const std::vector<std::string> kCube16 = {
    c("SIMPLE  =                    T / conforms"), c("BITPIX  =                   16 / bits"),
    c("NAXIS   =                    3 / axes"), c("NAXIS1  =                   10 / columns"),
    c("NAXIS2  =                   20 / rows"), c("NAXIS3  =                    5 / planes")};

const std::string kNaxis3Gone = c("COMMENT = NAXIS3 Removal by Starvane. Plane removed.");
const std::string kNaxis4Gone = c("COMMENT = NAXIS4 Removal by Starvane. Plane removed.");

// 34 filler cards: with the five axis cards END is the last card of the block.
std::vector<std::string> fullBlock(std::vector<std::string> cards) {
  while (cards.size() < 35) cards.push_back(c("HISTORY filler " + std::to_string(cards.size())));
  return cards;
}

const RewriteCase kRewrites[] = {
    {"unchanged_gray16", plugInModeGray16, 16, 1, 10, 20, kGray16, kGray16, 1},
    {"resize_keeps_comments", plugInModeGray16, 16, 1, 300, 7, kGray16,
     {kGray16[0], kGray16[1], kGray16[2], c("NAXIS1  =                  300 / columns"),
      c("NAXIS2  =                    7 / rows")},
     1},
    {"bitpix_value_rewrite_keeps_comment", plugInModeGrayScale, 8, 1, 10, 20, kGray16,
     {kGray16[0], c("BITPIX  =                    8 / bits"), kGray16[2], kGray16[3], kGray16[4]},
     1},
    {"bzero_kept_with_comment", plugInModeGray16, 16, 1, 10, 20,
     with(kGray16, {c("BZERO   =              32768.0 / offset")}),
     with(kGray16, {c("BZERO   =              32768.0 / offset")}), 1},
    // At the header's own depth the samples go back as read: the cards that
    // say what they mean stay.
    {"bzero_zero_kept_at_16", plugInModeGray16, 16, 1, 10, 20,
     with(kGray16, {c("BZERO   =                    0 / none")}),
     with(kGray16, {c("BZERO   =                    0 / none")}), 1},
    {"int8_bzero_kept_at_8", plugInModeGrayScale, 8, 1, 10, 20,
     with(kGray8, {c("BZERO   =                 -128 / int8")}),
     with(kGray8, {c("BZERO   =                 -128 / int8")}), 1},
    {"scaling_and_range_kept_at_same_depth", plugInModeGray16, 16, 1, 10, 20,
     with(kGray16, {c("BSCALE  =                  0.5 / scale"), c("BZERO   =                   10"),
                    c("DATAMAX =                 4095 / max"), c("BLANK   =                   -1")}),
     with(kGray16, {c("BSCALE  =                  0.5 / scale"), c("BZERO   =                   10"),
                    c("DATAMAX =                 4095 / max"), c("BLANK   =                   -1")}),
     1},
    // At another depth: today's rules.
    {"bzero_becomes_zero_at_8", plugInModeGrayScale, 8, 1, 10, 20,
     with(kGray16, {c("BZERO   =                -1000 / x")}),
     with({kGray16[0], c("BITPIX  =                    8 / bits"), kGray16[2], kGray16[3], kGray16[4]},
          {c("BZERO   =                  0.0 / x")}),
     1},
    {"bzero_with_more_letters_is_bzero", plugInModeGray16, 16, 1, 10, 20,
     with(kGray8, {c("BZEROX  =                    5 / y")}),
     with(kGray16, {c("BZEROX  =              32768.0 / y")}), 1},
    {"range_cards_at_16", plugInModeGray16, 16, 1, 10, 20,
     with(kGray8, {c("BSCALE  =                  2.0 / scale"), c("RANGE   =                 4095 / r"),
                    c("RANGEX  =                 4095 / r"), c("BACKGRND=                   10 / b"),
                    c("CWHITE  =                 4000 / w"), c("CBLACK  =                   12 / k"),
                    c("DATAMAX =                 4095 / max"), c("DATAMIN =                    3 / min"),
                    c("AVISUMAX=                 4000 / a"), c("AVISUMIN=                    1 / a")}),
     with(kGray16, {c("BSCALE  =                  1.0"), c("RANGE   =              65535.0"),
                    c("RANGEX  =                 4095 / r"), c("BACKGRND=                  0.0"),
                    c("CWHITE  =              65535.0"), c("CBLACK  =                  0.0"),
                    c("DATAMAX =              65535.0"), c("DATAMIN =                  0.0"),
                    c("AVISUMAX=              65535.0"), c("AVISUMIN=                  0.0"),
                    c("BZERO   =              32768.0")}),
     1},
    {"range_cards_at_8", plugInModeGrayScale, 8, 1, 10, 20,
     with(kGray16, {c("BSCALE  =                  2.0 / scale"), c("RANGE   =                 4095 / r"),
                    c("CWHITE  =                 4000 / w"), c("DATAMAX =                 4095 / max"),
                    c("AVISUMAX=                 4000 / a")}),
     with({kGray16[0], c("BITPIX  =                    8 / bits"), kGray16[2], kGray16[3], kGray16[4]},
          {c("BSCALE  =                  1.0"), c("RANGE   =                255.0"),
           c("CWHITE  =                255.0"), c("DATAMAX =                255.0"),
           c("AVISUMAX=                255.0")}),
     1},
    {"naxis3_commented_for_gray", plugInModeGray16, 16, 1, 10, 20, kCube16,
     {kCube16[0], kCube16[1], c("NAXIS   =                    2 / axes"), kCube16[3], kCube16[4],
      kNaxis3Gone},
     1},
    {"naxis3_follows_planes_for_rgb", plugInModeRGBColor, 16, 3, 10, 20, kCube16,
     {kCube16[0], kCube16[1], kCube16[2], kCube16[3], kCube16[4],
      c("NAXIS3  =                    3 / planes")},
     1},
    {"naxis4_commented_for_rgb", plugInModeRGBColor, 16, 3, 10, 20,
     with({kCube16[0], kCube16[1], c("NAXIS   =                    4"), kCube16[3], kCube16[4]},
          {c("NAXIS3  =                    3"), c("NAXIS4  =                    2 / time")}),
     with({kCube16[0], kCube16[1], c("NAXIS   =                    3"), kCube16[3], kCube16[4]},
          {c("NAXIS3  =                    3"), kNaxis4Gone}),
     1},
    // Every plane of a four-axis cube written: its axes stand as they were.
    {"four_axes_kept_when_every_plane_is_written", plugInModeMultichannel, 16, 6, 10, 20,
     with({kCube16[0], kCube16[1], c("NAXIS   =                    4"), kCube16[3], kCube16[4]},
          {c("NAXIS3  =                    3"), c("NAXIS4  =                    2 / time")}),
     with({kCube16[0], kCube16[1], c("NAXIS   =                    4"), kCube16[3], kCube16[4]},
          {c("NAXIS3  =                    3"), c("NAXIS4  =                    2 / time")}),
     1},
    // Planes that NAXIS3 x NAXIS4 does not count: flattened as before.
    {"four_axes_flattened_when_the_planes_differ", plugInModeMultichannel, 16, 4, 10, 20,
     with({kCube16[0], kCube16[1], c("NAXIS   =                    4"), kCube16[3], kCube16[4]},
          {c("NAXIS3  =                    3"), c("NAXIS4  =                    2 / time")}),
     with({kCube16[0], kCube16[1], c("NAXIS   =                    3"), kCube16[3], kCube16[4]},
          {c("NAXIS3  =                    4"), kNaxis4Gone}),
     1},
    {"checksum_and_datasum_become_comments", plugInModeGray16, 16, 1, 10, 20,
     with(kGray16, {c("CHECKSUM= 'aAaBa9aAaAaAa9aA'   / HDU checksum"),
                    c("DATASUM = '1234567'          / data checksum")}),
     with(kGray16, {c("COMMENT = CHECKSUM Removal by Starvane. Stale after save."),
                    c("COMMENT = DATASUM Removal by Starvane. Stale after save.")}),
     1},
    {"bzero_added_when_raised_to_16", plugInModeGray16, 16, 1, 10, 20, kGray8,
     with(kGray16, {c("BZERO   =              32768.0")}), 1},
    {"blank_commented_when_bitpix_changes", plugInModeGrayScale, 8, 1, 10, 20,
     with(kGray16, {c("BLANK   =               -32768 / null")}),
     with({kGray16[0], c("BITPIX  =                    8 / bits"), kGray16[2], kGray16[3], kGray16[4]},
          {c("COMMENT = BLANK Removal by Starvane. Stale after save.")}),
     1},
    {"blank_kept_when_bitpix_stays", plugInModeGray16, 16, 1, 10, 20,
     with(kGray16, {c("BLANK   =               -32768 / null")}),
     with(kGray16, {c("BLANK   =               -32768 / null")}), 1},
    {"naxis3_inserted_after_naxis2", plugInModeRGBColor, 8, 3, 10, 20,
     with(kGray8, {c("OBJECT  = 'M31     '")}),
     with({kGray8[0], kGray8[1], c("NAXIS   =                    3 / axes"), kGray8[3], kGray8[4]},
          {c("NAXIS3  =                    3"), c("OBJECT  = 'M31     '")}),
     1},
    {"naxis3_insert_grows_a_block_when_end_is_last", plugInModeRGBColor, 8, 3, 10, 20,
     fullBlock(kGray8),
     [] {
       std::vector<std::string> out = fullBlock(kGray8);
       out[2] = c("NAXIS   =                    3 / axes");
       out.insert(out.begin() + 5, c("NAXIS3  =                    3"));
       return out;
     }(),
     2},
    {"naxis3_and_bzero_inserted_over_a_full_block", plugInModeRGBColor, 16, 3, 10, 20,
     fullBlock(kGray8),
     [] {
       std::vector<std::string> out = fullBlock(kGray8);
       out[1] = c("BITPIX  =                   16 / bits");
       out[2] = c("NAXIS   =                    3 / axes");
       out.insert(out.begin() + 5, c("NAXIS3  =                    3"));
       out.push_back(c("BZERO   =              32768.0"));
       return out;
     }(),
     2},
    {"second_block_rewritten", plugInModeGray16, 16, 1, 10, 20,
     with(fullBlock(kGray8), {c("DATAMAX =                  255 / max")}),
     with(fullBlock(kGray16), {c("DATAMAX =              65535.0"), c("BZERO   =              32768.0")}),
     2},
    {"bitpix_after_end_does_not_decide_the_depth", plugInModeGray16, 16, 1, 10, 20, kGray16, kGray16, 1,
     {c("BITPIX  =                    8")}, {c("BITPIX  =                   16")}},
    {"bzero_after_end_does_not_stop_the_insertion", plugInModeGray16, 16, 1, 10, 20, kGray8,
     with(kGray16, {c("BZERO   =              32768.0")}), 1, {c("BZERO   =                    5")},
     {c("BZERO   =              32768.0")}},
    {"naxis3_after_end_does_not_stop_the_insertion", plugInModeRGBColor, 8, 3, 10, 20, kGray8,
     with({kGray8[0], kGray8[1], c("NAXIS   =                    3 / axes"), kGray8[3], kGray8[4]},
          {c("NAXIS3  =                    3")}),
     1, {c("NAXIS3  =                    7")}, {c("NAXIS3  =                    3")}},
    // A float document saved over its own kept header (BITPIX -32): every
    // card that says what the values mean stays.
    {"float_keeps_its_cards", plugInModeGrayScale, 32, 1, 10, 20,
     with(kFloat, {c("BSCALE  =                  1.0"), c("DATAMAX =                 7.25 / max"),
                   c("COMMENT = BLANK Removal by Starvane. Was -1; float values.")}),
     with(kFloat, {c("BSCALE  =                  1.0"), c("DATAMAX =                 7.25 / max"),
                   c("COMMENT = BLANK Removal by Starvane. Was -1; float values.")}),
     1},
    // A 16-bit header under a float document: BITPIX -32, no offset, no
    // BLANK, and range cards no depth can tell made comments, not made up.
    {"float_over_a_16bit_header", plugInModeGrayScale, 32, 1, 10, 20,
     with(kGray16, {c("BZERO   =              32768.0"), c("BSCALE  =                  0.5"),
                    c("BLANK   =               -32768"), c("DATAMAX =                65535"),
                    c("OBJECT  = 'M31     '")}),
     with({kGray16[0], c("BITPIX  =                  -32 / bits"), kGray16[2], kGray16[3], kGray16[4]},
          {c("BZERO   =                  0.0"), c("BSCALE  =                  1.0"),
           c("COMMENT = BLANK Removal by Starvane. Stale after save."),
           c("COMMENT = DATAMAX Removal by Starvane. Stale after save."), c("OBJECT  = 'M31     '")}),
     1},
    // A float document saved at 16 bits: today's rules for another depth.
    {"float_header_under_16", plugInModeGray16, 16, 1, 10, 20, kFloat,
     with(kGray16, {c("BZERO   =              32768.0")}), 1},
    {"unquoted_ident_card_quoted", plugInModeGray16, 16, 1, 10, 20,
     with(kGray16, {c("STARVANE= Photoshop Plugin by someone, long ago")}),
     with(kGray16, {identCard()}), 1},
};

void PrintTo(const RewriteCase& k, std::ostream* os) { *os << k.name; }

class Rewrite : public testing::TestWithParam<RewriteCase> {};

TEST_P(Rewrite, BringsHeaderInLineWithImage) {
  const RewriteCase& k = GetParam();
  std::string cards = header(k.in);
  const int64_t count = int64_t(cards.size()) / kCardBytes;
  for (size_t i = 0; i < k.after.size(); ++i) cards.replace((k.in.size() + 2 + i) * kCard, kCard, k.after[i]);
  const int64_t room = count + 2 * kCardsPerBlock;
  cards.resize(size_t(room) * kCardBytes, ' ');
  const int64_t blocks = rewriteHeader(&cards[0], count, room,
                                       image(k.depth, k.planes, k.columns, k.rows), kIdentCard);

  std::string expected = header(k.out);
  for (size_t i = 0; i < k.afterOut.size(); ++i)
    expected.replace((k.in.size() + 2 + i) * kCard, kCard, k.afterOut[i]);
  ASSERT_EQ(expected.size(), size_t(k.blocks) * kBlockBytes);
  EXPECT_EQ(blocks, k.blocks);
  const std::string got = cards.substr(0, expected.size());
  EXPECT_EQ(splitCards(got, got.size() / kCard), splitCards(expected, expected.size() / kCard));
}

INSTANTIATE_TEST_SUITE_P(Save, Rewrite, testing::ValuesIn(kRewrites),
                         [](const auto& p) { return std::string(p.param.name); });

// -- The kept header of a float document ------------------------------------

TEST(FloatHeader, DescribesPhysicalFloats) {
  struct Case {
    const char* name;
    int bitpix;
    std::vector<std::string> in, out;
  } cases[] = {
      {"float_unscaled_unchanged", -32, with(kFloat, {c("BZERO   =                  0.0")}),
       with(kFloat, {c("BZERO   =                  0.0")})},
      {"float_scaled", -32,
       with(kFloat, {c("BSCALE  =                  2.0 / s"), c("BZERO   =                   10 / z")}),
       with(kFloat, {c("COMMENT = BSCALE Removal by Starvane. Was 2.0; float values."),
                     c("COMMENT = BZERO Removal by Starvane. Was 10; float values.")})},
      {"int32_unsigned", 32,
       with({kFloat[0], c("BITPIX  =                   32 / bits"), kFloat[2], kFloat[3], kFloat[4]},
            {c("BZERO   =           2147483648"), c("BLANK   =                   -1"),
             c("DATAMIN =                  0.0")}),
       with(kFloat, {c("COMMENT = BZERO Removal by Starvane. Was 2147483648; float values."),
                     c("COMMENT = BLANK Removal by Starvane. Was -1; float values."),
                     c("DATAMIN =                  0.0"),
                     c("HISTORY Starvane: BITPIX 32 opened as 32-bit float physical values")})},
      {"double", -64,
       {kFloat[0], c("BITPIX  =                  -64 / bits"), kFloat[2], kFloat[3], kFloat[4]},
       with(kFloat, {c("HISTORY Starvane: BITPIX -64 opened as 32-bit float physical values")})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string cards = header(k.in);
    const int64_t count = int64_t(cards.size()) / kCardBytes;
    const int64_t room = count + kCardsPerBlock;
    cards.resize(size_t(room) * kCardBytes, ' ');
    const int64_t used = describeFloatImage(&cards[0], count, room, k.bitpix);
    EXPECT_GE(used, count);
    const std::string expected = header(k.out);
    EXPECT_EQ(splitCards(cards.substr(0, expected.size()), expected.size() / kCard),
              splitCards(expected, expected.size() / kCard));
  }
}


// -- Kept headers mended before a save ----------------------------------------

struct MendCase {
  const char* name;
  bool extension;
  std::string in;                // whole blocks, END included
  std::vector<std::string> out;  // the cards before END after the mend
  CardMends mends;
};

std::string withEndCard(const std::vector<std::string>& cards, const std::string& end) {
  std::string h = header(cards, false);
  h.replace(cards.size() * kCardBytes, kCardBytes, rawCard(end));
  return h;
}

const std::vector<std::string> kGeometry = {
    c("SIMPLE  =                    T"), c("BITPIX  =                    8"),
    c("NAXIS   =                    2"), c("NAXIS1  =                    4"),
    c("NAXIS2  =                    3")};

std::vector<std::string> plus(std::vector<std::string> cards, const std::vector<std::string>& more) {
  cards.insert(cards.end(), more.begin(), more.end());
  return cards;
}

const MendCase kMends[] = {
    {"clean_header_unchanged", false, header(plus(kGeometry, {c("OBJECT  = 'M31'")})),
     plus(kGeometry, {c("OBJECT  = 'M31'")}), {0, 0}},
    {"control_and_8bit_bytes_blanked", false,
     header(plus(kGeometry, {c("COMMENT a\nb\rc"), c("OBJECT  = 'caf\xe9'     / \x01x")})),
     plus(kGeometry, {c("COMMENT a b c"), c("OBJECT  = 'caf '     /  x")}), {2, 0}},
    {"keyword_with_a_control_byte_dropped", false,
     header(plus(kGeometry, {c("OB\x02" "ECT  = 'M31'"), c("FILTER  = 'R'")})),
     plus(kGeometry, {c("FILTER  = 'R'")}), {0, 1}},
    {"end_with_text_cleaned", false, withEndCard(kGeometry, "END     garbage"), kGeometry, {1, 0}},
    // No card before END (a host's resources that begin with it): nothing to order.
    {"end_alone_with_text_cleaned", false, header({rawCard("END     garbage")}, false), {}, {1, 0}},
    {"mandatory_repeated_after_the_geometry", false,
     header(plus(kGeometry, {c("OBJECT  = 'M31'"), c("NAXIS1  =                    4"),
                             c("BITPIX  =                    8")})),
     plus(kGeometry, {c("OBJECT  = 'M31'")}), {0, 2}},
    // The open reads the last of each: those stand in order after SIMPLE.
    {"geometry_repeated_further_down", false,
     header(plus(kGeometry, {c("OBJECT  = 'M31'"), c("NAXIS   =                    3"),
                             c("NAXIS1  =                    4"), c("NAXIS2  =                    3"),
                             c("NAXIS3  =                    2"), c("SIMPLE  =                    T")})),
     {kGeometry[0], kGeometry[1], c("NAXIS   =                    3"), kGeometry[3], kGeometry[4],
      c("NAXIS3  =                    2"), c("OBJECT  = 'M31'")},
     {0, 4}},
    {"extension_counts_after_the_axes", true,
     header({c("XTENSION= 'IMAGE   '"), c("BITPIX  =                   16"),
             c("NAXIS   =                    2"), c("PCOUNT  =                    0"),
             c("NAXIS1  =                    4"), c("GCOUNT  =                    1"),
             c("NAXIS2  =                    3"), c("EXTNAME = 'SCI'")}),
     {c("XTENSION= 'IMAGE   '"), c("BITPIX  =                   16"), c("NAXIS   =                    2"),
      c("NAXIS1  =                    4"), c("NAXIS2  =                    3"),
      c("PCOUNT  =                    0"), c("GCOUNT  =                    1"), c("EXTNAME = 'SCI'")},
     {0, 0}},
    // A later card of a mandatory keyword without a value (text where the
    // value goes) loses to the valued one: the saved file must size again.
    {"valueless_repeat_keeps_the_valued_card", true,
     header({c("XTENSION= 'IMAGE   '"), c("BITPIX  =                  -32"),
             c("NAXIS   =                    2"), c("NAXIS1  =                    4"),
             c("NAXIS2  =                    3"), c("PCOUNT  =                    0"),
             c("GCOUNT  =                    1"), c("PCOUNT  Image was compressed by CFITSIO"),
             c("GCOUNT  = 'one'"), c("NAXIS1  =                    5")}),
     {c("XTENSION= 'IMAGE   '"), c("BITPIX  =                  -32"), c("NAXIS   =                    2"),
      c("NAXIS1  =                    5"), c("NAXIS2  =                    3"),
      c("PCOUNT  =                    0"), c("GCOUNT  =                    1")},
     {0, 3}},
    // Text after a mandatory integer that is no comment: the walk that sizes
    // the saved file would refuse the card, the open read its number.
    {"integer_followed_by_text_written_as_its_number", false,
     header({kGeometry[0], c("BITPIX  =                    8                                     |"),
             kGeometry[2], c("NAXIS1  =                    4 x"), kGeometry[4],
             c("NAXIS2  =                    3 / rows")}),
     {kGeometry[0], kGeometry[1], kGeometry[2], kGeometry[3], c("NAXIS2  =                    3 / rows")},
     {2, 1}},
    {"integer_without_its_equals_sign_written_as_its_number", false,
     header({kGeometry[0], c("BITPIX  DA                   8"), kGeometry[2], kGeometry[3], kGeometry[4]}),
     kGeometry, {1, 0}},
    {"primary_gcount_without_a_value_dropped", false,
     header(plus(kGeometry, {c("GCOUNT  =            P"), c("OBJECT  = 'M31'")})),
     plus(kGeometry, {c("OBJECT  = 'M31'")}), {0, 1}},
    // A table's header running on into an image's: the open reads the last
    // XTENSION, and the saved extension must say the same.
    {"extension_type_repeated_keeps_the_last", true,
     header({c("XTENSION= 'BINTABLE'"), c("BITPIX  =                    8"),
             c("NAXIS   =                    2"), c("NAXIS1  =                   24"),
             c("NAXIS2  =                    3"), c("PCOUNT  =                  100"),
             c("GCOUNT  =                    1"), c("TFIELDS =                    1"),
             c("XTENSION= 'IMAGE   '"), c("BITPIX  =                  -32"),
             c("NAXIS   =                    2"), c("NAXIS1  =                   70"),
             c("NAXIS2  =                   64"), c("PCOUNT  =                    0"),
             c("GCOUNT  =                    1")}),
     {c("XTENSION= 'IMAGE   '"), c("BITPIX  =                  -32"), c("NAXIS   =                    2"),
      c("NAXIS1  =                   70"), c("NAXIS2  =                   64"),
      c("PCOUNT  =                    0"), c("GCOUNT  =                    1"), c("TFIELDS =                    1")},
     {0, 7}},
};

void PrintTo(const MendCase& k, std::ostream* os) { *os << k.name; }

class Mend : public testing::TestWithParam<MendCase> {};

TEST_P(Mend, WritesOnlyPrintableCardsAndOneOfEachMandatoryKeyword) {
  const MendCase& k = GetParam();
  std::string cards = k.in;
  // Fill after END that a reader never sees, and must be blank when written.
  const int64_t count = int64_t(cards.size()) / kCardBytes;
  cards.replace(size_t(count - 1) * kCardBytes, kCardBytes, c("HISTORY after end"));
  CardMends mends{0, 0};
  const int64_t end = mendHeader(&cards[0], count, k.extension, &mends);
  EXPECT_EQ(end, int64_t(k.out.size()));
  EXPECT_EQ(cards, header(k.out));
  EXPECT_EQ(mends.mended, k.mends.mended);
  EXPECT_EQ(mends.dropped, k.mends.dropped);
}

INSTANTIATE_TEST_SUITE_P(Save, Mend, testing::ValuesIn(kMends),
                         [](const auto& p) { return std::string(p.param.name); });

// A primary header whose data are not written says it has none.
TEST(EmptyPrimary, AxesBecomeCommentsAndNaxisZero) {
  std::string cards = header(plus(kGeometry, {c("CHECKSUM= 'abc'"), c("OBJECT  = 'M31'")}));
  const int64_t count = int64_t(cards.size()) / kCardBytes;
  ASSERT_TRUE(emptyPrimary(&cards[0], count));
  EXPECT_EQ(cards, header({kGeometry[0], kGeometry[1], c("NAXIS   =                    0"),
                           c("COMMENT = NAXIS1 4 Removal by Starvane. Data not written."),
                           c("COMMENT = NAXIS2 3 Removal by Starvane. Data not written."),
                           c("COMMENT = CHECKSUM Removal by Starvane. Stale after save."),
                           c("OBJECT  = 'M31'")}));
  for (const std::vector<std::string>& none :
       {std::vector<std::string>{kGeometry[0], kGeometry[1], c("NAXIS   =                    0")},
        std::vector<std::string>{kGeometry[0], kGeometry[1], kGeometry[2], kGeometry[3],
                                 c("NAXIS2  =                    0")}}) {
    std::string empty = header(none);
    const std::string before = empty;
    EXPECT_FALSE(emptyPrimary(&empty[0], int64_t(empty.size()) / kCardBytes));
    EXPECT_EQ(empty, before);
  }
}

// Mapped data's scaling cards are written in the C locale's form, whatever
// locale the process runs in (the test runs again under a decimal-comma one).
TEST(MappedHeader, ScalingCardsHaveADecimalPoint) {
  std::string cards = header({c("SIMPLE  =                    T"), c("BITPIX  =                  -64"),
                              c("NAXIS   =                    2"), c("NAXIS1  =                    4"),
                              c("NAXIS2  =                    3"), c("BSCALE  =                  1.0")});
  const int64_t count = int64_t(cards.size()) / kCardBytes;
  const int64_t room = count + kCardsPerBlock;
  cards.resize(size_t(room) * kCardBytes, ' ');
  RangeMap range{-1e308, 1e308, true, false};
  double bscale, bzero;
  mappedScaling(range, &bscale, &bzero);
  const int64_t used = describeMappedImage(&cards[0], count, room, -64, range.lo, range.hi, true, bscale,
                                           bzero, false);
  ASSERT_GT(used, 0);
  EXPECT_EQ(cards.substr(5 * kCardBytes, kCardBytes), c("BSCALE  = 3.0518043793393E+303"));
  EXPECT_EQ(cards.substr(6 * kCardBytes, kCardBytes), c("BZERO   = 1.5259021896675E+303"));
  EXPECT_EQ(cards.substr(7 * kCardBytes, kCardBytes),
            c("HISTORY Starvane: BITPIX -64 mapped, range -1E+308 to 1E+308"));
  double read = 0;
  ASSERT_TRUE(strictReal(cards.c_str() + 5 * kCardBytes, &read));
  EXPECT_NEAR(read, bscale, 1e-12 * bscale);

  std::string small = header({c("SIMPLE  =                    T"), c("BITPIX  =                  -32"),
                              c("NAXIS   =                    2"), c("NAXIS1  =                    4"),
                              c("NAXIS2  =                    3")});
  const int64_t n = int64_t(small.size()) / kCardBytes;
  small.resize(size_t(n + kCardsPerBlock) * kCardBytes, ' ');
  ASSERT_GT(describeMappedImage(&small[0], n, n + kCardsPerBlock, -32, 2.5, 5.0, true,
                                5.32447041204267E-05, 100.90032105425853, false),
            0);
  EXPECT_EQ(small.substr(5 * kCardBytes, kCardBytes), c("BSCALE  = 5.32447041204267E-05"));
  EXPECT_EQ(small.substr(6 * kCardBytes, kCardBytes), c("BZERO   =   100.90032105425853"));
  EXPECT_EQ(small.substr(7 * kCardBytes, kCardBytes),
            c("HISTORY Starvane: BITPIX -32 mapped, range 2.5 to 5"));
}

// -- Sample encoding ----------------------------------------------------------

// The host holds the stored signed value + 32768; a save writes u - 32768,
// and the open reads it back to u.
struct EncodeCase {
  uint16_t host;
  unsigned char hi, lo;
};

const EncodeCase kEncodings[] = {
    {0, 0x80, 0x00}, {16384, 0xC0, 0x00}, {32767, 0xFF, 0xFF}, {32768, 0x00, 0x00},
    {32868, 0x00, 0x64}, {65535, 0x7F, 0xFF},
};

TEST(Encode, SixteenBitSamplesTableAndBack) {
  for (const EncodeCase& k : kEncodings) {
    SCOPED_TRACE(testing::Message() << "u=" << k.host);
    // The sample in the middle of a row: its neighbours must not bleed in.
    uint16_t row[3] = {0x1234, k.host, 0xFEDC};
    encodeRow(row, 3, 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(row);
    EXPECT_EQ(bytes[2], k.hi);
    EXPECT_EQ(bytes[3], k.lo);
    EXPECT_EQ(bytes[0], 0x92);
    EXPECT_EQ(bytes[5], 0xDC);
    uint16_t back[3];
    convertRow16(bytes, 3, back);
    EXPECT_EQ(back[1], k.host);
    convertRow16(bytes, 3, row);  // in place
    EXPECT_EQ(row[1], k.host);
  }
}

TEST(Encode, EightBitRowsGoAsGiven) {
  unsigned char row[4] = {0, 1, 128, 255};
  encodeRow(row, 4, 1);
  EXPECT_EQ(std::vector<unsigned char>(row, row + 4), (std::vector<unsigned char>{0, 1, 128, 255}));
}

}  // namespace
