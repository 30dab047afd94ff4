// RICE_1 and PLIO_1 decoding, HCOMPRESS_1 tiles into the sink, the byte scatter GZIP_1, GZIP_2 and raw tiles
// go through, and dequantisation.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fits/hcompress.h"
#include "fits/tile_image.h"
#include "fits/tile_internal.h"

namespace {

int leadingZeros64(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_clzll(v);
#else
  int n = 0;
  for (uint64_t bit = uint64_t(1) << 63; !(v & bit); bit >>= 1) ++n;
  return n;
#endif
}

// Bits most significant first; the valid ones stand at the top of `buffer`,
// zeros below them.
struct BitReader {
  const unsigned char* p;
  const unsigned char* end;
  uint64_t buffer;
  int bits;

  void refill() {
    while (bits <= 56 && p < end) {
      buffer |= uint64_t(*p++) << (56 - bits);
      bits += 8;
    }
  }
  // n at most 32.
  bool take(int n, uint32_t* v) {
    if (n == 0) {
      *v = 0;
      return true;
    }
    if (bits < n) {
      refill();
      if (bits < n) return false;
    }
    *v = static_cast<uint32_t>(buffer >> (64 - n));
    buffer <<= n;
    bits -= n;
    return true;
  }
  // Zero bits before the next 1, which is taken too.
  bool unary(uint64_t* zeros) {
    uint64_t count = 0;
    for (;;) {
      if (bits == 0) {
        refill();
        if (bits == 0) return false;
      }
      if (buffer == 0) {  // only zeros among the valid bits
        count += uint64_t(bits);
        bits = 0;
        continue;
      }
      int lz = leadingZeros64(buffer);
      count += uint64_t(lz);
      buffer <<= lz;
      buffer <<= 1;
      bits -= lz + 1;
      *zeros = count;
      return true;
    }
  }
  int64_t wholeBytesLeft() const { return (end - p) + bits / 8; }
};

struct RiceWidth {
  int fsBits, fsMax, rawBits;
  uint32_t mask;
};

int64_t riceValue(uint32_t v, int bytePix) {
  switch (bytePix) {
    case 1: return int64_t(v & 0xFFu);
    case 2: return int64_t(int16_t(uint16_t(v)));
    default: return int64_t(int32_t(v));
  }
}

// Whole lines of values into the sink, as put() would: the range checked a
// line at a time, 16-bit values stored without the per-value choice.
template <class T>
void putLines(PixelSink& sink, const T* v, int64_t lines) {
  const int64_t width = sink.lineWidth;
  if (sink.lineLeft != width || sink.storeBytes != 2 || sink.bias != 0 || sink.lo < INT16_MIN ||
      sink.hi > INT16_MAX) {
    for (int64_t i = 0; i < lines * width && !sink.full(); ++i) sink.put(int64_t(v[i]));
    return;
  }
  const T lo = T(sink.lo), hi = T(sink.hi);  // 16-bit bounds, which T holds
  for (int64_t y = 0; y < lines && !sink.full(); ++y, v += width) {
    if (sink.keep - sink.written < width) {  // the last line kept, in part
      for (int64_t x = 0; x < width && !sink.full(); ++x) sink.put(int64_t(v[x]));
      break;
    }
    unsigned char* at = sink.at;
    const int slot = sink.slotBytes;
    bool outside = false;
    for (int64_t x = 0; x < width; ++x, at += slot) {
      outside |= v[x] < lo || v[x] > hi;
      const uint64_t u = static_cast<uint64_t>(int64_t(v[x]));
      at[0] = static_cast<unsigned char>(u >> 8);
      at[1] = static_cast<unsigned char>(u);
    }
    if (outside) {  // again through put(), which notes the first
      for (int64_t x = 0; x < width; ++x) sink.put(int64_t(v[x]));
      continue;
    }
    sink.at = at + sink.lineSkipBytes;
    sink.written += width;
  }
}

}  // namespace

PixelSink makePixelSink(unsigned char* first, int slotBytes, int storeBytes, int64_t width,
                        int64_t bandWidth, int64_t lo, int64_t hi) {
  PixelSink s{};
  s.at = first;
  s.slotBytes = slotBytes;
  s.storeBytes = storeBytes;
  s.lineWidth = width;
  s.lineLeft = width;
  s.lineSkipBytes = (bandWidth - width) * slotBytes;
  s.lo = lo;
  s.hi = hi;
  s.keep = INT64_MAX;
  return s;
}

