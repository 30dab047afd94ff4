// Saves in the compressed layouts through the built main edition, as a host
// does: the estimate against what is written, a full disk in both ways
// systems answer, and the one-pass open of a gzipped file (a damaged stream
// fails the open after its rows went over, with its message).
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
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

// A sky-like image: a smooth background, a little noise, a bright star;
// every sample of the depth's range reachable at the edges.
Document sky(int16_t mode, int columns, int rows, int16_t depth, int16_t planes) {
  Document doc;
  if (!doc.allocate(mode, columns, rows, depth, planes)) throw std::runtime_error("allocate");
  const uint32_t top = depth == 8 ? 255u : 65535u;
  uint32_t seed = 12345;
  for (size_t i = 0; i < doc.samples.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t noise = (seed >> 16) % 17;
    doc.samples[i] = uint16_t((top / 4 + noise + (i % 97 == 0 ? top / 2 : 0)) % (top + 1));
  }
  doc.samples[0] = 0;
  if (doc.samples.size() > 1) doc.samples[1] = uint16_t(top);
  return doc;
}

int64_t roundUpToBlockForTest(int64_t bytes) { return (bytes + 2879) / 2880 * 2880; }

struct Saved {
  Run run;
  bool exists;
  std::string bytes;
};

Saved save(TestHost& host, Document& doc, const std::string& file) {
  Saved s{host.save(doc, file), std::filesystem::exists(file), ""};
  if (s.exists) s.bytes = readFile(file);
  return s;
}

struct Shape {
  const char* name;
  int16_t mode;
  int columns, rows;
  int16_t depth, planes;
};

const Shape kShapes[] = {
    {"gray8", plugInModeGrayScale, 61, 40, 8, 1},
    {"gray16", plugInModeGray16, 70, 45, 16, 1},
    {"rgb8", plugInModeRGBColor, 31, 20, 8, 3},
    {"one_pixel16", plugInModeGray16, 1, 1, 16, 1},
    {"wide16", plugInModeGray16, 3000, 3, 16, 1},
};

// The estimate holds what is written: exact for plain files, and bounds a
// host can trust (the least below, the most above) for the compressed ones.
TEST(CompressedSave, EstimateBoundsWhatIsWritten) {
  for (const Shape& k : kShapes) {
    for (const char* suffix : {".fits", ".fits.fz", ".fits.gz"}) {
      SCOPED_TRACE(std::string(k.name) + suffix);
      const std::string dir = tempDir(std::string("estimate-") + k.name + suffix);
      Document doc = sky(k.mode, k.columns, k.rows, k.depth, k.planes);
      TestHost host(mainEdition());
      Saved s = save(host, doc, dir + "/out" + suffix);
      ASSERT_EQ(s.run.result, noErr);
      EXPECT_LE(s.run.minDataBytes, s.run.bytesWritten);
      // A plain estimate leaves out the last block's fill.
      EXPECT_GE(roundUpToBlockForTest(s.run.maxDataBytes), s.run.bytesWritten);
      if (std::string(suffix) != ".fits.gz") {
        EXPECT_EQ(s.run.bytesWritten % 2880, 0);
      }
    }
  }
}

// A disk that fills at any point of a compressed save, cut short or refused
// whole: the save fails with writErr and leaves no file.
TEST(CompressedSave, AFullDiskLeavesNoFile) {
  for (const char* suffix : {".fits.fz", ".fits.gz"}) {
    for (auto fault : {Faults::WriteFault::cutShort, Faults::WriteFault::refusedWhole}) {
      Document doc = sky(plugInModeGray16, 3000, 40, 16, 1);
      TestHost whole(mainEdition());
      const std::string wholeDir = tempDir(std::string("full-whole") + suffix);
      const int64_t size = save(whole, doc, wholeDir + "/out" + suffix).run.bytesWritten;
      ASSERT_GT(size, 3 * 2880);
      // In the headers, in the table or the first bytes, in the middle, in the last block.
      for (int64_t limit : {int64_t(100), int64_t(2880 + 50), int64_t(3 * 2880 + 8), size / 2, size - 1}) {
        SCOPED_TRACE(std::string(suffix) + (fault == Faults::WriteFault::cutShort ? " cut at " : " refused at ") +
                     std::to_string(limit));
        Faults f;
        f.writeLimit = limit;
        f.writeFault = fault;
        TestHost host(mainEdition(), f);
        const std::string dir = tempDir(std::string("full-") + suffix + std::to_string(limit) +
                                        (fault == Faults::WriteFault::cutShort ? "c" : "r"));
        Saved s = save(host, doc, dir + "/out" + suffix);
        EXPECT_EQ(s.run.result, writErr);
        EXPECT_FALSE(s.exists);
        EXPECT_TRUE(std::filesystem::is_empty(dir));
      }
    }
  }
}

