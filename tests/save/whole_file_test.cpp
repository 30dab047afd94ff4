// A save carries the rest of the file its document came from: opened from a
// file of several HDUs or a cube, changed in a few pixels and saved (over
// itself, or to another layout), every other HDU keeps its bytes, the planes
// not opened keep theirs, and the edited image holds the changes, as astropy
// and fitsverify judge. A source changed or gone since the open gives the
// image alone and a box saying why; a document with no record saves as it
// always did; a read error or a full disk while copying leaves no file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "editions.h"
#include "fits_builder.h"
#include "plughost/fits_info.h"
#include "plughost/testing.h"

#ifndef STARVANE_WHOLE_FILE_PEER_SCRIPT
#error "STARVANE_WHOLE_FILE_PEER_SCRIPT names whole_file_peer.py"
#endif

namespace fs = std::filesystem;
using namespace testeditions;
using namespace testfits;
using plughost::Document;
using plughost::Faults;
using plughost::OpenChoice;
using plughost::TestHost;

namespace {

bool peersPresent() {
  return std::system("fitsverify -h >/dev/null 2>&1") == 0 &&
         std::system("/usr/bin/python3 -c 'import astropy' 2>/dev/null") == 0;
}

// The sources, fresh in a folder of the test's own.
std::string sources(const std::string& name) {
  const std::string dir = tempDir(name);
  int status = 0;
  const std::string out =
      runCommand("/usr/bin/python3 " STARVANE_WHOLE_FILE_PEER_SCRIPT " make '" + dir + "' 2>&1", &status);
  if (status != 0) throw std::runtime_error("whole_file_peer.py make: " + out);
  return dir;
}

std::string judge(const std::string& orig, const std::string& out, int hdu, const std::string& changes,
                  const std::string& planes = "") {
  int status = 0;
  return runCommand("/usr/bin/python3 " STARVANE_WHOLE_FILE_PEER_SCRIPT " judge '" + orig + "' '" + out +
                        "' " + std::to_string(hdu) + " '" + changes + "' '" + planes + "' 2>&1",
                    &status);
}

plughost::Run openWith(TestHost& host, const std::string& path, const OpenChoice& choice, Document& doc) {
  host.scriptKeys = choice.keys();
  plughost::Run run = host.open(path, doc);
  host.scriptKeys.clear();
  return run;
}

OpenChoice named(const char* extname) {
  OpenChoice c;
  c.extname = extname;
  return c;
}

OpenChoice plane(int p) {
  OpenChoice c;
  c.planes = p;
  return c;
}

// Three samples of the document changed; the changes as the judge reads
// them: the file's plane (the document's first plane at `firstPlane`), the
// file row (host row k is file row rows - 1 - k) and the column, and the
// value astropy gives (the stored value of 8-bit data, u - 32768 + BZERO
// for 16-bit data).
std::string changePixels(Document& doc, int firstPlane, int bzero = 32768) {
  std::string said;
  const int spots[3][3] = {{0, 0, 0}, {doc.planes - 1, doc.height / 2, doc.width / 3}, {0, doc.height - 1, doc.width - 1}};
  for (int i = 0; i < 3; ++i) {
    const int p = spots[i][0], row = spots[i][1], column = spots[i][2];
    const uint16_t value = uint16_t(doc.at(p, row, column) ^ (doc.depth == 8 ? 0x5A : 0x5A5A));
    doc.at(p, row, column) = value;
    said += std::to_string(firstPlane + p) + "," + std::to_string(doc.height - 1 - row) + "," +
            std::to_string(column) + "," + std::to_string(doc.depth == 8 ? value : value - 32768 + bzero) + ";";
  }
  return said;
}

size_t hduCount(const std::string& path) { return plughost::listHdus(path).hdus.size(); }

std::vector<std::string> boxes(const plughost::Run& run) {
  std::vector<std::string> out;
  for (const auto& b : run.messageBoxes) out.push_back(b.text);
  return out;
}

// -- What is carried ------------------------------------------------------------------

struct CarryCase {
  const char* name;
  const char* source;
  OpenChoice choice;
  const char* target;   // "" for over the source itself
  int hdu;              // the edited HDU
  int firstPlane;       // of the planes opened
  const char* planes;   // "first,count" of a cube's planes opened, "" for an image
  int bzero = 32768;    // of 16-bit data
};

TEST(WholeFile, EveryOtherHduAndPlaneKeepsItsBytes) {
  if (!peersPresent()) GTEST_SKIP() << "fitsverify or astropy is not installed";
  const std::string dir = sources("whole_carried");
  const CarryCase cases[] = {
      {"sci_over_itself", "mef.fits", named("SCI"), "", 1, 0, ""},
      {"sci_to_fz", "mef.fits", named("SCI"), "out.fits.fz", 1, 0, ""},
      {"sci_to_gz", "mef.fits", named("SCI"), "out.fits.gz", 1, 0, ""},
      {"sci_behind_primary_data", "mefdata.fits", named("SCI"), "", 1, 0, ""},
      {"primary_data_edited", "mefdata.fits", OpenChoice{}, "", 0, 0, "", 0},
      {"gzipped_source_over_itself", "mefgz.fits.gz", named("SCI"), "", 1, 0, ""},
      {"plane_7_of_40", "cube40.fits", plane(7), "", 0, 6, "6,1"},
      {"plane_7_of_40_to_fz", "cube40.fits", plane(7), "c40.fits.fz", 0, 6, "6,1"},
      {"rgb_of_5", "cube5.fits", OpenChoice{}, "", 0, 0, "0,3"},
      {"rgb_of_5_to_gz", "cube5.fits", OpenChoice{}, "c5.fits.gz", 0, 0, "0,3"},
      {"rgb_of_5_to_fz", "cube5.fits", OpenChoice{}, "c5.fits.fz", 0, 0, "0,3"},
      {"gzipped_source_to_fz", "mefgz.fits.gz", named("SCI"), "out.fits.fz", 1, 0, ""},
  };
  for (const CarryCase& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source = dir + "/" + k.name + "-" + k.source;
    fs::copy_file(dir + "/" + k.source, source, fs::copy_options::overwrite_existing);
    const std::string orig = dir + "/" + k.name + ".orig" + (std::string(k.source).size() > 3 &&
                                                             std::string(k.source).substr(std::string(k.source).size() - 3) == ".gz"
                                                                 ? ".fits.gz"
                                                                 : ".fits");
    fs::copy_file(source, orig, fs::copy_options::overwrite_existing);
    TestHost host(mainEdition());
    Document doc;
    ASSERT_TRUE(openWith(host, source, k.choice, doc).ok());
    ASSERT_EQ(doc.resources.count(plughost::kSourceRecordResource), 1u);
    const std::string changes = changePixels(doc, k.firstPlane, k.bzero);
    const std::string out = k.target[0] ? dir + "/" + k.name + "-" + k.target : source;
    const plughost::Run run = host.save(doc, out);
    ASSERT_TRUE(run.ok()) << plughost::describeFailure(run);
    EXPECT_TRUE(run.messageBoxes.empty()) << boxes(run)[0];
    // The estimate covers what was copied (a plain estimate leaves out the
    // fill of the last block).
    EXPECT_GE(int64_t(run.maxDataBytes) + 2880, run.bytesWritten);
    EXPECT_LE(int64_t(run.minDataBytes), run.bytesWritten);
    // An 8-bit cube sample is the stored byte; the judge reads a gzipped
    // original as astropy does.
    EXPECT_EQ(judge(orig, out, k.hdu, changes, k.planes), "OK\n");
  }
}

// Sources with bytes no HDU accounts for: text or a zero byte after END, in
// the END card or in a data fill; a last HDU without its fill, cut in its
// data, without END or without its size; bytes after the last HDU. Saved
// over itself, each carries every HDU as the walk knows it (its cards to END,
// a clean END and blank fill, its data, a zero fill) and nothing else: the
// bytes of the file written equal a clean file's (`want`), fitsverify finds
// no error, and what was left out is said.
TEST(WholeFile, BytesOfNoHduAreNotCarried) {
  if (!peersPresent()) GTEST_SKIP() << "fitsverify or astropy is not installed";
  const std::string dir = sources("whole_damaged");
  int status = 0;
  const std::string made =
      runCommand("/usr/bin/python3 " STARVANE_WHOLE_FILE_PEER_SCRIPT " damage '" + dir + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << made;
  struct Case {
    const char* name;
    OpenChoice choice;
    int hdu;
    int bzero;
    const char* why;  // of the bytes left out at the end, "" for none
  } cases[] = {
      {"text_after_end_in_the_primary", named("SCI"), 1, 32768, ""},
      {"nul_and_a_card_after_end_in_an_extension", named("SCI"), 1, 32768, ""},
      {"end_card_with_text_after_its_keyword", named("SCI"), 1, 32768, ""},
      {"table_fill_not_zero", named("SCI"), 1, 32768, ""},
      {"last_hdu_without_its_fill", named("SCI"), 1, 32768, ""},
      {"zero_block_after_the_last_hdu", named("SCI"), 1, 32768, "they are no HDU (no XTENSION header starts there)"},
      {"stray_byte_after_the_last_hdu", OpenChoice{}, 0, 0, "they are no HDU (no XTENSION header starts there)"},
      {"last_hdu_data_cut", named("SCI"), 1, 32768, "the data of HDU 4 there run past the end of the file"},
      {"last_header_without_end", named("SCI"), 1, 32768,
       "the header of HDU 4 there has no END before the file ends"},
      {"last_header_without_its_size", named("SCI"), 1, 32768,
       "the header of HDU 4 there cannot say its data's size (NAXIS2 is missing)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source = dir + "/" + k.name + ".fits";
    const std::string tail = readFile(dir + "/" + k.name + ".tail");
    TestHost host(mainEdition());
    Document doc;
    ASSERT_TRUE(openWith(host, source, k.choice, doc).ok());
    const std::string changes = changePixels(doc, 0, k.bzero);
    const plughost::Run run = host.save(doc, source);
    ASSERT_TRUE(run.ok()) << plughost::describeFailure(run);
    EXPECT_EQ(run.bytesWritten % 2880, 0);
    EXPECT_EQ(int64_t(run.maxDataBytes), int64_t(run.minDataBytes));
    EXPECT_GE(int64_t(run.maxDataBytes) + 2880, run.bytesWritten);
    EXPECT_LE(int64_t(run.minDataBytes), run.bytesWritten);
    if (k.why[0]) {
      ASSERT_EQ(run.messageBoxes.size(), 1u);
      EXPECT_EQ(run.messageBoxes[0].text, "The last " + tail + " byte" + (tail == "1" ? "" : "s") + " of " +
                                              source + ", the file the image was opened from, were not carried: " +
                                              k.why);
    } else {
      EXPECT_EQ(tail, "0");
      EXPECT_TRUE(run.messageBoxes.empty()) << boxes(run)[0];
    }
    EXPECT_EQ(judge(dir + "/" + k.name + ".want.fits", source, k.hdu, changes), "OK\n");
  }
}

// -- What is not carried, and said -----------------------------------------------------

enum class Change { touched, truncated, replaced, deleted };

TEST(WholeFile, ChangedOrMissingSourceSavesTheImageAloneAndSaysWhy) {
  const std::string dir = sources("whole_changed");
  struct Case {
    const char* name;
    Change change;
    const char* why;
  } cases[] = {
      {"touched", Change::touched, "has changed since the image was opened (its modification time differs)"},
      {"truncated", Change::truncated, "has changed since the image was opened (its size differs)"},
      {"replaced", Change::replaced, "has changed since the image was opened (its headers differ)"},
      {"deleted", Change::deleted, "is no longer there"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source = dir + "/" + k.name + ".fits";
    fs::copy_file(dir + "/mef.fits", source, fs::copy_options::overwrite_existing);
    TestHost host(mainEdition());
    Document doc;
    ASSERT_TRUE(openWith(host, source, named("SCI"), doc).ok());
    const auto time = fs::last_write_time(source);
    switch (k.change) {
      case Change::touched: fs::last_write_time(source, time - std::chrono::hours(1)); break;
      case Change::truncated: fs::resize_file(source, fs::file_size(source) - 2880); break;
      case Change::replaced: {
        // Another file of the same size and time under the name: only its
        // headers tell it apart.
        std::string bytes = readFile(source);
        const size_t at = bytes.find("CARRIER");
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 7, "REPLACE");
        writeFile(source, bytes);
        fs::last_write_time(source, time);
        break;
      }
      case Change::deleted: fs::remove(source); break;
    }
    const std::string out = dir + "/" + k.name + ".out.fits";
    const plughost::Run run = host.save(doc, out);
    ASSERT_TRUE(run.ok()) << plughost::describeFailure(run);
    ASSERT_EQ(run.messageBoxes.size(), 1u);
    EXPECT_EQ(run.messageBoxes[0].text, "Only the image was saved: " + source + ", the file it was opened from, " +
                                            k.why + ", so its other HDUs were not carried");
    EXPECT_EQ(run.messageBoxes[0].caption.value_or(""), "Starvane");
    // The primary header as kept and the image: what a save always wrote.
    EXPECT_EQ(hduCount(out), 2u);
  }
}

// A host that writes over the source in place (no new file renamed over
// it) would have the copies read what the save already overwrote: nothing is
// copied, and the box says why.
TEST(WholeFile, SourceWrittenInPlaceIsNotCopiedFrom) {
  const std::string dir = sources("whole_in_place");
  const std::string source = dir + "/mef.fits";
  TestHost host(mainEdition());
  Document doc;
  ASSERT_TRUE(openWith(host, source, named("SCI"), doc).ok());
  const int fd = ::open(source.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  host.resetAccounting();
  host.setUp(&doc, true);
  host.record().dataFork = fd;
  OSErr result = noErr;
  for (int16_t s = formatSelectorWritePrepare; result == noErr && s <= formatSelectorWriteContinue; ++s)
    result = host.call(s);
  host.call(formatSelectorWriteFinish);
  ::close(fd);
  EXPECT_EQ(result, noErr);
  const auto& shown = host.accounting().messageBoxes;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Only the image was saved: " + source +
                               ", the file it was opened from, is the file the host is writing over in place, so "
                               "its other HDUs were not carried");
}

// The planes not opened go around the document's only as they were stored:
// a document converted to another depth, a float cube mapped onto 16 bits,
// a tile-compressed cube. The rest of the file is still carried; the cube
// holds the document's plane, and a box says why.
TEST(WholeFile, PlanesThatNoLongerFitAreSaidAndTheDocumentsAloneWritten) {
  const std::string dir = sources("whole_planes");
  struct Case {
    const char* name;
    const char* source;
    int plane;
    bool widen;           // the document converted to 16 bits in the host
    int64_t planes;       // of the source's cube
    size_t hdus;          // in the file written
    const char* why;
  } cases[] = {
      {"converted", "cube40.fits", 7, true, 40, 1, "the image's size, depth or planes no longer fit it"},
      {"float", "cubefloat.fits", 2, false, 4, 1, "the cube's samples were converted for the document"},
      {"tiled", "cubetiled.fits", 2, false, 4, 2, "the cube is tile-compressed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestHost host(mainEdition());
    Document doc;
    ASSERT_TRUE(openWith(host, dir + "/" + k.source, plane(k.plane), doc).ok());
    if (k.widen) {
      Document wider = doc;
      ASSERT_TRUE(wider.allocate(doc.imageMode, doc.width, doc.height, 16, 1));
      wider.resources = doc.resources;
      doc = wider;
    }
    const std::string out = dir + "/" + k.name + ".out.fits";
    const plughost::Run run = host.save(doc, out);
    ASSERT_TRUE(run.ok()) << plughost::describeFailure(run);
    ASSERT_EQ(run.messageBoxes.size(), 1u);
    EXPECT_EQ(run.messageBoxes[0].text, "The other HDUs of " + dir + "/" + k.source +
                                            " were carried, but the cube was written with the document's planes "
                                            "alone, not its " + std::to_string(k.planes) + ": 1 plane saved, as " +
                                            k.why);
    const plughost::FileListing l = plughost::listHdus(out);
    ASSERT_EQ(l.hdus.size(), k.hdus);
    EXPECT_EQ(l.hdus.back().planes, 1);
    EXPECT_EQ(l.hdus.back().kind, HduKind::image);
  }
}

// A document whose kept header no longer describes it gets a new primary
// header, which cannot stand where the source's extension was: nothing is
// carried, and the box says so.
TEST(WholeFile, HeaderSetAsideCarriesNothing) {
  const std::string dir = sources("whole_header");
  TestHost host(mainEdition());
  Document doc;
  ASSERT_TRUE(openWith(host, dir + "/mef.fits", named("SCI"), doc).ok());
  ASSERT_EQ(doc.resources.erase(FourCC("hist")), 1u);
  const plughost::Run run = host.save(doc, dir + "/new-header.fits");
  ASSERT_TRUE(run.ok()) << plughost::describeFailure(run);
  ASSERT_EQ(run.messageBoxes.size(), 1u);
  EXPECT_EQ(run.messageBoxes[0].text, "Only the image was saved: " + dir +
                                          "/mef.fits, the file it was opened from, does not match the header kept "
                                          "with the image, so its other HDUs were not carried");
  EXPECT_EQ(hduCount(dir + "/new-header.fits"), 1u);
}

TEST(WholeFile, DocumentWithNoRecordSavesAsBefore) {
  const std::string dir = sources("whole_none");
  TestHost host(mainEdition());
  Document doc;
  ASSERT_TRUE(openWith(host, dir + "/mef.fits", named("SCI"), doc).ok());
  Document alone = doc;
  ASSERT_EQ(alone.resources.erase(plughost::kSourceRecordResource), 1u);
  const plughost::Run a = host.save(alone, dir + "/alone.fits");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.messageBoxes.empty());
  EXPECT_EQ(hduCount(dir + "/alone.fits"), 2u);
  // A record no open could have written (an HDU of -1, as a file's resources
  // could bring back) is not taken: the image alone, nothing said.
  Document forged = doc;
  std::vector<uint8_t>& bytes = forged.resources[plughost::kSourceRecordResource].front();
  ASSERT_GT(bytes.size(), 44u);
  std::fill(bytes.begin() + 36, bytes.begin() + 44, uint8_t(0xFF));
  const plughost::Run f = host.save(forged, dir + "/forged.fits");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f.messageBoxes.empty());
  EXPECT_EQ(hduCount(dir + "/forged.fits"), 2u);
  const plughost::Run whole = host.save(doc, dir + "/whole.fits");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(hduCount(dir + "/whole.fits"), 5u);
  // The primary and the image are written the same way either way.
  const std::string aloneBytes = readFile(dir + "/alone.fits");
  const std::string wholeBytes = readFile(dir + "/whole.fits");
  EXPECT_TRUE(wholeBytes.substr(0, aloneBytes.size()) == aloneBytes);
}

// -- A 32-bit document saved in its source's encoding --------------------------------

// BITPIX 32 with BZERO 2^31 and BLANK, values past 2^24 that float32 holds
// only to 256: the save asks the host twice, counts both passes in one
// progress, and keeps BITPIX 32 with exactly the stored values where the
// samples are as opened, the edit encoded exactly; an edit that cannot be
// stored so gives BITPIX -32 and the box.
TEST(WholeFile, FloatDocumentKeepsItsSourceEncodingWhenTheSamplesFit) {
  const std::string dir = tempDir("whole_exact");
  const int64_t bzero = int64_t(1) << 31;
  std::vector<int64_t> stored;
  for (int i = 0; i < 4 * 3; ++i) stored.push_back(int64_t(2147483000) - 7919 * int64_t(i) * 1000);
  stored[5] = -2147483647 - 1;  // BLANK
  std::vector<std::string> cards = imageCards(32, {4, 3});
  cards.push_back(card("BZERO", bzero));
  cards.push_back(card("BLANK", -2147483647LL - 1));
  const std::string dataBytes = padData(be32(stored));
  const std::string source = writeFile(dir + "/int32.fits", header(cards) + dataBytes);

  TestHost host(mainEdition());
  host.setKeepRecords(true);
  struct Edit {
    const char* name;
    float value;      // at host row 0, column 1 (file row 2)
    int bitpix;       // saved
    int64_t stored;   // the raw value written, for BITPIX 32
  };
  const Edit edits[] = {
      {"unchanged", std::nanf(""), 32, stored[2 * 4 + 1]},
      {"an integer that fits", 4096.0f, 32, 4096 - bzero},
      {"NaN where BLANK says", std::nanf(""), 32, -2147483647 - 1},
      {"a fraction", 0.5f, -32, 0},
  };
  for (size_t k = 0; k < sizeof edits / sizeof edits[0]; ++k) {
    const Edit& e = edits[k];
    SCOPED_TRACE(e.name);
    Document doc;
    OpenChoice choice;
    choice.floatModes = 1 << plugInModeGrayScale;
    ASSERT_TRUE(openWith(host, source, choice, doc).ok());
    ASSERT_EQ(doc.depth, 32);
    if (k > 0) doc.samples.setFloat(doc.index(0, 0, 1), e.value);
    host.resetAccounting();
    const plughost::Run run = host.save(doc, dir + "/out.fits");
    ASSERT_TRUE(run.ok());
    const plughost::Accounting& a = host.accounting();
    // Every row asked for twice, the progress one count over both passes.
    for (const auto& row : a.rowsDelivered) EXPECT_EQ(row.second, 2) << row.first.second;
    ASSERT_EQ(a.progress.size(), 2u * 3u);
    for (size_t i = 0; i < a.progress.size(); ++i)
      EXPECT_EQ(a.progress[i], std::make_pair(int32_t(i + 1), int32_t(6)));
    const std::string out = readFile(dir + "/out.fits");
    const std::vector<std::string> saved = splitCards(out, 36);
    const bool floats = e.bitpix == -32;
    EXPECT_NE(std::find(saved.begin(), saved.end(), card("BITPIX", e.bitpix)), saved.end());
    EXPECT_EQ(boxes(run).size(), floats ? 1u : 0u);
    if (floats) {
      EXPECT_NE(boxes(run)[0].find("saved as 32-bit float"), std::string::npos) << boxes(run)[0];
      continue;
    }
    EXPECT_NE(std::find(saved.begin(), saved.end(), card("BZERO", bzero)), saved.end());
    std::vector<int64_t> want = stored;
    want[2 * 4 + 1] = e.stored;
    ASSERT_EQ(out.size(), 2880u + dataBytes.size());
    EXPECT_TRUE(out.substr(2880) == padData(be32(want)));
  }
}

// -- Faults while copying ----------------------------------------------------------------

// What the folder holds besides the files named: a temporary file left behind.
std::vector<std::string> others(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::find(names.begin(), names.end(), n) == names.end()) out.push_back(n);
  }
  return out;
}

