// The HCOMPRESS_1 decoder alone, on tile streams that astropy and fpack wrote
// (tile_fixtures.py), on those streams broken on purpose, and on hand-built
// streams of tiles no peer writes (under 4 values a side).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/hcompress.h"
#include "codec/hcompress_internal.h"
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

// One tile's stream and where its values stand in the image.
struct Tile {
  std::string stream;
  int64_t x0, y0, width, lines;
};

struct Fixture {
  TiledImage image{};
  std::vector<Tile> tiles;
  std::string funpack;  // funpack's image array, big-endian ZBITPIX samples
};

// The compressed HDU of a 2-D fixture, cut into its tiles' streams.
Fixture load(const std::string& name) {
  Fixture fx;
  const std::string f = readFile(kFixtures + "/" + name + ".fits");
  fx.funpack = readFile(kFixtures + "/" + name + ".funpack");
  int64_t at = 0;
  while (at < int64_t(f.size())) {
    int64_t end = -1, blocks = 0;
    while (end < 0 && at + (blocks + 1) * kBlockBytes <= int64_t(f.size()))
      end = findCard(f.data() + at, ++blocks * 36, "END");
    if (end < 0) break;
    HduSize size;
    char message[kTileMessageBytes];
    if (!hduDataSize(f.data() + at, end + 1, &size, message, sizeof message)) break;
    const int64_t data = at + blocks * kBlockBytes;
    if (isTileCompressedHeader(f.data() + at, end + 1) &&
        parseTiledImage(f.data() + at, end + 1, -1, &fx.image, message) == kTileOk) {
      const TiledImage& im = fx.image;
      for (int64_t t = 0; t < im.rows; ++t) {
        const unsigned char* d = reinterpret_cast<const unsigned char*>(f.data() + data + t * im.rowBytes + im.compressed.offset);
        const int64_t count = int64_t(uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]);
        const int64_t offset = int64_t(uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7]);
        Tile tile;
        tile.stream = f.substr(size_t(data + im.heapOffset + offset), size_t(count));
        tile.x0 = (t % im.tilesAlong[0]) * im.tile[0];
        tile.y0 = (t / im.tilesAlong[0]) * im.tile[1];
        tile.width = std::min(im.tile[0], im.axis[0] - tile.x0);
        tile.lines = std::min(im.tile[1], im.axis[1] - tile.y0);
        fx.tiles.push_back(tile);
      }
      return fx;
    }
    at = data + size.paddedBytes;
  }
  ADD_FAILURE() << name << ": no tile-compressed image";
  return fx;
}

int64_t funpackValue(const Fixture& fx, int64_t x, int64_t y) {
  const int bytes = fx.image.sampleBytes;
  const size_t at = size_t((y * fx.image.axis[0] + x) * bytes);
  uint64_t u = 0;
  for (int k = 0; k < bytes; ++k) u = u << 8 | uint8_t(fx.funpack[at + size_t(k)]);
  switch (bytes) {
    case 1: return int64_t(u);
    case 2: return int16_t(uint16_t(u));
    default: return int32_t(uint32_t(u));
  }
}

struct Result {
  int code;
  std::string why;
  std::vector<int64_t> values;
};

Result run(const std::string& stream, int64_t lines, int64_t width, bool smooth) {
  Result r;
  r.values.assign(size_t(lines * width), 0);
  char why[200] = "";
  r.code = hcompressDecode(reinterpret_cast<const unsigned char*>(stream.data()), int64_t(stream.size()), lines,
                           width, smooth, r.values.data(), why, sizeof why);
  r.why = why;
  return r;
}

// Samples of the tile that differ from funpack's.
int64_t differences(const Fixture& fx, const Tile& t, const std::vector<int64_t>& values) {
  int64_t n = 0;
  for (int64_t y = 0; y < t.lines; ++y)
    for (int64_t x = 0; x < t.width; ++x) n += values[size_t(y * t.width + x)] != funpackValue(fx, t.x0 + x, t.y0 + y);
  return n;
}

