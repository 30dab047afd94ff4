// Files of more than one HDU opened through the built main edition: which
// primary arrays are followed to an image, which files are refused, and the
// card limit over both headers the document keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "open_support.h"

using namespace testfits;
using namespace testopen;

namespace {

const char kNoImage[] = "no image in this file: the primary array is empty and no image extension follows";

// An IMAGE extension's mandatory cards.
std::vector<std::string> extensionCards(int bitpix, const std::vector<long long>& axes) {
  std::vector<std::string> cards = {rawCard("XTENSION= 'IMAGE   '"), card("BITPIX", bitpix),
                                    card("NAXIS", (long long)axes.size())};
  for (size_t i = 0; i < axes.size(); ++i) cards.push_back(card("NAXIS" + std::to_string(i + 1), axes[i]));
  cards.push_back(card("PCOUNT", 0));
  cards.push_back(card("GCOUNT", 1));
  return cards;
}

// HISTORY cards after `cards` up to `count` cards before END.
std::vector<std::string> padTo(std::vector<std::string> cards, size_t count) {
  while (cards.size() < count) cards.push_back(rawCard("HISTORY " + std::to_string(cards.size())));
  return cards;
}

// A 3 x 2 8-bit image in an extension, its file rows "abc" then "def".
const std::string kImageHdu = header(extensionCards(8, {3, 2})) + padData("abcdef");
const std::vector<uint16_t> kImageSamples = {'d', 'e', 'f', 'a', 'b', 'c'};

struct LayoutCase {
  const char* name;
  std::string bytes;
  OSErr code;
  std::string message;  // the one message box, or empty for none
};

std::vector<LayoutCase> layoutCases() {
  // Random groups: 10 groups of 2 parameters and a 3-sample array, 200 bytes
  // of float data, an IMAGE header among them, then a real extension.
  std::vector<std::string> groups = {card("SIMPLE", "T"), card("BITPIX", -32), card("NAXIS", 2),
                                     card("NAXIS1", 0), card("NAXIS2", 3), card("GROUPS", "T"),
                                     card("PCOUNT", 2), card("GCOUNT", 10)};
  const std::string hiddenImage = header(extensionCards(8, {4, 4})).substr(0, 200);
  // An extension whose data end past 2^63 bytes: 1 x (2^63 - 2881) bytes.
  const std::string hugeTable =
      header({rawCard("XTENSION= 'BINTABLE'"), card("BITPIX", 8), card("NAXIS", 2), card("NAXIS1", 1),
              card("NAXIS2", "9223372036854772927"), card("PCOUNT", 0), card("GCOUNT", 1),
              card("TFIELDS", 1), rawCard("TFORM1  = '1B      '")});
  return {
      {"random_groups_with_image_header_in_group_data_refused", header(groups) + padData(hiddenImage) + kImageHdu, formatCannotRead,
       "Cannot open this FITS file: its primary HDU holds random groups (GROUPS = T), not an image"},
      {"random_groups_data_cut_image_extension_after_header_refused", header(groups) + kImageHdu, formatCannotRead,
       "Cannot open this FITS file: its primary HDU holds random groups (GROUPS = T), not an image"},
      {"extension_data_past_63_bits", header(imageCards(8, {0})) + hugeTable, formatCannotRead, kNoImage},
  };
}

TEST(OpenLayout, RefusedWithCodeAndMessage) {
  for (const LayoutCase& k : layoutCases()) {
    SCOPED_TRACE(k.name);
    Opened o = openBytes(k.name, k.bytes);
    EXPECT_EQ(o.run.result, k.code);
    EXPECT_FALSE(o.doc.hasImage());
    EXPECT_EQ(o.acct.rowsExchanged(), 0);
    ASSERT_EQ(o.acct.messageBoxes.size(), k.message.empty() ? 0u : 1u);
    if (!k.message.empty()) {
      EXPECT_EQ(o.acct.messageBoxes[0].text, k.message);
      EXPECT_EQ(o.acct.messageBoxes[0].caption.value_or(""), "Starvane");
    }
    EXPECT_EQ(o.acct.outstandingHandles(), 0);
  }
}

// Any axis of 0 makes the primary array empty, whichever axis it is and
// however many the header has: the image is the extension's.
TEST(OpenLayout, AnyAxisOfZeroEmptiesThePrimary) {
  const std::vector<std::vector<long long>> axes = {
      {0}, {5, 0}, {5, 5, 0}, {5, 5, 1, 0}, {5, 5, 2, 3, 0}, {0, 5, 5, 5}, {5, 5, 0, 4}};
  for (const std::vector<long long>& a : axes) {
    std::string name = "primary";
    for (long long n : a) name += "_" + std::to_string(n);
    SCOPED_TRACE(name);
    Opened o = openBytes(name, header(imageCards(8, a)) + kImageHdu);
    ASSERT_TRUE(o.run.ok()) << o.run.result;
    EXPECT_EQ(o.doc.width, 3);
    EXPECT_EQ(o.doc.height, 2);
    EXPECT_EQ(o.doc.samples, kImageSamples);
    EXPECT_TRUE(o.acct.messageBoxes.empty());
  }
}

// The document keeps the primary header's blocks and the image's cards up to
// its END, at most 32767 in all: one card more is refused at the open, with
// the count named, rather than kept cut.
TEST(OpenLayout, CardLimitCountsBothHeaders) {
  struct Case {
    const char* name;
    size_t primaryCards, imageCards;  // before END
  };
  const Case cases[] = {
      {"one_block_primary_and_32730_cards", 3, 32730},
      {"one_block_primary_and_32731_cards", 3, 32731},
      {"two_headers_of_20000_cards", 20000, 20000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string primary = header(padTo(imageCards(8, {0}), k.primaryCards));
    const std::string image = header(padTo(extensionCards(8, {3, 2}), k.imageCards)) + padData("abcdef");
    const long long held = (long long)(primary.size() / kCard) + (long long)k.imageCards + 1;
    Opened o = openBytes(k.name, primary + image);
    if (held <= 32767) {
      ASSERT_TRUE(o.run.ok()) << o.run.result;
      EXPECT_EQ(o.doc.samples, kImageSamples);
      const std::vector<std::string> cards = plughost::headerCards(o.doc);
      ASSERT_GE(cards.size(), size_t(held));
      EXPECT_EQ(cards[size_t(held) - 1], rawCard("END"));
      EXPECT_TRUE(o.acct.messageBoxes.empty());
    } else {
      EXPECT_EQ(o.run.result, formatCannotRead);
      EXPECT_FALSE(o.doc.hasImage());
      ASSERT_EQ(o.acct.messageBoxes.size(), 1u);
      EXPECT_EQ(o.acct.messageBoxes[0].text,
                "Cannot open this FITS file: the primary and the image's headers hold " +
                    std::to_string(held) + " cards up to END, more than 32767");
    }
  }
}

}  // namespace
