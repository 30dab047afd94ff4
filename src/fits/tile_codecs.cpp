// HCOMPRESS_1 tiles into the sink, the byte scatter GZIP_1, GZIP_2 and raw
// tiles go through, and dequantisation.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/byte_order.h"
#include "codec/hcompress.h"
#include "codec/pixel_sink.h"
#include "fits/tile_image.h"
#include "fits/tile_internal.h"

bool hcompressDecodeTile(const unsigned char* in, int64_t inBytes, int64_t lines, bool smooth,
                         HcompressScratch** scratch, PixelSink& sink, char* why, size_t whyBytes) {
  HcompressValues v;
  if (hcompressDecodeTo(in, inBytes, lines, sink.lineWidth, smooth, scratch, &v, why, whyBytes) != kHcompressOk)
    return false;
  if (v.narrow)
    putLines(sink, v.narrow, lines);
  else
    putLines(sink, v.wide, lines);
  return true;
}

ByteScatter makeByteScatter(unsigned char* tileFirst, int slotBytes, int elementBytes, bool shuffled,
                            int64_t width, int64_t bandWidth, int64_t pixels) {
  ByteScatter b{};
  b.tileFirst = tileFirst;
  b.slotBytes = slotBytes;
  b.elementBytes = elementBytes;
  b.shuffled = shuffled;
  b.width = width;
  b.bandWidth = bandWidth;
  b.pixels = pixels;
  b.keep = pixels;
  b.at = tileFirst;
  b.lineLeft = width;
  return b;
}

bool scatterBytes(ByteScatter& b, const unsigned char* in, int64_t bytes) {
  const int64_t total = b.pixels * b.elementBytes;
  if (bytes > total - b.taken) return false;
  const int64_t skip = (b.bandWidth - b.width) * b.slotBytes;
  const unsigned char* end = in + bytes;
  if (!b.shuffled) {
    // Bytes past the kept pixels are dropped.
    const int64_t room = b.keep * b.elementBytes - b.taken;
    if (room < bytes) end = in + (room > 0 ? room : 0);
    while (in < end) {
      if (b.byteInElement == 0 && b.slotBytes == b.elementBytes && end - in >= b.elementBytes) {
        // Whole elements to the end of the tile line: one copy.
        int64_t n = (end - in) / b.elementBytes;
        if (n > b.lineLeft) n = b.lineLeft;
        std::memcpy(b.at, in, size_t(n * b.elementBytes));
        in += n * b.elementBytes;
        b.at += n * b.slotBytes;
        b.lineLeft -= n;
      } else {
        b.at[b.byteInElement] = *in++;
        if (++b.byteInElement < b.elementBytes) continue;
        b.byteInElement = 0;
        b.at += b.slotBytes;
        --b.lineLeft;
      }
      if (b.lineLeft == 0) {
        b.at += skip;
        b.lineLeft = b.width;
      }
    }
  } else {
    // Byte k of every pixel, pixel by pixel, then byte k + 1.
    int64_t planeLeft = b.pixels - b.taken % b.pixels;
    while (in < end) {
      if (b.pixels - planeLeft >= b.keep) {
        // The rest of this byte's group belongs to pixels not kept.
        const int64_t n = end - in < planeLeft ? end - in : planeLeft;
        in += n;
        planeLeft -= n;
        if (planeLeft == 0) {
          ++b.byteInElement;
          b.at = b.tileFirst;
          b.lineLeft = b.width;
          planeLeft = b.pixels;
        }
        continue;
      }
      b.at[b.byteInElement] = *in++;
      b.at += b.slotBytes;
      if (--b.lineLeft == 0) {
        b.at += skip;
        b.lineLeft = b.width;
      }
      if (--planeLeft == 0) {
        ++b.byteInElement;
        b.at = b.tileFirst;
        b.lineLeft = b.width;
        planeLeft = b.pixels;
      }
    }
  }
  b.taken += bytes;
  return true;
}

bool scatterDone(const ByteScatter& b) {
  return !b.shuffled && b.keep < b.pixels && b.taken >= b.keep * b.elementBytes;
}

namespace {

struct DitherTable {
  float values[kDitherCount];
  DitherTable() {
    // Park-Miller: seed = 16807 x seed mod (2^31 - 1), exact in 64 bits.
    int64_t seed = 1;
    for (float& v : values) {
      seed = seed * 16807 % 2147483647;
      v = static_cast<float>(static_cast<double>(seed) / 2147483647.0);
    }
  }
};

}  // namespace

const float* ditherSequence() {
  static const DitherTable table;
  return table.values;
}

void dequantizeTile(const Dequantizer& d, unsigned char* tileFirst, int slotBytes, int64_t width,
                    int64_t bandWidth, int64_t pixels) {
  // Reserved integers of SUBTRACTIVE_DITHER_2: an exact zero.
  constexpr int64_t kZeroValue = -2147483646;
  const float* rn = ditherSequence();
  const bool dither = d.method == kQuantizeDither1 || d.method == kQuantizeDither2;
  int64_t i0 = 0, i1 = 0;
  if (dither) {
    i0 = (d.tileIndex % kDitherCount + d.ditherSeed % kDitherCount - 1 + 2 * kDitherCount) % kDitherCount;
    i1 = static_cast<int64_t>(rn[i0] * 500.0f);
  }
  const int64_t skip = (bandWidth - width) * slotBytes;
  unsigned char* at = tileFirst;
  int64_t lineLeft = width;
  for (int64_t p = 0; p < pixels; ++p) {
    const int64_t q = int32_t(loadBig32(at));
    double v;
    if (d.hasNull && q == d.nullValue) {
      v = NAN;
    } else if (!dither) {
      v = double(q) * d.scale + d.zero;
    } else if (d.method == kQuantizeDither2 && q == kZeroValue) {
      v = 0.0;
    } else {
      v = (double(q) - double(rn[i1]) + 0.5) * d.scale + d.zero;
    }
    if (dither && ++i1 == kDitherCount) {
      // Every pixel moves the sequence on, nulls and zeros too.
      i0 = (i0 + 1) % kDitherCount;
      i1 = static_cast<int64_t>(rn[i0] * 500.0f);
    }
    if (d.outBytes == 4) {
      float f = static_cast<float>(v);
      uint32_t u;
      std::memcpy(&u, &f, 4);
      storeBig32(at, u);
    } else {
      uint64_t u;
      std::memcpy(&u, &v, 8);
      storeBig32(at, uint32_t(u >> 32));
      storeBig32(at + 4, uint32_t(u));
    }
    at += slotBytes;
    if (--lineLeft == 0) {
      at += skip;
      lineLeft = width;
    }
  }
}