TEST(Hcompress, SmoothingIsWhatTheFlagAsks) {
  // Each tile as funpack decodes it with the file's SMOOTH = 1; decoded
  // without smoothing, the lossy tiles come out otherwise.
  for (const char* name : {"a_hcomp_i16_scale8_smooth", "a_hcomp_i16_square_scale30_smooth",
                           "a_hcomp_i16_odd_scale3_smooth", "a_hcomp_i32_neg_scale100_smooth"}) {
    SCOPED_TRACE(name);
    const Fixture fx = load(name);
    ASSERT_FALSE(fx.tiles.empty());
    ASSERT_TRUE(fx.image.hcompressSmooth);
    int64_t changedBySmoothing = 0;
    for (const Tile& t : fx.tiles) {
      const Result smooth = run(t.stream, t.lines, t.width, true);
      ASSERT_EQ(smooth.code, kHcompressOk) << smooth.why;
      EXPECT_EQ(differences(fx, t, smooth.values), 0);
      const Result plain = run(t.stream, t.lines, t.width, false);
      ASSERT_EQ(plain.code, kHcompressOk) << plain.why;
      changedBySmoothing += differences(fx, t, plain.values);
    }
    EXPECT_GT(changedBySmoothing, 0);
  }
  // Lossless streams: smoothing has nothing to move (it acts from scale 2).
  const Fixture fx = load("a_hcomp_i16_tiles");
  for (const Tile& t : fx.tiles) EXPECT_EQ(differences(fx, t, run(t.stream, t.lines, t.width, true).values), 0);
}

TEST(Hcompress, BothWidthsGiveTheSameValues) {
  // Tiles whose header bounds every sum below 2^31 are decoded in 32 bits,
  // the others in 64; each tile decoded both ways agrees, and integer images
  // agree with funpack (quantised floats are compared after dequantising, in
  // the tile tests). The fixtures hold tiles of both kinds.
  const char* const names[] = {
      "a_hcomp_i16", "a_hcomp_i16_tiles", "a_hcomp_i16_neg_scale5", "a_hcomp_i16_scale8_smooth",
      "a_hcomp_i16_square_scale30_smooth", "a_hcomp_i16_odd_scale3_smooth", "a_hcomp_i32",
      "a_hcomp_i32_neg_scale100_smooth", "a_hcomp_i32_scale2", "a_hcomp_u8", "a_hcomp_f32_dither1",
      "a_hcomp_f32_dither2_scale4", "a_hcomp_f32_scale6_smooth", "a_hcomp_f64_nodither", "f_hcomp_i16",
      "f_hcomp_i16_s4", "f_hcomp_i16_abs25_tiles", "f_hcomp_i32", "f_hcomp_i32_s2", "f_hcomp_f32", "f_hcomp_f32_s3"};
  int narrowTiles = 0, wideTiles = 0;
  HcompressScratch* scratch = nullptr;  // one for all, as a stream keeps it: tiles of every size in turn
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const Fixture fx = load(name);
    ASSERT_FALSE(fx.tiles.empty());
    const bool integers = fx.image.zbitpix > 0;
    for (size_t k = 0; k < fx.tiles.size(); ++k) {
      SCOPED_TRACE(k);
      const Tile& t = fx.tiles[k];
      const auto* in = reinterpret_cast<const unsigned char*>(t.stream.data());
      char why[200] = "";
      HcompressValues v;
      const int narrowOrWide = hcompressDecodeTo(in, int64_t(t.stream.size()), t.lines, t.width,
                                                 fx.image.hcompressSmooth, &scratch, &v, why, sizeof why);
      ASSERT_EQ(narrowOrWide, kHcompressOk) << why;
      ASSERT_TRUE((v.narrow == nullptr) != (v.wide == nullptr));
      (v.narrow ? narrowTiles : wideTiles) += 1;
      std::vector<int64_t> first(size_t(t.lines * t.width));
      for (size_t i = 0; i < first.size(); ++i) first[i] = v.narrow ? v.narrow[i] : v.wide[i];
      const int wide = hcompressDecodeWide(in, int64_t(t.stream.size()), t.lines, t.width, fx.image.hcompressSmooth,
                                           &scratch, &v, why, sizeof why);
      ASSERT_EQ(wide, kHcompressOk) << why;
      ASSERT_NE(v.wide, nullptr);
      EXPECT_EQ(first, std::vector<int64_t>(v.wide, v.wide + first.size()));
      if (integers) {
        EXPECT_EQ(differences(fx, t, first), 0);
      }
    }
  }
  hcompressScratchFree(scratch);
  EXPECT_GT(narrowTiles, 0);
  EXPECT_GT(wideTiles, 0);
}

