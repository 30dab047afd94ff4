// The legacy edition through its built library, as a host drives it: the
// held header across opens and saves, the four-block limit, the new header,
// the sample encoding, refusals, resources and the about box.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fits_builder.h"
#include "plughost/testing.h"

using namespace testfits;

namespace {

std::string legacyPath() { return plughost::defaultPluginDir() + "/StarvaneLegacy.8bi"; }

// The card the edition adds by itself: before END when an opened header has room and no STARVANE
// card, and last in a new header. Tests compare it as a whole card, so its text must match the
// library's to the character.
const std::string kIdentCard = rawCard(
    "STARVANE= 'Photoshop Plugin by Quillmark Starvane 1998 <starvane@example.org> '");

// One loaded legacy edition: its held header lives as long as this does.
struct Session {
  // The order of these members matters: the host is built on the plugin, so the plugin has to be
  // constructed before it and destroyed after it.
  plughost::Plugin plugin{legacyPath()};
  plughost::TestHost host{plugin};
  std::string dir = tempDir("legacy");
  int files = 0;

  // Every call counts up and gives a new name, f0.fts, then f1.fts. A test that needs the name
  // again must keep the string, as a second call names another file.
  std::string path(const std::string& ext = "fts") { return dir + "/f" + std::to_string(files++) + "." + ext; }

  // The accounting is cleared first, so boxes() afterwards tells of this open alone. Without a
  // document from the caller the image goes into a scratch one and is lost; the header held in the
  // plugin is then all that remains of the open.
  plughost::Run open(const std::string& bytes, plughost::Document* doc = nullptr) {
    plughost::Document scratch;
    host.resetAccounting();
    return host.open(writeFile(path(), bytes), doc ? *doc : scratch);
  }
  // Saves and answers the file's bytes (empty when the save left no file).
  plughost::Run save(plughost::Document& doc, std::string* bytes) {
    // The output name is taken once, because the same file is written here and read back below.
    std::string out = path();
    host.resetAccounting();
    plughost::Run run = host.save(doc, out);
    *bytes = run.ok() ? readFile(out) : std::string();
    return run;
  }
  // Returns a copy, so a list taken before the next reset stays valid after it.
  std::vector<plughost::MessageBoxRecord> boxes() const { return host.accounting().messageBoxes; }
};

std::string fitsFile(const std::vector<std::string>& cards, const std::string& data) {
  return header(cards) + padData(data);
}

// Cards 0..endIndex-1: the image cards, `extra`, then comment cards; END at endIndex.
std::vector<std::string> cardsWithEndAt(int endIndex, const std::vector<std::string>& extra = {},
                                        int bitpix = 8) {
  // The image cards are five: SIMPLE, BITPIX, NAXIS, NAXIS1 and NAXIS2. `extra` therefore starts
  // at index 5, and endIndex must be at least 5 plus its size, or END lands later than asked. With
  // endIndex 10 and no extras, fillers 5 to 9 follow and header() puts END at 10.
  std::vector<std::string> cards = imageCards(bitpix, {2, 2});
  for (const auto& c : extra) cards.push_back(c);
  while (int(cards.size()) < endIndex) cards.push_back(rawCard("COMMENT filler " + std::to_string(cards.size())));
  return cards;
}

// `value` is called with the host's row and column, row 0 at the top. The allocation is checked
// with EXPECT because ASSERT returns without a value and cannot stand in a function that returns a
// document.
plughost::Document grayDoc(int width, int height, int16_t depth,
                           const std::function<uint16_t(int, int)>& value) {
  plughost::Document doc;
  EXPECT_TRUE(doc.allocate(plugInModeGrayScale, width, height, depth, 1));
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) doc.at(0, r, c) = value(r, c);
  return doc;
}

// Since 7919 is odd and the range a power of two, the samples do not repeat within the first 256
// (or 65536) pixels, so a shifted or swapped row shows. In 8 bits, pixels 0, 1 and 2 are 0, 239
// and 222.
plughost::Document ramp(int width, int height, int16_t depth) {
  const int range = depth == 16 ? 65536 : 256;
  return grayDoc(width, height, depth, [&](int r, int c) {
    return uint16_t((uint32_t(r * width + c) * 7919u) % uint32_t(range));
  });
}

// Looks only at card boundaries and counts the blocks up to the one with the first END: an END at
// card 35 gives 2800 / 2880 + 1 = 1, one at card 36 gives 2. A file without END gives 0.
int headerBlocksOf(const std::string& file) {
  for (size_t i = 0; i + kCard <= file.size(); i += kCard)
    if (file.compare(i, 8, "END     ") == 0) return int(i / kBlock) + 1;
  return 0;
}

// END and the fill after it are part of the result, so comparing two of these lists also compares
// the fill of the last block.
std::vector<std::string> headerOf(const std::string& file) {
  return splitCards(file, size_t(headerBlocksOf(file)) * 36);
}

// The document's samples as the file holds them: FITS row 0 is the bottom host row.
std::vector<uint16_t> fileOrder(const plughost::Document& doc) {
  std::vector<uint16_t> out;
  for (int f = 0; f < doc.height; ++f)
    for (int c = 0; c < doc.width; ++c) out.push_back(doc.at(0, doc.height - 1 - f, c));
  return out;
}

// The subtraction wraps in 16 bits: with offset 32768 a sample of 0 becomes 0x8000, which reads as
// -32768, and 65535 becomes 0x7FFF. Offset 0 would store the samples as they are.
std::string be16Bytes(const plughost::Document& doc, int offset) {
  std::vector<int> v;
  for (uint16_t u : fileOrder(doc)) v.push_back(int(uint16_t(u - offset)));
  return be16(v);
}

// Keeps the low byte of each sample, so it fits 8-bit documents only.
std::string bytesOf(const plughost::Document& doc) {
  std::string out;
  for (uint16_t u : fileOrder(doc)) out += char(u);
  return out;
}

// -- Held header across opens ---------------------------------------------------

