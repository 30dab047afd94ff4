// Tile-compressed images against files that astropy and fpack/funpack wrote
// (tile_fixtures.py, run at build time) and inputs broken on purpose from
// them; the codecs driven directly.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/hcompress.h"
#include "codec/hcompress_internal.h"
#include "fits/fz_header.h"
#include "fits_builder.h"
#include "tile_support.h"

namespace {

using namespace tiletest;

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

// The image header a peer makes of the fixture's compressed one, its cards
// up to END: funpack's, or astropy's where funpack does not read the file.
std::vector<std::string> peerHeader(const std::string& name, std::string* judge) {
  std::string text = readFile(kFixtures + "/" + name + ".funpack-header");
  *judge = "funpack";
  if (text.empty()) {
    text = readFile(kFixtures + "/" + name + ".astropy-header");
    *judge = "astropy";
  }
  std::vector<std::string> cards;
  for (size_t at = 0; at + 80 <= text.size(); at += 80) {
    cards.push_back(text.substr(at, 80));
    if (keywordOf(cards.back()) == "END") break;
  }
  return cards;
}

bool isStructure(const std::string& k) {
  return k == "XTENSION" || k == "BITPIX" || k == "PCOUNT" || k == "GCOUNT" || k.compare(0, 5, "NAXIS") == 0;
}

TEST(TileImage, PlainHeaderDescribesTheArray) {
  // A folder of this process's own: the test's .zlib run may run beside it.
  const std::string outDir = kFixtures + "/plain-" + std::to_string(getpid());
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
    ASSERT_EQ(bytes % kBlockBytes, 0);
    const int64_t cards = bytes / 80;
    const int64_t end = findEnd(out.data(), cards);
    ASSERT_LT(end, cards);

    // The peer's header, card for card, but where this one differs by
    // design: it is always an IMAGE extension (a primary's SIMPLE becomes
    // XTENSION, PCOUNT and GCOUNT follow the axes, EXTEND and BLOCKED go),
    // and it carries no CHECKSUM or DATASUM (funpack computes its output's;
    // astropy copies the table's or the original's, stale for this one).
    // astropy 5.2 also leaves ZDITHER0 and ZBLANK in, which the convention
    // reserves: funpack drops them.
    std::string judge;
    const std::vector<std::string> peer = peerHeader(name, &judge);
    ASSERT_FALSE(peer.empty()) << "no peer's header";
    ASSERT_EQ(keywordOf(peer.back()), "END") << judge;
    std::vector<std::string> expected;
    for (const std::string& card : peer) {
      const std::string k = keywordOf(card);
      if (k == "EXTEND" || k == "BLOCKED" || k == "CHECKSUM" || k == "DATASUM") continue;
      if (judge == "astropy" && (k == "ZDITHER0" || k == "ZBLANK")) continue;
      expected.push_back(k == "SIMPLE" ? std::string("XTENSION").append(72, ' ') : card);
    }
    if (std::none_of(expected.begin(), expected.end(), [](const std::string& c) { return keywordOf(c) == "PCOUNT"; })) {
      const std::string last = d.image.naxis > 0 ? "NAXIS" + std::to_string(d.image.naxis) : "NAXIS";
      auto after = std::find_if(expected.begin(), expected.end(), [&](const std::string& c) { return keywordOf(c) == last; });
      ASSERT_NE(after, expected.end()) << judge << " has no " << last;
      expected.insert(after + 1, {std::string("PCOUNT").append(74, ' '), std::string("GCOUNT").append(74, ' ')});
    }
    std::vector<std::string> got, want;
    for (int64_t i = 0; i <= end; ++i) got.push_back(keywordOf(cardText(out.data() + i * 80)));
    for (const std::string& c : expected) want.push_back(keywordOf(c));
    ASSERT_EQ(got, want) << "against " << judge;
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::string ours = cardText(out.data() + i * 80);
      if (!isStructure(want[i])) {
        EXPECT_EQ(ours, expected[i]) << "against " << judge;
      } else if (want[i] != "XTENSION" && want[i] != "PCOUNT" && want[i] != "GCOUNT") {
        int64_t a, b;  // BITPIX, NAXIS, NAXISn: the same values
        ASSERT_TRUE(strictInteger(ours.data(), &a) && strictInteger(expected[i].data(), &b)) << want[i];
        EXPECT_EQ(a, b) << want[i] << " against " << judge;
      }
    }
    char value[72];
    ASSERT_TRUE(strictString(out.data(), value, sizeof value));
    EXPECT_STREQ(value, "IMAGE");
    int64_t v;
    EXPECT_TRUE(strictInteger(out.data() + 80, &v) && v == d.image.zbitpix);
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
  std::system(("rm -rf '" + outDir + "'").c_str());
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
    ASSERT_EQ(tileStreamBegin(s, b.image, readAt, &src, -1, false, testCoders()), kTileOk);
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
    EXPECT_EQ(tileStreamBegin(s, b.image, readAt, &src2, -1, false, testCoders()), kTileTruncated);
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
    EXPECT_EQ(tileStreamBegin(s, b.image, readAt, &src, -1, false, testCoders()), kTileBadHeader);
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

// Rows of tiles decoded ahead on threads: every fixture comes out sample for
// sample as one at a time, with the same answer and message, read whole or in
// odd pieces, all of it or its first planes; no thread outlives the stream.
TEST(TileImage, ThreadsDecodeAsOneAtATime) {
  const int startedBefore = CountedThreads::started().load();
  int compared = 0;
  for (const std::string& name : manifest("tile")) {
    const std::string f = readFile(kFixtures + "/" + name + ".fits");
    for (const std::vector<int64_t>& chunks : {std::vector<int64_t>{1 << 30}, std::vector<int64_t>{7, 2880, 100003}}) {
      SCOPED_TRACE(name + " in pieces of " + std::to_string(chunks[0]));
      const Decoded serial = decode(f, chunks);
      const Decoded parallel = decode(f, chunks, true, -1, countedThreads());
      EXPECT_EQ(parallel.result, serial.result);
      EXPECT_EQ(parallel.message, serial.message);
      EXPECT_EQ(parallel.bytes.size(), serial.bytes.size());
      EXPECT_TRUE(parallel.bytes == serial.bytes);
      EXPECT_EQ(CountedThreads::live().load(), 0);
      ++compared;
    }
    if (name.find("cube") != std::string::npos) {
      SCOPED_TRACE(name + ", its first plane");
      const Decoded serial = decode(f, {4096}, true, 1);
      const int64_t plane = serial.image.axis[0] * serial.image.axis[1] * serial.image.sampleBytes;
      EXPECT_TRUE(decode(f, {4096}, true, plane, countedThreads()).bytes == decode(f, {4096}, true, plane).bytes);
    }
  }
  EXPECT_GE(compared, 80);
  EXPECT_GT(CountedThreads::started().load(), startedBefore) << "some fixture was decoded on threads";
}

// A read that stops in the middle (the host's cancel ends the stream there)
// leaves no thread: the end joins those still decoding ahead.
TEST(TileImage, StoppingInTheMiddleLeavesNoThread) {
  for (const char* name : {"a_rice_i16", "a_gzip1_i16", "a_hcomp_i16_tiles", "a_plio_i16"}) {
    SCOPED_TRACE(name);
    Broken b = load(name);
    Source src{&b.file, b.hdu.data};
    TileStream s;
    ASSERT_EQ(tileStreamBegin(s, b.image, readAt, &src, -1, false, testCoders()), kTileOk);
    tileStreamUseThreads(s, countedThreads());
    const int startedBefore = CountedThreads::started().load();
    std::vector<char> half(size_t(b.image.imageBytes / 2));
    EXPECT_EQ(tileStreamRead(s, half.data(), int64_t(half.size())), int64_t(half.size()));
    EXPECT_GT(CountedThreads::started().load(), startedBefore);
    tileStreamEnd(s);
    EXPECT_EQ(CountedThreads::live().load(), 0);
    const std::string peer = readFile(kFixtures + "/" + name + ".astropy");
    EXPECT_TRUE(peer.compare(0, half.size(), std::string(half.data(), half.size())) == 0);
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
  for (const Case& c : cases)
  for (const TileThreads* threads : {static_cast<const TileThreads*>(nullptr), countedThreads()}) {
    SCOPED_TRACE(std::string(c.fixture) + (threads ? " on threads" : " one at a time"));
    Broken b = load(c.fixture);
    const int64_t rowAt = b.hdu.data + (c.row - 1) * b.image.rowBytes + b.image.compressed.offset;
    const int64_t count = big32(b.file, rowAt), offset = big32(b.file, rowAt + 4);
    if (c.flipAt == 0) {
      putBig32(b.file, rowAt, int32_t(count - 3));
    } else {
      const int64_t at = b.hdu.data + b.image.heapOffset + offset + (c.flipAt > 0 ? c.flipAt : count + c.flipAt);
      b.file[size_t(at)] = char(b.file[size_t(at)] ^ 0x5A);
    }
    Decoded d = decode(b.file, {4096}, false, -1, threads);
    EXPECT_EQ(d.result, kTileBadTile) << d.message;
    EXPECT_EQ(CountedThreads::live().load(), 0);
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
  EXPECT_EQ(tileStreamBegin(s, b.image, readAt, &src, -1, false, testCoders()), kTileReadError);
  EXPECT_STREQ(s.message, "reading the table of the tile-compressed image failed");
  tileStreamEnd(s);
  Source ok{&b.file, b.hdu.data};
  ASSERT_EQ(tileStreamBegin(s, b.image, readAt, &ok, -1, false, testCoders()), kTileOk);
  ok.fail = true;
  char out[16];
  EXPECT_EQ(tileStreamRead(s, out, 16), -1);
  EXPECT_EQ(s.error, kTileReadError);
  EXPECT_EQ(tileStreamRead(s, out, 16), -1) << "every call after an error answers it";
  tileStreamEnd(s);
}

// Compressed HDUs built here, for what no peer writes: 64-bit integers, and
// the ZSCALE, ZZERO and ZBLANK columns of quantised floats.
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

// ---- Work bounded by the planes handed out ----

// A PLIO_1 line list (current header form) of `instructions`.
std::string plioList(const std::vector<int>& instructions) {
  const int length = 7 + int(instructions.size());
  std::vector<int> words = {0, 7, -100, length & 0x7FFF, length >> 15, 0, 0};
  words.insert(words.end(), instructions.begin(), instructions.end());
  std::string out;
  for (int w : words) out += char((uint16_t(w) >> 8) & 0xFF), out += char(uint16_t(w) & 0xFF);
  return out;
}

// `lines` lines of `width` 16-bit samples, line L holding L + 1.
std::string be16Lines(int width, int lines) {
  std::string out;
  for (int line = 0; line < lines; ++line)
    for (int x = 0; x < width; ++x) out += char(0), out += char(line + 1);
  return out;
}

// Tiles deeper than the planes asked for: the band holds the planes asked
// for, and the tile is decoded as far as their last pixel, whatever follows.
TEST(TileImage, DeepTilesDecodeOnlyThePlanesAskedFor) {
  const int width = 50, height = 4, depth = 5000;
  const int64_t plane = int64_t(width) * height * 2;
  struct Case {
    const char* name;
    int64_t tileHeight;  // rows of a tile (several rows of tiles per plane when below `height`)
  } cases[] = {{"one tile", height}, {"two rows of tiles per plane", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each tile: its lines of the first three planes valued, zeros after,
    // and a broken instruction where no plane asked for reaches.
    std::string rows, heap;
    const int bands = height / int(c.tileHeight);
    std::vector<std::string> lists;
    for (int b = 0; b < bands; ++b) {
      std::vector<int> w;
      // Tile b holds rows b * tileHeight.. of every plane; value = global line + 1.
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < c.tileHeight; ++y) {
          const int v = p * height + b * int(c.tileHeight) + y + 1;
          w.push_back((1 << 12) | v);
          w.push_back(0);
          w.push_back((4 << 12) | width);
        }
      for (int64_t zeros = int64_t(width) * c.tileHeight * (depth - 3) - 100; zeros > 0; zeros -= 4095)
        w.push_back(int(std::min<int64_t>(zeros, 4095)));
      w.push_back(-1);  // no instruction: the tile is broken past the planes asked for
      const std::string list = plioList(w);
      rows += descriptor32(int64_t(list.size() / 2), int64_t(heap.size()));
      heap += list;
    }
    const std::string f = tiledFile(16, {width, height, depth}, {width, c.tileHeight, depth}, "PLIO_1",
                                    "1PI(" + std::to_string(heap.size() / 2) + ")", rows, heap);
    const Decoded d = decode(f, {1 << 30}, true, 3 * plane);
    ASSERT_EQ(d.result, kTileOk) << d.message;
    EXPECT_EQ(d.bytes, be16Lines(width, 3 * height));
    EXPECT_EQ(d.bandBytes, 3 * c.tileHeight * width * 2) << "a band of three planes, not " << depth;
    // Asked for all of it, the broken tile is found.
    if (c.tileHeight == height) {
      const Decoded all = decode(f);
      EXPECT_EQ(all.result, kTileBadTile);
      EXPECT_NE(all.message.find("is no instruction"), std::string::npos) << all.message;
    }
  }
}

// One-pixel tiles over many planes: the table rows of the planes asked for
// are read and held, not the table; a table too large to hold is refused.
TEST(TileImage, HoldsOnlyTheTableRowsOfThePlanesAskedFor) {
  const int width = 10, height = 10, depth = 1000;
  std::string rows;
  for (int p = 0; p < depth; ++p)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) rows += descriptor32(1, (x + y + p) % 256);
  std::string heap;
  for (int v = 0; v < 256; ++v) heap += char(v);
  const std::string f = tiledFile(8, {width, height, depth}, {1, 1, 1}, "NOCOMPRESS", "1PB(1)", rows, heap);
  const int64_t plane = width * height;
  const Decoded d = decode(f, {37}, true, 3 * plane);
  ASSERT_EQ(d.result, kTileOk) << d.message;
  std::string want;
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) want += char((x + y + p) % 256);
  EXPECT_EQ(d.bytes, want);
  EXPECT_EQ(d.tableRows, 3 * plane);
  EXPECT_EQ(d.bytesRead, 3 * plane * 8 + 3 * plane) << "the rows of three planes and a byte a tile";

  // 32767 x 32767 one-pixel tiles: 8 GiB of table for one plane.
  using testfits::card;
  std::string cards;
  for (const std::string& c :
       {card("XTENSION", "'BINTABLE'"), card("BITPIX", 8), card("NAXIS", 2), card("NAXIS1", 8),
        card("NAXIS2", 32767LL * 32767), card("PCOUNT", 1), card("GCOUNT", 1), card("TFIELDS", 1),
        card("TTYPE1", "'COMPRESSED_DATA'"), card("TFORM1", "'1PB(1)'"), card("ZIMAGE", "T"), card("ZBITPIX", 8),
        card("ZNAXIS", 2), card("ZNAXIS1", 32767), card("ZNAXIS2", 32767), card("ZTILE1", 1), card("ZTILE2", 1),
        card("ZCMPTYPE", "'NOCOMPRESS'"), testfits::rawCard("END")})
    cards += c;
  TiledImage im;
  char message[kTileMessageBytes];
  ASSERT_EQ(parseTiledImage(cards.data(), int64_t(cards.size() / 80), -1, &im, message), kTileOk) << message;
  Source src{&cards, 0};
  TileStream s;
  EXPECT_EQ(tileStreamBegin(s, im, readAt, &src, 32767LL * 32767, false, testCoders()), kTileUnsupported);
  EXPECT_STREQ(s.message,
               "the table rows of the planes opened (1073676289 tiles) take 8589410312 bytes, more than the 67108864 "
               "this reader holds");
  EXPECT_EQ(src.calls, 0) << "refused before a byte is read";
  tileStreamEnd(s);

  // From a forward-only source, tiles out of heap order are read ahead in
  // heap order; too many of them to order are refused.
  const int64_t many = kTileHeldTilesMax + 2048;  // 2048 x 1025 one-pixel tiles
  std::string manyRows;
  manyRows.reserve(size_t(many * 8));
  for (int64_t t = 0; t < many; ++t) manyRows += descriptor32(1, t % 2);
  const std::string manyFile = tiledFile(8, {2048, many / 2048}, {1, 1}, "NOCOMPRESS", "1PB(1)", manyRows, "ab");
  std::string walkError;
  std::vector<HduPlace> hdus = walkHdus(manyFile, &walkError);
  const HduPlace& h = hdus[size_t(compressedHdu(manyFile, hdus))];
  ASSERT_EQ(parseTiledImage(cardsOf(manyFile, h), h.cardCount, -1, &im, message), kTileOk) << message;
  Source manySource{&manyFile, h.data};
  EXPECT_EQ(tileStreamBegin(s, im, readAt, &manySource, -1, true, testCoders()), kTileUnsupported);
  EXPECT_EQ(std::string(s.message),
            "the tiles' bytes stand out of order in the heap of a file that is read front to back (gzip); " +
                std::to_string(many) + " tiles are more than the 2097152 this reader orders");
  tileStreamEnd(s);
  // The same tiles from a source that seeks are read as they come.
  const Decoded seeking = decode(manyFile);
  EXPECT_EQ(seeking.result, kTileOk) << seeking.message;
  EXPECT_EQ(seeking.bytes.size(), size_t(many));
}

// HCOMPRESS_1 tiles are two-dimensional (fpack refuses deeper ones): a
// deeper tile is refused by its ZTILEn, a plane-deep one is taken.
TEST(TileImage, HcompressTilesDeeperThanAPlaneAreRefused) {
  struct Case {
    std::vector<int64_t> tiles;
    int result;
    const char* message;
  } cases[] = {{{40, 40, 1}, kTileOk, ""},
               {{40, 40, 4}, kTileUnsupported, "HCOMPRESS_1 tiles have two dimensions, but ZTILE3 is 4"},
               {{40, 40, 1, 2}, kTileUnsupported, "HCOMPRESS_1 tiles have two dimensions, but ZTILE4 is 2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<int64_t> axes = {40, 40, 4};
    if (c.tiles.size() == 4) axes.push_back(2);
    int64_t rows = 1;
    for (size_t k = 0; k < axes.size(); ++k) rows *= (axes[k] + c.tiles[k] - 1) / c.tiles[k];
    const std::string f = tiledFile(16, axes, c.tiles, "HCOMPRESS_1", "1PB(10)", std::string(size_t(rows * 8), '\0'), "");
    std::string e;
    std::vector<HduPlace> hdus = walkHdus(f, &e);
    const HduPlace& h = hdus[size_t(compressedHdu(f, hdus))];
    TiledImage im;
    char message[kTileMessageBytes];
    EXPECT_EQ(parseTiledImage(cardsOf(f, h), h.cardCount, -1, &im, message), c.result);
    EXPECT_STREQ(message, c.message);
  }
}

// The dithering seed names a start in the 10000-number sequence: 1..10000.
TEST(TileImage, RefusesADitherSeedOutsideTheSequence) {
  const std::string fixture = "a_rice_f32_dither1";
  ASSERT_TRUE(exists(kFixtures + "/" + fixture + ".fits")) << "tile_fixtures.py writes " << fixture;
  struct Case {
    const char* seed;
    bool ok;
  } cases[] = {{"1", true}, {"10000", true}, {"0", false}, {"-5", false}, {"10001", false}, {"1099511627776", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    std::string f = readFile(kFixtures + "/" + fixture + ".fits");
    std::string e;
    std::vector<HduPlace> hdus = walkHdus(f, &e);
    const HduPlace& h = hdus[size_t(compressedHdu(f, hdus))];
    const int64_t at = findCard(f.data() + h.header, h.cardCount, "ZDITHER0");
    ASSERT_GE(at, 0);
    std::string value = c.seed;
    value.insert(0, 20 - value.size(), ' ');
    f.replace(size_t(h.header + at * 80 + 10), 20, value);
    const Decoded d = decode(f);
    if (c.ok) {
      EXPECT_EQ(d.result, kTileOk) << d.message;
      EXPECT_EQ(d.bytes.size(), size_t(d.image.imageBytes));
    } else {
      EXPECT_EQ(d.result, kTileBadHeader);
      EXPECT_EQ(d.message, std::string("tile 1 is dithered from ZDITHER0 ") + c.seed + ", outside 1..10000");
      EXPECT_TRUE(d.bytes.empty()) << "nothing handed out";
    }
  }
}

// ---- Inputs that once broke the reader (fuzz/regressions/open_main) ----

#ifndef STARVANE_OPEN_REGRESSIONS
#error "STARVANE_OPEN_REGRESSIONS names fuzz/regressions/open_main"
#endif

// Each is refused with its code and message before the reader holds what
// the file claims: a row read past its bytes, a tile's scratch of gigabytes.
TEST(TileImage, RegressionInputsAreRefusedBeforeTheyAreRead) {
  struct Case {
    const char* file;
    bool atParse;  // refused by parseTiledImage, else by tileStreamBegin
    int result;
    const char* message;
  } cases[] = {
      {"descriptor_wider_than_its_row_of_naxis1_0_read_past_the_table.fits", true, kTileBadHeader,
       "tile-compressed image: column COMPRESSED_DATA has format '0PB(474)'"},
      {"hcompress_stream_of_16_by_16_claiming_30000_by_30000_allocated_for_it.fits", false, kTileUnsupported,
       "HCOMPRESS_1 tiles of 30000 lines of 30000 take at least 5512620016 bytes to decode, more than the "
       "1073741824 this reader gives a tile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string f = readFile(std::string(STARVANE_OPEN_REGRESSIONS) + "/" + c.file);
    ASSERT_FALSE(f.empty());
    std::string e;
    std::vector<HduPlace> hdus = walkHdus(f, &e);
    const int at = compressedHdu(f, hdus);
    ASSERT_GE(at, 0) << e;
    const HduPlace& h = hdus[size_t(at)];
    TiledImage im;
    char message[kTileMessageBytes];
    const int parsed = parseTiledImage(cardsOf(f, h), h.cardCount, int64_t(f.size()) - h.data, &im, message);
    if (c.atParse) {
      EXPECT_EQ(parsed, c.result);
      EXPECT_STREQ(message, c.message);
      continue;
    }
    ASSERT_EQ(parsed, kTileOk) << message;
    Source src{&f, h.data};
    TileStream s;
    EXPECT_EQ(tileStreamBegin(s, im, readAt, &src), c.result);
    EXPECT_STREQ(s.message, c.message);
    EXPECT_EQ(src.calls, 0) << "refused before the table is read";
    EXPECT_TRUE(s.table == nullptr && s.band == nullptr && s.compressed == nullptr) << "nothing held";
    tileStreamEnd(s);
  }
}

// Every column the decoder reads holds one descriptor or one value a row;
// another repeat (0 makes the column narrower than what is read of it) is
// refused at the header, whichever column it is.
TEST(TileImage, RefusesTileColumnsOfAnotherRepeat) {
  struct Column {
    const char* name;
    const char* form;  // as the convention has it
    int64_t bytes;
  };
  const Column columns[] = {{"COMPRESSED_DATA", "1PB", 8}, {"GZIP_COMPRESSED_DATA", "1PB", 8},
                            {"UNCOMPRESSED_DATA", "1PE", 8}, {"ZSCALE", "1D", 8},
                            {"ZZERO", "1D", 8},            {"ZBLANK", "1J", 4}};
  // A 3 x 2 quantised float image, one row a tile, its integers stored raw.
  auto file = [&](int changed, const std::string& form, int64_t width) {
    std::vector<std::string> cards = {"TFIELDS =                    6"};
    int64_t rowBytes = 0;
    for (int i = 0; i < 6; ++i) {
      const std::string f = i == changed ? form : columns[i].form;
      cards.push_back("TTYPE" + std::to_string(i + 1) + "  = '" + columns[i].name + "'");
      cards.push_back("TFORM" + std::to_string(i + 1) + "  = '" + f + "'");
      rowBytes += i == changed ? width : columns[i].bytes;
    }
    for (const char* c : {"ZIMAGE  =                    T", "ZBITPIX =                  -32",
                          "ZNAXIS  =                    2", "ZNAXIS1 =                    3",
                          "ZNAXIS2 =                    2", "ZCMPTYPE= 'NOCOMPRESS'", "ZQUANTIZ= 'NO_DITHER'"})
      cards.push_back(c);
    std::string heap;
    std::vector<std::string> rows;
    for (int r = 0; r < 2; ++r) {
      std::string tile;
      for (int32_t v : {1, 2, 3}) tile += big(uint32_t(v * (r + 1)), 4);
      double scale = 0.5, zero = 10.0;
      uint64_t scaleBits, zeroBits;
      std::memcpy(&scaleBits, &scale, 8);
      std::memcpy(&zeroBits, &zero, 8);
      std::string row = big(tile.size(), 4) + big(heap.size(), 4) + big(0, 8) + big(0, 8) + big(scaleBits, 8) +
                        big(zeroBits, 8) + big(uint32_t(-7), 4);
      rows.push_back(row.substr(0, size_t(rowBytes)));  // the changed layout: its length alone matters
      heap += tile;
    }
    return compressedFile(cards, rowBytes, rows, heap);
  };
  const Decoded good = decode(file(-1, "", 0));
  ASSERT_EQ(good.result, kTileOk) << good.message;
  ASSERT_EQ(good.bytes.size(), 24u);
  for (int i = 0; i < 6; ++i) {
    const bool descriptor = columns[i].form[1] == 'P';
    const std::string type = std::string(columns[i].form + 1);
    for (int repeat : {0, 2}) {
      const std::string form = std::to_string(repeat) + type + (descriptor ? "(12)" : "");
      SCOPED_TRACE(std::string(columns[i].name) + " " + form);
      const Decoded d = decode(file(i, form, repeat * columns[i].bytes));
      EXPECT_EQ(d.result, kTileBadHeader);
      EXPECT_EQ(d.message, std::string("tile-compressed image: column ") + columns[i].name + " has format '" + form + "'");
    }
  }
}

// A tile's stated size bounds its decoding's scratch, checked before
// anything is allocated; tiles within the cap decode whatever their stream's
// length (a constant tile codes in 26 bytes at any size).
TEST(TileImage, HcompressScratchIsCappedBeforeAllocating) {
  // The 25-byte header of a stream of nx x ny values, bit planes as given,
  // then the end mark.
  auto stream = [](int32_t nx, int32_t ny, int64_t sumall, int planes) {
    std::string s = "\xDD\x99";
    s += big(uint32_t(nx), 4) + big(uint32_t(ny), 4) + big(0, 4) + big(uint64_t(sumall), 8);
    s += char(planes), s += char(0), s += char(0);
    if (planes == 0) s += char(0);  // end mark, then no sign bits
    return s;
  };
  // Within the cap: a constant 2048 x 2048 tile of 26 bytes decodes. Its
  // sum is halved at each of 11 levels but the last, which quarters it.
  {
    const int64_t kConstantSum = int64_t(5) << 12;
    const std::string tile = stream(2048, 2048, kConstantSum, 0);
    const std::string f = tiledFile(16, {2048, 2048}, {2048, 2048}, "HCOMPRESS_1", "1PB(26)",
                                    descriptor32(int64_t(tile.size()), 0), tile);
    const Decoded d = decode(f, {1 << 20});
    ASSERT_EQ(d.result, kTileOk) << d.message;
    ASSERT_EQ(d.bytes.size(), size_t(2048) * 2048 * 2);
    int64_t other = 0;
    for (size_t i = 0; i < d.bytes.size(); i += 2) other += d.bytes[i] != 0 || d.bytes[i + 1] != 5;
    EXPECT_EQ(other, 0) << "every value 5";
  }
  // The least scratch of a tile is what the stream's header can ask at least.
  EXPECT_EQ(hcompressLeastScratch(16, 16), 16 * 16 * 4 + 9 * 16 * 4 + 2 * 16 + 16);
  EXPECT_EQ(hcompressLeastScratch(0, 16), INT64_MAX);
  EXPECT_EQ(hcompressLeastScratch(int64_t(1) << 31, 1), INT64_MAX);
  // Past the cap once the stream's header asks for 64-bit values: refused
  // by the decoder before it makes its scratch.
  const std::string wide = stream(10000, 10000, 1, 40);
  HcompressScratch* scratch = nullptr;
  HcompressValues values;
  char why[kTileMessageBytes];
  EXPECT_EQ(hcompressDecodeTo(reinterpret_cast<const unsigned char*>(wide.data()), int64_t(wide.size()), 10000, 10000,
                              false, &scratch, &values, why, sizeof why),
            kHcompressTooLarge);
  EXPECT_STREQ(why,
               "an HCOMPRESS_1 tile of 10000 lines of 10000 in 64-bit values needs 1212580016 bytes to decode, more "
               "than the 1073741824 this reader gives a tile");
  EXPECT_EQ(scratch, nullptr) << "nothing allocated";
  EXPECT_LE(hcompressLeastScratch(10000, 10000), kHcompressScratchMax) << "the same tile passes the least check";
}

// Lossy HCOMPRESS_1 of a sky whose stars saturate, written by fpack: the
// decoded values step past the type's limits. 16- and 32-bit values are
// clamped to the limits (funpack and astropy clamp 16-bit ones; they wrap
// 32-bit ones, where we keep the saturated value the original holds); 8-bit
// ones are refused, as both peers refuse them.
TEST(TileImage, LossyHcompressClampsWhereTheSkySaturates) {
  // The stream's own values, tile by tile, without the sink's range.
  auto rawTiles = [](const std::string& f, const HduPlace& h, const TiledImage& im) {
    std::vector<std::vector<int64_t>> tiles;
    for (int64_t r = 0; r < im.rows; ++r) {
      const int64_t at = h.data + r * im.rowBytes + im.compressed.offset;
      const int64_t count = big32(f, at), offset = big32(f, at + 4);
      const int64_t lines = std::min(im.tile[1], im.axis[1] - (r / im.tilesAlong[0]) * im.tile[1]);
      const int64_t width = std::min(im.tile[0], im.axis[0] - (r % im.tilesAlong[0]) * im.tile[0]);
      std::vector<int64_t> v(size_t(lines * width));
      char why[kTileMessageBytes];
      EXPECT_EQ(hcompressDecode(reinterpret_cast<const unsigned char*>(f.data() + h.data + im.heapOffset + offset),
                                count, lines, width, im.hcompressSmooth, v.data(), why, sizeof why),
                kHcompressOk)
          << why;
      tiles.push_back(v);
    }
    return tiles;
  };
  auto sample = [](const std::string& bytes, int64_t i, int bitpix) {
    const int w = bitpix / 8;
    uint64_t u = 0;
    for (int k = 0; k < w; ++k) u = u << 8 | uint8_t(bytes[size_t(i * w + k)]);
    return w == 1 ? int64_t(u) : w == 2 ? int64_t(int16_t(u)) : int64_t(int32_t(u));
  };
  struct Case {
    const char* fixture;
    int zbitpix;
    bool low;  // saturated at the type's low limit
  } cases[] = {{"f_hcomp_i16_saturated_s4", 16, false},
               {"f_hcomp_i16_saturated_low_s16", 16, true},
               {"f_hcomp_i32_saturated_s4", 32, false},
               {"f_hcomp_i32_saturated_low_s4", 32, true},
               {"f_hcomp_u8_saturated_s4", 8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    Broken b = load(c.fixture);
    ASSERT_EQ(b.image.codec, kCodecHcompress);
    ASSERT_EQ(b.image.zbitpix, c.zbitpix);
    const int64_t lo = c.zbitpix == 8 ? 0 : c.zbitpix == 16 ? INT16_MIN : INT32_MIN;
    const int64_t hi = c.zbitpix == 8 ? 255 : c.zbitpix == 16 ? INT16_MAX : INT32_MAX;
    const int64_t bound = c.low ? lo : hi;
    // The image array the streams make, each value where its tile puts it.
    const std::vector<std::vector<int64_t>> tiles = rawTiles(b.file, b.hdu, b.image);
    const int64_t width = b.image.axis[0];
    std::vector<int64_t> raw(size_t(width * b.image.axis[1]));
    int64_t firstBadTile = 0, firstBad = 0, past = 0;
    for (int64_t r = 0; r < b.image.rows; ++r) {
      const int64_t x0 = (r % b.image.tilesAlong[0]) * b.image.tile[0], y0 = (r / b.image.tilesAlong[0]) * b.image.tile[1];
      const int64_t w = std::min(b.image.tile[0], width - x0);
      for (size_t i = 0; i < tiles[size_t(r)].size(); ++i) {
        const int64_t v = tiles[size_t(r)][i];
        raw[size_t((y0 + int64_t(i) / w) * width + x0 + int64_t(i) % w)] = v;
        if ((v < lo || v > hi) && !firstBadTile) firstBadTile = r + 1, firstBad = v;
        past += v < lo || v > hi;
      }
    }
    ASSERT_GT(past, 0) << "the fixture's streams step past the limits";
    const Decoded d = decode(b.file);
    if (c.zbitpix == 8) {
      EXPECT_EQ(d.result, kTileBadTile);
      EXPECT_EQ(d.message, "tile " + std::to_string(firstBadTile) + " (HCOMPRESS_1): value " + std::to_string(firstBad) +
                               " does not fit ZBITPIX 8");
      EXPECT_FALSE(exists(kFixtures + "/" + c.fixture + ".funpack")) << "funpack refuses it too";
      continue;
    }
    ASSERT_EQ(d.result, kTileOk) << d.message;
    ASSERT_EQ(int64_t(d.bytes.size()), b.image.imageBytes);
    const std::string funpack = readFile(kFixtures + "/" + c.fixture + ".funpack");
    ASSERT_EQ(funpack.size(), d.bytes.size());
    const std::string original = exists(kFixtures + "/" + c.fixture + ".original")
                                     ? readFile(kFixtures + "/" + c.fixture + ".original") : "";
    int64_t clamped = 0, wrappedByFunpack = 0;
    for (int64_t i = 0; i < int64_t(raw.size()); ++i) {
      const int64_t ours = sample(d.bytes, i, c.zbitpix), theirs = sample(funpack, i, c.zbitpix);
      const int64_t v = raw[size_t(i)];
      if (v >= lo && v <= hi) {
        ASSERT_EQ(ours, v) << "sample " << i;
        ASSERT_EQ(theirs, v) << "sample " << i;
        continue;
      }
      ++clamped;
      ASSERT_EQ(ours, v < lo ? lo : hi) << "sample " << i;
      if (c.zbitpix == 16) {
        ASSERT_EQ(theirs, ours) << "funpack clamps 16-bit values: sample " << i;
      } else {
        // funpack keeps the low 32 bits; the original was saturated there.
        ASSERT_EQ(theirs, int64_t(int32_t(uint32_t(uint64_t(v))))) << "sample " << i;
        ASSERT_EQ(sample(original, i, 32), bound) << "sample " << i;
        ++wrappedByFunpack;
      }
    }
    EXPECT_EQ(clamped, past);
    if (c.zbitpix == 32) {
      EXPECT_GT(wrappedByFunpack, 0);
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

// The .fz header carries the image's cards, its structure renamed, but not
// its checksums: they were the header's as read, and would not hold for the
// image as written.
TEST(FzHeader, ImageSumsAreNotCarried) {
  std::string image;
  for (const char* text : {"SIMPLE  =                    T", "BITPIX  =                   16",
                           "NAXIS   =                    2", "NAXIS1  =                    3",
                           "NAXIS2  =                    2", "EXTEND  =                    T",
                           "CHECKSUM= 'hcHjjc9ghcEghc9g'   / HDU checksum",
                           "DATASUM = '2503531142'         / data unit checksum",
                           "OBJECT  = 'M31     '", "END"}) {
    std::string card = text;
    card.resize(80, ' ');
    image += card;
  }
  const int64_t count = int64_t(image.size() / 80);
  const FzLayout layout{16, 3, 2, 1, false};
  std::vector<char> out(size_t(fzHeaderCapacity(count)));
  FzPatch patch;
  const int64_t bytes = buildFzHeader(image.data(), count, layout, out.data(), &patch);
  ASSERT_GT(bytes, 0);
  std::vector<std::string> keywords;
  for (int64_t i = 0; i < bytes / 80; ++i) keywords.emplace_back(out.data() + i * 80, 8);
  auto has = [&](const char* keyword) {
    std::string k = keyword;
    k.resize(8, ' ');
    return std::find(keywords.begin(), keywords.end(), k) != keywords.end();
  };
  for (const char* gone : {"CHECKSUM", "DATASUM", "ZHECKSUM", "ZDATASUM"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(has(gone));
  }
  for (const char* kept : {"ZSIMPLE", "ZBITPIX", "ZNAXIS1", "ZEXTEND", "OBJECT", "END"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(has(kept));
  }
}

}  // namespace
