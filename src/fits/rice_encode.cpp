#include "fits/rice_encode.h"

namespace {

// Bits gathered high first into a 64-bit word, flushed 32 bits at a time.
struct BitWriter {
  unsigned char* out;
  uint64_t word = 0;
  int bits = 0;  // pending in the low end of `word`, below 32 between calls

  void put(uint32_t value, int n) {
    // At most 32 bits at a time.
    word = (word << n) | (value & uint32_t((uint64_t(1) << n) - 1));
    bits += n;
    if (bits >= 32) {
      bits -= 32;
      const uint32_t high = uint32_t(word >> bits);
      out[0] = static_cast<unsigned char>(high >> 24);
      out[1] = static_cast<unsigned char>(high >> 16);
      out[2] = static_cast<unsigned char>(high >> 8);
      out[3] = static_cast<unsigned char>(high);
      out += 4;
    }
  }
  // `zeros` zero bits, then a one.
  void unary(uint32_t zeros) {
    while (zeros >= 31) {
      put(0, 31);
      zeros -= 31;
    }
    put(1, int(zeros) + 1);
  }
  void finish() {
    while (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<unsigned char>(word >> bits);
    }
    if (bits > 0) *out++ = static_cast<unsigned char>(word << (8 - bits));
    bits = 0;
  }
};

struct Width {
  int fsBits, fsMax, rawBits;
};

// Bits the split coding with `fs` takes for the block.
uint64_t splitCost(const uint32_t* diff, int n, int fs) {
  uint64_t bits = uint64_t(n) * uint64_t(fs + 1);
  for (int j = 0; j < n; ++j) bits += diff[j] >> fs;
  return bits;
}

template <typename T>
int64_t encode(const T* values, int64_t pixels, unsigned char* out, const Width& w) {
  if (pixels <= 0) return 0;
  BitWriter b{out};
  const uint32_t mask = w.rawBits == 8 ? 0xFFu : 0xFFFFu;
  uint32_t last = uint32_t(values[0]) & mask;
  b.put(last, w.rawBits);
  uint32_t diff[kRiceBlockSize];
  const int signBit = w.rawBits - 1;
  for (int64_t i = 0; i < pixels; i += kRiceBlockSize) {
    const int n = int(pixels - i < kRiceBlockSize ? pixels - i : kRiceBlockSize);
    uint64_t sum = 0;
    for (int j = 0; j < n; ++j) {
      const uint32_t next = uint32_t(values[i + j]) & mask;
      // The difference wrapped to the pixel's width, as a signed number.
      int32_t d = int32_t((next - last) & mask);
      if (d >> signBit) d -= int32_t(mask) + 1;
      diff[j] = d < 0 ? uint32_t(~(d * 2)) : uint32_t(d * 2);
      sum += diff[j];
      last = next;
    }
    if (sum == 0) {
      b.put(0, w.fsBits);
      continue;
    }
    // The split that the block's mean difference suggests (as the
    // convention's coder chooses it), or the differences raw when that
    // split would not save bits.
    const uint64_t mean = (sum - uint64_t(n / 2) - 1 + uint64_t(n)) / uint64_t(n);
    int fs = 0;
    for (uint64_t m = (mean > 0 ? mean - 1 : 0) >> 1; m > 0; m >>= 1) ++fs;
    int best = fs < w.fsMax ? fs : -1;
    if (best >= 0 && splitCost(diff, n, best) >= uint64_t(n) * uint64_t(w.rawBits)) best = -1;
    if (best < 0) {
      b.put(uint32_t(w.fsMax + 1), w.fsBits);
      for (int j = 0; j < n; ++j) b.put(diff[j], w.rawBits);
      continue;
    }
    b.put(uint32_t(best + 1), w.fsBits);
    const uint32_t lowMask = (1u << best) - 1u;
    for (int j = 0; j < n; ++j) {
      const uint32_t top = diff[j] >> best;
      // The high part's zeros, its closing one and the low bits in one go
      // when they fit 32 bits, as they nearly always do.
      if (top + 1 + uint32_t(best) <= 32) {
        b.put((1u << best) | (diff[j] & lowMask), int(top) + 1 + best);
      } else {
        b.unary(top);
        if (best > 0) b.put(diff[j] & lowMask, best);
      }
    }
  }
  b.finish();
  return b.out - out;
}

}  // namespace

int64_t riceEncodedBound(int64_t pixels, int bytePix) {
  if (pixels <= 0) return 0;
  const int fsBits = bytePix == 1 ? 3 : bytePix == 2 ? 4 : 5;
  const int64_t blocks = (pixels + kRiceBlockSize - 1) / kRiceBlockSize;
  // A block never costs more than its code and its differences raw.
  const int64_t bits = blocks * fsBits + pixels * 8 * bytePix;
  return bytePix + (bits + 7) / 8;
}

int64_t riceEncode8(const uint8_t* values, int64_t pixels, unsigned char* out) {
  return encode(values, pixels, out, Width{3, 6, 8});
}

int64_t riceEncode16(const uint16_t* values, int64_t pixels, unsigned char* out) {
  return encode(values, pixels, out, Width{4, 14, 16});
}
