// plughost's listing of a file's HDUs from their headers: the whole file for
// `info`, or only as far as the HDU an open asks for (convert's choice of
// planes), so that a gzipped file is not inflated to its end for that.
#include <gtest/gtest.h>

#include "fits_builder.h"
#include "plughost/fits_info.h"

using namespace testfits;

namespace {

TEST(FitsInfo, AListingUntilAnHduStopsThere) {
  // A primary image, an image extension named SCI, then an extension whose
  // data the file does not hold: only a walk past SCI meets the cut.
  std::vector<std::string> sci = {card("XTENSION", "'IMAGE   '"), card("BITPIX", 16), card("NAXIS", 3),
                                  card("NAXIS1", 3),  card("NAXIS2", 2), card("NAXIS3", 5),
                                  card("PCOUNT", 0),  card("GCOUNT", 1), card("EXTNAME", "'SCI     '")};
  std::vector<std::string> cut = {card("XTENSION", "'IMAGE   '"), card("BITPIX", 8), card("NAXIS", 2),
                                  card("NAXIS1", 1000), card("NAXIS2", 1000), card("PCOUNT", 0),
                                  card("GCOUNT", 1)};
  std::vector<std::string> primary = imageCards(8, {4, 2});
  primary.push_back(card("EXTEND", "T"));
  const std::string file = writeFile(tempDir("fits-info") + "/three.fits",
                                     header(primary) + padData("abcdefgh") + header(sci) +
                                         padData(std::string(60, '\1')) + header(cut) + "short");

  const plughost::FileListing whole = plughost::listHdus(file);
  ASSERT_EQ(whole.hdus.size(), 3u);
  EXPECT_EQ(whole.problem, "HDU 2: the file ends inside its data");

  struct Case {
    const char* name;
    ImageRequest request;
    size_t listed;
    int64_t chosen;
    int64_t planes;
  };
  ImageRequest byDefault{};
  ImageRequest byNumber{};
  byNumber.byNumber = true;
  byNumber.number = 1;
  ImageRequest byName{};
  byName.byName = true;
  std::snprintf(byName.name, sizeof byName.name, "sci");
  ImageRequest missing{};
  missing.byNumber = true;
  missing.number = 7;
  const Case cases[] = {
      {"default_the_primary", byDefault, 1, 0, 1},
      {"by_number", byNumber, 2, 1, 5},
      {"by_name", byName, 2, 1, 5},
      // Not in the file: the walk goes to its end, as the whole listing does.
      {"missing", missing, 3, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const plughost::FileListing partial = plughost::listHdus(file, &c.request);
    EXPECT_EQ(partial.hdus.size(), c.listed);
    EXPECT_EQ(partial.problem.empty(), c.listed < 3);
    const int64_t chosen = plughost::chosenHdu(partial, c.request);
    EXPECT_EQ(chosen, c.chosen);
    if (chosen >= 0) {
      EXPECT_EQ(partial.hdus[size_t(chosen)].planes, c.planes);
    }
  }
}

}  // namespace
