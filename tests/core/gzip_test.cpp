// Gzip streams against what gzip wrote, broken on purpose, and feeding the
// tile decoder.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/gzip_write.h"
#include "codec/gzip_stream_internal.h"
#include "fits_builder.h"
#include "tile_support.h"

namespace {

using namespace tiletest;

// ---- Gzip streams ----

TEST(GzipStream, InflatesWhatGzipWrote) {
  const std::vector<std::string> names = manifest("gzip");
  ASSERT_EQ(names.size(), 3u);
  struct Way {
    std::vector<int64_t> sizes;
    int64_t piece;
  } ways[] = {{{1 << 20}, 1 << 20}, {{1, 2, 3, 5, 7}, 2880}, {{65536}, 1}, {{4000}, 100003}};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string plain = readFile(kFixtures + "/" + name + ".fits");
    const std::string gz = readFile(kFixtures + "/" + name + ".fits.gz");
    ASSERT_TRUE(gzipHasMagic(gz.data(), int64_t(gz.size())));
    ASSERT_FALSE(gzipHasMagic(plain.data(), int64_t(plain.size())));
    for (const Way& w : ways) {
      Pull p{&gz};
      p.sizes = w.sizes;
      GzipStream s;
      ASSERT_EQ(gzipBegin(s, pull, &p, testCoders()), kGzipOk) << s.message;
      EXPECT_TRUE(inflateAll(s, w.piece) == plain);
      EXPECT_EQ(s.error, kGzipOk) << s.message;
      EXPECT_TRUE(s.atEnd);
      EXPECT_EQ(s.position, int64_t(plain.size()));
      gzipEnd(s);
    }
    // The trailer's length is the last member's.
    const uint32_t stated = gzipStatedLength(reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4));
    if (name != "g_members") {
      EXPECT_EQ(stated, plain.size());
    } else {
      EXPECT_EQ(stated, plain.size() - 5000);
    }
  }
}

// Every coder the module may run: zlib's always, ISA-L's where it loads.
std::vector<const DeflateCoders*> everyCoder() {
  std::vector<const DeflateCoders*> all{&zlibCoders()};
  if (testCoders()) all.push_back(testCoders());
  return all;
}

bool pushString(void* context, const void* bytes, int64_t count) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size_t(count));
  return true;
}

