// Saving FITS files through the built main edition, as a host does: the
// estimate, the host's faults, round trips of opened files, and peer tools
// judging every file written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "editions.h"
#include "fits_builder.h"
#include "plughost/testing.h"

using namespace testeditions;
using namespace testfits;
using plughost::Document;
using plughost::Faults;
using plughost::TestHost;
using plughost::Run;

namespace {

// An image whose samples sweep the whole range of the depth, 0 and the top included.
Document image(int16_t mode, int columns, int rows, int16_t depth, int16_t planes) {
  Document doc;
  if (!doc.allocate(mode, columns, rows, depth, planes)) throw std::runtime_error("allocate");
  const uint32_t top = depth == 8 ? 255u : 65535u;
  for (size_t i = 0; i < doc.samples.size(); ++i)
    doc.samples[i] = uint16_t(i == 0 ? 0 : i == 1 ? top : (i * 40503u + 7u) % (top + 1));
  return doc;
}

// The document's samples in the order the file holds them: plane after
// plane, FITS row 0 (the bottom host row) first, unless the rows run top down.
std::vector<uint16_t> fileOrder(const Document& doc, bool topDown = false) {
  std::vector<uint16_t> out;
  for (int p = 0; p < doc.planes; ++p)
    for (int f = 0; f < doc.height; ++f)
      for (int c = 0; c < doc.width; ++c) out.push_back(doc.at(p, topDown ? f : doc.height - 1 - f, c));
  return out;
}

// The data array FITS holds for the document, big-endian; 16-bit samples as
// u - 32768.
std::string encoded(const Document& doc, bool topDown = false) {
  std::string out;
  for (uint16_t u : fileOrder(doc, topDown)) {
    if (doc.depth == 8) {
      out += char(u);
    } else {
      const uint16_t v = uint16_t(u ^ 0x8000);
      out += char(v >> 8);
      out += char(v & 0xFF);
    }
  }
  return out;
}

// A file written by a save, with what peers should find in it: either the
// physical values expected, or the same physical values as another file
// (within half a step of the saved scaling when `halfStep`).
struct Written {
  std::string path;
  std::vector<double> expected;     // physical values in astropy's order
  std::vector<long long> shape;     // as astropy gives it: planes, rows, columns
  std::vector<std::string> allowedWarnings;  // fitsverify warnings carried from the input
  std::string sameAs;               // a file whose physical values these equal
  bool halfStep = false;
};

// The values a header of BZERO `bzero` and BSCALE 1 declares for the
// document's samples (16-bit samples stored as u - 32768).
Written describe(const std::string& path, const Document& doc, double bzero,
                 std::vector<std::string> allowedWarnings = {}) {
  Written w{path, {}, {}, std::move(allowedWarnings), "", false};
  for (uint16_t u : fileOrder(doc)) w.expected.push_back(doc.depth == 16 ? u - 32768.0 + bzero : u + bzero);
  if (doc.planes > 1) w.shape.push_back(doc.planes);
  w.shape.push_back(doc.height);
  w.shape.push_back(doc.width);
  return w;
}

Written sameValues(const std::string& path, const std::string& input, bool halfStep,
                   std::vector<std::string> allowedWarnings = {}) {
  return Written{path, {}, {}, std::move(allowedWarnings), input, halfStep};
}

struct Saved {
  Run run;
  plughost::Accounting acct;
  std::string bytes;  // the file under the output name; empty when there is none
  bool exists = false;
};

Saved saveDoc(TestHost& host, Document& doc, const std::string& path) {
  Saved s;
  host.resetAccounting();
  s.run = host.save(doc, path);
  s.acct = host.accounting();
  s.exists = std::filesystem::exists(path);
  if (s.exists) s.bytes = readFile(path);
  return s;
}

void expectEverythingGivenBack(const plughost::Accounting& a) {
  EXPECT_EQ(a.outstandingHandles(), 0);
  EXPECT_EQ(a.outstandingBuffers(), 0);
  EXPECT_EQ(a.foreignHandleCalls, 0);
  EXPECT_EQ(a.foreignBufferCalls, 0);
  EXPECT_EQ(a.dataLeftSet, 0);
}

std::string cardAt(const std::string& bytes, size_t index) { return bytes.substr(index * kCard, kCard); }

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// -- New files -----------------------------------------------------------------

struct NewFileCase {
  const char* name;
  int16_t mode, depth, planes;
  int columns, rows;
  size_t fileBytes;
};

const NewFileCase kNewFiles[] = {
    {"gray8_100x100", plugInModeGrayScale, 8, 1, 100, 100, 14400},  // 1520 bytes of fill
    {"gray8_2880x1_no_fill", plugInModeGrayScale, 8, 1, 2880, 1, 5760},
    {"gray16", plugInModeGray16, 16, 1, 31, 17, 2 * 2880},
    {"rgb8", plugInModeRGBColor, 8, 3, 9, 5, 2 * 2880},
    {"rgb16", plugInModeRGBColor, 16, 3, 9, 5, 2 * 2880},
};

Saved saveNewFile(const NewFileCase& k, const std::string& dir, Document& doc) {
  doc = image(k.mode, k.columns, k.rows, k.depth, k.planes);
  TestHost host(mainEdition());
  return saveDoc(host, doc, dir + "/" + k.name + ".fits");
}

TEST(SaveNewFile, HeaderRowsAndFill) {
  const std::string dir = tempDir("new");
  for (const NewFileCase& k : kNewFiles) {
    SCOPED_TRACE(k.name);
    Document doc;
    Saved s = saveNewFile(k, dir, doc);
    ASSERT_TRUE(s.run.ok()) << s.run.result << " " << s.run.hostError;
    ASSERT_EQ(s.bytes.size(), k.fileBytes);
    EXPECT_EQ(s.run.bytesWritten, int64_t(k.fileBytes));
    EXPECT_EQ(cardAt(s.bytes, 1), card("BITPIX", k.depth));
    EXPECT_EQ(cardAt(s.bytes, 2), card("NAXIS", k.planes > 1 ? 3 : 2));
    EXPECT_EQ(s.bytes.substr(kBlock), padData(encoded(doc)));
    std::vector<std::pair<int32_t, int32_t>> progress;
    for (int32_t i = 1; i <= k.rows * k.planes; ++i) progress.push_back({i, k.rows * k.planes});
    EXPECT_EQ(s.acct.progress, progress);
    EXPECT_TRUE(s.acct.messageBoxes.empty());
    expectEverythingGivenBack(s.acct);
  }
}

// -- Estimate ------------------------------------------------------------------

// 16-bit, 512 x 512, with a header of two blocks.
std::string twoBlockFile() {
  std::vector<std::string> cards = imageCards(16, {512, 512});
  cards.push_back(card("BZERO", "32768.0"));
  for (int i = 0; i < 40; ++i) cards.push_back(rawCard("HISTORY step " + std::to_string(i)));
  std::string data;
  for (int i = 0; i < 512 * 512; ++i) data += be16({(i * 37) & 0xFFFF});
  return header(cards) + padData(data);
}

std::string eightBitFile() {
  std::vector<std::string> cards = imageCards(8, {20, 10});
  cards.push_back(card("BZERO", "0.0", "offset"));
  cards.push_back(card("DATAMAX", "255.0"));
  return header(cards) + padData(std::string(200, '\x2a'));
}

struct EstimateCase {
  const char* name;
  std::function<std::string()> file;  // opened first; none: a new image
  int16_t saveDepth;
  int64_t estimate;
};

const EstimateCase kEstimates[] = {
    {"first_save_rgb8_100x100", nullptr, 8, 2880 + 100 * 100 * 3},
    {"resave_two_block_16bit_512", twoBlockFile, 16, 2 * 2880 + 512 * 512 * 2},
    {"depth_raised_to_16", eightBitFile, 16, 2880 + 20 * 10 * 2},
};

// A fresh plug-in, as after the module is loaded: no header of an earlier open.
Saved runEstimateCase(const EstimateCase& k, const std::string& dir, Document& doc) {
  plughost::Plugin fresh(pluginPath("Starvane"));
  TestHost host(fresh);
  if (k.file) {
    const std::string in = writeFile(dir + "/" + k.name + ".in.fits", k.file());
    Run opened = host.open(in, doc);
    if (!opened.ok()) throw std::runtime_error("open failed");
    if (k.saveDepth != doc.depth) {
      doc.depth = k.saveDepth;
      doc.imageMode = plugInModeGray16;
    }
  } else {
    doc = image(plugInModeRGBColor, 100, 100, 8, 3);
  }
  return saveDoc(host, doc, dir + "/" + k.name + ".fits");
}

TEST(SaveEstimate, HeaderLastReadPlusDataAtTheDepthSaved) {
  const std::string dir = tempDir("estimate");
  for (const EstimateCase& k : kEstimates) {
    SCOPED_TRACE(k.name);
    Document doc;
    Saved s = runEstimateCase(k, dir, doc);
    ASSERT_TRUE(s.run.ok()) << s.run.result << " " << s.run.hostError;
    EXPECT_EQ(s.run.minDataBytes, k.estimate);
    EXPECT_EQ(s.run.maxDataBytes, k.estimate);
    // The file is the estimate and its fill to a whole block.
    EXPECT_EQ(int64_t(s.bytes.size()), (k.estimate + 2879) / 2880 * 2880);
    expectEverythingGivenBack(s.acct);
  }
}

// A file too large for the host's 32-bit fields is estimated at their maximum.
TEST(SaveEstimate, SaturatesAtTheLargest32BitSize) {
  Document doc = image(plugInModeRGBColor, 2, 2, 16, 3);
  TestHost host(mainEdition());
  host.setUp(&doc, true);
  host.record().imageSize.h = 32767;
  host.record().imageSize.v = 32767;
  ASSERT_EQ(host.call(formatSelectorEstimatePrepare), noErr);
  ASSERT_EQ(host.call(formatSelectorEstimateStart), noErr);
  EXPECT_EQ(host.record().minDataBytes, INT32_MAX);
  EXPECT_EQ(host.record().maxDataBytes, INT32_MAX);
  host.call(formatSelectorEstimateFinish);
}

// Nothing is exchanged in the option and estimate runs.
TEST(SaveEstimate, OptionAndEstimateStepsLeaveDataNull) {
  Document doc = image(plugInModeGrayScale, 3, 3, 8, 1);
  TestHost host(mainEdition());
  host.setUp(&doc, true);
  char stale = 0;
  for (int16_t selector : {formatSelectorOptionsStart, formatSelectorEstimateStart}) {
    SCOPED_TRACE(selector);
    host.record().data = &stale;
    ASSERT_EQ(host.call(selector), noErr);
    EXPECT_EQ(host.record().data, nullptr);
  }
}

// -- Faults --------------------------------------------------------------------

// Cancels, unusable suites and a refused row buffer, for both editions, are
// tables in tests/reliability/host_fault_test.cpp.

// 16-bit gray, 10 x 8, a new header: rows of 20 bytes, 160 data bytes.
constexpr int64_t kRow = 20;

struct FaultCase {
  const char* name;
  Faults faults;
  int16_t depth;           // the document's depth as the host reports it
  OSErr code;
  int64_t written;         // bytes in the file when the save ended
  // Rows asked of the host; -1 where writes are gathered past a cut (the
  // file, the code and the bytes written are what counts there).
  int64_t advanceCalls;
  const char* message;     // a message box text holding this, or null for none
};

Faults cancelAt(int64_t call) {
  Faults f;
  f.advanceFailCall = call;
  f.advanceFailCode = userCanceledErr;
  return f;
}
Faults writeLimit(int64_t bytes, int64_t cancelCall = 0) {
  Faults f = cancelAt(cancelCall);
  f.writeLimit = bytes;
  return f;
}
// A file that may not grow past `bytes`: the write that would cross it is
// refused whole.
Faults growthLimit(int64_t bytes, int64_t cancelCall = 0) {
  Faults f = writeLimit(bytes, cancelCall);
  f.writeFault = Faults::WriteFault::refusedWhole;
  return f;
}

const FaultCase kFaults[] = {
    {"short_header_write", writeLimit(1000), 16, writErr, 1000, 0, nullptr},
    {"short_row_write", writeLimit(2880 + 2 * kRow + 7), 16, writErr, 2880 + 2 * kRow + 7, -1,
     nullptr},
    // Rows gathered before a cancel are written first; when that write is
    // cut, the save ends as a row-by-row one would have: with writErr.
    {"cancel_after_a_cut_row", writeLimit(2880 + 2 * kRow + 7, 5), 16, writErr, 2880 + 2 * kRow + 7, -1,
     nullptr},
    {"short_fill_write", writeLimit(2880 + 8 * kRow + 100), 16, writErr, 2880 + 8 * kRow + 100, 8,
     nullptr},
    // The same limits where the write that would cross them is refused whole.
    {"refused_header_write", growthLimit(1000), 16, writErr, 0, 0, nullptr},
    {"refused_row_write", growthLimit(2880 + 2 * kRow + 7), 16, writErr, 2880, -1, nullptr},
    {"cancel_then_refused_rows", growthLimit(2880 + 2 * kRow + 7, 5), 16, writErr, 2880, -1, nullptr},
    {"refused_fill_write", growthLimit(2880 + 8 * kRow + 100), 16, writErr, 2880 + 8 * kRow, 8,
     nullptr},
    // 32-bit documents hold floats and are saved as BITPIX -32; 24 bits are none.
    {"depth_24", {}, 24, userCanceledErr, 0, 0,
     "Cannot save a 24-bit image as FITS: only 8- and 16-bit images and 32-bit float ones can be saved"},
    {"depth_1", {}, 1, userCanceledErr, 0, 0,
     "Cannot save a 1-bit image as FITS: only 8- and 16-bit images and 32-bit float ones can be saved"},
};

TEST(SaveFaults, FirstErrorStandsAndNothingIsLeft) {
  for (const FaultCase& k : kFaults) {
    SCOPED_TRACE(k.name);
    const std::string dir = tempDir(std::string("fault-") + k.name);
    Document doc = image(plugInModeGray16, 10, 8, 16, 1);
    doc.depth = k.depth;
    TestHost host(mainEdition(), k.faults);
    Saved s = saveDoc(host, doc, dir + "/out.fits");
    EXPECT_EQ(s.run.result, k.code);
    EXPECT_EQ(s.run.bytesWritten, k.written);
    if (k.advanceCalls >= 0) {
      EXPECT_EQ(s.acct.advanceCalls, k.advanceCalls);
    }
    // The host removes a failed file: neither the name nor a temporary stays.
    EXPECT_FALSE(s.exists);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    if (k.message) {
      ASSERT_EQ(s.acct.messageBoxes.size(), 1u);
      EXPECT_NE(s.acct.messageBoxes[0].text.find(k.message), std::string::npos)
          << s.acct.messageBoxes[0].text;
    } else {
      EXPECT_TRUE(s.acct.messageBoxes.empty());
    }
    expectEverythingGivenBack(s.acct);
  }
}

// The refusal names itself as the module's, and comes before any file is written.
TEST(SaveFaults, DepthRefusalIsTheModulesMessage) {
  Document doc = image(plugInModeGray16, 4, 4, 16, 1);
  doc.depth = 24;
  TestHost host(mainEdition());
  Saved s = saveDoc(host, doc, tempDir("depth") + "/out.fits");
  ASSERT_EQ(s.acct.messageBoxes.size(), 1u);
  EXPECT_EQ(s.acct.messageBoxes[0].caption, std::optional<std::string>("Starvane"));
  EXPECT_FALSE(s.run.called(formatSelectorWriteStart));
}

// Without a resource suite the document's header cannot be had: a new one is written.
TEST(SaveFaults, NoResourceSuiteWritesANewHeader) {
  const std::string dir = tempDir("no-resources");
  std::vector<std::string> cards = cat(imageCards(8, {4, 2}), {card("OBJECT", "'kept?'")});
  const std::string in = writeFile(dir + "/in.fits", header(cards) + padData("abcdefgh"));
  TestHost host(mainEdition());
  Document doc;
  ASSERT_TRUE(host.open(in, doc).ok());
  Faults f;
  f.resourceProcs = plughost::SuiteSetup::absent();
  host.setFaults(f);
  Saved s = saveDoc(host, doc, dir + "/out.fits");
  ASSERT_TRUE(s.run.ok()) << s.run.result;
  ASSERT_EQ(s.bytes.size(), 2 * kBlock);
  EXPECT_EQ(s.bytes.find("OBJECT"), std::string::npos);
  EXPECT_EQ(cardAt(s.bytes, 5), card("BZERO", "0.0"));
  EXPECT_EQ(s.bytes.substr(kBlock), padData("abcdefgh"));
}

// -- Round trips -----------------------------------------------------------------

// Commentary text from column 8 to column 79.
std::string to79(const std::string& keyword) {
  std::string k = keyword;
  k.resize(8, ' ');
  return k + std::string(69, '.') + "79|";
}
// A string value whose closing quote stands in column 79.
std::string quotedTo79(const std::string& keyword) {
  std::string k = keyword;
  k.resize(8, ' ');
  return k + "= '" + std::string(66, '.') + "79'";
}

struct RoundTripCase {
  const char* name;
  std::vector<std::string> cards;  // before END
  std::string data;                // unpadded
  // Cards the save rewrites, by keyword, with what they become.
  std::vector<std::pair<std::string, std::string>> rewritten;
  bool countedForm;  // the document's 'hist' resources in the earlier counted-string form
  std::vector<std::string> allowedWarnings;
};

std::vector<std::string> longHeaderCards() {
  std::vector<std::string> cards = cat(imageCards(8, {6, 4}), {card("EPOCH", "2000.0", "deprecated")});
  for (int i = 0; cards.size() < 36 * 4 + 10; ++i) {
    const std::string n = std::to_string(i);
    cards.push_back(rawCard("HISTORY " + n + std::string(69 - n.size(), '-') + "79|"));
    cards.push_back(rawCard("COMMENT " + n + std::string(69 - n.size(), '=') + "79|"));
  }
  return cards;
}

std::vector<RoundTripCase> roundTripCases() {
  std::string signedData = be16({-32768, -1, 0, 1, 32767, -12345, 4242, -2, 3, -4});
  std::string cubeData;
  for (int i = 0; i < 4 * 3 * 3; ++i) cubeData += be16({(i * 1999) & 0xFFFF});
  std::string bytes8;
  for (int i = 0; i < 13 * 7; ++i) bytes8 += char((i * 29) & 0xFF);
  return {
      {"8bit",
       cat(imageCards(8, {13, 7}), {card("OBJECT", "'M42     '", "nebula"), card("BSCALE", "1", "unit"),
                                    card("DATAMAX", "255", "top")}),
       bytes8,
       {},
       false,
       {}},
      {"16bit_bzero_32768",
       cat(imageCards(16, {5, 2}),
           {card("BZERO", "32768.0", "unsigned"), card("BSCALE", "1.0"), card("BUNIT", "'ADU     '")}),
       signedData,
       {},
       false,
       {}},
      {"16bit_signed_no_bzero", cat(imageCards(16, {5, 2}), {card("TELESCOP", "'Starvane'")}),
       signedData, {}, false, {}},
      {"cube_16bit", cat(imageCards(16, {4, 3, 3}), {card("BZERO", "32768.0"), card("BSCALE", "1.0")}),
       cubeData, {}, false, {}},
      {"five_blocks_history_comment", longHeaderCards(), std::string(24, '\x07'), {}, false,
       {"EPOCH is deprecated"}},
      {"counted_form_resources",
       cat(imageCards(8, {3, 2}),
           {to79("COMMENT"), to79("HISTORY"), quotedTo79("ORIGIN"), quotedTo79("PROGRAM"),
            quotedTo79("SOFTWARE"), card("BSCALE", "1.0", "x")}),
       "abcdef",
       {},
       true,
       {}},
  };
}

// The earlier form of a 'hist' resource: the card's column 0 as the length L,
// then columns 1 to L (zero bytes past column 79).
std::vector<uint8_t> countedForm(const std::string& card) {
  const size_t length = uint8_t(card[0]);
  std::vector<uint8_t> r(length, 0);
  for (size_t i = 0; i < length && i + 1 < kCard; ++i) r[i] = uint8_t(card[i + 1]);
  return r;
}

// What the saved header must be: the file's cards, the identification card
// before END when the opened header had none and END stood in its first 35
// cards, the named cards rewritten; in the counted form each card blank after
// the column its first character's code names.
std::string expectedHeader(const RoundTripCase& k, const std::string& identCard) {
  std::vector<std::string> cards;
  bool hasIdent = false;
  for (const std::string& c : k.cards) {
    cards.push_back(rawCard(c));
    hasIdent = hasIdent || c.compare(0, 8, "STARVANE") == 0;
  }
  if (!hasIdent && cards.size() < 35) cards.push_back(identCard);
  std::string head = header(cards);
  for (size_t i = 0; i < head.size() / kCard; ++i) {
    char* c = &head[i * kCard];
    if (k.countedForm)
      for (size_t col = size_t(uint8_t(c[0])) + 1; col < kCard; ++col) c[col] = ' ';
    for (const auto& [keyword, now] : k.rewritten)
      if (rawCard(keyword).compare(0, 8, c, 8) == 0) now.copy(c, kCard);
  }
  return head;
}

struct RoundTrip {
  Saved saved;
  std::string expected;  // the whole file: header and padded data
  Written written;
};

// Opens the case's file and saves the document, one host as an editor would.
RoundTrip roundTrip(const RoundTripCase& k, const std::string& dir) {
  const std::string in = writeFile(dir + "/" + k.name + ".in.fits", header(k.cards) + padData(k.data));
  const std::string out = dir + "/" + k.name + ".fits";
  TestHost host(mainEdition());
  Document doc;
  Run opened = host.open(in, doc);
  if (!opened.ok()) throw std::runtime_error(std::string(k.name) + ": open failed");
  std::string ident;
  for (const std::string& c : plughost::headerCards(doc))
    if (c.compare(0, 8, "STARVANE") == 0) ident = c;
  if (k.countedForm)
    for (std::vector<uint8_t>& r : doc.resources[FourCC("hist")]) r = countedForm(plughost::histCard(r));
  RoundTrip t{saveDoc(host, doc, out), expectedHeader(k, ident) + padData(k.data),
              sameValues(out, in, false, k.allowedWarnings)};
  return t;
}

TEST(SaveRoundTrip, DataByteForByteAndCardsKept) {
  const std::string dir = tempDir("roundtrip");
  for (const RoundTripCase& k : roundTripCases()) {
    SCOPED_TRACE(k.name);
    RoundTrip t = roundTrip(k, dir);
    ASSERT_TRUE(t.saved.run.ok()) << t.saved.run.result << " " << t.saved.run.hostError;
    ASSERT_EQ(t.saved.bytes.size(), t.expected.size());
    const size_t headerBytes = t.expected.size() - padData(k.data).size();
    const std::vector<std::string> got = splitCards(t.saved.bytes, headerBytes / kCard);
    const std::vector<std::string> want = splitCards(t.expected, headerBytes / kCard);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "card " << i;
    EXPECT_TRUE(t.saved.bytes.substr(headerBytes) == t.expected.substr(headerBytes))
        << "the data array differs";
    expectEverythingGivenBack(t.saved.acct);
  }
}

// -- Images changed after the open ------------------------------------------------

struct ChangedCase {
  const char* name;
  std::string file;
  std::function<void(Document&)> change;  // none: saved as opened
  std::vector<std::string> cards;  // cards the saved header must hold, whole
  int blocks;                      // header blocks saved
  double bzero;                    // of the saved header, when the image changed
};

void toGray(Document& doc) {
  doc.planes = 1;
  doc.imageMode = doc.depth == 16 ? int16_t(plugInModeGray16) : int16_t(plugInModeGrayScale);
  doc.samples.resize(size_t(doc.width) * size_t(doc.height));
}
void toRgb(Document& doc) {
  const plughost::Samples gray = doc.samples;
  for (int p = 1; p < 3; ++p)
    for (uint16_t u : gray) doc.samples.push_back(uint16_t(u + p * 20));
  doc.planes = 3;
  doc.imageMode = plugInModeRGBColor;
}
void to16(Document& doc) {
  for (auto&& u : doc.samples) u = uint16_t(u * 257);
  doc.depth = 16;
  doc.imageMode = plugInModeGray16;
}

const std::string kHistoryPrefix = "HISTORY Starvane: BITPIX ";

std::vector<ChangedCase> changedCases() {
  std::vector<std::string> fullBlock = imageCards(8, {4, 3});
  while (fullBlock.size() < 35) fullBlock.push_back(rawCard("HISTORY " + std::to_string(fullBlock.size())));
  return {
      // Mapped data saved unchanged: the amended header gives back the
      // physical values within half a step.
      {"float_opened_as_16bit", header(imageCards(-32, {4, 3})) +
                                    padData(beFloat({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11.5f})),
       nullptr,
       {card("BITPIX", 16), rawCard("HISTORY Starvane: BITPIX -32 mapped, range 0 to 11.5")}, 1, 0},
      {"int32_scaled_with_blank",
       header(cat(imageCards(32, {3, 2}), {card("BZERO", "1"), card("BSCALE", "2"), card("BLANK", -999),
                                           card("DATAMIN", "5", "low")})) +
           padData(be32({-999, 0, 5, 100000, -7, 3})),
       nullptr,
       {card("BITPIX", 16), card("BLANK", -32768), card("DATAMIN", "5", "low"),
        rawCard("HISTORY Starvane: BITPIX 32 mapped, range -13 to 200001")},
       1, 0},
      {"cube_saved_as_gray", header(imageCards(8, {4, 3, 3})) + padData(std::string(36, '\x11')), toGray,
       {card("NAXIS", 2), rawCard("COMMENT = NAXIS3 Removal by Starvane. Plane removed.")}, 1, 0},
      {"gray_saved_as_rgb_grows_header", header(fullBlock) + padData(std::string(12, '\x21')), toRgb,
       {card("NAXIS", 3), card("NAXIS3", 3), rawCard("HISTORY 34")}, 2, 0},
      {"8bit_raised_to_16_with_checksum",
       header(cat(imageCards(8, {4, 3}), {rawCard("CHECKSUM= 'hcHjjc9ghcEghc9g'   / HDU checksum"),
                                          rawCard("DATASUM = '2503'               / data unit checksum")})) +
           padData(std::string(12, '\x31')),
       to16,
       {card("BITPIX", 16), card("BZERO", "32768.0"),
        rawCard("COMMENT = CHECKSUM Removal by Starvane. Stale after save."),
        rawCard("COMMENT = DATASUM Removal by Starvane. Stale after save.")},
       1, 32768},
  };
}

struct Changed {
  Saved saved;
  Document doc;
  Written written;
};

Changed saveChanged(const ChangedCase& k, const std::string& dir) {
  const std::string in = writeFile(dir + "/" + k.name + ".in.fits", k.file);
  const std::string out = dir + "/" + k.name + ".fits";
  TestHost host(mainEdition());
  Changed c;
  if (!host.open(in, c.doc).ok()) throw std::runtime_error(std::string(k.name) + ": open failed");
  if (k.change) k.change(c.doc);
  c.saved = saveDoc(host, c.doc, out);
  c.written = k.change ? describe(out, c.doc, k.bzero) : sameValues(out, in, true);
  return c;
}

// The header describes the data as it is now, and the data follows it.
TEST(SaveChanged, HeaderFollowsTheImage) {
  const std::string dir = tempDir("changed");
  for (const ChangedCase& k : changedCases()) {
    SCOPED_TRACE(k.name);
    Changed c = saveChanged(k, dir);
    ASSERT_TRUE(c.saved.run.ok()) << c.saved.run.result << " " << c.saved.run.hostError;
    const size_t headerBytes = size_t(k.blocks) * kBlock;
    const std::string data = padData(encoded(c.doc));
    ASSERT_EQ(c.saved.bytes.size(), headerBytes + data.size());
    EXPECT_TRUE(c.saved.bytes.substr(headerBytes) == data) << "the data array differs";
    const std::vector<std::string> cards = splitCards(c.saved.bytes, headerBytes / kCard);
    for (const std::string& want : k.cards) {
      size_t n = 0;
      for (const std::string& got : cards) n += got == want;
      EXPECT_EQ(n, 1u) << want;
    }
    expectEverythingGivenBack(c.saved.acct);
  }
}

// -- Peers ---------------------------------------------------------------------

#ifndef STARVANE_SAVE_PEER_SCRIPT
#error "STARVANE_SAVE_PEER_SCRIPT names peer_check.py"
#endif

// fitsverify's warnings and errors for one file.
void expectFitsverifyAccepts(const Written& w) {
  int status = 0;
  const std::string report = runCommand("fitsverify '" + w.path + "' 2>&1", &status);
  std::vector<std::string> warnings;
  size_t errors = 0;
  size_t at = 0;
  while (at < report.size()) {
    size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(at, end - at);
    if (line.find("*** Warning") != std::string::npos) warnings.push_back(line);
    if (line.find("*** Error") != std::string::npos) ++errors;
    at = end + 1;
  }
  EXPECT_EQ(errors, 0u) << report;
  EXPECT_EQ(warnings.size(), w.allowedWarnings.size()) << report;
  for (const std::string& allowed : w.allowedWarnings) {
    bool found = false;
    for (const std::string& line : warnings) found = found || line.find(allowed) != std::string::npos;
    EXPECT_TRUE(found) << "no warning \"" << allowed << "\" in\n" << report;
  }
  EXPECT_NE(report.find(" 0 error(s)"), std::string::npos) << report;
}

TEST(SavePeers, FitsverifyAndAstropyAcceptEveryFileWritten) {
  if (std::system("fitsverify -h >/dev/null 2>&1") != 0 ||
      std::system("/usr/bin/python3 -c 'import astropy' 2>/dev/null") != 0)
    GTEST_SKIP() << "fitsverify or astropy is not installed";
  const std::string dir = tempDir("peers");
  std::vector<Written> files;
  for (const NewFileCase& k : kNewFiles) {
    Document doc;
    Saved s = saveNewFile(k, dir, doc);
    ASSERT_TRUE(s.run.ok()) << k.name;
    files.push_back(describe(dir + "/" + k.name + ".fits", doc, k.depth == 16 ? 32768 : 0));
  }
  for (const EstimateCase& k : kEstimates) {
    Document doc;
    Saved s = runEstimateCase(k, dir, doc);
    ASSERT_TRUE(s.run.ok()) << k.name;
    files.push_back(describe(dir + "/" + k.name + ".fits", doc, k.saveDepth == 16 ? 32768 : 0));
  }
  for (const RoundTripCase& k : roundTripCases()) {
    RoundTrip t = roundTrip(k, dir);
    ASSERT_TRUE(t.saved.run.ok()) << k.name;
    files.push_back(t.written);
  }
  for (const ChangedCase& k : changedCases()) {
    Changed c = saveChanged(k, dir);
    ASSERT_TRUE(c.saved.run.ok()) << k.name;
    files.push_back(c.written);
  }

  std::string manifest;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].path);
    expectFitsverifyAccepts(files[i]);
    if (!files[i].sameAs.empty()) {
      manifest += "same " + files[i].path + " " + files[i].sameAs + (files[i].halfStep ? " half\n" : " exact\n");
      continue;
    }
    std::string values(files[i].expected.size() * 8, '\0');
    for (size_t j = 0; j < files[i].expected.size(); ++j) std::memcpy(&values[j * 8], &files[i].expected[j], 8);
    const std::string expect = writeFile(dir + "/expected-" + std::to_string(i) + ".f8", values);
    manifest += "values " + files[i].path + " " + expect;
    for (long long n : files[i].shape) manifest += " " + std::to_string(n);
    manifest += "\n";
  }
  writeFile(dir + "/manifest", manifest);
  int status = 0;
  const std::string report =
      runCommand("/usr/bin/python3 " STARVANE_SAVE_PEER_SCRIPT " '" + dir + "/manifest' 2>&1", &status);
  EXPECT_EQ(status, 0) << report;
  size_t ok = 0;
  for (size_t at = 0; at < report.size(); at = report.find('\n', at) + 1) {
    if (report.compare(at, 3, "ok ") == 0) ++ok;
    if (report.find('\n', at) == std::string::npos) break;
  }
  EXPECT_EQ(ok, files.size()) << report;
}