TEST(LegacyHeldHeader, WarnsOnEveryOpenAfterTheFirstSuccessfulOne) {
  Session s;
  const std::string good = fitsFile(imageCards(8, {2, 2}), "abcd");
  // One card and 2800 blanks make a full block of 2880 bytes, so the open fails for the signature
  // and not for a short file.
  const std::string notFits = rawCard("XTENSION= 'IMAGE   '") + std::string(2800, ' ');
  struct Step {
    const std::string* bytes;
    OSErr result;
    std::vector<std::pair<std::string, std::string>> shown;  // caption, text
  };
  const std::pair<std::string, std::string> warning{"STARVANE", "Will Overwrite previous header!"};
  const std::pair<std::string, std::string> failure{"Header Check", "Header Failure"};
  // The steps share one session and depend on their order. The first failure holds nothing, so the
  // second open is silent. The fourth shows its warning before its failure, which puts the warning
  // ahead of the header check, and the fifth still warns because the failed open kept the held
  // header.
  const std::vector<Step> steps = {
      {&notFits, formatCannotRead, {failure}},
      {&good, noErr, {}},
      {&good, noErr, {warning}},
      {&notFits, formatCannotRead, {warning, failure}},
      {&good, noErr, {warning}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("open " + std::to_string(i + 1));
    plughost::Run run = s.open(*steps[i].bytes);
    EXPECT_EQ(run.result, steps[i].result);
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& box : s.boxes()) {
      // A missing caption gets a text of its own, so that it cannot pass for an empty one.
      shown.emplace_back(box.caption.value_or("(none)"), box.text);
      // These boxes have no owner window, unlike the about box, which names the host's.
      EXPECT_EQ(box.owner, 0);
    }
    EXPECT_EQ(shown, steps[i].shown);
  }
}