// The gzip writer on each coder: a stream gzip itself takes (gzip -t), that
// inflates to the bytes written on either coder, within the bound the
// estimate states; noise (incompressible) and a smooth ramp, written whole
// and in odd pieces.
TEST(GzipWrite, EachCoderWritesWhatGzipAndEveryCoderRead) {
  std::string noise(3 << 20, '\0'), ramp(2 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = char((i / 4096) & 0xFF);
  for (const DeflateCoders* coder : everyCoder()) {
    for (const std::string* data : {&noise, &ramp}) {
      for (int64_t piece : {int64_t(1) << 30, int64_t(2880), int64_t(7)}) {
        SCOPED_TRACE(std::string(coder->name) + (data == &noise ? " noise" : " ramp") + " piece " + std::to_string(piece));
        const std::string written = piece >= 1000 ? *data : data->substr(0, 60000);
        std::string gz;
        GzipWriter w;
        ASSERT_TRUE(gzipWriteBegin(w, kGzipSaveLevel, pushString, &gz, coder));
        for (size_t at = 0; at < written.size(); at += size_t(piece))
          ASSERT_TRUE(gzipWrite(w, written.data() + at, std::min<int64_t>(piece, int64_t(written.size() - at))));
        ASSERT_TRUE(gzipWriteFinish(w));
        gzipWriteEnd(w);
        EXPECT_LE(int64_t(gz.size()), gzipWrittenBound(int64_t(written.size()), coder));
        // Named by process: the .zlib run of this test may run beside it.
        const std::string file = testing::TempDir() + "gzip_write_check_" + std::to_string(getpid()) + ".gz";
        { std::ofstream(file, std::ios::binary) << gz; }
        EXPECT_EQ(std::system(("gzip -t " + file).c_str()), 0);
        std::remove(file.c_str());
        for (const DeflateCoders* reader : everyCoder()) {
          Pull p{&gz};
          GzipStream s;
          ASSERT_EQ(gzipBegin(s, pull, &p, reader), kGzipOk) << s.message;
          EXPECT_TRUE(inflateAll(s, 65536) == written) << reader->name;
          EXPECT_EQ(s.error, kGzipOk) << s.message;
          gzipEnd(s);
        }
      }
    }
  }
}

// The fixtures gzip wrote inflate to the same bytes on every coder, read in
// odd pieces (the coders' read-ahead at a member's end crosses chunks).
TEST(GzipStream, EveryCoderInflatesTheSameBytes) {
  for (const std::string& name : manifest("gzip")) {
    const std::string gz = readFile(kFixtures + "/" + name + ".fits.gz");
    const std::string plain = readFile(kFixtures + "/" + name + ".fits");
    for (const DeflateCoders* coder : everyCoder()) {
      for (int64_t size : {int64_t(1), int64_t(9), int64_t(4093), int64_t(1) << 20}) {
        SCOPED_TRACE(name + " " + coder->name + " pulled " + std::to_string(size));
        Pull p{&gz};
        p.sizes = {size};
        GzipStream s;
        ASSERT_EQ(gzipBegin(s, pull, &p, coder), kGzipOk) << s.message;
        EXPECT_TRUE(inflateAll(s, 3001) == plain);
        EXPECT_EQ(s.error, kGzipOk) << s.message;
        EXPECT_TRUE(s.atEnd);
        gzipEnd(s);
      }
    }
  }
}

TEST(GzipStream, SkipsAndStartsOver) {
  const std::string plain = readFile(kFixtures + "/g_mef.fits");
  const std::string gz = readFile(kFixtures + "/g_mef.fits.gz");
  Pull p{&gz};
  GzipStream s;
  ASSERT_EQ(gzipBegin(s, pull, &p, testCoders()), kGzipOk);
  std::vector<char> buffer(10000);
  ASSERT_GT(plain.size(), 20000u);
  const int64_t skip = int64_t(plain.size()) - 10000 - 2880 - 80;
  ASSERT_EQ(gzipRead(s, buffer.data(), 10000), 10000);
  EXPECT_EQ(gzipSkip(s, skip), skip);
  ASSERT_EQ(gzipRead(s, buffer.data(), 2880), 2880);
  EXPECT_EQ(std::string(buffer.data(), 2880), plain.substr(size_t(10000 + skip), 2880));
  EXPECT_EQ(gzipRead(s, buffer.data(), 1000), 80);
  // Back to the start, as a heap read out of order needs.
  p.at = 0;
  ASSERT_EQ(gzipRestart(s), kGzipOk);
  EXPECT_TRUE(inflateAll(s, 7777) == plain);
  // Skipping to the end measures the stream and checks its trailer.
  p.at = 0;
  ASSERT_EQ(gzipRestart(s), kGzipOk);
  EXPECT_EQ(gzipSkip(s, INT64_MAX), int64_t(plain.size()));
  EXPECT_TRUE(s.atEnd);
  EXPECT_EQ(gzipRead(s, buffer.data(), 10), 0);
  gzipEnd(s);
}

TEST(GzipStream, BrokenStreamsAreToldApart) {
  const std::string plain = readFile(kFixtures + "/g_plain.fits");
  const std::string gz = readFile(kFixtures + "/g_plain.fits.gz");
  const size_t n = gz.size();
  // gzip -9 names the stream's source on stdin no file: the header is 10 bytes.
  ASSERT_EQ(gz[3] & 0x08, 0);
  const std::string crcFlip = gz.substr(0, n - 8) + char(gz[n - 8] ^ 1) + gz.substr(n - 7);
  const std::string lengthFlip = gz.substr(0, n - 4) + char(gz[n - 4] ^ 1) + gz.substr(n - 3);
  // Deflate block type 3 (reserved) in the first block header.
  const std::string badBlock = gz.substr(0, 10) + char(gz[10] | 0x06) + gz.substr(11);
  char crcText[160], lengthText[160];
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), uInt(plain.size())));
  std::snprintf(crcText, sizeof crcText,
                "gzip CRC32 mismatch in member 1: the trailer says %08X, the inflated bytes give %08X", crc ^ 1, crc);
  std::snprintf(lengthText, sizeof lengthText,
                "gzip length mismatch in member 1: the trailer says %zu bytes, it inflated to %zu (modulo 2^32)",
                plain.size() ^ 1, plain.size());
  const std::string early = "gzip stream ends early, in a member's ";
  struct Case {
    std::string bytes;
    int result;
    std::string message;
  } cases[] = {
      {gz.substr(0, 6), kGzipEarlyEnd, early + "header, after 0 inflated bytes"},
      {gz.substr(0, n - 3), kGzipEarlyEnd, early + "trailer, after " + std::to_string(plain.size()) + " inflated bytes"},
      {crcFlip, kGzipBadCrc, crcText},
      {lengthFlip, kGzipBadLength, lengthText},
      {badBlock, kGzipCorrupt,
       std::string("gzip stream is corrupt after 0 inflated bytes (") +
           (testCoders() ? "ISA-L: invalid block" : "zlib: invalid block type") + ")"},
      {plain, kGzipNotGzip, "not a gzip stream: it starts 53 49, not 1F 8B"},
      {"", kGzipNotGzip, "not a gzip stream: it is empty"},
      {gz.substr(0, 2) + char(7) + gz.substr(3), kGzipNotGzip, "gzip member uses compression method 7; only 8 (deflate) exists"},
      {gz.substr(0, 3) + char(0x20) + gz.substr(4), kGzipNotGzip, "gzip member header sets reserved flag bits (flags 0x20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Pull p{&c.bytes};
    GzipStream s;
    int r = gzipBegin(s, pull, &p, testCoders());
    if (r == kGzipOk) inflateAll(s, 4096);
    EXPECT_EQ(s.error, c.result);
    EXPECT_EQ(std::string(s.message), c.message);
    std::vector<char> b(8);
    EXPECT_EQ(gzipRead(s, b.data(), 8), -1) << "every call after an error answers it";
    gzipEnd(s);
  }
  // Cut inside the deflate data: some bytes come out, then the early end.
  const std::string cut = gz.substr(0, n / 2);
  Pull p{&cut};
  GzipStream s;
  ASSERT_EQ(gzipBegin(s, pull, &p, testCoders()), kGzipOk);
  std::vector<char> all(plain.size());
  EXPECT_EQ(gzipRead(s, all.data(), int64_t(all.size())), -1);
  EXPECT_EQ(s.error, kGzipEarlyEnd);
  EXPECT_EQ(std::string(s.message).compare(0, early.size() + 13, early + "deflate data,"), 0) << s.message;
  gzipEnd(s);
  // A failing source.
  Pull failing{&gz};
  failing.fail = true;
  EXPECT_EQ(gzipBegin(s, pull, &failing, testCoders()), kGzipReadError);
  EXPECT_STREQ(s.message, "reading the gzip stream failed after 0 compressed bytes");
  gzipEnd(s);
}

