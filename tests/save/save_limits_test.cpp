// Limits of a save, both editions: the estimate of a header that grows, sizes
// below 1 refused at the options, headers near the card limit, and a kept
// header that cannot describe the image replaced with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editions.h"
#include "fits_builder.h"
#include "plughost/testing.h"

using namespace testeditions;
using namespace testfits;
using plughost::Document;
using plughost::TestHost;

namespace {

// Cards of an 8-bit 4 x 3 image padded with HISTORY cards to `count` cards before END.
std::vector<std::string> cardsBeforeEnd(size_t count) {
  std::vector<std::string> cards = imageCards(8, {4, 3});
  cards.push_back(card("STARVANE", "'test'"));  // no identification card goes in
  while (cards.size() < count) cards.push_back(rawCard("HISTORY " + std::to_string(cards.size())));
  return cards;
}

// The estimate counts the header as it will be written: a card inserted
// behind a full block adds a block.
TEST(SaveLimits, EstimateCountsTheBlockAnInsertedCardAdds) {
  struct Case {
    const char* name;
    void (*change)(Document&);
    int64_t dataBytes;
  };
  const Case cases[] = {
      {"gray_saved_as_rgb_inserts_naxis3",
       [](Document& d) {
         const plughost::Samples gray = d.samples;
         for (int p = 1; p < 3; ++p) d.samples.insert(d.samples.end(), gray.begin(), gray.end());
         d.planes = 3;
         d.imageMode = plugInModeRGBColor;
       },
       4 * 3 * 3},
      {"8bit_raised_to_16_inserts_bzero",
       [](Document& d) {
         d.depth = 16;
         d.imageMode = plugInModeGray16;
       },
       4 * 3 * 2},
  };
  const std::string dir = tempDir("estimate-grows");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    plughost::Plugin plugin(pluginPath("Starvane"));
    TestHost host(plugin);
    const std::string in =
        writeFile(dir + "/" + k.name + ".fits", header(cardsBeforeEnd(35)) + padData(std::string(12, 'x')));
    Document doc;
    ASSERT_TRUE(host.open(in, doc).ok());
    k.change(doc);
    plughost::Run run = host.save(doc, dir + "/" + k.name + ".out.fits");
    ASSERT_TRUE(run.ok()) << run.result;
    EXPECT_EQ(run.minDataBytes, 2 * 2880 + k.dataBytes);
    EXPECT_EQ(run.bytesWritten, (run.minDataBytes + 2879) / 2880 * 2880);
  }
}

// A size below 1 (or a larger one wrapped negative in the host's 16-bit
// field) is refused with a message at the options step, before the host
// makes the file.
TEST(SaveLimits, SizesBelowOneAreRefusedAtTheOptions) {
  struct Size {
    int16_t columns, rows;
  };
  for (const Edition& e : kEditions)
    for (const Size& z : {Size{0, 5}, Size{5, 0}, Size{1, -25536}, Size{-22656, 1}}) {
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(z.columns) + " x " + std::to_string(z.rows));
      plughost::Plugin plugin(pluginPath(e.name));
      TestHost host(plugin);
      Document doc;
      ASSERT_TRUE(doc.allocate(plugInModeGrayScale, 2, 2, 8, 1));
      host.setUp(&doc, true);
      host.record().imageSize.h = z.columns;
      host.record().imageSize.v = z.rows;
      EXPECT_EQ(host.call(formatSelectorOptionsStart), userCanceledErr);
      ASSERT_EQ(host.accounting().messageBoxes.size(), 1u);
      EXPECT_EQ(host.accounting().messageBoxes[0].caption.value_or(""), e.caption);
      EXPECT_NE(host.accounting().messageBoxes[0].text.find("size of 1 or more"), std::string::npos)
          << host.accounting().messageBoxes[0].text;
    }
}

// The card limit counts cards up to END, not the blank slots of END's block;
// a save never writes a header the module then refuses.
TEST(SaveLimits, CardLimitCountsCardsAndSavesStayWithinIt) {
  const std::string dir = tempDir("card-limit");
  plughost::Plugin plugin(pluginPath("Starvane"));
  {
    SCOPED_TRACE("32760 cards and END open, save and open again");
    TestHost host(plugin);
    const std::string in = writeFile(dir + "/near.fits", header(cardsBeforeEnd(32760)) + padData("abcdefghijkl"));
    Document doc;
    ASSERT_TRUE(host.open(in, doc).ok());
    EXPECT_LE(doc.resources[FourCC("hist")].size(), 32767u);
    ASSERT_TRUE(host.save(doc, dir + "/near.out.fits").ok());
    Document back;
    EXPECT_TRUE(host.open(dir + "/near.out.fits", back).ok());
    EXPECT_EQ(back.samples, doc.samples);
  }
  {
    SCOPED_TRACE("32767 cards before END are refused, the count named");
    TestHost host(plugin);
    const std::string in = writeFile(dir + "/over.fits", header(cardsBeforeEnd(32767)) + padData("abcdefghijkl"));
    Document doc;
    plughost::Run run = host.open(in, doc);
    EXPECT_EQ(run.result, formatCannotRead);
    ASSERT_EQ(host.accounting().messageBoxes.size(), 1u);
    EXPECT_EQ(host.accounting().messageBoxes[0].text,
              "Cannot open this FITS file: 32768 cards before END, more than 32767");
  }
  {
    SCOPED_TRACE("a save whose inserted card would pass the limit is refused with a message");
    TestHost host(plugin);
    const std::string in = writeFile(dir + "/full.fits", header(cardsBeforeEnd(32766)) + padData("abcdefghijkl"));
    Document doc;
    ASSERT_TRUE(host.open(in, doc).ok());
    const plughost::Samples gray = doc.samples;
    for (int p = 1; p < 3; ++p) doc.samples.insert(doc.samples.end(), gray.begin(), gray.end());
    doc.planes = 3;
    doc.imageMode = plugInModeRGBColor;
    host.resetAccounting();
    plughost::Run run = host.save(doc, dir + "/full.out.fits");
    EXPECT_EQ(run.result, userCanceledErr);
    ASSERT_EQ(host.accounting().messageBoxes.size(), 1u);
    EXPECT_EQ(host.accounting().messageBoxes[0].text,
              "Cannot save this image as FITS: its header would have 32768 cards, more than 32767");
  }
}

// A kept header that does not describe the image is not dropped in silence.
TEST(SaveLimits, UnusableKeptHeaderIsReplacedWithAMessage) {
  const std::string dir = tempDir("bad-kept");
  plughost::Plugin plugin(pluginPath("Starvane"));
  TestHost host(plugin);
  Document doc;
  ASSERT_TRUE(doc.allocate(plugInModeGrayScale, 2, 2, 8, 1));
  doc.resources[FourCC("hist")].push_back(std::vector<uint8_t>(80, 'Q'));
  plughost::Run run = host.save(doc, dir + "/out.fits");
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(host.accounting().messageBoxes.size(), 1u);
  EXPECT_NE(host.accounting().messageBoxes[0].text.find("a new header is written"), std::string::npos);
  EXPECT_EQ(readFile(dir + "/out.fits").substr(0, 30), card("SIMPLE", "T").substr(0, 30));
}

}  // namespace