TEST(LegacyHeldHeader, IdentificationCardGoesBeforeAnEndAmongTheFirst35Cards) {
  struct Case {
    const char* name;
    int endIndex;
    std::vector<std::string> extra;
    int identAt;  // -1: no card inserted
  };
  // A block has 36 cards, 0 to 35. With END at 34 the inserted card takes 34 and END moves to 35,
  // still in the block; with END at 35 there is no room and nothing is inserted. A STARVANE card
  // already present also prevents it, whatever room there is.
  const std::vector<Case> cases = {
      {"end_at_10", 10, {}, 10},
      {"end_at_34", 34, {}, 34},
      {"end_at_35", 35, {}, -1},
      {"two_blocks", 40, {}, -1},
      {"has_own_card", 10, {rawCard("STARVANE= 'earlier'")}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    const std::vector<std::string> original = cardsWithEndAt(c.endIndex, c.extra);
    plughost::Document doc;
    ASSERT_EQ(s.open(fitsFile(original, "wxyz"), &doc).result, noErr);
    std::string file;
    ASSERT_EQ(s.save(doc, &file).result, noErr);
    std::vector<std::string> expected = original;
    if (c.identAt >= 0) expected.insert(expected.begin() + c.identAt, kIdentCard);
    // The expected cards go through header() too, so END and blank fill are made the same way on
    // both sides, and an insertion that changed the number of blocks would show.
    EXPECT_EQ(headerOf(file), splitCards(header(expected), size_t(headerBlocksOf(header(expected))) * 36));
  }
}

TEST(LegacyHeldHeader, FourBlocksOpenAndAFifthIsRefusedAfterThe180thCard) {
  // 11520 bytes are 4 x 2880, or 144 cards.
  const std::string tooBig =
      "Cannot read headers > 11520 bytes. See my email address in about/plugin and call me for an "
      "update or chop your header to 11520 bytes";
  struct Case {
    const char* name;
    std::string bytes;
    OSErr result;
    std::vector<std::string> shown;
  };
  // Exactly five blocks of cards without an END, cut below to 179 and 180 cards to find the
  // border.
  const std::string fiveBlocksNoEnd = header(cardsWithEndAt(180), false);
  // The refusal comes once 180 cards have been read. A file that ends at 179 is reported as a
  // short file, with no box; one card more and the size message appears. An END at 150 is refused
  // as well, since it lies in the fifth block, while an END at 143 is the last card that fits.
  const std::vector<Case> cases = {
      {"end_last_of_4_blocks", fitsFile(cardsWithEndAt(143), "abcd"), noErr, {}},
      {"179_cards_no_end", fiveBlocksNoEnd.substr(0, 179 * kCard), eofErr, {}},
      {"180_cards_no_end", fiveBlocksNoEnd.substr(0, 180 * kCard), formatCannotRead, {tooBig}},
      {"end_in_block_5", fitsFile(cardsWithEndAt(150), "abcd"), formatCannotRead, {tooBig}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    plughost::Document doc;
    EXPECT_EQ(s.open(c.bytes, &doc).result, c.result);
    std::vector<std::string> shown;
    for (const auto& box : s.boxes()) {
      shown.push_back(box.text);
      EXPECT_EQ(box.caption.value_or(""), "Header Too Big");
    }
    EXPECT_EQ(shown, c.shown);
    // Only the accepted case goes on to a save, because a refused open leaves no header to write.
    if (c.result != noErr) continue;
    std::string file;
    ASSERT_EQ(s.save(doc, &file).result, noErr);
    // END stays the last of 144 cards, as no identification card is added here, and the data
    // starts right behind it at 11520.
    EXPECT_EQ(headerBlocksOf(file), 4);
    EXPECT_EQ(headerOf(file).size(), 144u);
    EXPECT_EQ(file.substr(4 * kBlock, 4), "abcd");
  }
}

TEST(LegacyHeldHeader, FailedOpensKeepTheHeldHeader) {
  Session s;
  // This card lands at index 5, right after the five image cards, and marks the header that has to
  // outlive every failure below.
  const std::string keep = rawCard("OBSERVER= 'KEEPME  '");
  ASSERT_EQ(s.open(fitsFile(cardsWithEndAt(12, {keep}), "abcd")).result, noErr);
  struct Case {
    const char* name;
    std::string bytes;
    OSErr result;
  };
  // Each case fails at a different point: a signature without its equals sign, too many blocks, a
  // depth that is not taken, a header that ends without END, and a file shorter than one card. All
  // run in one session, so the held header has to survive them one after another.
  const std::vector<Case> cases = {
      {"not_fits", rawCard("SIMPLE    T") + std::string(2800, ' '), formatCannotRead},
      {"too_big", fitsFile(cardsWithEndAt(150), "abcd"), formatCannotRead},
      {"bitpix_32", fitsFile(cardsWithEndAt(6, {}, 32), "abcdabcdabcdabcd"), formatCannotRead},
      {"header_cut_short", header(cardsWithEndAt(20)).substr(0, 10 * kCard), eofErr},
      {"short_first_card", "SIMPLE  =", eofErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.open(c.bytes).result, c.result);
    // Three columns, where the opened file had two, so the NAXIS1 card shows that the held header
    // was adapted to this image and not merely copied.
    plughost::Document doc = ramp(3, 2, 8);
    std::string file;
    ASSERT_EQ(s.save(doc, &file).result, noErr);
    const std::vector<std::string> cards = headerOf(file);
    ASSERT_EQ(cards.size(), 36u);
    EXPECT_EQ(cards[5], keep);
    // The open put this card in at index 12, where END had been; it was not added by the save.
    EXPECT_EQ(cards[12], kIdentCard);
    EXPECT_EQ(cards[3], card("NAXIS1", 3));
    EXPECT_EQ(file.substr(kBlock, 6), bytesOf(doc));
  }
}

TEST(LegacyHeldHeader, SavesWriteItWithTheImagesGeometryAndKeepTheRest) {
  Session s;
  // BZERO, BSCALE, OBJECT and HISTORY take indexes 5 to 8, fillers run to 39 and END is card 40,
  // in the second block. No identification card is added there, so the indexes below hold for
  // every save.
  std::vector<std::string> original =
      cardsWithEndAt(40, {card("BZERO", "32768", "unsigned offset"), card("BSCALE", "1.0", "scale"),
                          card("OBJECT", "'M31     '", "target"), rawCard("HISTORY two blocks")},
                     16);
  // The first five cards are replaced to give them comments and a 4 x 3 size; the comments have to
  // survive the rewriting of the values.
  original[0] = card("SIMPLE", "T", "standard");
  original[1] = card("BITPIX", 16, "bits per sample");
  original[2] = card("NAXIS", 2, "axes");
  original[3] = card("NAXIS1", 4, "columns");
  original[4] = card("NAXIS2", 3, "rows");
  // 4 x 3 samples of two bytes, to agree with the replaced cards and not with the 2 x 2 the helper
  // wrote.
  ASSERT_EQ(s.open(fitsFile(original, be16(std::vector<int>(12, 5)))).result, noErr);

  struct Save {
    int width, height;
    int16_t depth;
    const char* bzero;
  };
  // The order counts, because each save starts from the header the one before it left held: 16 to
  // 8 bits, 8 to 16, then 16 to 16.
  for (const Save& save : {Save{5, 2, 8, "0.0"}, Save{7, 1, 16, "32768.0"}, Save{2, 2, 16, "32768.0"}}) {
    SCOPED_TRACE(std::to_string(save.depth) + "-bit " + std::to_string(save.width) + "x" +
                 std::to_string(save.height));
    plughost::Document doc = ramp(save.width, save.height, save.depth);
    std::string file;
    ASSERT_EQ(s.save(doc, &file).result, noErr);
    std::vector<std::string> expected = original;
    expected[1] = card("BITPIX", save.depth, "bits per sample");
    expected[3] = card("NAXIS1", save.width, "columns");
    expected[4] = card("NAXIS2", save.height, "rows");
    // Each save holds the header it wrote: the first (8-bit) one rewrote the
    // scaling for its depth, the second (16-bit) for its depth again, the
    // third (16-bit still) keeps it as held.
    expected[5] = card("BZERO", save.bzero, "unsigned offset");
    // BSCALE comes back without its comment, while BZERO and the geometry cards keep theirs.
    expected[6] = card("BSCALE", "1.0");
    EXPECT_EQ(headerOf(file), splitCards(header(expected), 72));
    const std::string data = save.depth == 16 ? be16Bytes(doc, 32768) : bytesOf(doc);
    // Compares everything after the two header blocks, so the zero fill of the data is covered
    // too.
    EXPECT_EQ(file.substr(2 * kBlock), padData(data));
  }
}

// -- New header and encoding ----------------------------------------------------

TEST(LegacyNewHeader, NineCardsByteForByte) {
  const std::string notFits = rawCard("SIMPLE  T") + std::string(2800, ' ');
  struct Case {
    const char* name;
    int16_t depth;
    bool failedOpenFirst;
    const char* bzero;
  };
  for (const Case& c : {Case{"8bit", 8, false, "0.0"}, Case{"16bit", 16, false, "32768.0"},
                        Case{"after_failed_open", 8, true, "0.0"}}) {
    SCOPED_TRACE(c.name);
    Session s;
    // A failed open with nothing held must leave nothing behind: the save then builds the same new
    // header as in a fresh session.
    if (c.failedOpenFirst) {
      ASSERT_EQ(s.open(notFits).result, formatCannotRead);
    }
    plughost::Document doc = ramp(100, 100, c.depth);
    std::string file;
    plughost::Run run = s.save(doc, &file);
    ASSERT_EQ(run.result, noErr);
    const int dataBytes = 100 * 100 * (c.depth / 8);
    // The estimate counts the data without its fill. For 8 bits that is 2880 + 10000 = 12880,
    // while the file takes 2880 + 11520 = 14400, as the data is padded to four blocks.
    EXPECT_EQ(run.minDataBytes, 2880 + dataBytes);
    EXPECT_EQ(run.maxDataBytes, 2880 + dataBytes);
    const std::string expected =
        header({card("SIMPLE", "T"), card("BITPIX", c.depth), card("NAXIS", 2), card("NAXIS1", 100),
                card("NAXIS2", 100), card("BZERO", c.bzero), card("BSCALE", "1.0"), kIdentCard});
    ASSERT_EQ(file.size(), kBlock + padData(std::string(size_t(dataBytes), '\0')).size());
    EXPECT_EQ(file.substr(0, kBlock), expected);
    EXPECT_EQ(file.substr(kBlock), padData(c.depth == 16 ? be16Bytes(doc, 32768) : bytesOf(doc)));
  }
}

TEST(LegacyEncoding, SixteenBitSamplesAreStoredMinus32768AndReadBack) {
  Session s;
  plughost::Document doc = grayDoc(4, 1, 16, [](int, int c) {
    return uint16_t(std::vector<int>{0, 16384, 32768, 65535}[size_t(c)]);
  });
  std::string file;
  ASSERT_EQ(s.save(doc, &file).result, noErr);
  // Samples 0, 16384, 32768 and 65535 less 32768 are -32768, -16384, 0 and 32767, stored high byte
  // first. The length of 8 is given because the text holds zero bytes and would otherwise end at
  // the first.
  EXPECT_EQ(file.substr(kBlock, 8), std::string("\x80\x00\xC0\x00\x00\x00\x7F\xFF", 8));
  plughost::Document back;
  ASSERT_EQ(s.open(file, &back).result, noErr);
  EXPECT_EQ(back.depth, 16);
  EXPECT_EQ(back.imageMode, plugInModeGrayScale);
  EXPECT_EQ(back.samples, doc.samples);
}

// The stored value + 32768, whatever BZERO and BSCALE say: the held header
// still tells what the values mean.
TEST(LegacyEncoding, SixteenBitSamplesAreTheStoredValuePlus32768) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<int> raw;
    std::vector<uint16_t> host;
  };
  // 32768 is added in every case: -5 gives 32763, and 30000 gives 62768 although BSCALE is 3. A
  // BSCALE of 0.0 or a BZERO of 10 changes nothing either.
  const std::vector<Case> cases = {
      {"bzero_32768", {card("BZERO", "32768.0"), card("BSCALE", "1.0")}, {-32768, 32767}, {0, 65535}},
      {"no_bzero_signed", {}, {-5, 7}, {32763, 32775}},
      {"bscale_0", {card("BZERO", "32768"), card("BSCALE", "0.0")}, {-32768, 1}, {0, 32769}},
      {"bscale_3_not_applied", {card("BSCALE", "3")}, {30000, -2}, {62768, 32766}},
      {"bscale_half_not_applied", {card("BSCALE", "0.5"), card("BZERO", "10")}, {3, -3}, {32771, 32765}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // One row of two samples, so turning the rows over has no effect and the document can be
    // compared in the file's order.
    std::vector<std::string> cards = imageCards(16, {2, 1});
    cards.insert(cards.end(), c.extra.begin(), c.extra.end());
    plughost::Document doc;
    ASSERT_EQ(s.open(fitsFile(cards, be16(c.raw)), &doc).result, noErr);
    EXPECT_EQ(doc.samples, c.host);
  }
}

// What follows END in its block is not header: the open does not interpret
// it, and a save writes that block's fill as blanks, as FITS requires.
TEST(LegacyHeldHeader, CardsAfterEndAreNotInterpretedAndSavedAsBlankFill) {
  Session s;
  std::vector<std::string> cards = imageCards(16, {2, 1});
  cards.push_back(card("BZERO", "32768"));
  std::string bytes = header(cards);
  const std::string after = card("BSCALE", "3", "after END");
  // The five image cards and BZERO take 0 to 5 and END is card 6, so card 7 is the first after
  // END. At the open the identification card goes in at 6 and END moves to 7, over this card's
  // place.
  bytes.replace(7 * kCard, kCard, after);
  plughost::Document doc;
  ASSERT_EQ(s.open(bytes + padData(be16({-32768, 5})), &doc).result, noErr);
  EXPECT_EQ(doc.samples, (std::vector<uint16_t>{0, 32773}));
  std::string file;
  ASSERT_EQ(s.save(doc, &file).result, noErr);
  const std::vector<std::string> saved = splitCards(file, 36);
  EXPECT_EQ(saved[6], kIdentCard);
  EXPECT_EQ(saved[7], rawCard("END"));
  // Starts at 8 because END now stands at 7; from there on only blanks may remain.
  for (size_t i = 8; i < saved.size(); ++i) EXPECT_EQ(saved[i], std::string(kCard, ' ')) << "card " << i;
  EXPECT_EQ(file.substr(kBlock, 4), be16({-32768, 5}));
}

// A held header of the depth saved keeps its scaling, BZERO or none; one of
// another depth gets BZERO 32768 for 16-bit samples, inserted before END.
TEST(LegacyEncoding, HeldHeaderScalingFollowsTheDepthSaved) {
  struct Case {
    const char* name;
    int heldBitpix;
    std::vector<std::string> inserted;  // before END, after the identification card
  };
  for (const Case& c : {Case{"signed_16bit_kept", 16, {}},
                        Case{"8bit_raised_to_16", 8, {rawCard("BZERO   =              32768.0")}}}) {
    SCOPED_TRACE(c.name);
    Session s;
    const std::vector<std::string> original = cardsWithEndAt(8, {}, c.heldBitpix);
    ASSERT_EQ(s.open(fitsFile(original, c.heldBitpix == 16 ? be16({1, 2, 3, 4}) : "abcd")).result, noErr);
    // The samples are 0, 1, 40000 and 40001, on both sides of 32768, so a wrong offset or sign
    // would show on reading back.
    plughost::Document doc = grayDoc(2, 2, 16, [](int r, int col) { return uint16_t(r * 40000 + col); });
    std::string file;
    ASSERT_EQ(s.save(doc, &file).result, noErr);
    std::vector<std::string> expected = original;
    expected[1] = card("BITPIX", 16);
    expected.push_back(kIdentCard);  // went in before END at the open
    // The BZERO card goes in right before END and so follows the identification card.
    expected.insert(expected.end(), c.inserted.begin(), c.inserted.end());
    EXPECT_EQ(headerOf(file), splitCards(header(expected), 36));
    // Both cases store the same bytes, the samples less 32768, although only one of the headers
    // has a BZERO.
    EXPECT_EQ(file.substr(kBlock, 8), be16Bytes(doc, 32768));
    plughost::Document back;
    ASSERT_EQ(s.open(file, &back).result, noErr);
    EXPECT_EQ(back.samples, doc.samples);
  }
}

// A held header that fills its four blocks, END last: an inserted BZERO
// grows it by a block rather than leave unsigned samples under a signed header.
TEST(LegacyEncoding, FullHeldHeaderGrowsForAnInsertedBzero) {
  Session s;
  // END is card 143, the last of four blocks, and the header has a STARVANE card of its own, so
  // the open adds nothing and the header is held exactly full.
  const std::vector<std::string> original = cardsWithEndAt(4 * 36 - 1, {card("STARVANE", "'x'")}, 8);
  ASSERT_EQ(s.open(fitsFile(original, "abcd")).result, noErr);
  plughost::Document doc = grayDoc(2, 2, 16, [](int r, int col) { return uint16_t(r * 40000 + col); });
  std::string file;
  ASSERT_EQ(s.save(doc, &file).result, noErr);
  ASSERT_EQ(headerBlocksOf(file), 5);
  const std::vector<std::string> cards = headerOf(file);
  // BZERO takes END's old place at 143, END becomes card 144, the first of a fifth block, and the
  // data moves on to 5 x 2880 = 14400.
  EXPECT_EQ(cards[4 * 36 - 1], rawCard("BZERO   =              32768.0"));
  EXPECT_EQ(cards[4 * 36].substr(0, 8), "END     ");
  EXPECT_EQ(file.substr(5 * kBlock, 8), be16Bytes(doc, 32768));
}

TEST(LegacyWrite, ShortWritesReportWritErr) {
  // A 10 x 3 8-bit image: header 2880, rows of 10 bytes, fill to 5760.
  // A full disk cuts the write that meets the limit; a file that may not
  // grow refuses it whole.
  using WriteFault = plughost::Faults::WriteFault;
  struct Case {
    const char* name;
    int64_t limit;
    WriteFault fault;
    OSErr result;
    int64_t written;
  };
  // With a limit of 2880 + 15, the header and the first row of 10 fit and the second row meets the
  // limit. Cut short, it leaves 5 of its bytes; refused whole, it leaves none, so 2880 + 10 are
  // written. Without a limit the 30 data bytes are filled up to a block, 5760 in all.
  const Case cases[] = {
      {"header", 100, WriteFault::cutShort, writErr, 100},
      {"row", 2880 + 15, WriteFault::cutShort, writErr, 2880 + 15},
      {"fill", 2880 + 30 + 1, WriteFault::cutShort, writErr, 2880 + 30 + 1},
      {"no_limit", -1, WriteFault::cutShort, noErr, 5760},
      {"header_refused", 100, WriteFault::refusedWhole, writErr, 0},
      {"row_refused", 2880 + 15, WriteFault::refusedWhole, writErr, 2880 + 10},
      {"fill_refused", 2880 + 30 + 1, WriteFault::refusedWhole, writErr, 2880 + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    plughost::Faults faults;
    faults.writeLimit = c.limit;
    faults.writeFault = c.fault;
    // Faults are handed over when a host is made, so each case puts a second host on the session's
    // plugin. Results and boxes have to be read from this one; s.boxes() would ask the other.
    plughost::TestHost host(s.plugin, faults);
    plughost::Document doc = ramp(10, 3, 8);
    plughost::Run run = host.save(doc, s.path());
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.bytesWritten, c.written);
    EXPECT_TRUE(host.accounting().messageBoxes.empty());
    // Checked for the failing saves as well as the good one: buffers have to be given back on the
    // error path too.
    EXPECT_EQ(host.accounting().outstandingBuffers(), 0);
  }
}

// -- Refusals -------------------------------------------------------------------

TEST(LegacyRefusals, HeadersItCannotDescribeAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    const char* text;
  };
  // Takes the cards by value and drops one by index: 1 is BITPIX, 3 is NAXIS1 and 4 is NAXIS2.
  auto without = [](std::vector<std::string> cards, size_t index) {
    cards.erase(cards.begin() + long(index));
    return cards;
  };
  auto with = [](int bitpix, long long naxis1, long long naxis2) {
    return imageCards(bitpix, {naxis1, naxis2});
  };
  // Sizes are tried on both sides of the range 1 to 32767. In the last case the card exists but
  // its 5 stands too far right to be read, so the value counts as 0 and the range message appears,
  // not the one for a missing card.
  const std::vector<Case> cases = {
      {"bitpix_32", with(32, 2, 2), "BITPIX 32 is not supported"},
      {"bitpix_-32", with(-32, 2, 2), "BITPIX -32 is not supported"},
      {"bitpix_64", with(64, 2, 2), "BITPIX 64 is not supported"},
      {"bitpix_missing", without(with(8, 2, 2), 1), "The header has no BITPIX card"},
      {"naxis1_missing", without(with(8, 2, 2), 3), "The header has no NAXIS1 card"},
      {"naxis2_missing", without(with(8, 2, 2), 4), "The header has no NAXIS2 card"},
      {"naxis1_0", with(8, 0, 2), "NAXIS1 0 is outside 1 to 32767"},
      {"naxis1_40000", with(16, 40000, 2), "NAXIS1 40000 is outside 1 to 32767"},
      {"naxis2_negative", with(8, 2, -3), "NAXIS2 -3 is outside 1 to 32767"},
      {"naxis2_70000", with(8, 2, 70000), "NAXIS2 70000 is outside 1 to 32767"},
      {"naxis1_value_past_column_29",
       {card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 2),
        rawCard("NAXIS1  =                      5"), card("NAXIS2", 2)},
       "NAXIS1 0 is outside 1 to 32767"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    plughost::Document doc;
    // The 64 data bytes fit none of the sizes on purpose of the case alone; the header decides,
    // and the checks below show that no image was made and no reading of samples began.
    plughost::Run run = s.open(fitsFile(c.cards, std::string(64, '\0')), &doc);
    EXPECT_EQ(run.result, formatCannotRead);
    ASSERT_EQ(s.boxes().size(), 1u);
    EXPECT_EQ(s.boxes()[0].text, c.text);
    EXPECT_EQ(s.boxes()[0].caption.value_or(""), "Header Check");
    EXPECT_FALSE(doc.hasImage());
    EXPECT_FALSE(run.called(formatSelectorReadContinue));
  }
}

