// The tile codecs and the band writers the decoder drives, open to tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fits/tile_image.h"

const char* tileCodecName(TileCodec codec);

// Writes one tile's pixels, in tile order, into their slots of the band
// (full-width lines of `slotBytes` per sample): `storeBytes` big-endian bytes
// of each value less `bias` at the start of its slot. Values outside [lo, hi]
// are noted, not stored wrongly: the tile is then refused; with `clamp` they
// are stored as the nearer bound instead. Only the first
// `keep` pixels have slots; the decoders stop once they are written.
struct PixelSink {
  unsigned char* at;       // the next pixel's slot
  int slotBytes;
  int storeBytes;          // 1, 2, 4 or 8
  int64_t lineWidth;       // tile pixels per line
  int64_t lineLeft;        // of the current line
  int64_t lineSkipBytes;   // from the end of a tile line to the start of the next
  int64_t lo, hi;
  int64_t bias;
  int64_t keep;
  int64_t written;
  bool clamp;
  bool outOfRange;
  int64_t badValue;        // the first value outside [lo, hi]

  void put(int64_t v) {
    if (written >= keep) return;
    if (v < lo || v > hi) {
      if (clamp) {
        v = v < lo ? lo : hi;
      } else {
        if (!outOfRange) badValue = v;
        outOfRange = true;
      }
    }
    const uint64_t u = static_cast<uint64_t>(v) - static_cast<uint64_t>(bias);
    switch (storeBytes) {
      case 1: at[0] = static_cast<unsigned char>(u); break;
      case 2:
        at[0] = static_cast<unsigned char>(u >> 8);
        at[1] = static_cast<unsigned char>(u);
        break;
      default:
        for (int k = storeBytes - 1, shift = 0; k >= 0; --k, shift += 8) at[k] = static_cast<unsigned char>(u >> shift);
    }
    next();
  }
  bool full() const { return written >= keep; }
  void next() {
    at += slotBytes;
    ++written;
    if (--lineLeft == 0) {
      at += lineSkipBytes;
      lineLeft = lineWidth;
    }
  }
};

// A sink over one tile of `width` x `lines` pixels whose first pixel's slot is
// `first`, in a band `bandWidth` samples wide.
PixelSink makePixelSink(unsigned char* first, int slotBytes, int storeBytes, int64_t width,
                        int64_t bandWidth, int64_t lo, int64_t hi);

// RICE_1: `pixels` values of `bytePix` bytes (1, 2 or 4) in blocks of
// `blockSize`. False, with the reason in `why`, when the bytes end before
// the last pixel or go on after it.
bool riceDecode(const unsigned char* in, int64_t inBytes, int64_t pixels, int bytePix,
                int blockSize, PixelSink& sink, char* why, size_t whyBytes);

// PLIO_1: an IRAF line list of `wordCount` big-endian 16-bit words making
// `pixels` values. False, with the reason in `why`, on a malformed list or
// one that makes another number of pixels (writers spell out trailing zeros).
bool plioDecode(const unsigned char* words, int64_t wordCount, int64_t pixels, PixelSink& sink,
                char* why, size_t whyBytes);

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