// -- Images kept from an extension ----------------------------------------------

struct ExtensionCase {
  const char* name;
  std::vector<long long> axes;  // of the 8-bit image in the extension
  int planes;                   // opened
  std::vector<int> removed;     // axes the save makes comments
};

const ExtensionCase kExtensions[] = {
    {"cube_of_2_planes", {4, 3, 2}, 1, {3}},
    {"cube_of_5_planes_as_rgb", {4, 3, 5}, 3, {}},
    {"4_axes", {4, 3, 3, 2}, 1, {3, 4}},
    {"5_axes", {4, 3, 1, 2, 1}, 1, {3, 4, 5}},
};

// An empty primary, then the image as an IMAGE extension with a card of its own.
std::string extensionFile(const std::vector<long long>& axes) {
  std::vector<std::string> cards = {rawCard("XTENSION= 'IMAGE   '"), card("BITPIX", 8),
                                    card("NAXIS", (long long)axes.size())};
  size_t samples = 1;
  for (size_t i = 0; i < axes.size(); ++i) {
    cards.push_back(card("NAXIS" + std::to_string(i + 1), axes[i]));
    samples *= size_t(axes[i]);
  }
  cards.push_back(card("PCOUNT", 0));
  cards.push_back(card("GCOUNT", 1));
  cards.push_back(rawCard("EXTNAME = 'SCI     '"));
  std::string data;
  for (size_t i = 0; i < samples; ++i) data += char(i * 7 + 1);
  return header({card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 0), card("EXTEND", "T")}) +
         header(cards) + padData(data);
}