// Refused at the options step, before the estimate and before the host
// creates the file.
TEST(LegacyRefusals, SavingAnythingButOnePlaneGrayIsRefusedBeforeAByteIsWritten) {
  struct Case {
    const char* name;
    int16_t mode, depth, planes;
  };
  for (const Case& c : {Case{"rgb", plugInModeRGBColor, 8, 3}, Case{"two_planes", plugInModeGrayScale, 16, 2},
                        Case{"indexed", plugInModeIndexedColor, 8, 1}}) {
    SCOPED_TRACE(c.name);
    Session s;
    plughost::Document doc;
    ASSERT_TRUE(doc.allocate(c.mode, 4, 4, c.depth, c.planes));
    // The name is kept, because the check further down needs the same path to see that no file was
    // made.
    const std::string out = s.path();
    plughost::Run run = s.host.save(doc, out);
    EXPECT_EQ(run.result, userCanceledErr);
    // The refusal comes with the first options call, so the estimate is never asked for.
    EXPECT_EQ(run.resultOf(formatSelectorOptionsStart), std::optional<OSErr>(userCanceledErr));
    EXPECT_FALSE(run.called(formatSelectorEstimateStart));
    EXPECT_EQ(run.bytesWritten, 0);
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
    ASSERT_EQ(s.host.accounting().messageBoxes.size(), 1u);
    const auto& box = s.host.accounting().messageBoxes[0];
    EXPECT_EQ(box.caption.value_or(""), "STARVANE");
    // The text repeats the numbers of the case: for "rgb" it says depth 8, 3 planes, the mode's
    // number and 4 x 4.
    EXPECT_EQ(box.text, "Cannot save this image as FITS (depth " + std::to_string(c.depth) + ", " +
                            std::to_string(c.planes) + " planes, mode " + std::to_string(c.mode) +
                            ", 4 x 4): only one-plane 8- and 16-bit grayscale images of a size of 1 "
                            "or more can be saved");
  }
}

