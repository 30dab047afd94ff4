// HDU sizes: the walk over the peers' files, and data sizes and card values
// from headers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tile_support.h"

namespace {

using namespace tiletest;

// ---- HDU sizes ----

TEST(HduWalk, PeerFilesEndWhereTheirLastHduEnds) {
  std::vector<std::string> names = manifest("walk");
  for (const std::string& t : manifest("tile")) names.push_back(t);
  // Without the manifest file, manifest() returns an empty list and the loop below would pass
  // having checked nothing, so the count is asserted first.
  ASSERT_GT(names.size(), 40u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string f = readFile(kFixtures + "/" + name + ".fits");
    std::string error;
    // The walk moves from one header to the next by the padded size hduDataSize computes, and sets
    // the error unless the last HDU ends exactly at the file's size. One wrong size in the chain
    // therefore shows up here.
    std::vector<HduPlace> hdus = walkHdus(f, &error);
    EXPECT_EQ(error, "");
    // An unreadable file comes back as an empty string, which the walk accepts with no HDUs and no
    // error; this check is what catches it.
    EXPECT_GE(hdus.size(), 2u);
    if (name == "g_mef") {
      // Asserted rather than expected, because the lines below index up to hdus[4].
      ASSERT_EQ(hdus.size(), 5u);
      EXPECT_EQ(hdus[0].dataBytes, 0);
      // The size before padding: 9600 bytes, although the data fill four 2880-byte blocks (11520)
      // in the file.
      EXPECT_EQ(hdus[1].dataBytes, 40 * 60 * 4);
      EXPECT_EQ(hdus[2].dataBytes, 40 * 60);
      EXPECT_TRUE(isTileCompressedHeader(cardsOf(f, hdus[4]), hdus[4].cardCount));
      EXPECT_FALSE(isTileCompressedHeader(cardsOf(f, hdus[3]), hdus[3].cardCount));
    }
  }
}

TEST(HduWalk, DataSizesFromTheHeader) {
  // Takes the lines by value so each can be filled with spaces to the 80 bytes of a card. No END
  // card or block padding is added; the card count passed to hduDataSize marks the end.
  auto header = [](std::vector<std::string> lines) {
    std::string s;
    for (std::string l : lines) {
      l.resize(80, ' ');
      s += l;
    }
    return s;
  };
  struct Case {
    std::vector<std::string> cards;
    bool ok;
    // Bytes before and after rounding up to whole 2880-byte blocks: 2 x 100 x 100 = 20000 takes 7
    // blocks, 20160. With GROUPS and NAXIS1 = 0 the zero axis is left out of the product, giving 4
    // x 4 x (3 + 5 x 2) = 208.
    int64_t data, padded;
    // Empty on success. The 1152921504606846975 case is an edge: 8 times it is 2^63 - 8, which
    // still fits in int64_t, but rounding up to a full block does not.
    const char* message;
  } cases[] = {
      {{"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
        "NAXIS1  =                  100", "NAXIS2  =                  100"}, true, 20000, 20160, ""},
      {{"SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    0",
        "EXTEND  =                    T"}, true, 0, 0, ""},
      {{"XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    2",
        "NAXIS1  =                   16", "NAXIS2  =                   10", "PCOUNT  =                 1000",
        "GCOUNT  =                    1"}, true, 1160, 2880, ""},
      {{"SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    3",
        "NAXIS1  =                    0", "NAXIS2  =                    5", "NAXIS3  =                    2",
        "GROUPS  =                    T", "PCOUNT  =                    3", "GCOUNT  =                    4"},
       true, 4 * 4 * (3 + 10), 2880, ""},
      {{"XTENSION= 'IMAGE   '", "BITPIX  =                  -64", "NAXIS   =                    1",
        "NAXIS1  =                  360", "PCOUNT  =                    0", "GCOUNT  =                    1"}, true, 2880, 2880, ""},
      {{"SIMPLE  =                    T", "BITPIX  =                   12", "NAXIS   =                    0"}, false, 0, 0,
       "BITPIX 12 is not 8, 16, 32, 64, -32 or -64"},
      {{"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
        "NAXIS1  =                  100"}, false, 0, 0, "NAXIS2 is missing"},
      {{"SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    1",
        "NAXIS1  =                   -1"}, false, 0, 0, "NAXIS1 -1 is negative"},
      {{"SIMPLE  =                    T", "BITPIX  =                   64", "NAXIS   =                    2",
        "NAXIS1  =        4000000000000", "NAXIS2  =        4000000000000"}, false, 0, 0,
       "NAXIS2 4000000000000 makes the data size overflow"},
      {{"SIMPLE  =                    T", "BITPIX  =                   64", "NAXIS   =                    1",
        "NAXIS1  =  1152921504606846975"}, false, 0, 0, "the data size 8 x 1 x (0 + 1152921504606846975) bytes overflows"},
      {{"SIMPLE  =                    T", "BITPIX  =                   32", "NAXIS   =                    1",
        "NAXIS1  =                   10", "GROUPS  =                    T", "PCOUNT  =                    1",
        "GCOUNT  =  4611686018427387904"}, false, 0, 0, "the data size 4 x 4611686018427387904 x (1 + 10) bytes overflows"},
      {{"SIMPLE  =                    T", "BITPIX  =                 16.0", "NAXIS   =                    0"}, false, 0, 0,
       "BITPIX has no integer value"},
      {{"XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    2",
        "NAXIS1  =                   16", "NAXIS2  =                   10", "PCOUNT  =                   -1"}, false, 0, 0,
       "PCOUNT -1 is negative"},
  };
  for (const Case& c : cases) {
    // Card 2 is the NAXIS card, so every case needs at least three cards.
    SCOPED_TRACE(c.cards[2] + " " + c.message);
    const std::string h = header(c.cards);
    HduSize s{};
    // Starts empty so that the comparison with "" holds for successful cases even if nothing is
    // written to it.
    char message[160] = "";
    EXPECT_EQ(hduDataSize(h.data(), int64_t(h.size() / 80), &s, message, sizeof message), c.ok);
    EXPECT_STREQ(message, c.message);
    // Sizes are compared only on success; the zeros in the failing cases are never checked.
    if (c.ok) {
      EXPECT_EQ(s.dataBytes, c.data);
      EXPECT_EQ(s.paddedBytes, c.padded);
    }
  }
}


}  // namespace