// An extension's header keeps XTENSION, BITPIX, NAXIS, NAXISn, PCOUNT and
// GCOUNT in this order: the axes the save removes become comments after them.
TEST(SaveExtension, RemovedAxesBecomeCommentsAfterPcountAndGcount) {
  const bool peers = std::system("fitsverify -h >/dev/null 2>&1") == 0;
  const std::string dir = tempDir("extension");
  for (const ExtensionCase& k : kExtensions) {
    SCOPED_TRACE(k.name);
    const std::string in = writeFile(dir + "/" + k.name + ".in.fits", extensionFile(k.axes));
    const std::string out = dir + "/" + k.name + ".fits";
    TestHost host(mainEdition());
    Document doc;
    ASSERT_TRUE(host.open(in, doc).ok());
    ASSERT_EQ(doc.planes, k.planes);
    // The image alone, as a document with no record of its source saves:
    // the planes not opened would otherwise be carried into the cube.
    ASSERT_EQ(doc.resources.erase(FourCC("SVsr")), 1u);
    Saved s = saveDoc(host, doc, out);
    ASSERT_TRUE(s.run.ok()) << s.run.result << " " << s.run.hostError;
    ASSERT_EQ(s.bytes.size(), 2 * kBlock + padData(encoded(doc)).size());
    EXPECT_EQ(s.bytes.substr(0, kBlock), extensionFile(k.axes).substr(0, kBlock)) << "the primary changed";
    std::vector<std::string> want = {rawCard("XTENSION= 'IMAGE   '"), card("BITPIX", 8),
                                     card("NAXIS", k.planes > 1 ? 3 : 2), card("NAXIS1", 4), card("NAXIS2", 3)};
    if (k.planes > 1) want.push_back(card("NAXIS3", k.planes));
    want.push_back(card("PCOUNT", 0));
    want.push_back(card("GCOUNT", 1));
    for (int axis : k.removed) {
      const std::string what = "NAXIS" + std::to_string(axis);
      want.push_back(rawCard("COMMENT = " + what + " Removal by Starvane. Plane removed."));
    }
    want.push_back(rawCard("EXTNAME = 'SCI     '"));
    const std::vector<std::string> got = splitCards(s.bytes.substr(kBlock), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "card " << i;
    EXPECT_TRUE(s.bytes.substr(2 * kBlock) == padData(encoded(doc))) << "the data array differs";
    if (peers) {
      Written w{out, {}, {}, {}, "", false};
      expectFitsverifyAccepts(w);
    }
  }
}

}  // namespace
