#include "codec/rice_decode.h"

#include <cstdio>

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

}  // namespace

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
