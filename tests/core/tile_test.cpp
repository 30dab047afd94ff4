// Tile-compressed images, gzip streams and HDU sizes, against files that
// astropy, fpack/funpack and gzip wrote (tile_fixtures.py, run at build time)
// and inputs broken on purpose from them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fits/gzip_stream.h"
#include "fits/hdu_walk.h"
#include "fits/tile_image.h"
#include "fits/tile_internal.h"

#ifndef STARVANE_TILE_FIXTURES
#error "STARVANE_TILE_FIXTURES names the folder tile_fixtures.py writes"
#endif

namespace {

const std::string kFixtures = STARVANE_TILE_FIXTURES;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

std::vector<std::string> manifest(const std::string& kind) {
  std::ifstream in(kFixtures + "/manifest.txt");
  std::vector<std::string> names;
  std::string k, name;
  while (in >> k >> name)
    if (k == kind) names.push_back(name);
  return names;
}

// ---- Walking a file's HDUs ----

struct HduPlace {
  int64_t header;     // offset of the first card
  int64_t cardCount;  // cards up to and with END
  int64_t data;       // offset of the data
  int64_t dataBytes;  // as the header states them
  int64_t padded;
};

// Every HDU of the file; `error` says why the walk stopped short.
std::vector<HduPlace> walkHdus(const std::string& f, std::string* error) {
  std::vector<HduPlace> hdus;
  int64_t at = 0;
  const int64_t size = int64_t(f.size());
  while (at < size) {
    HduPlace h{};
    h.header = at;
    int64_t end = -1, blocks = 0;
    while (end < 0) {
      if (at + (blocks + 1) * kHduBlockBytes > size) {
        *error = "header without END at " + std::to_string(at);
        return hdus;
      }
      ++blocks;
      end = findEndCard(f.data() + at, blocks * 36);
    }
    h.cardCount = end + 1;
    HduSize s;
    char message[160];
    if (!hduDataSize(f.data() + at, h.cardCount, &s, message, sizeof message)) {
      *error = message;
      return hdus;
    }
    h.data = at + blocks * kHduBlockBytes;
    h.dataBytes = s.dataBytes;
    h.padded = s.paddedBytes;
    hdus.push_back(h);
    at = h.data + h.padded;
  }
  if (at != size) *error = "the last HDU ends at " + std::to_string(at) + ", the file at " + std::to_string(size);
  return hdus;
}

const char* cardsOf(const std::string& f, const HduPlace& h) { return f.data() + h.header; }

int compressedHdu(const std::string& f, const std::vector<HduPlace>& hdus) {
  for (size_t i = 0; i < hdus.size(); ++i)
    if (isTileCompressedHeader(cardsOf(f, hdus[i]), hdus[i].cardCount)) return int(i);
  return -1;
}

// ---- Reading a table's data out of a file held in memory ----

struct Source {
  const std::string* file;
  int64_t base;          // the table's first byte in the file
  int64_t calls = 0;
  int64_t backward = 0;  // reads that start before the previous one ended
  int64_t lastEnd = 0;
  bool fail = false;
};

int64_t readAt(void* context, int64_t offset, void* buffer, int64_t bytes) {
  Source& s = *static_cast<Source*>(context);
  ++s.calls;
  if (s.fail) return -1;
  if (offset < s.lastEnd) ++s.backward;
  s.lastEnd = offset + bytes;
  const int64_t at = s.base + offset;
  const int64_t left = int64_t(s.file->size()) - at;
  const int64_t n = std::max<int64_t>(0, std::min(bytes, left));
  if (n > 0) std::memcpy(buffer, s.file->data() + at, size_t(n));
  return n;
}

struct Decoded {
  int result = kTileOk;  // of the parse, or of the stream
  std::string message;
  std::string bytes;     // what the stream handed out before the end or the error
  TiledImage image{};
  int64_t backwardReads = 0;
};

// Decodes the file's first compressed HDU, asking the stream for `chunks`
// in turn (cycled), with the data length told or not (-1).
Decoded decode(const std::string& f, const std::vector<int64_t>& chunks = {1 << 30}, bool tellLength = true) {
  Decoded d;
  std::string walkError;
  std::vector<HduPlace> hdus = walkHdus(f, &walkError);
  const int at = compressedHdu(f, hdus);
  if (at < 0) {
    d.result = -1;
    d.message = "no compressed HDU " + walkError;
    return d;
  }
  const HduPlace& h = hdus[size_t(at)];
  char message[kTileMessageBytes];
  d.result = parseTiledImage(cardsOf(f, h), h.cardCount, tellLength ? int64_t(f.size()) - h.data : -1, &d.image,
                             message);
  if (d.result != kTileOk) {
    d.message = message;
    return d;
  }
  Source src{&f, h.data};
  TileStream s;
  d.result = tileStreamBegin(s, d.image, readAt, &src);
  if (d.result == kTileOk) {
    std::vector<unsigned char> buffer(size_t(std::min<int64_t>(d.image.imageBytes + 1, 1 << 30)));
    for (size_t i = 0;; ++i) {
      int64_t want = std::min<int64_t>(chunks[i % chunks.size()], int64_t(buffer.size()));
      int64_t got = tileStreamRead(s, buffer.data(), want);
      if (got < 0) break;
      d.bytes.append(reinterpret_cast<char*>(buffer.data()), size_t(got));
      if (got < want) break;
    }
    d.result = s.error;
  }
  d.message = s.message;
  d.backwardReads = src.backward;
  tileStreamEnd(s);
  return d;
}

// Samples that differ, NaNs of any payload being equal.
int64_t differingSamples(const std::string& a, const std::string& b, int bitpix, std::vector<int64_t>* where = nullptr) {
  const size_t w = size_t(std::abs(bitpix) / 8);
  int64_t n = 0;
  for (size_t i = 0; i + w <= std::min(a.size(), b.size()); i += w) {
    if (std::memcmp(a.data() + i, b.data() + i, w) == 0) continue;
    if (bitpix < 0) {
      // Both NaN: exponent all ones and a mantissa bit set in each.
      auto isNan = [&](const std::string& s) {
        uint64_t u = 0;
        for (size_t k = 0; k < w; ++k) u = u << 8 | uint8_t(s[i + k]);
        return w == 4 ? ((u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu))
                      : ((u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0xFFFFFFFFFFFFFull));
      };
      if (isNan(a) && isNan(b)) continue;
    }
    if (where) where->push_back(int64_t(i / w));
    ++n;
  }
  return n;
}

bool sampleIsNan(const std::string& a, int64_t index, int bitpix) {
  const size_t w = size_t(std::abs(bitpix) / 8);
  uint64_t u = 0;
  for (size_t k = 0; k < w; ++k) u = u << 8 | uint8_t(a[size_t(index) * w + k]);
  return w == 4 ? ((u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu))
                : ((u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0xFFFFFFFFFFFFFull));
}

// Rows of the table whose data stand in `column`.
int64_t rowsUsing(const std::string& f, const Decoded& d, const TileColumn& column) {
  if (!column.present) return 0;
  std::string e;
  std::vector<HduPlace> hdus = walkHdus(f, &e);
  const HduPlace& h = hdus[size_t(compressedHdu(f, hdus))];
  int64_t n = 0;
  for (int64_t r = 0; r < d.image.rows; ++r) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(f.data() + h.data + r * d.image.rowBytes + column.offset);
    uint64_t count = 0;
    for (int k = 0; k < column.descriptorBytes / 2; ++k) count = count << 8 | p[k];
    n += count > 0;
  }
  return n;
}

