// plughost's listing of a file's HDUs from their headers: the whole file for
// `info`, or only as far as the HDU an open asks for (convert's choice of
// planes), so that a gzipped file is not inflated to its end for that.
#include <gtest/gtest.h>

#include "editions.h"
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

// The HDU `info` marks as opening by default (and the GIMP dialog
// preselects) is the one the main edition opens when no script names one;
// where the listing marks none, the module finds no image. Each HDU is an
// image of its own width, so the document says which one opened.
TEST(FitsInfo, TheMarkedDefaultIsWhatTheModuleOpens) {
  auto image = [](const char* xtension, long long naxis1, std::vector<long long> more = {2}) {
    std::vector<long long> axes = {naxis1};
    axes.insert(axes.end(), more.begin(), more.end());
    std::vector<std::string> cards = imageCards(8, axes);
    if (xtension) {
      cards[0] = card("XTENSION", xtension);
      cards.insert(cards.begin() + 2 + long(axes.size()) + 1, {card("PCOUNT", 0), card("GCOUNT", 1)});
    }
    long long bytes = 1;
    for (long long a : axes) bytes *= a;
    return header(cards) + (bytes > 0 ? padData(std::string(size_t(bytes), '\7')) : "");
  };
  const std::string emptyPrimary = header({card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 0),
                                           card("EXTEND", "T")});
  const std::string table = header({card("XTENSION", "'BINTABLE'"), card("BITPIX", 8), card("NAXIS", 2),
                                    card("NAXIS1", 4), card("NAXIS2", 1), card("PCOUNT", 0),
                                    card("GCOUNT", 1), card("TFIELDS", 1), card("TFORM1", "'1J      '")}) +
                            padData("abcd");
  // A tile-compressed HDU of one axis: no image the open takes.
  const std::string oneAxisTiles =
      header({card("XTENSION", "'BINTABLE'"), card("BITPIX", 8), card("NAXIS", 2), card("NAXIS1", 8),
              card("NAXIS2", 1), card("PCOUNT", 0), card("GCOUNT", 1), card("TFIELDS", 1),
              card("TFORM1", "'1PB(0)  '"), card("TTYPE1", "'COMPRESSED_DATA'"), card("ZIMAGE", "T"),
              card("ZBITPIX", 8), card("ZNAXIS", 1), card("ZNAXIS1", 13), card("ZCMPTYPE", "'RICE_1  '")}) +
      padData(std::string(8, '\0'));
  const struct {
    const char* name;
    std::string bytes;
    int64_t opens;   // the HDU, -1 for none
    int32_t width;   // of the image it holds
  } cases[] = {
      {"primary_with_data", image(nullptr, 11) + image("'IMAGE   '", 12), 0, 11},
      {"after_an_empty_primary", emptyPrimary + image("'IMAGE   '", 12), 1, 12},
      {"past_a_table", emptyPrimary + table + image("'IMAGE   '", 13), 2, 13},
      {"past_an_image_of_one_axis", emptyPrimary + image("'IMAGE   '", 12, {}) + image("'IMAGE   '", 13), 2, 13},
      {"past_an_image_without_data", emptyPrimary + image("'IMAGE   '", 12, {0}) + image("'IMAGE   '", 13), 2, 13},
      {"past_tiles_of_one_axis", emptyPrimary + oneAxisTiles + image("'IMAGE   '", 13), 2, 13},
      {"none", emptyPrimary + table, -1, 0},
  };
  const std::string dir = tempDir("fits-info-default");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = writeFile(dir + "/" + c.name + ".fits", c.bytes);
    const plughost::FileListing listing = plughost::listHdus(file);
    EXPECT_TRUE(listing.problem.empty()) << listing.problem;
    EXPECT_EQ(plughost::defaultHdu(listing), c.opens);
    plughost::Host host(testeditions::mainEdition());
    plughost::Document doc;
    const plughost::Run run = host.open(file, doc);
    EXPECT_EQ(run.result, c.opens >= 0 ? noErr : formatCannotRead);
    EXPECT_EQ(doc.width, c.width);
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