TEST(Hcompress, TilesReachTheirPlaceInTheBandWithTheFirstValueOutOfRange) {
  // Each tile into a band wider than itself, 16-bit slots: with the full
  // 16-bit range, and with an upper bound at the tile's median, where the
  // first value above it (in tile order) is the one noted and every value
  // is still stored as its low 16 bits; whole, and kept only to the middle
  // of its second line. Around what is kept nothing changes.
  const Fixture fx = load("a_hcomp_i16_tiles");
  ASSERT_GT(fx.tiles.size(), 4u);
  const int64_t bandWidth = fx.image.axis[0] + 3;
  HcompressScratch* scratch = nullptr;
  for (size_t k = 0; k < fx.tiles.size(); ++k) {
    const Tile& t = fx.tiles[k];
    std::vector<int64_t> expected;
    for (int64_t y = 0; y < t.lines; ++y)
      for (int64_t x = 0; x < t.width; ++x) expected.push_back(funpackValue(fx, t.x0 + x, t.y0 + y));
    std::vector<int64_t> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    for (const int64_t hi : {int64_t(INT16_MAX), sorted[sorted.size() / 2]})
      for (const int64_t keep : {t.lines * t.width, t.width + t.width / 2}) {
        SCOPED_TRACE("tile " + std::to_string(k) + ", values up to " + std::to_string(hi) + ", " +
                     std::to_string(keep) + " kept");
        std::vector<unsigned char> band(size_t(bandWidth * t.lines * 2), 0xAB);
        PixelSink sink = makePixelSink(band.data() + t.x0 * 2, 2, 2, t.width, bandWidth, INT16_MIN, hi);
        sink.keep = keep;
        char why[200] = "";
        ASSERT_TRUE(hcompressDecodeTile(reinterpret_cast<const unsigned char*>(t.stream.data()),
                                        int64_t(t.stream.size()), t.lines, false, &scratch, sink, why, sizeof why))
            << why;
        EXPECT_EQ(sink.written, keep);
        const auto above = std::find_if(expected.begin(), expected.begin() + keep, [&](int64_t v) { return v > hi; });
        EXPECT_EQ(sink.outOfRange, above != expected.begin() + keep);
        if (above != expected.begin() + keep) {
          EXPECT_EQ(sink.badValue, *above);
        }
        int64_t wrong = 0;
        for (int64_t y = 0; y < t.lines; ++y)
          for (int64_t x = 0; x < bandWidth; ++x) {
            const unsigned char* at = band.data() + (y * bandWidth + x) * 2;
            const int64_t i = y * t.width + x - t.x0;  // in tile order
            const bool kept = x >= t.x0 && x < t.x0 + t.width && i < keep;
            const uint16_t want = kept ? uint16_t(expected[size_t(i)]) : 0xABAB;
            wrong += (at[0] << 8 | at[1]) != want;
          }
        EXPECT_EQ(wrong, 0);
      }
  }
  hcompressScratchFree(scratch);
}

std::string withByte(std::string s, size_t at, unsigned char v) {
  s[at] = char(v);
  return s;
}

