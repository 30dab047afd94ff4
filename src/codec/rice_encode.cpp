#include "codec/rice_encode.h"

#include <cstring>

#include "codec/byte_order.h"

namespace {

// Bits gathered high first. The pending bits (fewer than 8 between puts)
// sit in the low end of `acc`; every put stores the whole word at `out`
// and moves on by the bytes it completed, so that no branch asks whether a
// word is full. The bytes past the last complete one are rewritten by the
// next put: the output needs kRiceEncodeSlack bytes beyond the code.
struct BitWriter {
  unsigned char* out;
  uint64_t acc = 0;
  unsigned bits = 0;

  // `n` (1 to 56) bits of `value`, which is below 2^n.
  void put(uint64_t value, unsigned n) {
    acc = (acc << n) | value;
    bits += n;
    storeBig64(out, acc << (64 - bits));
    out += bits >> 3;
    bits &= 7;
  }
  // The end of the code, the last byte filled with zeros (stored already).
  unsigned char* finish() const { return out + (bits > 0 ? 1 : 0); }
};

// The number of bits `m` needs (0 for 0).
inline int bitWidth(uint32_t m) {
#if defined(__GNUC__) || defined(__clang__)
  return m == 0 ? 0 : 32 - __builtin_clz(m);
#else
  int n = 0;
  for (; m > 0; m >>= 1) ++n;
  return n;
#endif
}

// The difference b - a wrapped to T's width and folded to unsigned
// (0, -1, 1, -2 ... as 0, 1, 2, 3 ...), still of T's width.
template <typename T>
inline T folded(T a, T b) {
  constexpr int kTop = int(sizeof(T)) * 8 - 1;
  const T d = T(b - a);
  return T(T(d << 1) ^ T(0u - unsigned(d >> kTop)));
}

template <typename T>
struct Width;
template <>
struct Width<uint8_t> {
  static constexpr int fsBits = 3, fsMax = 6, rawBits = 8;
};
template <>
struct Width<uint16_t> {
  static constexpr int fsBits = 4, fsMax = 14, rawBits = 16;
};

// The split the block's mean difference suggests, as the convention's coder
// chooses it; `n` is a constant for whole blocks, so the division is a shift.
inline int splitOf(uint32_t sum, uint32_t n) {
  const uint32_t mean = (sum - n / 2 - 1 + n) / n;
  return bitWidth((mean > 0 ? mean - 1 : 0) >> 1);
}

// The split coding of `n` differences with `fs` low bits: each one's high
// part in zeros, a closing one, and its low bits; `group` of them a put, when
// the caller knows that a group's codes fit 56 bits.
template <int group, typename T>
inline void putSplit(BitWriter& b, const T* diff, uint32_t n, int fs) {
  const uint32_t one = 1u << fs, lowMask = one - 1u;
  uint32_t j = 0;
  if (group > 1) {
    // The codes and lengths first, in a loop the vectoriser takes.
    T codes[kRiceBlockSize], lengths[kRiceBlockSize];
    const T first = T(one), low = T(lowMask), extra = T(1 + fs);
    for (int k = 0; k < kRiceBlockSize; ++k) {
      codes[k] = T(first | (diff[k] & low));
      lengths[k] = T((diff[k] >> fs) + extra);
    }
    if (group == 4) {
      // Two pairs made apart, then joined: shorter chains of shifts.
      for (; j + 4 <= n; j += 4) {
        const unsigned l1 = lengths[j + 1], l2 = lengths[j + 2], l3 = lengths[j + 3];
        const uint64_t high = (uint64_t(codes[j]) << l1) | codes[j + 1];
        const uint64_t lowPair = (uint64_t(codes[j + 2]) << l3) | codes[j + 3];
        b.put((high << (l2 + l3)) | lowPair, lengths[j] + l1 + l2 + l3);
      }
    } else {
      for (; j + 2 <= n; j += 2) {
        const unsigned l1 = lengths[j + 1];
        b.put((uint64_t(codes[j]) << l1) | codes[j + 1], lengths[j] + l1);
      }
    }
  }
  for (; j < n; ++j) {
    uint32_t top = uint32_t(diff[j]) >> fs;
    // At most 32 + 1 + 13 bits in one put; a longer run of zeros first goes alone.
    while (top > 32) {
      b.put(0, 32);
      top -= 32;
    }
    b.put(one | (uint32_t(diff[j]) & lowMask), top + 1 + unsigned(fs));
  }
}

template <typename T>
int64_t encode(const T* values, int64_t pixels, T offset, unsigned char* out) {
  typedef Width<T> W;
  if (pixels <= 0) return 0;
  BitWriter b{out};
  // Adding the offset to every value changes no difference: the first alone.
  b.put(T(values[0] + offset), W::rawBits);
  T diff[kRiceBlockSize] = {};  // all set: putSplit reads a partial block's whole array
  for (int64_t i = 0; i < pixels; i += kRiceBlockSize) {
    const T* v = values + i;
    uint32_t n = kRiceBlockSize;
    uint32_t sum = 0;
    T any = 0;  // every difference's bits, so at least the largest
    int fs;
    if (i > 0 && pixels - i >= kRiceBlockSize) {
      // A whole block after the first: each value against the one before,
      // in a loop of fixed length the vectoriser takes.
      for (int j = 0; j < kRiceBlockSize; ++j) {
        diff[j] = folded(v[j - 1], v[j]);
        sum += diff[j];
        any = T(any | diff[j]);
      }
      fs = splitOf(sum, kRiceBlockSize);
    } else {
      n = uint32_t(pixels - i < kRiceBlockSize ? pixels - i : kRiceBlockSize);
      T last = i > 0 ? v[-1] : v[0];
      for (uint32_t j = 0; j < n; ++j) {
        diff[j] = folded(last, v[j]);
        sum += diff[j];
        any = T(any | diff[j]);
        last = v[j];
      }
      fs = splitOf(sum, n);
    }
    if (sum == 0) {
      b.put(0, W::fsBits);
      continue;
    }
    // The differences raw when that split would not save bits. Each
    // sample's high part is at most its share of sum >> fs, so the exact
    // count is needed only when that bound reaches the raw size.
    bool raw = fs >= W::fsMax;
    const uint32_t rawCost = n * uint32_t(W::rawBits);
    if (!raw && n * uint32_t(fs + 1) + (sum >> fs) >= rawCost) {
      uint32_t cost = n * uint32_t(fs + 1);
      for (uint32_t j = 0; j < n; ++j) cost += uint32_t(diff[j]) >> fs;
      raw = cost >= rawCost;
    }
    if (raw) {
      b.put(uint32_t(W::fsMax + 1), W::fsBits);
      for (uint32_t j = 0; j < n; ++j) b.put(diff[j], W::rawBits);
      continue;
    }
    b.put(uint32_t(fs + 1), W::fsBits);
    // Samples go to the writer in groups as long as a group surely fits.
    const unsigned longest = (unsigned(any) >> fs) + 1 + unsigned(fs);
    if (4 * longest <= 56) {
      putSplit<4>(b, diff, n, fs);
    } else if (2 * longest <= 56) {
      putSplit<2>(b, diff, n, fs);
    } else {
      putSplit<1>(b, diff, n, fs);
    }
  }
  return b.finish() - out;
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
  return encode<uint8_t>(values, pixels, 0, out);
}

int64_t riceEncode16(const uint16_t* values, int64_t pixels, uint16_t offset, unsigned char* out) {
  return encode<uint16_t>(values, pixels, offset, out);
}