// A header whose mandatory keywords stand more than once (a damaged file
// whose table header runs on into an image's, a commentary card under
// PCOUNT's name): the listing and the open read the last of each, so that
// what the listing says opens is what opens, a header neither can size is
// refused by both, and what the open takes saves to a file that opens again
// as the same image.
TEST(FitsInfo, RepeatedMandatoryKeywordsReadAlikeAndSaveToAFileThatOpens) {
  const std::string emptyPrimary = header({card("SIMPLE", "T"), card("BITPIX", 16), card("NAXIS", 0),
                                           card("EXTEND", "T")});
  const std::vector<std::string> tableStart = {
      card("XTENSION", "'BINTABLE'"), card("BITPIX", 8), card("NAXIS", 2), card("NAXIS1", 24),
      card("NAXIS2", 3), card("PCOUNT", 2497), card("GCOUNT", 1), card("TFIELDS", 3)};
  std::vector<std::string> runOn = tableStart;
  for (const std::string& c : {card("XTENSION", "'IMAGE   '"), card("BITPIX", 8), card("NAXIS", 2),
                               card("NAXIS1", 7), card("NAXIS2", 3), card("PCOUNT", 0), card("GCOUNT", 1)})
    runOn.push_back(c);
  const std::string pixels(21, '\5');
  std::vector<std::string> valueless = imageCards(8, {6, 2});
  valueless[0] = card("XTENSION", "'IMAGE   '");
  for (const std::string& c : {card("PCOUNT", 0), card("GCOUNT", 1), rawCard("PCOUNT  counted by CFITSIO")})
    valueless.push_back(c);
  const struct {
    const char* name;
    std::string bytes;
    int64_t opens;        // the HDU the listing marks, -1 for none
    std::string problem;  // the listing's
    int32_t width;        // of the image the module opens, 0 for a refusal
  } cases[] = {
      {"table_header_running_on_into_an_image", emptyPrimary + header(runOn) + padData(pixels), 1, "", 7},
      {"pcount_last_without_a_value", emptyPrimary + header(valueless) + padData(std::string(12, '\5')), -1,
       "HDU 1: PCOUNT has no integer value", 0},
  };
  const std::string dir = tempDir("fits-info-repeated");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = writeFile(dir + "/" + c.name + ".fits", c.bytes);
    const plughost::FileListing listing = plughost::listHdus(file);
    EXPECT_EQ(listing.problem, c.problem);
    EXPECT_EQ(plughost::defaultHdu(listing), c.opens);
    plughost::Host host(testeditions::mainEdition());
    plughost::Document doc;
    const plughost::Run run = host.open(file, doc);
    EXPECT_EQ(run.result, c.width ? noErr : formatCannotRead);
    EXPECT_EQ(doc.width, c.width);
    if (!c.width) continue;
    const std::string saved = dir + "/" + c.name + ".saved.fits";
    ASSERT_EQ(host.save(doc, saved).result, noErr);
    const plughost::FileListing again = plughost::listHdus(saved);
    EXPECT_EQ(again.problem, "");
    EXPECT_EQ(plughost::defaultHdu(again), c.opens);
    plughost::Document reopened;
    ASSERT_EQ(host.open(saved, reopened).result, noErr);
    EXPECT_EQ(reopened.width, doc.width);
    EXPECT_EQ(reopened.height, doc.height);
    EXPECT_TRUE(reopened.samples == doc.samples);
  }
}

// A file that ends right after its last data, without their padding, reads
// in astropy and the module: the listing says the padding is missing, not
// that the data are cut, and fails only when they are.
TEST(FitsInfo, MissingPaddingIsToldApartFromCutData) {
  const std::string head = header(imageCards(16, {5, 3}));
  const std::string data(30, '\2');
  const struct {
    const char* name;
    size_t bytes;  // of data and padding kept
    std::string note, problem;
    OSErr opens;
  } cases[] = {
      {"padded", padData(data).size(), "", "", noErr},
      {"no_padding", data.size(), "HDU 0: the padding after its data is missing (the file ends 2850 bytes short "
                                  "of a whole block)", "", noErr},
      {"padding_cut", data.size() + 100, "HDU 0: the padding after its data is missing (the file ends 2750 bytes "
                                         "short of a whole block)", "", noErr},
      {"data_cut", data.size() - 1, "", "HDU 0: the file ends inside its data", eofErr},
  };
  const std::string dir = tempDir("fits-info-padding");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = writeFile(dir + "/" + c.name + ".fits", head + padData(data).substr(0, c.bytes));
    const plughost::FileListing listing = plughost::listHdus(file);
    EXPECT_EQ(listing.note, c.note);
    EXPECT_EQ(listing.problem, c.problem);
    EXPECT_EQ(listing.hdus.size(), 1u);
    plughost::Host host(testeditions::mainEdition());
    plughost::Document doc;
    EXPECT_EQ(host.open(file, doc).result, c.opens);
  }
}

}  // namespace
