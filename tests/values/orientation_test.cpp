// Row order: FITS row 0 is the bottom of the image, in both editions, unless
// the header says ROWORDER = 'TOP-DOWN'; saves write the bottom host row first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editions.h"
#include "fits_builder.h"
#include "plughost/testing.h"

using namespace testeditions;
using namespace testfits;

namespace {

// A 4 x 3 8-bit image whose first data row is an asymmetric mark; the other
// rows are zero.
const std::string kMark = "\x01\x02\x03\x09";

std::string markedFile(const std::vector<std::string>& extra) {
  std::vector<std::string> cards = imageCards(8, {4, 3});
  cards.insert(cards.end(), extra.begin(), extra.end());
  return header(cards) + padData(kMark + std::string(8, '\0'));
}

// The same image in an IMAGE extension behind an empty primary; `primaryExtra`
// go into the primary header, `extra` into the image's.
std::string markedExtension(const std::vector<std::string>& primaryExtra,
                            const std::vector<std::string>& extra) {
  std::vector<std::string> primary = {card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 0),
                                      card("EXTEND", "T")};
  primary.insert(primary.end(), primaryExtra.begin(), primaryExtra.end());
  std::vector<std::string> image = {card("XTENSION", "'IMAGE   '"), card("BITPIX", 8), card("NAXIS", 2),
                                    card("NAXIS1", 4), card("NAXIS2", 3), card("PCOUNT", 0),
                                    card("GCOUNT", 1)};
  image.insert(image.end(), extra.begin(), extra.end());
  return header(primary) + header(image) + padData(kMark + std::string(8, '\0'));
}

std::string rowOf(const plughost::Document& doc, int row) {
  std::string out;
  for (int c = 0; c < doc.width; ++c) out += char(doc.at(0, row, c));
  return out;
}

// Where the ROWORDER card stands: nowhere, in the image's header, or (for an
// image in an extension) in the primary header only, which does not describe
// the image's rows.
enum class RowOrderCard { none, image, primaryOnly };

struct OrderCase {
  const char* edition;
  bool extension;
  RowOrderCard roworder;
};

TEST(Orientation, DataRowZeroIsTheBottomRowUnlessTopDown) {
  const std::string dir = tempDir("orientation");
  const OrderCase cases[] = {
      {"Starvane", false, RowOrderCard::none},
      {"Starvane", false, RowOrderCard::image},
      {"StarvaneLegacy", false, RowOrderCard::none},
      {"StarvaneLegacy", false, RowOrderCard::image},
      {"Starvane", true, RowOrderCard::none},
      {"Starvane", true, RowOrderCard::image},
      {"Starvane", true, RowOrderCard::primaryOnly},
  };
  int n = 0;
  for (const OrderCase& k : cases) {
    const bool topDown = k.roworder == RowOrderCard::image;
    SCOPED_TRACE(std::string(k.edition) + (k.extension ? " extension" : "") +
                 (k.roworder == RowOrderCard::primaryOnly ? " ROWORDER in the primary"
                  : topDown                              ? " top-down"
                                                         : " bottom-up"));
    plughost::Plugin plugin(pluginPath(k.edition));
    plughost::TestHost host(plugin);
    const std::vector<std::string> rowOrder = {rawCard("ROWORDER= 'TOP-DOWN'           / capture order")};
    const std::vector<std::string> none;
    const std::string bytes =
        k.extension ? markedExtension(k.roworder == RowOrderCard::primaryOnly ? rowOrder : none,
                                      topDown ? rowOrder : none)
                    : markedFile(topDown ? rowOrder : none);
    const std::string in = writeFile(dir + "/" + k.edition + std::to_string(n++) + ".fits", bytes);
    plughost::Document doc;
    ASSERT_TRUE(host.open(in, doc).ok());
    const int markRow = topDown ? 0 : 2;
    EXPECT_EQ(rowOf(doc, markRow), kMark);
    for (int r = 0; r < 3; ++r) {
      if (r != markRow) {
        EXPECT_EQ(rowOf(doc, r), std::string(4, 0)) << "row " << r;
      }
    }

    // Saved unchanged, the file is the input again: the mark first, and the
    // ROWORDER card kept where it stood.
    const std::string out = in + ".saved.fits";
    ASSERT_TRUE(host.save(doc, out).ok());
    const std::string saved = readFile(out);
    ASSERT_EQ(saved.size(), bytes.size());
    const size_t data = saved.size() - kBlock;
    EXPECT_EQ(saved.substr(data, 12), kMark + std::string(8, '\0'));
    EXPECT_EQ(saved.find("ROWORDER= 'TOP-DOWN'") != std::string::npos, k.roworder != RowOrderCard::none);
    plughost::Document back;
    ASSERT_TRUE(host.open(out, back).ok());
    EXPECT_EQ(back.samples, doc.samples);
  }
}

// A picture's top row, as an editor shows it, is the last row of the file.
TEST(Orientation, PngTopRowIsTheLastFileRow) {
  const std::string dir = tempDir("orientation-png");
  plughost::Document doc;
  ASSERT_TRUE(doc.allocate(plugInModeGrayScale, 3, 4, 8, 1));
  for (int c = 0; c < 3; ++c) doc.at(0, 0, c) = uint16_t(200 + c);  // top row
  plughost::writePng(doc, dir + "/top.png");
  plughost::Document png = plughost::readPng(dir + "/top.png");
  plughost::Plugin plugin(pluginPath("Starvane"));
  plughost::TestHost host(plugin);
  ASSERT_TRUE(host.save(png, dir + "/top.fits").ok());
  const std::string saved = readFile(dir + "/top.fits");
  EXPECT_EQ(saved.substr(kBlock, 9), std::string(9, '\0'));
  EXPECT_EQ(saved.substr(kBlock + 9, 3), "\xC8\xC9\xCA");
}

}  // namespace
