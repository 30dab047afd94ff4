// HCOMPRESS_1 tile decoding: the H-transform of White (1992, "High-performance
// compression of astronomical images"), as the tiled-image convention stores
// it. Memory to memory; the stream layout is described in hcompress.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

enum HcompressResult : int {
  kHcompressOk = 0,
  kHcompressBadMagic,      // the stream does not begin DD 99
  kHcompressShortHeader,   // fewer than the 23 header bytes
  kHcompressWrongSize,     // nx, ny are not the tile's lines and width
  kHcompressBadPlanes,     // a bit-plane count above what 64-bit values hold
  kHcompressTruncated,     // the coded bits end before the last value
  kHcompressBadCode,       // a bit plane's format code is neither 0 nor 15, or no end marker
  kHcompressOverflow,      // coefficients too large to be inverted exactly
  kHcompressNoMemory,
  kHcompressTooLarge,      // the tile's decoding would need more than kHcompressScratchMax
};

// The most a tile's decoding holds. A stream's bytes bound nothing of its
// tile's size (a constant tile of any size codes in 26 bytes), so the tile's
// stated size is checked against this before anything is allocated. It
// takes a tile of about 175 million pixels in 32-bit values (13,000 x
// 13,000), 88 million where they need 64 bits; fpack's tiles are 16 lines.
constexpr int64_t kHcompressScratchMax = int64_t(1) << 30;

// The scratch a tile of `lines` x `width` takes at least (32-bit values, at
// most 16 bit planes): what a caller can check before it reads the tile.
int64_t hcompressLeastScratch(int64_t lines, int64_t width);

// The buffers of one tile's decoding, kept from tile to tile (grown to the
// largest tile met): a tile's values and a little over half as much again.
struct HcompressScratch;
void hcompressScratchFree(HcompressScratch* scratch);

// A decoded tile, lines x width values (width fastest) inside the scratch,
// valid until its next use: 32-bit where the stream's header shows that every
// value and every sum of the inversion fits, else 64-bit. One is null.
struct HcompressValues {
  const int32_t* narrow;
  const int64_t* wide;
};

// Decodes one tile of `lines` x `width` values. `smooth` asks for the
// smoothing of the inverse transform (the SMOOTH parameter; it acts only when
// the stream's scale is 2 or more). The stream's own nx, ny must equal lines,
// width: that is checked before any allocation, so the work is bounded by the
// tile, and so is the scratch against kHcompressScratchMax. `*scratch` may be
// null (it is made). On failure answers an
// HcompressResult with the reason in `why`.
int hcompressDecodeTo(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
                      HcompressScratch** scratch, HcompressValues* out, char* why, size_t whyBytes);