TEST(WholeFile, ReadErrorOrFullDiskWhileCopyingLeavesNoFile) {
  const std::string base = sources("whole_faults");
  const std::string dir = base + "/faults";
  fs::create_directories(dir);
  const std::string source = dir + "/mef.fits";
  fs::copy_file(base + "/mef.fits", source);
  const std::string before = readFile(source);
  TestHost host(mainEdition());
  Document doc;
  ASSERT_TRUE(openWith(host, source, named("SCI"), doc).ok());
  changePixels(doc, 0);

  host.resetAccounting();
  const plughost::Run clean = host.save(doc, dir + "/clean.fits");
  ASSERT_TRUE(clean.ok());
  const int64_t reads = host.accounting().ownReads;
  const int64_t size = clean.bytesWritten;
  ASSERT_EQ(size, int64_t(before.size()));
  ASSERT_GT(reads, 3);
  fs::remove(dir + "/clean.fits");

  int failedInCopy = 0;
  for (int64_t n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads));
    Faults f;
    f.failOwnRead = n;
    host.setFaults(f);
    host.resetAccounting();
    const plughost::Run run = host.save(doc, source);
    host.setFaults(Faults{});
    ASSERT_GE(host.accounting().ownReadsFailed, 1);
    if (run.ok()) {
      // Failed while the plan checked the source: the image alone, said.
      ASSERT_EQ(run.messageBoxes.size(), 1u);
      EXPECT_NE(run.messageBoxes[0].text.find("cannot be read"), std::string::npos) << run.messageBoxes[0].text;
      EXPECT_EQ(hduCount(source), 2u);
      writeFile(source, before);
      // The record names the size and time of the file opened: open it again.
      ASSERT_TRUE(openWith(host, source, named("SCI"), doc).ok());
      changePixels(doc, 0);
    } else {
      ++failedInCopy;
      EXPECT_EQ(run.result, readErr);
      EXPECT_TRUE(readFile(source) == before) << "the source changed";
    }
    EXPECT_EQ(others(dir, {"mef.fits"}), std::vector<std::string>{});
  }
  EXPECT_GT(failedInCopy, 0);

  // A full disk in the primary copied, in the image, in the HDUs after it.
  for (int64_t limit : {int64_t(100), int64_t(2880 + 100), size - 100}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    Faults f;
    f.writeLimit = limit;
    host.setFaults(f);
    const plughost::Run run = host.save(doc, source);
    host.setFaults(Faults{});
    EXPECT_EQ(run.result, writErr);
    EXPECT_TRUE(readFile(source) == before) << "the source changed";
    EXPECT_EQ(others(dir, {"mef.fits"}), std::vector<std::string>{});
  }
}

}  // namespace