// ---- Decoding against the peers ----

TEST(TileImage, DecodesAsThePeersDo) {
  const std::vector<std::string> names = manifest("tile");
  ASSERT_GE(names.size(), 40u) << "fixtures missing in " << kFixtures;
  int againstAstropy = 0, againstFunpack = 0, astropyNullFaults = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string f = readFile(kFixtures + "/" + name + ".fits");
    Decoded d = decode(f);
    ASSERT_EQ(d.result, kTileOk) << d.message;
    ASSERT_EQ(int64_t(d.bytes.size()), d.image.imageBytes);
    // Read again in awkward pieces: the same bytes.
    Decoded pieces = decode(f, {1, 7, 4093, 2, 65536, 333}, false);
    ASSERT_EQ(pieces.result, kTileOk) << pieces.message;
    EXPECT_TRUE(pieces.bytes == d.bytes);

    const std::string funpackPath = kFixtures + "/" + name + ".funpack";
    const std::string astropyPath = kFixtures + "/" + name + ".astropy";
    ASSERT_TRUE(exists(funpackPath) || exists(astropyPath));
    if (exists(funpackPath)) {
      const std::string funpack = readFile(funpackPath);
      ASSERT_EQ(d.bytes.size(), funpack.size());
      EXPECT_EQ(differingSamples(d.bytes, funpack, d.image.zbitpix), 0);
      ++againstFunpack;
    }
    if (exists(astropyPath)) {
      const std::string astropy = readFile(astropyPath);
      ASSERT_EQ(d.bytes.size(), astropy.size());
      std::vector<int64_t> where;
      const int64_t n = differingSamples(d.bytes, astropy, d.image.zbitpix, &where);
      if (n > 0 && d.image.quantized && d.image.hasBlank) {
        // astropy 5.2 ignores the ZBLANK keyword of quantised tiles and
        // dequantises the null integer; funpack gives NaN there, as we do.
        for (int64_t i : where) EXPECT_TRUE(sampleIsNan(d.bytes, i, d.image.zbitpix)) << "sample " << i;
        ++astropyNullFaults;
      } else {
        EXPECT_EQ(n, 0) << "first at sample " << (where.empty() ? -1 : where[0]);
      }
      ++againstAstropy;
    }
    // Tiles are read front to back when one row of tiles is decoded once.
    bool eachBandOnce = true;
    for (int k = 2; k < d.image.naxis; ++k) eachBandOnce &= d.image.tile[k] == 1 || d.image.tilesAlong[1] == 1;
    if (eachBandOnce) {
      EXPECT_EQ(d.backwardReads, 0);
    }
    // What the decoder holds: one row of tiles at full width.
    int64_t band = d.image.axis[0] * d.image.sampleBytes;
    for (int k = 1; k < d.image.naxis; ++k) band *= d.image.tile[k];
    EXPECT_EQ(d.image.bandBytes, band);
  }
  std::printf("[ info ] %zu files: %d against funpack, %d against astropy (%d with astropy's null fault)\n",
              names.size(), againstFunpack, againstAstropy, astropyNullFaults);
}