TEST(LegacyFilterFile, AcceptsTheFitsSignatureOnlyAndShowsNothing) {
  Session s;
  // With a header held, an open would show the overwrite warning. The filter call must not, so the
  // cases below run in the state where it could.
  ASSERT_EQ(s.open(fitsFile(imageCards(8, {2, 2}), "abcd")).result, noErr);  // a header is held
  struct Case {
    const char* name;
    std::string bytes;
    OSErr result;
  };
  // Only the first card decides. An F passes as well as a T, and files far shorter than a block
  // are enough, but less than a full card is reported as a short file.
  const std::vector<Case> cases = {
      {"simple_t", header(imageCards(8, {2, 2})), noErr},
      {"simple_f", header({card("SIMPLE", "F")}), noErr},
      {"no_equals", rawCard("SIMPLE    T") + std::string(100, ' '), formatCannotRead},
      {"extension", rawCard("XTENSION= 'IMAGE   '"), formatCannotRead},
      {"shorter_than_a_card", "SIMPLE  = T", eofErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the open above and the earlier cases left in the accounting.
    s.host.resetAccounting();
    plughost::Run run = s.host.filterFile(writeFile(s.path(), c.bytes));
    EXPECT_EQ(run.result, c.result);
    EXPECT_TRUE(s.boxes().empty());
  }
}

// -- Resources and about ----------------------------------------------------------

struct Bytes {
  // The methods append here and return the object, so a layout is written as one chain in the
  // order of its bytes. Numbers go in low byte first.
  std::vector<uint8_t> b;
  Bytes& i16(int v) { return raw({uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF)}); }
  Bytes& i32(int64_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(uint8_t((uint64_t(v) >> s) & 0xFF));
    return *this;
  }
  // The characters go in backwards, so "8BIM" lies in the file as M, I, B, 8. The text must have
  // at least four characters.
  Bytes& code(const char* c) { return raw({uint8_t(c[3]), uint8_t(c[2]), uint8_t(c[1]), uint8_t(c[0])}); }
  Bytes& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& counted(const std::string& s) { return raw({uint8_t(s.size())}).text(s); }
  Bytes& zeros(int n) { return raw(std::vector<uint8_t>(size_t(n), 0)); }
  Bytes& raw(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
  // Writes the 16-byte head, then the data. The length is taken from the data as given and no fill
  // is added, so a caller must put the zeros in before.
  Bytes& prop(const char* key, const Bytes& data) {
    code("8BIM").code(key).i32(0).i32(int64_t(data.b.size()));
    return raw(data.b);
  }
};

TEST(LegacyResources, PropertyListAndTerminologyMatchTheirLayout) {
  plughost::PluginFile file = plughost::readPluginFile(legacyPath());
  Bytes pipl;
  pipl.i16(1).i32(0).i32(14);
  pipl.prop("kind", Bytes().code("8BIF"));
  pipl.prop("name", Bytes().counted("FITS").zeros(3));
  pipl.prop("vers", Bytes().i32(65536));
  pipl.prop("wx86", Bytes().text("ENTRYPOINT").zeros(2));
  // Two numbers, two codes and six zeros: 4 + 4 + 4 + 2 + 6 = 20 bytes, again a multiple of four.
  pipl.prop("hstm", Bytes().i32(0).code("simP").code("null").i16(16000).zeros(6));
  pipl.prop("mode", Bytes().raw({0xFF, 0xC0, 0x00, 0x00}));
  pipl.prop("enbl", Bytes().text("true").zeros(4));
  pipl.prop("fmTC", Bytes().code("8B1F").code("8BIM"));
  pipl.prop("RdTy", Bytes().code("8B1F").code("    "));
  pipl.prop("RdEx", Bytes().text("FTS FIT "));
  pipl.prop("WrEx", Bytes().text("FTS FIT "));
  pipl.prop("fmtf", Bytes().raw({0x78, 0, 0, 0}));
  pipl.prop("mxsz", Bytes().i16(32767).i16(32767));
  Bytes channels;
  channels.i16(1);
  for (int i = 0; i < 11; ++i) channels.i16(24);
  pipl.prop("mxch", channels);
  // 10 bytes of head, 14 x 16 of property heads and 124 of data make 358.
  ASSERT_EQ(file.piplBytes.size(), 358u);
  EXPECT_EQ(file.piplBytes, pipl.b);
  EXPECT_EQ(file.pipl.name, "FITS");
  EXPECT_EQ(file.pipl.readExtensions, (std::vector<std::string>{"FTS", "FIT"}));

  Bytes aete;
  aete.i16(1).raw({1, 0}).i16(0).i16(0).i16(1);
  aete.counted("Quillmark").counted("Legacy FITS format plug-in").code("sdK4");
  aete.i16(1).i16(1).i16(0).i16(1);
  // The closing 3 counts the three properties that follow and has to change with them.
  aete.counted("Quillmark Starvane").code("simP").counted("FITS plug-in").i16(3);
  aete.counted("<Inheritance>").code("c@#^").code("Fmt ").counted("parent class format").i16(0);
  aete.counted("foo").code("fooB").code("bool").counted("foobar").i16(0);
  aete.counted("bar").code("barF").code("bool").counted("foobar").i16(0);
  aete.i16(0).i16(0).i16(0);
  EXPECT_EQ(file.aeteBytes, aete.b);
}

TEST(LegacyResources, FitsFilesAreOfferedButNotDotFits) {
  plughost::PluginFile file = plughost::readPluginFile(legacyPath());
  std::vector<plughost::PluginFile> plugins = {file};
  // The names are claimed in either letter case. An extension has to match as a whole, so "FIT"
  // does not stand for "fits".
  for (const char* name : {"a.fts", "b.FIT"}) EXPECT_EQ(plughost::claimingPlugins(plugins, name, false).size(), 1u) << name;
  EXPECT_TRUE(plughost::claimingPlugins(plugins, "c.fits", false).empty());
}

TEST(LegacyAbout, ShowsFitsOverTheHostWindow) {
  Session s;
  plughost::Run run = s.host.about();
  EXPECT_EQ(run.result, noErr);
  ASSERT_EQ(s.host.accounting().messageBoxes.size(), 1u);
  const auto& box = s.host.accounting().messageBoxes[0];
  EXPECT_EQ(box.caption.value_or(""), "FITS");
  // Tests only the start of the text, so the lines after the version may change.
  EXPECT_EQ(box.text.rfind("FITS\n\nVersion 1.5a This Release 03-05-98\n", 0), 0u) << box.text;
  EXPECT_EQ(box.owner, plughost::kHostWindow);
}

// -- Peers ------------------------------------------------------------------------

std::string capture(const std::string& command) {
  // Gathers standard output only, which is why callers add 2>&1 to see errors. The exit status is
  // dropped, and a command that cannot be started gives an empty text.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(LegacyPeers, WrittenFilesPassFitsverifyAndOpenInAstropyWithTheSavedPixels) {
  const bool haveVerify = std::system("command -v fitsverify >/dev/null 2>&1") == 0;
  const bool haveAstropy = std::system("/usr/bin/python3 -c 'import astropy' 2>/dev/null") == 0;
  // One of the two tools is enough to run, and each check below is made only if its tool was
  // found.
  if (!haveVerify && !haveAstropy) GTEST_SKIP() << "neither fitsverify nor astropy is installed";

  struct Case {
    const char* name;
    std::string opened;  // empty: nothing held, a new header
    int16_t depth;
    int bscale, bzero;   // of the header saved
  };
  // A held cube with three axes and a BSCALE of 2. The image saved from it has one plane, so the
  // third axis must not show in the shape astropy reports.
  std::vector<std::string> naxis3 = {card("SIMPLE", "T"), card("BITPIX", 16), card("NAXIS", 3),
                                     card("NAXIS1", 2), card("NAXIS2", 2), card("NAXIS3", 2),
                                     card("BZERO", "32768"), card("BSCALE", "2.0", "scaled")};
  // The two numbers are the scaling expected in the saved header. A change of depth resets it, so
  // the 16-bit header saved as 8 bits ends at 1 and 0; at the same depth it stays as held, with a
  // BSCALE of 2 or without a BZERO.
  const std::vector<Case> cases = {
      {"new_8bit", "", 8, 1, 0},
      {"new_16bit", "", 16, 1, 32768},
      {"held_two_blocks", fitsFile(cardsWithEndAt(40, {card("BZERO", "32768", "offset")}, 16), be16({1, 2, 3, 4})), 16, 1, 32768},
      {"held_16bit_saved_8bit", fitsFile(cardsWithEndAt(9, {card("BZERO", "32768")}, 16), be16({1, 2, 3, 4})), 8, 1, 0},
      {"held_without_bzero", fitsFile(cardsWithEndAt(7, {}, 16), be16({1, 2, 3, 4})), 16, 1, 0},
      {"held_cube_scaled", fitsFile(naxis3, be16(std::vector<int>(8, 9))), 16, 2, 32768},
  };
  const std::string script = writeFile(tempDir("legacy-peers") + "/pixels.py",
                                       "import sys\n"
                                       "from astropy.io import fits\n"
                                       "with fits.open(sys.argv[1]) as f:\n"
                                       "    d = f[0].data\n"
                                       "    print(d.shape[0], d.shape[1], ' '.join(str(int(v)) for v in d.ravel()))\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    if (!c.opened.empty()) {
      ASSERT_EQ(s.open(c.opened).result, noErr);
    }
    plughost::Document doc = ramp(37, 5, c.depth);
    const std::string out = s.path();
    ASSERT_EQ(s.host.save(doc, out).result, noErr);
    if (haveVerify) {
      // Warnings are allowed; errors are not.
      std::string report = capture("fitsverify -q " + out + " 2>&1");
      EXPECT_TRUE(report.find("verification OK") != std::string::npos ||
                  report.find(" and 0 error") != std::string::npos)
          << report;
    }
    if (haveAstropy) {
      // Rows come before columns in the array's shape, hence 5 before 37. For the scaled cube a
      // sample of 7919 is stored as -24849 and read as -24849 x 2 + 32768 = -16930.
      std::string want = "5 37";
      // Physical values in the file's row order.
      for (uint16_t v : fileOrder(doc))
        want += " " + std::to_string(c.depth == 16 ? (int(v) - 32768) * c.bscale + c.bzero
                                                   : int(v) * c.bscale + c.bzero);
      // Errors go into the same text, so a file astropy cannot read fails the comparison and shows
      // the reason.
      std::string got = capture("/usr/bin/python3 " + script + " " + out + " 2>&1");
      EXPECT_EQ(got, want + "\n");
    }
  }
}

}  // namespace

