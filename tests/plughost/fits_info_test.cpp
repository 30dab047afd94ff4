// plughost's listing of a file's HDUs from their headers: the whole file for
// `info`, or only as far as the HDU an open asks for (convert's choice of
// planes), so that a gzipped file is not inflated to its end for that.
#include <gtest/gtest.h>

#include "fits_builder.h"
#include "plughost/fits_info.h"
#include "plughost/testing.h"
#include "test_plugins.h"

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

// A header is read up to 32767 cards, END among them, by the listing as by
// the module's open: a longer one, or one without END, is not walked
// further (nor held whole, block after block).
TEST(FitsInfo, AHeaderIsReadAsFarAsTheModuleReadsIt) {
  const std::string dir = tempDir("fits-info-cap");
  plughost::Plugin plugin(mainPluginPath());
  struct Case {
    const char* name;
    int64_t cards;  // up to END, END counted
    bool end;
    std::string problem;  // "" for a listing of the whole file
    std::string refusal;  // the module's box, "" when it opens the file
  };
  const std::string most = "32767";
  const Case cases[] = {
      {"well_within", 20000, true, "", ""},
      {"one_card_over", 32768, true, "32768 header cards up to END, more than " + most,
       "Cannot open this FITS file: 32768 cards before END, more than " + most},
      {"no_end", 36 * 1000, false, "no END within " + most + " header cards",
       "Cannot open this FITS file: 32768 cards before END, more than " + most},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cards = imageCards(8, {2, 2});
    while (int64_t(cards.size()) < c.cards - (c.end ? 1 : 0)) cards.push_back(rawCard("COMMENT filler"));
    const std::string file = writeFile(dir + "/" + c.name + ".fits", header(cards, c.end) + padData("abcd"));

    const plughost::FileListing listing = plughost::listHdus(file);
    EXPECT_EQ(listing.problem, c.problem);
    EXPECT_EQ(listing.hdus.size(), c.problem.empty() ? 1u : 0u);

    plughost::TestHost host(plugin);
    plughost::Document doc;
    const plughost::Run run = host.open(file, doc);
    EXPECT_EQ(run.ok(), c.refusal.empty()) << plughost::describeFailure(run);
    if (!c.refusal.empty()) {
      ASSERT_EQ(run.messageBoxes.size(), 1u);
      EXPECT_EQ(run.messageBoxes[0].text, c.refusal);
    }
  }
}

}  // namespace