// After the last member, bytes that do not start another (1F 8B) are
// ignored and counted, as gzip ignores them (warning unless they are
// zeros); bytes that start one are a member, and its faults are errors.
TEST(GzipStream, TrailingBytesAreIgnoredAsGzipDoes) {
  const std::string plain = readFile(kFixtures + "/g_plain.fits");
  const std::string gz = readFile(kFixtures + "/g_plain.fits.gz");
  struct Case {
    const char* name;
    std::string tail;
    int result;
    int64_t trailing;
    bool nonZero;
  } cases[] = {
      {"nothing", "", kGzipOk, 0, false},
      {"text", "garbage", kGzipOk, 7, true},
      {"a byte", "x", kGzipOk, 1, true},
      {"a lone 1F", "\x1f", kGzipOk, 1, true},
      {"1F without 8B", std::string("\x1f\x00" "abc", 5), kGzipOk, 5, true},
      {"zeros", std::string(3000, '\0'), kGzipOk, 3000, false},
      {"a member's start cut short", "\x1f\x8b\x08\x00", kGzipEarlyEnd, 0, false},
      {"a member of another method", "\x1f\x8bjunkjunk", kGzipNotGzip, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = gz + c.tail;
    Pull p{&bytes};
    p.sizes = {1000};
    GzipStream s;
    ASSERT_EQ(gzipBegin(s, pull, &p, testCoders()), kGzipOk) << s.message;
    const std::string out = inflateAll(s, 4096);
    EXPECT_EQ(s.error, c.result) << s.message;
    if (c.result == kGzipOk) {
      EXPECT_TRUE(out == plain);
      EXPECT_TRUE(s.atEnd);
      EXPECT_EQ(s.trailingBytes, c.trailing);
      EXPECT_EQ(s.trailingNonZero, c.nonZero);
      // The length is known, and the stream starts over cleanly.
      p.at = 0;
      ASSERT_EQ(gzipRestart(s), kGzipOk) << s.message;
      EXPECT_EQ(s.trailingBytes, 0);
      EXPECT_EQ(gzipSkip(s, INT64_MAX), int64_t(plain.size()));
      EXPECT_EQ(s.trailingBytes, c.trailing);
    }
    gzipEnd(s);
  }
}

// FHCRC: the low 16 bits of the CRC32 of the header's bytes before it.
TEST(GzipStream, HeaderCrcIsChecked) {
  const std::string gz = readFile(kFixtures + "/g_plain.fits.gz");
  const std::string plain = readFile(kFixtures + "/g_plain.fits");
  ASSERT_EQ(gz[3] & 0x1E, 0) << "gzip -9 of stdin writes a 10-byte header";
  std::string head = gz.substr(0, 10);
  head[3] = char(head[3] | 0x0A);  // FHCRC and FNAME
  head += std::string("x.fits") + '\0';
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(head.data()), uInt(head.size())));
  for (uint32_t stated : {crc & 0xFFFF, (crc & 0xFFFF) ^ 0x0100}) {
    SCOPED_TRACE(stated);
    const std::string bytes = head + char(stated & 0xFF) + char(stated >> 8) + gz.substr(10);
    Pull p{&bytes};
    GzipStream s;
    const int r = gzipBegin(s, pull, &p, testCoders());
    if (stated == (crc & 0xFFFF)) {
      ASSERT_EQ(r, kGzipOk) << s.message;
      EXPECT_TRUE(inflateAll(s, 4096) == plain);
      EXPECT_EQ(s.error, kGzipOk) << s.message;
    } else {
      EXPECT_EQ(r, kGzipBadCrc);
      char text[160];
      std::snprintf(text, sizeof text,
                    "gzip header CRC mismatch in member 1: the header says %04X, its bytes give %04X", stated,
                    crc & 0xFFFF);
      EXPECT_STREQ(s.message, text);
    }
    gzipEnd(s);
  }
}