// The fixtures reach the paths they are named for.
TEST(TileImage, FixturesReachEveryPath) {
  struct Case {
    const char* name;
    TileCodec codec;
    int zbitpix;
    TileQuantize quantize;
    bool gzipFallback;   // some tile stands in GZIP_COMPRESSED_DATA
    bool rawFallback;    // some tile stands in UNCOMPRESSED_DATA
    int blockSize, bytePix;
  } cases[] = {
      {"a_rice_u8", kCodecRice, 8, kQuantizeNone, false, false, 32, 1},
      {"a_rice_i16_block16", kCodecRice, 16, kQuantizeNone, false, false, 16, 2},
      {"a_rice_i32", kCodecRice, 32, kQuantizeNone, false, false, 32, 4},
      {"a_gzip2_cube", kCodecGzip2, 16, kQuantizeNone, false, false, 32, 4},
      {"a_plio_i32", kCodecPlio, 32, kQuantizeNone, false, false, 32, 4},
      // f32 has a row of zeros: a constant tile goes to the gzip column.
      {"a_rice_f32_nodither", kCodecRice, -32, kQuantizeNoDither, true, false, 32, 4},
      {"a_rice_f32_dither1", kCodecRice, -32, kQuantizeDither1, true, false, 32, 4},
      {"a_rice_f32_dither2", kCodecRice, -32, kQuantizeDither2, true, false, 32, 4},
      {"a_gzip1_f64_dither2", kCodecGzip1, -64, kQuantizeDither2, false, false, 32, 4},
      {"a_gzip2_f32_lossless", kCodecGzip2, -32, kQuantizeNone, false, false, 32, 4},
      {"a_rice_f32_fallback", kCodecRice, -32, kQuantizeDither1, true, false, 32, 4},
      {"a_gzip2_f32_fallback", kCodecGzip2, -32, kQuantizeDither2, true, false, 32, 4},
      {"f_f32_dither2", kCodecRice, -32, kQuantizeDither2, false, false, 32, 4},  // ZCMPTYPE 'RICE_ONE'
      {"f_nocompress_i16", kCodecNone, 16, kQuantizeNone, false, true, 32, 4},
      {"f_nocompress_f32", kCodecNone, -32, kQuantizeDither1, false, true, 32, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = readFile(kFixtures + "/" + c.name + ".fits");
    Decoded d = decode(f);
    ASSERT_EQ(d.result, kTileOk) << d.message;
    EXPECT_EQ(d.image.codec, c.codec);
    EXPECT_EQ(d.image.zbitpix, c.zbitpix);
    EXPECT_EQ(d.image.quantize, c.quantize);
    EXPECT_EQ(rowsUsing(f, d, d.image.gzipCompressed) > 0, c.gzipFallback);
    EXPECT_EQ(rowsUsing(f, d, d.image.uncompressed) > 0, c.rawFallback);
    if (c.codec == kCodecRice) {
      EXPECT_EQ(d.image.riceBlockSize, c.blockSize);
      EXPECT_EQ(d.image.riceBytePix, c.bytePix);
    }
  }
  // A tile of 12800 pixels runs past the end of the dithering sequence.
  Decoded big = decode(readFile(kFixtures + "/a_rice_f32_bigtile.fits"));
  ASSERT_EQ(big.result, kTileOk);
  EXPECT_EQ(big.image.tilePixelsMax, 12800);
  // fpack of a primary array says so.
  EXPECT_TRUE(decode(readFile(kFixtures + "/f_rice_i16_blank.fits")).image.fromPrimary);
  EXPECT_FALSE(decode(readFile(kFixtures + "/a_rice_i16.fits")).image.fromPrimary);
}

// ---- The plain header ----

std::string cardText(const char* card) { return std::string(card, 80); }
std::string keywordOf(const std::string& card) {
  std::string k = card.substr(0, 8);
  while (!k.empty() && k.back() == ' ') k.pop_back();
  return k;
}

bool isCompressionKeyword(const std::string& k) {
  static const char* const exact[] = {"XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "TFIELDS", "THEAP",
                                      "ZIMAGE", "ZCMPTYPE", "ZBITPIX", "ZNAXIS", "ZQUANTIZ", "ZDITHER0", "ZSIMPLE",
                                      "ZEXTEND", "ZTENSION", "ZPCOUNT", "ZGCOUNT", "ZHECKSUM", "ZDATASUM",
                                      "CHECKSUM", "DATASUM", "ZBLANK", "END", "ZBLOCKED", "ZMASKCMP", "ZSCALE", "ZZERO"};
  for (const char* e : exact)
    if (k == e) return true;
  for (const char* stem : {"NAXIS", "TTYPE", "TFORM", "TUNIT", "TDIM", "TNULL", "TSCAL", "TZERO", "TDISP", "ZNAXIS",
                           "ZTILE", "ZNAME", "ZVAL"}) {
    const std::string s = stem;
    if (k.size() > s.size() && k.compare(0, s.size(), s) == 0 &&
        k.find_first_not_of("0123456789", s.size()) == std::string::npos)
      return true;
  }
  return false;
}

TEST(TileImage, PlainHeaderDescribesTheArray) {
  const std::string outDir = kFixtures + "/plain";
  std::system(("mkdir -p '" + outDir + "'").c_str());
  int verified = 0;
  for (const std::string& name : manifest("tile")) {
    SCOPED_TRACE(name);
    const std::string f = readFile(kFixtures + "/" + name + ".fits");
    std::string e;
    std::vector<HduPlace> hdus = walkHdus(f, &e);
    const HduPlace& h = hdus[size_t(compressedHdu(f, hdus))];
    Decoded d = decode(f);
    ASSERT_EQ(d.result, kTileOk) << d.message;
    std::vector<char> out(size_t(plainHeaderCapacity(h.cardCount)));
    char message[kTileMessageBytes];
    const int64_t bytes = makePlainImageHeader(cardsOf(f, h), h.cardCount, d.image, out.data(), int64_t(out.size()), message);
    ASSERT_GT(bytes, 0) << message;
    ASSERT_EQ(bytes % kHduBlockBytes, 0);
    const int64_t cards = bytes / 80;
    const int64_t end = findEndCard(out.data(), cards);
    ASSERT_GE(end, 0);

    // Mandatory cards in their order, then the other cards of the
    // compressed header in theirs, ZBLANK made BLANK for integers.
    std::vector<std::string> expected = {"XTENSION", "BITPIX", "NAXIS"};
    for (int k = 1; k <= d.image.naxis; ++k) expected.push_back("NAXIS" + std::to_string(k));
    expected.push_back("PCOUNT");
    expected.push_back("GCOUNT");
    for (int64_t i = 0; i < h.cardCount; ++i) {
      const std::string k = keywordOf(cardText(cardsOf(f, h) + i * 80));
      if (k == "ZBLANK" && d.image.zbitpix > 0) expected.push_back("BLANK");
      if (k == "BLANK" && (d.image.zbitpix < 0 || d.image.hasBlank)) continue;
      char extname[72] = "";
      if (k == "EXTNAME" && cardString(cardsOf(f, h) + i * 80, extname, sizeof extname) &&
          std::string(extname) == "COMPRESSED_IMAGE")
        continue;
      if (!isCompressionKeyword(k)) expected.push_back(k);
    }
    expected.push_back("END");
    std::vector<std::string> got;
    for (int64_t i = 0; i <= end; ++i) got.push_back(keywordOf(cardText(out.data() + i * 80)));
    EXPECT_EQ(got, expected);
    char value[72];
    ASSERT_TRUE(cardString(out.data(), value, sizeof value));
    EXPECT_STREQ(value, "IMAGE");
    int64_t v;
    EXPECT_TRUE(cardInteger(out.data() + 80, &v) && v == d.image.zbitpix);
    HduSize size;
    ASSERT_TRUE(hduDataSize(out.data(), end + 1, &size, message, sizeof message)) << message;
    EXPECT_EQ(size.dataBytes, d.image.imageBytes);
    for (int64_t i = end + 1; i < cards; ++i) EXPECT_EQ(cardText(out.data() + i * 80), std::string(80, ' '));

    // The image as a plain file behind an empty primary: fitsverify accepts it.
    std::string file = std::string(80 * 36, ' ');
    const char* primary[] = {"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    0", "EXTEND  =                    T", "END"};
    for (int i = 0; i < 5; ++i) file.replace(size_t(i) * 80, std::strlen(primary[i]), primary[i]);
    file.append(out.data(), size_t(bytes));
    file += d.bytes;
    file.append(size_t(size.paddedBytes - size.dataBytes), '\0');
    const std::string plain = outDir + "/" + name + ".fits";
    std::ofstream(plain, std::ios::binary).write(file.data(), std::streamsize(file.size()));
    const std::string command = "fitsverify -q -e '" + plain + "' > /dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "fitsverify -e " << plain;
    ++verified;
  }
  EXPECT_GE(verified, 40);
}

TEST(TileImage, PlainHeaderCarriesTheNullValue) {
  // Hand-built cards: an integer image with ZBLANK, a BLANK that goes, and
  // a quantised float whose ZBLANK goes too.
  auto cards = [](std::vector<std::string> lines) {
    std::string s;
    for (std::string l : lines) {
      l.resize(80, ' ');
      s += l;
    }
    return s;
  };
  const std::string integer = cards({
      "XTENSION= 'BINTABLE'", "BITPIX  =                    8", "NAXIS   =                    2",
      "NAXIS1  =                    8", "NAXIS2  =                    2", "PCOUNT  =                    0",
      "GCOUNT  =                    1", "TFIELDS =                    1", "TTYPE1  = 'COMPRESSED_DATA'",
      "TFORM1  = '1PB     '", "ZIMAGE  =                    T", "ZBITPIX =                   32",
      "ZNAXIS  =                    2", "ZNAXIS1 =                    3", "ZNAXIS2 =                    2",
      "ZCMPTYPE= 'GZIP_1  '", "BLANK   =                  -1", "OBJECT  = 'NGC 253 '",
      "ZBLANK  =                -9999", "DATASUM = '0       '", "EXTNAME = 'COMPRESSED_IMAGE'",
      "HISTORY kept as it stands", "EXTNAME = 'SCI     '", "END"});
  TiledImage im;
  char message[kTileMessageBytes];
  ASSERT_EQ(parseTiledImage(integer.data(), int64_t(integer.size() / 80), -1, &im, message), kTileOk) << message;
  std::vector<char> out(size_t(plainHeaderCapacity(int64_t(integer.size() / 80))));
  int64_t bytes = makePlainImageHeader(integer.data(), int64_t(integer.size() / 80), im, out.data(), int64_t(out.size()), message);
  ASSERT_EQ(bytes, 2880);
  const char* expected[] = {
      "XTENSION= 'IMAGE   '           / image extension",
      "BITPIX  =                   32 / bits per data value",
      "NAXIS   =                    2 / number of data axes",
      "NAXIS1  =                    3 / length of data axis",
      "NAXIS2  =                    2 / length of data axis",
      "PCOUNT  =                    0 / no parameters",
      "GCOUNT  =                    1 / one data group",
      "OBJECT  = 'NGC 253 '",
      "BLANK   =                -9999 / value of undefined pixels",
      "HISTORY kept as it stands",
      "EXTNAME = 'SCI     '",
      "END"};
  for (size_t i = 0; i < sizeof expected / sizeof *expected; ++i) {
    std::string want = expected[i];
    want.resize(80, ' ');
    EXPECT_EQ(cardText(out.data() + i * 80), want) << "card " << i;
  }
  // Too small a buffer is refused, not overrun.
  EXPECT_EQ(makePlainImageHeader(integer.data(), int64_t(integer.size() / 80), im, out.data(), 2880, message), -1);
}

// ---- Bad input ----

// Rewrites the value of the first `keyword` card of the HDU (a number or a
// quoted string as it is to stand in columns 10-29).
void setValue(std::string& f, const HduPlace& h, const char* keyword, const std::string& value) {
  const int64_t at = findCard(f.data() + h.header, h.cardCount, keyword);
  ASSERT_GE(at, 0) << keyword;
  char card[81];
  if (value[0] == '\'')
    std::snprintf(card, sizeof card, "%-8s= %-70s", keyword, value.c_str());
  else
    std::snprintf(card, sizeof card, "%-8s= %20s%50s", keyword, value.c_str(), "");
  f.replace(size_t(h.header + at * 80), 80, card, 80);
}

struct Broken {
  std::string file;
  HduPlace hdu;
  TiledImage image;
};

Broken load(const std::string& name) {
  Broken b;
  b.file = readFile(kFixtures + "/" + name + ".fits");
  std::string e;
  std::vector<HduPlace> hdus = walkHdus(b.file, &e);
  b.hdu = hdus[size_t(compressedHdu(b.file, hdus))];
  char message[kTileMessageBytes];
  parseTiledImage(cardsOf(b.file, b.hdu), b.hdu.cardCount, -1, &b.image, message);
  return b;
}

void putBig32(std::string& f, int64_t at, int32_t v) {
  for (int k = 0; k < 4; ++k) f[size_t(at + k)] = char(uint32_t(v) >> (24 - 8 * k));
}

int32_t big32(const std::string& f, int64_t at) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v << 8 | uint8_t(f[size_t(at + k)]);
  return int32_t(v);
}