bool riceDecode(const unsigned char* in, int64_t inBytes, int64_t pixels, int bytePix,
                int blockSize, PixelSink& sink, char* why, size_t whyBytes) {
  static const RiceWidth widths[] = {{3, 6, 8, 0xFFu}, {4, 14, 16, 0xFFFFu}, {5, 25, 32, 0xFFFFFFFFu}};
  const RiceWidth& w = widths[bytePix == 1 ? 0 : bytePix == 2 ? 1 : 2];
  if (inBytes < bytePix) {
    std::snprintf(why, whyBytes, "RICE_1 data of %lld bytes hold no first pixel",
                  static_cast<long long>(inBytes));
    return false;
  }
  uint32_t last = 0;
  for (int k = 0; k < bytePix; ++k) last = (last << 8) | in[k];
  BitReader r{in + bytePix, in + inBytes, 0, 0};
  int64_t done = 0;  // pixels put
  auto ranOut = [&]() {
    std::snprintf(why, whyBytes, "RICE_1 data end after %lld of %lld pixels",
                  static_cast<long long>(done), static_cast<long long>(pixels));
    return false;
  };
  while (done < pixels) {
    if (sink.full()) return true;  // the rest is not handed out
    const int64_t n = pixels - done < blockSize ? pixels - done : blockSize;
    uint32_t code;
    if (!r.take(w.fsBits, &code)) return ranOut();
    const int fs = int(code) - 1;
    if (fs < 0) {
      // Every difference of the block is 0.
      const int64_t v = riceValue(last, bytePix);
      for (int64_t i = 0; i < n; ++i) sink.put(v);
      done += n;
      continue;
    }
    if (fs > w.fsMax) {
      std::snprintf(why, whyBytes, "RICE_1 block at pixel %lld has split code %d, above %d",
                    static_cast<long long>(done), int(code), w.fsMax + 1);
      return false;
    }
    for (int64_t i = 0; i < n; ++i) {
      uint32_t diff;
      if (fs == w.fsMax) {
        if (!r.take(w.rawBits, &diff)) return ranOut();
      } else {
        uint64_t top;
        uint32_t low;
        if (!r.unary(&top) || !r.take(fs, &low)) return ranOut();
        diff = static_cast<uint32_t>((top << fs) | low);
      }
      // Differences are folded to unsigned: 0, -1, 1, -2 ... as 0, 1, 2, 3 ...
      const uint32_t d = (diff & 1u) ? ~(diff >> 1) : (diff >> 1);
      last = (last + d) & w.mask;
      sink.put(riceValue(last, bytePix));
      ++done;
    }
  }
  const int64_t left = r.wholeBytesLeft();
  if (left > 0) {
    std::snprintf(why, whyBytes, "RICE_1 data go on for %lld bytes after the last of %lld pixels",
                  static_cast<long long>(left), static_cast<long long>(pixels));
    return false;
  }
  return true;
}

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

bool plioDecode(const unsigned char* words, int64_t wordCount, int64_t pixels, PixelSink& sink,
                char* why, size_t whyBytes) {
  auto word = [&](int64_t i) { return int(int16_t(uint16_t(words[2 * i] << 8 | words[2 * i + 1]))); };
  if (wordCount < 3) {
    std::snprintf(why, whyBytes, "PLIO_1 line list of %lld words has no header",
                  static_cast<long long>(wordCount));
    return false;
  }
  // Header: the old form gives the list's length in word 2; the current one
  // puts a negative number there, the header length in word 1 and the
  // length in words 3 and 4 (15 bits each).
  int64_t length, first;
  bool lengthOk = true;
  if (word(2) > 0) {
    length = word(2);
    first = 3;
  } else {
    if (wordCount < 5) {
      std::snprintf(why, whyBytes, "PLIO_1 line list of %lld words has no header",
                    static_cast<long long>(wordCount));
      return false;
    }
    lengthOk = word(3) >= 0 && word(4) >= 0;
    length = lengthOk ? (int64_t(word(4)) << 15) + word(3) : 0;
    first = word(1);
  }
  if (!lengthOk || length > wordCount || first < 3 || first > length) {
    std::snprintf(why, whyBytes,
                  "PLIO_1 line list header says %lld words from word %lld, but the tile holds %lld",
                  static_cast<long long>(length), static_cast<long long>(first),
                  static_cast<long long>(wordCount));
    return false;
  }
  int64_t x = 0;
  int64_t high = 1;  // the current high value
  auto emit = [&](int64_t v, int64_t n) {
    if (n > pixels - x) return false;
    for (int64_t i = 0; i < n && !sink.full(); ++i) sink.put(v);
    x += n;
    return true;
  };
  for (int64_t ip = first; ip < length; ++ip) {
    if (sink.full()) return true;  // the rest is not handed out
    const int w = word(ip);
    if (w < 0) {
      std::snprintf(why, whyBytes, "PLIO_1 word %lld (%04X) is no instruction",
                    static_cast<long long>(ip), unsigned(uint16_t(w)));
      return false;
    }
    const int op = w >> 12, data = w & 0xFFF;
    bool fits = true;
    switch (op) {
      case 0: fits = emit(0, data); break;            // run of zeros
      case 1:                                         // set the high value: 12 bits here, 15 more next
        if (ip + 1 >= length || word(ip + 1) < 0) {
          std::snprintf(why, whyBytes, "PLIO_1 set-high-value at word %lld has no second word",
                        static_cast<long long>(ip));
          return false;
        }
        high = (int64_t(word(ip + 1)) << 12) | data;
        ++ip;
        break;
      case 2: high += data; break;
      case 3: high -= data; break;
      case 4: fits = emit(high, data); break;         // run of the high value
      case 5:                                         // zeros, then one high value
        if (data == 0) {
          std::snprintf(why, whyBytes, "PLIO_1 word %lld is an empty zero-then-high run",
                        static_cast<long long>(ip));
          return false;
        }
        fits = emit(0, data - 1) && emit(high, 1);
        break;
      case 6: high += data; fits = emit(high, 1); break;
      case 7: high -= data; fits = emit(high, 1); break;
    }
    if (!fits) {
      std::snprintf(why, whyBytes, "PLIO_1 line list makes more than %lld pixels (word %lld)",
                    static_cast<long long>(pixels), static_cast<long long>(ip));
      return false;
    }
  }
  // Writers spell out trailing zeros too: a short list is a tile of another shape.
  if (x != pixels) {
    std::snprintf(why, whyBytes, "PLIO_1 line list makes %lld of %lld pixels", static_cast<long long>(x),
                  static_cast<long long>(pixels));
    return false;
  }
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

void storeBig32(unsigned char* at, uint32_t u) {
  at[0] = static_cast<unsigned char>(u >> 24);
  at[1] = static_cast<unsigned char>(u >> 16);
  at[2] = static_cast<unsigned char>(u >> 8);
  at[3] = static_cast<unsigned char>(u);
}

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
    const int64_t q = int32_t(uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3]);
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