// A member with every optional header field, built here with zlib.
TEST(GzipStream, ReadsEveryHeaderField) {
  const std::string text = "SIMPLE  =                    T / with extra, name, comment and header CRC";
  std::string deflated(256, '\0');
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&deflated[0]);
  z.avail_out = uInt(deflated.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  deflated.resize(z.total_out);
  deflateEnd(&z);
  std::string g = {char(0x1F), char(0x8B), 8, char(0x1E), 0, 0, 0, 0, 2, 3};
  g += std::string{5, 0} + "extra";
  g += std::string("m31.fits") + '\0';
  g += std::string("a comment") + '\0';
  const uint32_t headerCrc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(g.data()), uInt(g.size())));
  g += std::string{char(headerCrc & 0xFF), char((headerCrc >> 8) & 0xFF)};
  g += deflated;
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
  for (uint32_t v : {crc, uint32_t(text.size())})
    for (int k = 0; k < 4; ++k) g += char(v >> (8 * k));
  g += std::string(512, '\0');  // padding after the member, as tape blocking leaves
  Pull p{&g};
  p.sizes = {3};
  GzipStream s;
  ASSERT_EQ(gzipBegin(s, pull, &p, testCoders()), kGzipOk) << s.message;
  EXPECT_EQ(inflateAll(s, 10), text);
  EXPECT_EQ(s.error, kGzipOk) << s.message;
  EXPECT_TRUE(s.atEnd);
  gzipEnd(s);
}

// The tile decoder over a gzipped file: the table, then the heap front to
// back, so the stream never starts over for a file of row-by-row tiles.
struct GzipSource {
  GzipStream stream;
  Pull pull;
  int64_t tableAt;  // the table's first byte in the inflated file
  // Counted by readAtGzip. The tests expect 0, which shows that the tile decoder asked for its
  // bytes in rising order.
  int restarts = 0;
};

// Gives the tile decoder random access on a stream that only runs forward. The offset counts from
// the table, so tableAt turns it into a place in the inflated file. A place behind the stream's
// position costs a restart and inflating everything before it again; with tableAt 2880 and
// position 5000, offset 1000 means byte 3880 and forces one. Then it skips up to the place and
// reads. It answers the bytes read, or -1 on failure.
int64_t readAtGzip(void* context, int64_t offset, void* buffer, int64_t bytes) {
  GzipSource& g = *static_cast<GzipSource*>(context);
  const int64_t at = g.tableAt + offset;
  if (at < g.stream.position) {
    g.pull.at = 0;
    if (gzipRestart(g.stream) != kGzipOk) return -1;
    ++g.restarts;
  }
  if (gzipSkip(g.stream, at - g.stream.position) < 0) return -1;
  return gzipRead(g.stream, buffer, bytes);
}