// Held headers that a file carried but a FITS file may not: a save writes
// them mended (printable cards, a clean END, blank fill, each mandatory
// keyword once and in order, NAXIS present), says so in one box when a card
// changed, and keeps the pixels astropy reads.
TEST(LegacyPeers, HeldHeadersUnfitToWriteAreSavedMended) {
  const bool haveVerify = std::system("command -v fitsverify >/dev/null 2>&1") == 0;
  const bool haveAstropy = std::system("/usr/bin/python3 -c 'import astropy' 2>/dev/null") == 0;
  // Here both tools are required, unlike in the test above, since the cases below check with both
  // unconditionally.
  if (!haveVerify || !haveAstropy) GTEST_SKIP() << "fitsverify and astropy judge these files";

  const std::vector<std::string> g8 = imageCards(8, {4, 3});
  std::vector<std::string> g16 = imageCards(16, {4, 3});
  g16.push_back(card("BZERO", "32768"));
  const std::string blankCard(kCard, ' ');
  auto with = [](std::vector<std::string> cards, const std::vector<std::string>& tail) {
    cards.insert(cards.end(), tail.begin(), tail.end());
    return cards;
  };
  struct Case {
    const char* name;
    // These lists bring their own END, so that it can be malformed or followed by more cards;
    // header() would add a proper one.
    std::vector<std::string> cards;  // up to and with END, then what the END block holds after it
    int16_t depth;
    int bzero;
    const char* box;  // what the one box says; empty: no box
    char fill = ' ';  // the rest of the END block
    int blocks = 0;   // of the saved header; 0: any
  };
  // Four full blocks and no NAXIS: a blank card gives its place to NAXIS, so
  // that the header stays within what the edition opens.
  std::vector<std::string> fourBlocks = {g8[0], g8[1], g8[3], g8[4], blankCard};
  while (fourBlocks.size() < 4 * 36 - 1) fourBlocks.push_back(rawCard("COMMENT filler " + std::to_string(fourBlocks.size())));
  // This makes END card 143. With the block full, an added NAXIS card would push END into a fifth
  // block if the blank card did not make room.
  fourBlocks.push_back(rawCard("END"));
  // Only changed, dropped or added cards bring up the box; putting cards in order, blanking the
  // fill or leaving out what follows END is silent. A zero byte in a card's text is mended, but
  // one in the keyword drops the card. Texts with a zero byte are built with their length, as a
  // plain literal would end there.
  const std::vector<Case> cases = {
      {"end_with_text", with(g8, {rawCard("END     garbage")}), 8, 0, "1 card(s) mended"},
      {"end_with_value", with(g8, {rawCard("END     = 5")}), 8, 0, "1 card(s) mended"},
      {"cards_after_end", with(g8, {rawCard("END"), card("BSCALE", "3"), rawCard("END")}), 8, 0, ""},
      {"zero_fill", with(g8, {rawCard("END")}), 8, 0, "", '\0'},
      {"control_and_8bit_bytes",
       with(g8, {rawCard("OBJECT  = 'a\x07" "b'"), rawCard("COMMENT caf\xe9"), rawCard("COMMENT a\nb\rc"),
                 rawCard("COMMENT tab\there"), rawCard("END")}),
       8, 0, "4 card(s) mended"},
      {"zero_bytes", with(g8, {rawCard(std::string("COMMENT a\0b", 11)), rawCard("END")}), 8, 0,
       "1 card(s) mended"},
      {"zero_in_keyword", with(g8, {rawCard(std::string("FOO\0    = 1", 11)), rawCard("END")}), 8, 0,
       "1 card(s) dropped"},
      {"geometry_repeated",
       with(g8, {card("OBJECT", "'M31'"), card("NAXIS1", 4), card("BITPIX", 8), rawCard("END")}), 8, 0,
       "2 card(s) dropped"},
      {"geometry_repeated_16bit",
       with(g16, {card("NAXIS", 2), card("NAXIS2", 3), rawCard("END")}), 16, 32768, "2 card(s) dropped"},
      {"geometry_out_of_order",
       {g8[0], g8[3], card("OBJECT", "'M31'"), g8[1], g8[4], g8[2], rawCard("END")}, 8, 0, ""},
      {"no_naxis", {g8[0], g8[1], g8[3], g8[4], rawCard("END")}, 8, 0, "the missing NAXIS card added"},
      {"no_naxis_four_full_blocks", fourBlocks, 8, 0, "the missing NAXIS card added", ' ', 4},
      {"second_signature", with(g8, {card("XTENSION", "'IMAGE   '"), card("SIMPLE", "T"), rawCard("END")}), 8, 0,
       "2 card(s) dropped"},
  };
  const std::string script = writeFile(tempDir("legacy-mended") + "/pixels.py",
                                       "import sys\n"
                                       "from astropy.io import fits\n"
                                       "with fits.open(sys.argv[1]) as f:\n"
                                       "    f.verify('exception')\n"
                                       "    d = f[0].data\n"
                                       "    print(d.shape[0], d.shape[1], ' '.join(str(int(v)) for v in d.ravel()))\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    std::string head;
    for (const std::string& line : c.cards) head += line;
    // Seven cards take 560 bytes and get 2320 of fill. The test for a remainder matters for the
    // four full blocks, which would otherwise gain a whole block after END.
    if (head.size() % kBlock) head += std::string(size_t(kBlock) - head.size() % kBlock, c.fill);
    // Twelve samples for the 4 x 3 image, with both ends of the signed range and the values around
    // 0.
    const std::vector<int> raw = {-32768, -1, 0, 1, 2, 3, 100, 200, 300, 32767, 7, 9};
    const std::string data = c.depth == 16 ? be16(raw) : std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\xff");
    plughost::Document doc;
    ASSERT_EQ(s.open(head + padData(data), &doc).result, noErr);
    const std::string out = s.path();
    // The open reset the accounting before it ran, not after, so its boxes have to be cleared here
    // for the count below to be the save's own.
    s.host.resetAccounting();
    ASSERT_EQ(s.host.save(doc, out).result, noErr);
    const auto boxes = s.boxes();
    EXPECT_EQ(boxes.size(), c.box[0] ? 1u : 0u);
    // An EXPECT does not stop the test, so the list is checked again before its first box is read.
    if (c.box[0] && !boxes.empty()) {
      EXPECT_NE(boxes[0].text.find(c.box), std::string::npos) << boxes[0].text;
      EXPECT_EQ(boxes[0].caption.value_or(""), "STARVANE");
    }

    const std::string file = readFile(out);
    const int blocks = headerBlocksOf(file);
    // Must stop the test when it fails: the search for END below has no bound and relies on an END
    // being among the cards.
    ASSERT_GE(blocks, 1);
    if (c.blocks) {
      EXPECT_EQ(blocks, c.blocks);
    }
    const std::vector<std::string> cards = splitCards(file, size_t(blocks) * 36);
    const auto printable = [](const std::string& cardText) {
      for (char ch : cardText)
        if (ch < ' ' || ch > '~') return false;
      return true;
    };
    for (const std::string& line : cards) EXPECT_TRUE(printable(line)) << line;
    size_t end = 0;
    while (cards[end].compare(0, 8, "END     ") != 0) ++end;
    EXPECT_EQ(cards[end], rawCard("END"));
    for (size_t i = end + 1; i < cards.size(); ++i) EXPECT_EQ(cards[i], blankCard) << "fill card " << i;
    // The keywords are blank filled to eight characters, so "NAXIS   " does not also count NAXIS1.
    // XTENSION is the one that must not occur at all, as this is a primary header.
    for (const char* keyword : {"SIMPLE  ", "BITPIX  ", "NAXIS   ", "NAXIS1  ", "NAXIS2  ", "XTENSION"}) {
      int n = 0;
      for (size_t i = 0; i < end; ++i) n += cards[i].compare(0, 8, keyword) == 0;
      EXPECT_EQ(n, keyword[0] == 'X' ? 0 : 1) << keyword;
    }
    const std::string report = capture("fitsverify -q " + out + " 2>&1");
    EXPECT_TRUE(report.find("verification OK") != std::string::npos ||
                report.find(" and 0 error") != std::string::npos)
        << report;
    std::string want = "3 4";
    // In 16 bits the stored value is the sample less 32768, and the BZERO of 32768 brings it back,
    // so astropy has to print the host's own samples.
    for (uint16_t v : fileOrder(doc)) want += " " + std::to_string(c.depth == 16 ? int(v) - 32768 + c.bzero : int(v));
    EXPECT_EQ(capture("/usr/bin/python3 " + script + " " + out + " 2>&1"), want + "\n");
    // And the saved file opens again through the edition with the same samples.
    plughost::Document back;
    ASSERT_EQ(s.open(file, &back).result, noErr);
    EXPECT_EQ(back.samples, doc.samples);
  }
}