// A gzip member of `plain` with the trailer as given.
std::string gzipOf(const std::string& plain, int cut = 0, bool badCrc = false, bool badLength = false) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::vector<unsigned char> buf(plain.size() + 1024);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = uInt(plain.size());
  z.next_out = buf.data();
  z.avail_out = uInt(buf.size());
  deflate(&z, Z_FINISH);
  out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
  deflateEnd(&z);
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), uInt(plain.size())));
  uint32_t length = uint32_t(plain.size());
  if (badCrc) crc ^= 0x00010000u;
  if (badLength) length += 2880;
  for (uint32_t v : {crc, length})
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
  out.resize(out.size() - size_t(cut));
  return out;
}

// The open of a damaged stream: every row it holds goes over as it is
// inflated, then the check at the end fails the open with its message (the
// host discards the document), after one pass.
TEST(GzipOpen, DamageFailsTheOpenAtTheEndOfOnePass) {
  std::vector<int> values;
  for (int i = 0; i < 40 * 30; ++i) values.push_back((i * 37) % 5000 - 2000);
  const std::string plain =
      header(imageCards(16, {40, 30})) + padData(be16(values));
  struct Case {
    const char* name;
    std::string bytes;
    OSErr code;
    const char* message;
    int rowsBefore;  // rows handed over before the failure
  };
  const Case cases[] = {
      {"bad_crc", gzipOf(plain, 0, true), formatCannotRead, "gzip CRC32 mismatch in member 1", 30},
      {"bad_length", gzipOf(plain, 0, false, true), formatCannotRead, "gzip length mismatch in member 1", 30},
      {"cut_trailer", gzipOf(plain, 5), eofErr, "gzip stream ends early, in a member's trailer", 30},
      {"cut_data", gzipOf(plain, int(gzipOf(plain).size() / 3)), eofErr, "gzip stream ends early", -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = writeFile(tempDir(std::string("gzip-open-") + k.name) + "/in.fits.gz", k.bytes);
    TestHost host(mainEdition());
    host.resetAccounting();
    Document doc;
    plughost::Run run = host.open(file, doc);
    EXPECT_EQ(run.result, k.code);
    ASSERT_EQ(run.messageBoxes.size(), 1u);
    EXPECT_NE(run.messageBoxes[0].text.find(k.message), std::string::npos) << run.messageBoxes[0].text;
    EXPECT_NE(run.messageBoxes[0].text.find("Cannot open this gzip-compressed FITS file"), std::string::npos);
    const plughost::Accounting& a = host.accounting();
    if (k.rowsBefore >= 0) {
      EXPECT_EQ(a.rowsExchanged(), k.rowsBefore);
    } else {
      EXPECT_LT(a.rowsExchanged(), 30);
    }
  }
  // The sound stream opens with every row once; bytes after it are ignored
  // and said, as gzip warns of them.
  const struct {
    const char* name;
    std::string after;
    const char* said;  // null: no box
  } sound[] = {
      {"sound", "", nullptr},
      {"zero_padding", std::string(7, '\0'),
       "holds 7 bytes after its compressed stream (zero bytes); they were ignored"},
      {"appended_text", "appended by a tool\n",
       "holds 19 bytes after its compressed stream (not another gzip member); they were ignored"},
  };
  for (const auto& k : sound) {
    SCOPED_TRACE(k.name);
    const std::string file =
        writeFile(tempDir(std::string("gzip-open-") + k.name) + "/in.fits.gz", gzipOf(plain) + k.after);
    TestHost host(mainEdition());
    host.resetAccounting();
    Document doc;
    plughost::Run run = host.open(file, doc);
    EXPECT_EQ(run.result, noErr);
    EXPECT_EQ(host.accounting().rowsExchanged(), 30);
    EXPECT_EQ(doc.at(0, 29, 0), uint16_t(values[0] + 32768));
    if (!k.said) {
      EXPECT_TRUE(run.messageBoxes.empty());
      continue;
    }
    ASSERT_EQ(run.messageBoxes.size(), 1u);
    EXPECT_NE(run.messageBoxes[0].text.find(k.said), std::string::npos) << run.messageBoxes[0].text;
  }
}

}  // namespace
