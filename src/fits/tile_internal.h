// The tile decoder's own steps (HCOMPRESS_1 into the sink, the byte scatter,
// dequantisation), open to tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pixel_sink.h"
#include "fits/tile_image.h"

const char* tileCodecName(TileCodec codec);

// HCOMPRESS_1: one tile of `lines` lines of the sink's width, decoded in
// `*scratch` (made at the first tile, kept for the next). False, with the
// reason in `why`, when the stream is not that tile's or is damaged.
struct HcompressScratch;
bool hcompressDecodeTile(const unsigned char* in, int64_t inBytes, int64_t lines, bool smooth,
                         HcompressScratch** scratch, PixelSink& sink, char* why, size_t whyBytes);

// Big-endian elements of `elementBytes` arriving in pieces (gzip output, raw
// tiles) put into a tile's slots; with `shuffled` (GZIP_2) the bytes come
// grouped: every pixel's most significant byte first, then the next. Only
// the first `keep` pixels have slots; bytes of the others are dropped.
struct ByteScatter {
  unsigned char* tileFirst;  // first pixel's slot
  int slotBytes;
  int elementBytes;
  bool shuffled;
  int64_t width, bandWidth, pixels;
  int64_t keep;
  int64_t taken;             // bytes put so far
  // where the next byte goes
  unsigned char* at;
  int64_t lineLeft;
  int byteInElement;
};

ByteScatter makeByteScatter(unsigned char* tileFirst, int slotBytes, int elementBytes, bool shuffled,
                            int64_t width, int64_t bandWidth, int64_t pixels);
// Puts `bytes` more; false when they run past the tile's pixels x elementBytes.
bool scatterBytes(ByteScatter& b, const unsigned char* in, int64_t bytes);
// True when every slot is filled and no later byte can fill one (bytes in
// pixel order, the kept pixels short of the tile's): the rest need not be made.
bool scatterDone(const ByteScatter& b);

// The dithering sequence: 10000 numbers in [0, 1) from the Park-Miller
// generator (a = 16807, m = 2^31 - 1, seed 1), each rounded to float.
constexpr int kDitherCount = 10000;
const float* ditherSequence();

// What turns a tile's staged integers (big-endian int32 at the start of each
// slot) into floating-point samples, in place.
struct Dequantizer {
  double scale, zero;
  int method;          // TileQuantize
  bool hasNull;
  int64_t nullValue;
  int64_t tileIndex;   // the tile's table row, from 0
  int64_t ditherSeed;  // ZDITHER0
  int outBytes;        // 4 or 8
};
void dequantizeTile(const Dequantizer& d, unsigned char* tileFirst, int slotBytes, int64_t width,
                    int64_t bandWidth, int64_t pixels);