std::string withBig(std::string s, size_t at, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) s[at + size_t(k)] = char(v >> (8 * (bytes - 1 - k)));
  return s;
}

TEST(Hcompress, DamagedStreamsAreToldApart) {
  const Fixture fx = load("f_hcomp_i16");
  ASSERT_FALSE(fx.tiles.empty());
  const Tile& t = fx.tiles[0];
  ASSERT_EQ(t.lines, 16);
  ASSERT_EQ(t.width, 60);
  const std::string& s = t.stream;
  const unsigned char firstData = uint8_t(s[25]);
  struct Case {
    const char* what;
    std::string stream;
    int64_t lines, width;
    int code;
    std::string why;
  } cases[] = {
      {"magic", withByte(s, 1, 0x98), 16, 60, kHcompressBadMagic, "HCOMPRESS_1 data do not begin with DD 99"},
      {"one byte", s.substr(0, 1), 16, 60, kHcompressBadMagic, "HCOMPRESS_1 data do not begin with DD 99"},
      {"header cut", s.substr(0, 24), 16, 60, kHcompressShortHeader,
       "HCOMPRESS_1 data of 24 bytes end inside the 25-byte header"},
      {"nx", withBig(s, 2, 17, 4), 16, 60, kHcompressWrongSize,
       "HCOMPRESS_1 data of 17 x 60 values in a tile of 16 lines of 60"},
      {"ny of 2^31 - 1", withBig(s, 6, 0x7FFFFFFF, 4), 16, 60, kHcompressWrongSize,
       "HCOMPRESS_1 data of 16 x 2147483647 values in a tile of 16 lines of 60"},
      {"negative nx", withBig(s, 2, 0xFFFFFFF0u, 4), 16, 60, kHcompressWrongSize,
       "HCOMPRESS_1 data of -16 x 60 values in a tile of 16 lines of 60"},
      {"the tile's size", s, 15, 64, kHcompressWrongSize,
       "HCOMPRESS_1 data of 16 x 60 values in a tile of 15 lines of 64"},
      {"planes", withByte(s, 23, 63), 16, 60, kHcompressBadPlanes, "HCOMPRESS_1 quadrant bit planes 63 exceed 62"},
      {"format code", withByte(s, 25, uint8_t(0x50 | (firstData & 0x0F))), 16, 60, kHcompressBadCode,
       "bit plane " + std::to_string(uint8_t(s[22]) - 1) + " has format code 5 (neither 0 nor 15)"},
      {"sumall", withBig(s, 14, uint64_t(1) << 60, 8), 16, 60, kHcompressOverflow,
       "HCOMPRESS_1 coefficient 1152921504606846976 times scale 1 is beyond 2^52"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = run(c.stream, c.lines, c.width, false);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.why, c.why);
  }
  // Cut anywhere after the header: the bits run out, and it says so.
  ASSERT_EQ(run(s, 16, 60, false).code, kHcompressOk);
  for (size_t n = 25; n < s.size(); ++n) {
    SCOPED_TRACE(n);
    const Result r = run(s.substr(0, n), 16, 60, false);
    EXPECT_EQ(r.code, kHcompressTruncated);
    EXPECT_EQ(r.why, "HCOMPRESS_1 data of " + std::to_string(n) + " bytes end before the last coefficient");
  }
}

TEST(Hcompress, EveryFlippedBitGivesValuesOrAReason) {
  // A lossy, smoothed stream: every single-bit change decodes or fails with
  // a reason (the sanitizer builds watch the arithmetic on the way).
  const Fixture fx = load("a_hcomp_i16_odd_scale3_smooth");
  ASSERT_EQ(fx.tiles.size(), 1u);
  const Tile& t = fx.tiles[0];
  std::set<int> seen;
  for (size_t bit = 0; bit < t.stream.size() * 8; ++bit) {
    std::string s = t.stream;
    s[bit / 8] = char(uint8_t(s[bit / 8]) ^ (0x80u >> (bit % 8)));
    const Result r = run(s, t.lines, t.width, true);
    seen.insert(r.code);
    if (r.code != kHcompressOk) {
      EXPECT_FALSE(r.why.empty()) << "bit " << bit;
    } else {
      EXPECT_TRUE(r.why.empty()) << "bit " << bit;
    }
  }
  EXPECT_TRUE(seen.count(kHcompressOk));
  EXPECT_TRUE(seen.count(kHcompressBadMagic));
  EXPECT_TRUE(seen.count(kHcompressWrongSize));
}