TEST(TileImage, RefusesBadHeadersWithTheirNumbers) {
  struct Case {
    const char* fixture;
    const char* keyword;
    const char* value;
    int result;
    const char* message;
  } cases[] = {
      {"a_rice_i16", "ZTILE1", "0", kTileBadHeader, "tile-compressed image: ZTILE1 0 is not a tile size (at least 1)"},
      {"a_rice_u8", "ZTILE2", "-3", kTileBadHeader, "tile-compressed image: ZTILE2 -3 is not a tile size (at least 1)"},
      {"a_rice_i16", "ZBITPIX", "12", kTileBadHeader, "tile-compressed image: ZBITPIX 12 is not 8, 16, 32, 64, -32 or -64"},
      {"a_rice_i16", "ZBITPIX", "-16", kTileBadHeader, "tile-compressed image: ZBITPIX -16 is not 8, 16, 32, 64, -32 or -64"},
      {"a_rice_i16", "ZNAXIS", "0", kTileBadHeader, "tile-compressed image: ZNAXIS 0 is outside 1..9"},
      {"a_rice_i16", "ZNAXIS2", "0", kTileBadHeader, "tile-compressed image: ZNAXIS2 0 is not a length (at least 1)"},
      {"a_rice_i16", "ZNAXIS2", "41", kTileBadHeader, "tile-compressed image: the tiles number 41 but the table has 40 rows (NAXIS2)"},
      {"a_rice_i16", "ZCMPTYPE", "'LZ4_1'", kTileUnsupported, "ZCMPTYPE 'LZ4_1' is not a tile compression this reader knows"},
      {"a_rice_i16", "ZVAL1", "64", kTileUnsupported, "RICE_1 BLOCKSIZE 64 is not 16 or 32"},
      {"a_rice_i16", "ZVAL2", "8", kTileUnsupported, "RICE_1 BYTEPIX 8 is not 1, 2 or 4"},
      {"a_rice_f32_dither1", "ZQUANTIZ", "'DITHER_3'", kTileUnsupported, "ZQUANTIZ 'DITHER_3' is not a quantisation this reader knows"},
      {"a_rice_i16", "NAXIS1", "9", kTileBadHeader, "tile-compressed image: the columns take 8 bytes but NAXIS1 is 9"},
      {"a_rice_i16", "TFORM1", "'1PB(x)'", kTileBadHeader, "tile-compressed image: TFORM1 '1PB(x)' is not a binary table format"},
      {"a_rice_i16", "TFORM1", "'2J'", kTileBadHeader, "tile-compressed image: column COMPRESSED_DATA has format '2J'"},
      {"a_rice_i16", "TTYPE1", "'DATA'", kTileBadHeader, "tile-compressed image: the table has no COMPRESSED_DATA column"},
      {"a_rice_i16", "GCOUNT", "2", kTileBadHeader, "tile-compressed image: table GCOUNT 2 is not 1"},
      {"a_rice_i16", "NAXIS2", "2000000000000000000", kTileBadHeader,
       "tile-compressed image: NAXIS1 8 x NAXIS2 2000000000000000000 + PCOUNT 0 overflows"},
      {"a_rice_i16", "ZIMAGE", "F", kTileNotCompressed, "not a tile-compressed image (a BINTABLE with ZIMAGE = T)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.keyword + " = " + c.value);
    Broken b = load(c.fixture);
    std::string value = c.value;
    std::string expectedMessage = c.message;
    if (!std::strcmp(c.keyword, "NAXIS2") && value.size() > 10) {
      // PCOUNT as the fixture has it.
      const std::string p = std::to_string(b.image.pcount);
      expectedMessage.replace(expectedMessage.find("PCOUNT 0"), 8, "PCOUNT " + p);
    }
    setValue(b.file, b.hdu, c.keyword, value);
    TiledImage im;
    char message[kTileMessageBytes];
    EXPECT_EQ(parseTiledImage(cardsOf(b.file, b.hdu), b.hdu.cardCount, -1, &im, message), c.result);
    EXPECT_STREQ(message, expectedMessage.c_str());
  }
  // HCOMPRESS_1 on 64-bit integers (astropy's file with ZBITPIX made 64) is refused by name.
  Decoded h = decode(readFile(kFixtures + "/refuse_hcompress_64.fits"));
  EXPECT_EQ(h.result, kTileUnsupported);
  EXPECT_EQ(h.message, "HCOMPRESS_1 on 64-bit integers is not supported (8, 16 and 32-bit and quantised floats are)");
}

TEST(TileImage, RefusesTruncatedDataAndStrayDescriptors) {
  Broken b = load("a_gzip1_i16");
  const int64_t need = b.image.dataBytes;
  const int64_t table = b.image.rowBytes * b.image.rows;

  // Cut inside the heap, length known: refused before any tile.
  {
    std::string cut = b.file.substr(0, size_t(b.hdu.data + need - 100));
    TiledImage im;
    char message[kTileMessageBytes];
    EXPECT_EQ(parseTiledImage(cardsOf(cut, b.hdu), b.hdu.cardCount, need - 100, &im, message), kTileTruncated);
    EXPECT_EQ(std::string(message), "tile-compressed image: the table and heap need " + std::to_string(need) +
                                         " bytes, the file holds " + std::to_string(need - 100));
    // Length unknown: the rows before the cut come out, then the tile it cuts.
    Source src{&cut, b.hdu.data};
    TileStream s;
    ASSERT_EQ(tileStreamBegin(s, b.image, readAt, &src), kTileOk);
    std::vector<char> out(size_t(b.image.imageBytes));
    EXPECT_EQ(tileStreamRead(s, out.data(), int64_t(out.size())), -1);
    EXPECT_EQ(s.error, kTileTruncated);
    // The cut tile: the first whose bytes reach past it.
    int64_t tile = 0, count = 0, offset = 0;
    for (int64_t r = 0; r < b.image.rows; ++r) {
      count = big32(b.file, b.hdu.data + r * b.image.rowBytes);
      offset = big32(b.file, b.hdu.data + r * b.image.rowBytes + 4);
      if (b.image.heapOffset + offset + count > need - 100) {
        tile = r + 1;
        break;
      }
    }
    ASSERT_GT(tile, 0);
    EXPECT_EQ(std::string(s.message), "tile " + std::to_string(tile) + ": the heap ends after " +
                                          std::to_string(need - 100 - b.image.heapOffset - offset) + " of its " +
                                          std::to_string(count) + " bytes (the file is truncated)");
    tileStreamEnd(s);
    // Cut inside the table.
    std::string shortTable = b.file.substr(0, size_t(b.hdu.data + table / 2));
    Source src2{&shortTable, b.hdu.data};
    EXPECT_EQ(tileStreamBegin(s, b.image, readAt, &src2), kTileTruncated);
    EXPECT_EQ(std::string(s.message), "the table of the tile-compressed image ends after " + std::to_string(table / 2) +
                                          " of " + std::to_string(table) + " bytes (the file is truncated)");
    tileStreamEnd(s);
  }
  // Descriptors outside the heap, refused before any pixel is decoded.
  struct Case {
    int64_t row;
    int32_t count, offset;
  } cases[] = {{3, 10, int32_t(b.image.heapBytes - 5)}, {7, 20, -1}, {1, -4, 0}, {40, int32_t(b.image.heapBytes + 1), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    std::string f = b.file;
    putBig32(f, b.hdu.data + (c.row - 1) * b.image.rowBytes, c.count);
    putBig32(f, b.hdu.data + (c.row - 1) * b.image.rowBytes + 4, c.offset);
    Source src{&f, b.hdu.data};
    TileStream s;
    EXPECT_EQ(tileStreamBegin(s, b.image, readAt, &src), kTileBadHeader);
    EXPECT_EQ(std::string(s.message), "tile " + std::to_string(c.row) + ": COMPRESSED_DATA descriptor (" +
                                          std::to_string(c.count) + " elements at " + std::to_string(c.offset) +
                                          ") points outside the heap of " + std::to_string(b.image.heapBytes) + " bytes");
    tileStreamEnd(s);
  }
  // THEAP past the data, in place of the EXTNAME card astropy writes.
  {
    std::string f = b.file;
    const int64_t at = findCard(cardsOf(f, b.hdu), b.hdu.cardCount, "EXTNAME");
    ASSERT_GE(at, 0);
    std::string card = "THEAP   = " + std::string(20 - std::to_string(need + 1).size(), ' ') + std::to_string(need + 1);
    card.resize(80, ' ');
    f.replace(size_t(b.hdu.header + at * 80), 80, card);
    TiledImage im;
    char message[kTileMessageBytes];
    EXPECT_EQ(parseTiledImage(cardsOf(f, b.hdu), b.hdu.cardCount, -1, &im, message), kTileBadHeader);
    EXPECT_EQ(std::string(message), "tile-compressed image: THEAP " + std::to_string(need + 1) +
                                        " puts the heap outside the data (table " + std::to_string(table) +
                                        " bytes, data " + std::to_string(need) + ")");
  }
}

// A tile whose bytes make another number of pixels than its shape: the
// image axis and tile width changed together, so every tile is one pixel
// longer or shorter than its bytes.
TEST(TileImage, RefusesTilesOfTheWrongPixelCount) {
  struct Case {
    const char* fixture;
    int delta;            // pixels added to each tile row
    const char* message;  // of tile 1, up to the first number the codec's state decides
  } cases[] = {
      {"a_gzip1_i16", +1, "tile 1 (GZIP_1): gzip data inflate to 120 bytes, not the 122 of its 61 pixels"},
      {"a_gzip1_i16", -1, "tile 1 (GZIP_1): gzip data inflate to more than the 118 bytes of its pixels"},
      {"a_gzip2_i32", +1, "tile 1 (GZIP_2): gzip data inflate to 360 bytes, not the 368 of its 92 pixels"},
      {"a_rice_i16", +40, "tile 1 (RICE_1): RICE_1 data end after "},
      {"a_rice_i16", -1, "tile 1 (RICE_1): RICE_1 data go on for "},
      {"f_nocompress_i16", +1, "tile 1 (UNCOMPRESSED_DATA): 100 bytes of UNCOMPRESSED_DATA pixels where its 51 pixels need 102"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.delta));
    Broken b = load(c.fixture);
    const int64_t width = b.image.axis[0] + c.delta;
    setValue(b.file, b.hdu, "ZNAXIS1", std::to_string(width));
    setValue(b.file, b.hdu, "ZTILE1", std::to_string(b.image.tile[0] + c.delta));
    Decoded d = decode(b.file);
    EXPECT_EQ(d.result, kTileBadTile);
    EXPECT_EQ(d.message.compare(0, std::strlen(c.message), c.message), 0) << d.message;
    EXPECT_TRUE(d.bytes.empty()) << "the first row of tiles is broken: nothing is handed out";
  }
  // PLIO: line lists spell out whole rows, so a row one wider or narrower
  // than its list is refused at the first tile.
  for (int delta : {+1, -1}) {
    SCOPED_TRACE(delta);
    Broken p = load("a_plio_u8");
    const int64_t w = p.image.axis[0] + delta;
    setValue(p.file, p.hdu, "ZNAXIS1", std::to_string(w));
    setValue(p.file, p.hdu, "ZTILE1", std::to_string(w));
    Decoded d = decode(p.file);
    EXPECT_EQ(d.result, kTileBadTile);
    const std::string expect = delta > 0 ? "tile 1 (PLIO_1): PLIO_1 line list makes 64 of 65 pixels"
                                         : "tile 1 (PLIO_1): PLIO_1 line list makes more than 63 pixels (word ";
    EXPECT_EQ(d.message.compare(0, expect.size(), expect), 0) << d.message;
    EXPECT_TRUE(d.bytes.empty());
  }
}

TEST(TileImage, BrokenTileHandsNothingOutOfItsRow) {
  // A corrupt tile in the middle: the rows of tiles before it come out as
  // the peers decode them, nothing after. Gzip data are flipped (their CRC
  // catches it); Rice data have no check, so they are cut short instead.
  struct Case {
    const char* fixture;
    int64_t row;  // table row, from 1
    int flipAt;   // byte of the tile's data flipped, from its end when negative; 0: cut 3 bytes off
  } cases[] = {{"a_gzip1_i16", 17, 20}, {"a_gzip2_cube", 5, -6}, {"a_rice_i32", 12, 0}, {"a_plio_i16", 22, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Broken b = load(c.fixture);
    const int64_t rowAt = b.hdu.data + (c.row - 1) * b.image.rowBytes + b.image.compressed.offset;
    const int64_t count = big32(b.file, rowAt), offset = big32(b.file, rowAt + 4);
    if (c.flipAt == 0) {
      putBig32(b.file, rowAt, int32_t(count - 3));
    } else {
      const int64_t at = b.hdu.data + b.image.heapOffset + offset + (c.flipAt > 0 ? c.flipAt : count + c.flipAt);
      b.file[size_t(at)] = char(b.file[size_t(at)] ^ 0x5A);
    }
    Decoded d = decode(b.file, {4096}, false);
    EXPECT_EQ(d.result, kTileBadTile) << d.message;
    EXPECT_EQ(d.message.compare(0, 6 + std::to_string(c.row).size(), "tile " + std::to_string(c.row) + " "), 0) << d.message;
    const int64_t band = (c.row - 1) / b.image.tilesAlong[0];
    int64_t bandLines = 1;
    for (int k = 1; k < b.image.naxis; ++k) bandLines *= b.image.tile[k];
    // 4096-byte reads: what came out is whole reads of the rows of tiles before.
    const int64_t before = band * bandLines * b.image.axis[0] * b.image.sampleBytes;
    EXPECT_LE(int64_t(d.bytes.size()), before);
    EXPECT_GT(int64_t(d.bytes.size()), before - 4096);
    const std::string peer = readFile(kFixtures + "/" + c.fixture + ".astropy");
    EXPECT_TRUE(peer.compare(0, d.bytes.size(), d.bytes) == 0);
  }
}

TEST(TileImage, ReadErrorsAreReported) {
  Broken b = load("a_rice_i16");
  Source src{&b.file, b.hdu.data};
  src.fail = true;
  TileStream s;
  EXPECT_EQ(tileStreamBegin(s, b.image, readAt, &src), kTileReadError);
  EXPECT_STREQ(s.message, "reading the table of the tile-compressed image failed");
  tileStreamEnd(s);
  Source ok{&b.file, b.hdu.data};
  ASSERT_EQ(tileStreamBegin(s, b.image, readAt, &ok), kTileOk);
  ok.fail = true;
  char out[16];
  EXPECT_EQ(tileStreamRead(s, out, 16), -1);
  EXPECT_EQ(s.error, kTileReadError);
  EXPECT_EQ(tileStreamRead(s, out, 16), -1) << "every call after an error answers it";
  tileStreamEnd(s);
}

// Compressed HDUs built here, for what no peer writes: 64-bit integers, and
// the ZSCALE, ZZERO and ZBLANK columns of quantised floats.
std::string gzipOf(const std::string& data) {
  std::string out(data.size() + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string big(uint64_t v, int bytes) {
  std::string s;
  for (int k = bytes - 1; k >= 0; --k) s += char(v >> (8 * k));
  return s;
}

// An empty primary, then a BINTABLE of `cards` (the table keywords are
// added here) whose rows are `rows` and heap `heap`.
std::string compressedFile(const std::vector<std::string>& cards, int64_t rowBytes, const std::vector<std::string>& rows,
                           const std::string& heap) {
  std::string f(2880, ' ');
  const char* primary[] = {"SIMPLE  =                    T", "BITPIX  =                    8",
                           "NAXIS   =                    0", "EXTEND  =                    T", "END"};
  for (int i = 0; i < 5; ++i) f.replace(size_t(i) * 80, std::strlen(primary[i]), primary[i]);
  std::vector<std::string> all = {"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                  "NAXIS   =                    2"};
  char line[81];
  std::snprintf(line, sizeof line, "NAXIS1  = %20lld", static_cast<long long>(rowBytes));
  all.push_back(line);
  std::snprintf(line, sizeof line, "NAXIS2  = %20zu", rows.size());
  all.push_back(line);
  std::snprintf(line, sizeof line, "PCOUNT  = %20zu", heap.size());
  all.push_back(line);
  all.push_back("GCOUNT  =                    1");
  all.insert(all.end(), cards.begin(), cards.end());
  all.push_back("END");
  std::string header;
  for (std::string c : all) {
    c.resize(80, ' ');
    header += c;
  }
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  std::string data;
  for (const std::string& r : rows) data += r;
  data += heap;
  data.resize((data.size() + 2879) / 2880 * 2880, '\0');
  return f + header + data;
}

TEST(TileImage, SixtyFourBitIntegersAndPerTileColumns) {
  // ZBITPIX 64, 5 x 2, one tile per row, through GZIP_1 and NOCOMPRESS.
  const int64_t values[] = {INT64_MIN, -1, 0, 1, INT64_MAX, int64_t(1) << 40, -(int64_t(1) << 50), 7, 8, 9};
  std::string pixels;
  for (int64_t v : values) pixels += big(uint64_t(v), 8);
  for (const char* codec : {"GZIP_1", "NOCOMPRESS"}) {
    SCOPED_TRACE(codec);
    std::string heap;
    std::vector<std::string> rows;
    for (int r = 0; r < 2; ++r) {
      const std::string tile = std::string(codec) == "GZIP_1" ? gzipOf(pixels.substr(size_t(r) * 40, 40))
                                                              : pixels.substr(size_t(r) * 40, 40);
      rows.push_back(big(tile.size(), 4) + big(heap.size(), 4));
      heap += tile;
    }
    const std::string f = compressedFile(
        {"TFIELDS =                    1", "TTYPE1  = 'COMPRESSED_DATA'", "TFORM1  = '1PB     '",
         "ZIMAGE  =                    T", "ZBITPIX =                   64", "ZNAXIS  =                    2",
         "ZNAXIS1 =                    5", "ZNAXIS2 =                    2", std::string("ZCMPTYPE= '") + codec + "'"},
        8, rows, heap);
    Decoded d = decode(f);
    ASSERT_EQ(d.result, kTileOk) << d.message;
    EXPECT_TRUE(d.bytes == pixels);
  }
  // Quantised floats without dithering, scale, zero and null value per tile
  // in columns (Q descriptors): value = I x ZSCALE + ZZERO, I = ZBLANK a NaN.
  struct Tile {
    int32_t ints[3];
    double scale, zero;
    int32_t blank;
  } tiles[] = {{{1, 2, -5}, 0.5, 10.0, -5}, {{7, 100, 3}, 2.0, -1.0, 3}};
  const float expected[] = {10.5f, 11.0f, NAN, 13.0f, 199.0f, NAN};
  std::string heap;
  std::vector<std::string> rows;
  for (const Tile& t : tiles) {
    std::string tile;
    for (int32_t v : t.ints) tile += big(uint32_t(v), 4);
    uint64_t scaleBits, zeroBits;
    std::memcpy(&scaleBits, &t.scale, 8);
    std::memcpy(&zeroBits, &t.zero, 8);
    rows.push_back(big(tile.size(), 8) + big(heap.size(), 8) + big(scaleBits, 8) + big(zeroBits, 8) +
                   big(uint32_t(t.blank), 4));
    heap += tile;
  }
  const std::string f = compressedFile(
      {"TFIELDS =                    4", "TTYPE1  = 'COMPRESSED_DATA'", "TFORM1  = '1QB(12) '", "TTYPE2  = 'ZSCALE  '",
       "TFORM2  = '1D      '", "TTYPE3  = 'ZZERO   '", "TFORM3  = '1D      '", "TTYPE4  = 'ZBLANK  '",
       "TFORM4  = '1J      '", "ZIMAGE  =                    T", "ZBITPIX =                  -32",
       "ZNAXIS  =                    2", "ZNAXIS1 =                    3", "ZNAXIS2 =                    2",
       "ZCMPTYPE= 'NOCOMPRESS'", "ZQUANTIZ= 'NO_DITHER'"},
      36, rows, heap);
  Decoded d = decode(f);
  ASSERT_EQ(d.result, kTileOk) << d.message;
  ASSERT_EQ(d.bytes.size(), 24u);
  EXPECT_TRUE(d.image.quantized);
  for (int i = 0; i < 6; ++i) {
    uint32_t u = uint32_t(big32(d.bytes, i * 4));
    float v;
    std::memcpy(&v, &u, 4);
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(v)) << i;
    } else {
      EXPECT_EQ(v, expected[i]) << i;
    }
  }
}

// ---- Codecs driven directly ----

TEST(TileCodecs, DitherSequenceIsTheConventions) {
  const float* rn = ditherSequence();
  // The generator's 10000th seed is 1043618065.
  EXPECT_EQ(rn[kDitherCount - 1], float(1043618065.0 / 2147483647.0));
  EXPECT_EQ(rn[0], float(16807.0 / 2147483647.0));
  for (int i = 0; i < kDitherCount; ++i) ASSERT_TRUE(rn[i] > 0.0f && rn[i] < 1.0f) << i;
}

TEST(TileCodecs, PlioLineLists) {
  auto words = [](std::vector<int> w) {
    std::string s;
    for (int v : w) {
      s += char((v >> 8) & 0xFF);
      s += char(v & 0xFF);
    }
    return s;
  };
  // Header of the current form: 7 words, the length in words 3 and 4.
  auto list = [&](std::vector<int> ops) {
    std::vector<int> w = {0, 7, -100, int(ops.size() + 7), 0, 0, 0};
    w.insert(w.end(), ops.begin(), ops.end());
    return words(w);
  };
  struct Case {
    std::string bytes;
    int64_t pixels;
    std::vector<int64_t> expect;
    const char* error;
  } cases[] = {
      {list({0x0002, 0x4003, 0x0001}), 6, {0, 0, 1, 1, 1, 0}, nullptr},               // zeros, high run, zeros
      {list({0x1005, 0x0001, 0x4002, 0x6003, 0x7001}), 4, {4101, 4101, 4104, 4103}, nullptr},  // set high 1<<12 | 5
      {list({0x2009, 0x5003}), 3, {0, 0, 10}, nullptr},                               // raise high, zeros then high
      {list({0x3001, 0x4002}), 2, {0, 0}, nullptr},                                   // lower high to 0
      {words({0, 0, 5, 0x4002, 0x0002}), 4, {1, 1, 0, 0}, nullptr},                   // the old 3-word header
      {list({0x0002, 0x4003}), 6, {}, "PLIO_1 line list makes 5 of 6 pixels"},
      {list({0x4005}), 4, {}, "PLIO_1 line list makes more than 4 pixels (word 7)"},
      {list({0x1005}), 4, {}, "PLIO_1 set-high-value at word 7 has no second word"},
      {list({0x5000}), 4, {}, "PLIO_1 word 7 is an empty zero-then-high run"},
      {list({0x8001}), 4, {}, "PLIO_1 word 7 (8001) is no instruction"},
      {words({0, 7, -100, 50, 0, 0, 0}), 4, {}, "PLIO_1 line list header says 50 words from word 7, but the tile holds 7"},
      {words({0, 7}), 4, {}, "PLIO_1 line list of 2 words has no header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "ok");
    std::vector<unsigned char> band(size_t(c.pixels) * 4, 0xEE);
    PixelSink sink = makePixelSink(band.data(), 4, 4, c.pixels, c.pixels, INT32_MIN, INT32_MAX);
    char why[160] = "";
    const bool ok = plioDecode(reinterpret_cast<const unsigned char*>(c.bytes.data()), int64_t(c.bytes.size() / 2), c.pixels,
                               sink, why, sizeof why);
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(why, c.error);
      continue;
    }
    ASSERT_TRUE(ok) << why;
    for (int64_t i = 0; i < c.pixels; ++i)
      EXPECT_EQ(big32(std::string(band.begin(), band.end()), i * 4), c.expect[size_t(i)]) << "pixel " << i;
  }
}

TEST(TileCodecs, RiceRunsOutOrGoesOn) {
  // bytePix 2, first pixel 0x0102, then one block of 3 low-entropy pixels
  // (code 0 in 4 bits) and 4 bits of padding.
  const unsigned char stream[] = {0x01, 0x02, 0x00};
  struct Case {
    int64_t bytes, pixels;
    bool ok;
    const char* why;
  } cases[] = {
      {3, 3, true, ""},
      {3, 33, true, ""},  // the padding decodes as a second low-entropy block
      {2, 3, false, "RICE_1 data end after 0 of 3 pixels"},
      {1, 3, false, "RICE_1 data of 1 bytes hold no first pixel"},
      {3, 70, false, "RICE_1 data end after 64 of 70 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixels);
    std::vector<unsigned char> band(size_t(c.pixels) * 2);
    PixelSink sink = makePixelSink(band.data(), 2, 2, c.pixels, c.pixels, INT16_MIN, INT16_MAX);
    char why[160] = "";
    EXPECT_EQ(riceDecode(stream, c.bytes, c.pixels, 2, 32, sink, why, sizeof why), c.ok);
    EXPECT_STREQ(why, c.why);
    if (!c.ok) continue;
    for (int64_t i = 0; i < c.pixels; ++i) EXPECT_EQ(band[size_t(2 * i)] << 8 | band[size_t(2 * i + 1)], 0x0102);
  }
  const unsigned char longer[] = {0x01, 0x02, 0x00, 0x00, 0x00};
  std::vector<unsigned char> band(6);
  PixelSink sink = makePixelSink(band.data(), 2, 2, 3, 3, INT16_MIN, INT16_MAX);
  char why[160] = "";
  EXPECT_FALSE(riceDecode(longer, 5, 3, 2, 32, sink, why, sizeof why));
  EXPECT_STREQ(why, "RICE_1 data go on for 2 bytes after the last of 3 pixels");
}

// ---- Gzip streams ----

struct Pull {
  const std::string* bytes;
  size_t at = 0;
  std::vector<int64_t> sizes = {1 << 20};  // most bytes handed per call, cycled
  size_t call = 0;
  bool fail = false;
};

int64_t pull(void* context, void* buffer, int64_t bytes) {
  Pull& p = *static_cast<Pull*>(context);
  if (p.fail) return -1;
  int64_t n = std::min<int64_t>({bytes, p.sizes[p.call++ % p.sizes.size()], int64_t(p.bytes->size() - p.at)});
  std::memcpy(buffer, p.bytes->data() + p.at, size_t(n));
  p.at += size_t(n);
  return n;
}

std::string inflateAll(GzipStream& s, int64_t piece) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (;;) {
    int64_t got = gzipRead(s, buffer.data(), piece);
    if (got <= 0) break;
    out.append(buffer.data(), size_t(got));
  }
  return out;
}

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
      ASSERT_EQ(gzipBegin(s, pull, &p), kGzipOk) << s.message;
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

TEST(GzipStream, SkipsAndStartsOver) {
  const std::string plain = readFile(kFixtures + "/g_mef.fits");
  const std::string gz = readFile(kFixtures + "/g_mef.fits.gz");
  Pull p{&gz};
  GzipStream s;
  ASSERT_EQ(gzipBegin(s, pull, &p), kGzipOk);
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
      {badBlock, kGzipCorrupt, "gzip stream is corrupt after 0 inflated bytes (zlib: invalid block type)"},
      {plain, kGzipNotGzip, "not a gzip stream: it starts 53 49, not 1F 8B"},
      {"", kGzipNotGzip, "not a gzip stream: it is empty"},
      {gz.substr(0, 2) + char(7) + gz.substr(3), kGzipNotGzip, "gzip member uses compression method 7; only 8 (deflate) exists"},
      {gz.substr(0, 3) + char(0x20) + gz.substr(4), kGzipNotGzip, "gzip member header sets reserved flag bits (flags 0x20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Pull p{&c.bytes};
    GzipStream s;
    int r = gzipBegin(s, pull, &p);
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
  ASSERT_EQ(gzipBegin(s, pull, &p), kGzipOk);
  std::vector<char> all(plain.size());
  EXPECT_EQ(gzipRead(s, all.data(), int64_t(all.size())), -1);
  EXPECT_EQ(s.error, kGzipEarlyEnd);
  EXPECT_EQ(std::string(s.message).compare(0, early.size() + 13, early + "deflate data,"), 0) << s.message;
  gzipEnd(s);
  // A failing source.
  Pull failing{&gz};
  failing.fail = true;
  EXPECT_EQ(gzipBegin(s, pull, &failing), kGzipReadError);
  EXPECT_STREQ(s.message, "reading the gzip stream failed after 0 compressed bytes");
  gzipEnd(s);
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
  g += std::string{char(0xAB), char(0xCD)};
  g += deflated;
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));
  for (uint32_t v : {crc, uint32_t(text.size())})
    for (int k = 0; k < 4; ++k) g += char(v >> (8 * k));
  g += std::string(512, '\0');  // padding after the member, as tape blocking leaves
  Pull p{&g};
  p.sizes = {3};
  GzipStream s;
  ASSERT_EQ(gzipBegin(s, pull, &p), kGzipOk) << s.message;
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
  int restarts = 0;
};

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
  ASSERT_EQ(gzipBegin(g.stream, pull, &g.pull), kGzipOk);
  TileStream s;
  ASSERT_EQ(tileStreamBegin(s, im, readAtGzip, &g), kTileOk) << s.message;
  std::string out(size_t(im.imageBytes), '\0');
  EXPECT_EQ(tileStreamRead(s, &out[0], im.imageBytes), im.imageBytes) << s.message;
  tileStreamEnd(s);
  gzipEnd(g.stream);
  EXPECT_EQ(g.restarts, 0);
  // The image is the i16 array the same file holds plain: decode it there too.
  EXPECT_TRUE(decode(plain).bytes == out);
  EXPECT_EQ(readFile(kFixtures + "/a_gzip1_i16.astropy"), out);
}

// ---- HDU sizes ----

TEST(HduWalk, PeerFilesEndWhereTheirLastHduEnds) {
  std::vector<std::string> names = manifest("walk");
  for (const std::string& t : manifest("tile")) names.push_back(t);
  ASSERT_GT(names.size(), 40u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string f = readFile(kFixtures + "/" + name + ".fits");
    std::string error;
    std::vector<HduPlace> hdus = walkHdus(f, &error);
    EXPECT_EQ(error, "");
    EXPECT_GE(hdus.size(), 2u);
    if (name == "g_mef") {
      ASSERT_EQ(hdus.size(), 5u);
      EXPECT_EQ(hdus[0].dataBytes, 0);
      EXPECT_EQ(hdus[1].dataBytes, 40 * 60 * 4);
      EXPECT_EQ(hdus[2].dataBytes, 40 * 60);
      EXPECT_TRUE(isTileCompressedHeader(cardsOf(f, hdus[4]), hdus[4].cardCount));
      EXPECT_FALSE(isTileCompressedHeader(cardsOf(f, hdus[3]), hdus[3].cardCount));
    }
  }
}

TEST(HduWalk, DataSizesFromTheHeader) {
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
    int64_t data, padded;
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
    SCOPED_TRACE(c.cards[2] + " " + c.message);
    const std::string h = header(c.cards);
    HduSize s{};
    char message[160] = "";
    EXPECT_EQ(hduDataSize(h.data(), int64_t(h.size() / 80), &s, message, sizeof message), c.ok);
    EXPECT_STREQ(message, c.message);
    if (c.ok) {
      EXPECT_EQ(s.dataBytes, c.data);
      EXPECT_EQ(s.paddedBytes, c.padded);
    }
  }
}