TEST(GzipStream, FeedsTheTileDecoder) {
  const std::string plain = readFile(kFixtures + "/g_mef.fits");
  const std::string gz = readFile(kFixtures + "/g_mef.fits.gz");
  std::string e;
  std::vector<HduPlace> hdus = walkHdus(plain, &e);
  const int at = compressedHdu(plain, hdus);
  ASSERT_GE(at, 0);
  const HduPlace& h = hdus[size_t(at)];
  TiledImage im;
  char message[kTileMessageBytes];
  ASSERT_EQ(parseTiledImage(cardsOf(plain, h), h.cardCount, -1, &im, message), kTileOk) << message;
  GzipSource g;
  g.pull.bytes = &gz;
  g.pull.sizes = {1000};
  g.tableAt = h.data;
  ASSERT_EQ(gzipBegin(g.stream, pull, &g.pull, testCoders()), kGzipOk);
  TileStream s;
  ASSERT_EQ(tileStreamBegin(s, im, readAtGzip, &g, -1, false, testCoders()), kTileOk) << s.message;
  std::string out(size_t(im.imageBytes), '\0');
  EXPECT_EQ(tileStreamRead(s, &out[0], im.imageBytes), im.imageBytes) << s.message;
  tileStreamEnd(s);
  gzipEnd(g.stream);
  EXPECT_EQ(g.restarts, 0);
  // The image is the i16 array the same file holds plain: decode it there too.
  EXPECT_TRUE(decode(plain).bytes == out);
  EXPECT_EQ(readFile(kFixtures + "/a_gzip1_i16.astropy"), out);
}



// Tiles whose bytes a stream would have to go back for (a heap laid out in
// reverse; tiles two planes deep, decoded again for the second plane) are
// read once, in heap order, from a forward-only source: it never starts over.
TEST(GzipStream, TilesOutOfHeapOrderAreReadOnce) {
  struct Case {
    const char* name;
    std::vector<int64_t> axes, tiles;
    bool reversed;
  } cases[] = {{"heap in reverse", {40, 30}, {40, 1}, true},
               {"tiles two planes deep, two rows of tiles a plane", {20, 6, 2}, {20, 3, 2}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t tileCount = 1, pixels = 1;
    for (size_t k = 0; k < c.axes.size(); ++k) tileCount *= c.axes[k] / c.tiles[k], pixels *= c.tiles[k];
    const int64_t tileBytes = pixels * 2;
    std::string rows, heap(size_t(tileCount * tileBytes), '\0');
    for (int64_t t = 0; t < tileCount; ++t) {
      const int64_t slot = c.reversed ? tileCount - 1 - t : t;
      rows += std::string{char(0), char(0), char(tileBytes >> 8), char(tileBytes & 0xFF)};
      const int64_t at = slot * tileBytes;
      rows += std::string{char(at >> 24), char((at >> 16) & 0xFF), char((at >> 8) & 0xFF), char(at & 0xFF)};
      for (int64_t i = 0; i < pixels; ++i) heap[size_t(at + 2 * i + 1)] = char((t * 7 + i) % 251);
    }
    const std::string plain =
        tiledFile(16, c.axes, c.tiles, "NOCOMPRESS", "1PB(" + std::to_string(tileBytes) + ")", rows, heap);
    const std::string gz = gzipOf(plain);
    std::string e;
    std::vector<HduPlace> hdus = walkHdus(plain, &e);
    const HduPlace& h = hdus[size_t(compressedHdu(plain, hdus))];
    TiledImage im;
    char message[kTileMessageBytes];
    ASSERT_EQ(parseTiledImage(cardsOf(plain, h), h.cardCount, -1, &im, message), kTileOk) << message;
    const Decoded seekable = decode(plain);
    ASSERT_EQ(seekable.result, kTileOk) << seekable.message;
    EXPECT_GT(seekable.backwardReads, 0) << "the shape makes a reader go back";
    GzipSource g;
    g.pull.bytes = &gz;
    g.tableAt = h.data;
    ASSERT_EQ(gzipBegin(g.stream, pull, &g.pull, testCoders()), kGzipOk);
    TileStream s;
    ASSERT_EQ(tileStreamBegin(s, im, readAtGzip, &g, -1, true, testCoders()), kTileOk) << s.message;
    std::string out(size_t(im.imageBytes), '\0');
    EXPECT_EQ(tileStreamRead(s, &out[0], im.imageBytes), im.imageBytes) << s.message;
    tileStreamEnd(s);
    gzipEnd(g.stream);
    EXPECT_EQ(g.restarts, 0);
    EXPECT_TRUE(out == seekable.bytes);
  }
}

}  // namespace