// Header bytes of a hand-built stream.
std::string header(int32_t nx, int32_t ny, int32_t scale, int64_t sumall, int p0, int p1, int p2) {
  std::string s = "\xDD\x99";
  s.resize(25);
  s = withBig(s, 2, uint32_t(nx), 4);
  s = withBig(s, 6, uint32_t(ny), 4);
  s = withBig(s, 10, uint32_t(scale), 4);
  s = withBig(s, 14, uint64_t(sumall), 8);
  s[22] = char(p0), s[23] = char(p1), s[24] = char(p2);
  return s;
}

TEST(Hcompress, TilesOfOneValueOrOneLine) {
  // One value: no transform, the value is sumall times the scale.
  const std::string one = header(1, 1, 0, -7, 0, 0, 0) + std::string(1, '\0');  // the end mark
  Result r = run(one, 1, 1, false);
  ASSERT_EQ(r.code, kHcompressOk) << r.why;
  EXPECT_EQ(r.values[0], -7);
  r = run(header(1, 1, 5, -7, 0, 0, 0) + std::string(1, '\0'), 1, 1, true);
  ASSERT_EQ(r.code, kHcompressOk) << r.why;
  EXPECT_EQ(r.values[0], -35);
  // Without the end mark the bits run out.
  EXPECT_EQ(run(header(1, 1, 0, -7, 0, 0, 0), 1, 1, false).code, kHcompressTruncated);
  // The wrong end mark.
  r = run(header(1, 1, 0, -7, 0, 0, 0) + "\x30", 1, 1, false);
  EXPECT_EQ(r.code, kHcompressBadCode);
  EXPECT_EQ(r.why, "the bit planes end with 3, not the end mark 0");

  // One line of 2, [a, b] = [3, 7]: the odd edge keeps the scale of whole
  // blocks, so sumall = 2 (a + b) = 20 and hy = 2 (b - a) = 8, in the
  // top-right quadrant; the empty bottom-left quadrant shares its plane count.
  // hy = 0b1000: four planes; the 1 x 1 quadrant's planes are direct (format
  // 0, then the 2 x 2 block's code: bit 3 for its one value), the empty
  // quadrant's are quadtrees of an empty root (1111, then 111110 for 0);
  // then the end mark 0000, and a sign bit 0 (positive) in the next byte.
  std::string bits = "00001000" "00000000" "00000000" "00000000";
  for (int p = 0; p < 4; ++p) bits += "1111111110";
  bits += "0000";
  auto pack = [](std::string b) {
    while (b.size() % 8) b += '0';
    b += "00000000";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 8) out += char(std::stoi(b.substr(i, 8), nullptr, 2));
    return out;
  };
  r = run(header(1, 2, 0, 20, 0, 4, 0) + pack(bits), 1, 2, false);
  ASSERT_EQ(r.code, kHcompressOk) << r.why;
  EXPECT_EQ(r.values, (std::vector<int64_t>{3, 7}));
  // A root that claims a value in the empty quadrant (000: the code of 1).
  std::string wrong = bits;
  wrong.replace(32 + 4, 6, "000000");
  r = run(header(1, 2, 0, 20, 0, 4, 0) + pack(wrong), 1, 2, false);
  EXPECT_EQ(r.code, kHcompressBadCode);
  EXPECT_EQ(r.why, "bit plane 3 of an empty quadrant is not empty");
}

}  // namespace