TEST(HduWalk, CardValues) {
  auto card = [](std::string s) {
    s.resize(80, ' ');
    return s;
  };
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  } ints[] = {{"NAXIS1  =                  512 / width", true, 512},
              {"NAXIS1  = -7", true, -7},
              {"NAXIS1  =                  +17", true, 17},
              {"NAXIS1  =                 12.0", false, 0},
              {"NAXIS1  =  9223372036854775807", true, INT64_MAX},
              {"NAXIS1  =  9223372036854775808", false, 0},
              {"NAXIS1  = -9223372036854775808", true, INT64_MIN},
              {"NAXIS1  =                     ", false, 0},
              {"NAXIS1    512", false, 0},
              {"NAXIS1  = 'five'", false, 0}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(cardInteger(card(c.text).c_str(), &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct RealCase {
    const char* text;
    bool ok;
    double value;
  } reals[] = {{"ZZERO   =   3.5E+02 / offset", true, 350.0}, {"ZZERO   = -1.25D-1", true, -0.125},
               {"ZZERO   =                   42", true, 42.0}, {"ZZERO   = NAN", false, 0.0},
               {"ZZERO   = 0x10", false, 0.0}, {"ZZERO   = 1.5.2", false, 0.0}};
  for (const RealCase& c : reals) {
    SCOPED_TRACE(c.text);
    double v = 0;
    EXPECT_EQ(cardReal(card(c.text).c_str(), &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct StringCase {
    const char* text;
    bool ok;
    const char* value;
  } strings[] = {{"ZCMPTYPE= 'RICE_1  '           / compression", true, "RICE_1"},
                 {"OBJECT  = 'O''Brien''s star'", true, "O'Brien's star"},
                 {"OBJECT  = ''", true, ""},
                 {"OBJECT  = 'no end", false, ""},
                 {"OBJECT  = 42", false, ""}};
  for (const StringCase& c : strings) {
    SCOPED_TRACE(c.text);
    char v[72] = "";
    EXPECT_EQ(cardString(card(c.text).c_str(), v, sizeof v), c.ok);
    if (c.ok) {
      EXPECT_STREQ(v, c.value);
    }
  }
  bool b = false;
  EXPECT_TRUE(cardLogical(card("ZIMAGE  =                    T").c_str(), &b) && b);
  EXPECT_TRUE(cardLogical(card("ZIMAGE  =                    F / no").c_str(), &b) && !b);
  EXPECT_FALSE(cardLogical(card("ZIMAGE  =                    1").c_str(), &b));
  EXPECT_TRUE(cardKeywordIs(card("NAXIS   = 2").c_str(), "NAXIS"));
  EXPECT_FALSE(cardKeywordIs(card("NAXIS1  = 2").c_str(), "NAXIS"));
}

}  // namespace
