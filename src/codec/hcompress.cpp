// HCOMPRESS_1: one tile of nx lines by ny values (ny fastest), coded as
//
//   bytes 0-1    magic DD 99
//   bytes 2-5    nx, big-endian signed 32-bit (the tile's lines)
//   bytes 6-9    ny (the tile's width)
//   bytes 10-13  scale: coefficients were divided by it (lossy when above 1)
//   bytes 14-21  sumall, big-endian signed 64-bit: the coefficient at [0, 0]
//   bytes 22-24  bit-plane counts of the quadrants: [0] for the top-left one,
//                [1] for both the top-right and the bottom-left, [2] for the
//                bottom-right
//   then bits, most significant first:
//     the magnitudes of the coefficients, quadrant by quadrant (top-left,
//     top-right, bottom-left, bottom-right: the quadrants split each axis
//     at (n + 1) / 2), each quadrant's bit planes from the highest down; a
//     plane starts with a 4-bit format code:
//       0   its bits follow directly, 4-bit codes of 2 x 2 blocks row by row;
//       15  a quadtree: the 4-bit code of the whole plane, then level by level
//           towards the pixels a code for each set bit of the level above, the
//           bits of a level visited from the last to the first.
//     A 4-bit code's bits 3, 2, 1, 0 stand for [2i, 2j], [2i, 2j+1],
//     [2i+1, 2j], [2i+1, 2j+1]. In a quadtree the codes are prefix-coded
//     (kCodes). After the four quadrants a 4-bit 0 ends the magnitudes.
//   from the next byte boundary, a sign bit (1: negative) for each nonzero
//   coefficient, in array order.
//
// The coefficients, times the scale, are inverted level by level: at level k
// (from the coarsest down to 0) the top ceil(nx / 2^k) x ceil(ny / 2^k) block
// is unshuffled along each axis (its first half to the even places, the rest
// to the odd), which puts in each 2 x 2 block the sum h0, the differences hx
// (along the lines), hy (along a line) and the cross difference hc; each is
// rounded to the precision the level keeps (multiples of 2^(k+1) for hx, hy,
// 2^k for hc), their low bits made consistent, and the four values are the
// sums h0 -+ hx -+ hy +- hc halved (quartered at level 0). With smoothing,
// before a level is inverted its differences are moved, by at most scale / 2,
// towards the slope the neighbouring sums suggest, where that keeps the
// values monotonic.
//
// Decoding keeps each quadrant's bit planes as 4-bit codes, 16 planes to a
// 64-bit word per 2 x 2 block, and turns them into values once; the inversion
// works level by level on the coefficients where they are stored (the
// unshuffle is folded into where the butterflies read).
#include "codec/hcompress.h"
#include "codec/hcompress_internal.h"

#include "codec/byte_order.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHeaderBytes = 25;
constexpr int kMaxPlanes = 62;  // magnitudes below 2^62 fit a signed 64-bit value
// Coefficients beyond this (after the scale) could overflow the 64-bit sums of
// the inversion and its smoothing; no image of 32-bit values comes near it.
constexpr int64_t kCoefficientLimit = int64_t(1) << 52;
constexpr int kPlanesPerWord = 16;  // 4-bit codes in a 64-bit word

// The prefix code of quadtree codes: value v is `bits` in `length` bits.
struct PrefixCode {
  unsigned bits;
  int length;
};
constexpr PrefixCode kCodes[16] = {{0x3e, 6}, {0x00, 3}, {0x01, 3}, {0x08, 4}, {0x02, 3}, {0x09, 4},
                                   {0x1a, 5}, {0x1b, 5}, {0x03, 3}, {0x1c, 5}, {0x0a, 4}, {0x1d, 5},
                                   {0x0b, 4}, {0x1e, 5}, {0x3f, 6}, {0x0c, 4}};
constexpr int kLongestCode = 6;

// The code each 6-bit look-ahead begins with. The code is complete, so every
// entry is filled.
struct PrefixTable {
  unsigned char value[1 << kLongestCode];
  unsigned char length[1 << kLongestCode];
  constexpr PrefixTable() : value(), length() {
    for (int v = 0; v < 16; ++v) {
      const int spare = kLongestCode - kCodes[v].length;
      for (unsigned low = 0; low < (1u << spare); ++low) {
        value[(kCodes[v].bits << spare) | low] = static_cast<unsigned char>(v);
        length[(kCodes[v].bits << spare) | low] = static_cast<unsigned char>(kCodes[v].length);
      }
    }
  }
};
constexpr PrefixTable kPrefix{};

long long ll(int64_t v) { return static_cast<long long>(v); }

// Bits most significant first. The `count` valid ones stand at the top of
// `buffer`; below them are zeros or the bits that follow.
struct Decoder {
  const unsigned char* p;
  const unsigned char* end;
  uint64_t buffer;
  int count;
  bool failed;
  int code;
  char* why;
  size_t whyBytes;

  bool fail(int result, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool truncated() { return fail(kHcompressTruncated, "the coded bits end early"); }

  // At least 57 bits afterwards, unless the bytes end first.
  void refill() {
    if (end - p >= 8) {
      buffer |= loadBig64(p) >> count;
      p += (63 - count) >> 3;
      count |= 56;
    } else {
      while (count <= 56 && p < end) {
        buffer |= uint64_t(*p++) << (56 - count);
        count += 8;
      }
    }
  }
  // n from 1 to 32.
  bool bits(int n, unsigned* v) {
    if (count < n) {
      refill();
      if (count < n) return truncated();
    }
    *v = static_cast<unsigned>(buffer >> (64 - n));
    buffer <<= n;
    count -= n;
    return true;
  }
  // A quadtree code.
  bool prefixed(unsigned* value) {
    if (count < kLongestCode) refill();
    const unsigned ahead = static_cast<unsigned>(buffer >> (64 - kLongestCode));
    const int length = kPrefix.length[ahead];
    if (length > count) return truncated();
    *value = kPrefix.value[ahead];
    buffer <<= length;
    count -= length;
    return true;
  }
  // The next byte begins the bits.
  void align() {
    const int partial = count & 7;
    buffer <<= partial;
    count -= partial;
  }
};

bool Decoder::fail(int result, const char* format, ...) {
  if (!failed) {
    failed = true;
    code = result;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, whyBytes, format, args);
    va_end(args);
  }
  return false;
}

int64_t ceilShift(int64_t n, int k) { return (n + (int64_t(1) << k) - 1) >> k; }

int ceilLog2(int64_t n) {
  int k = 0;
  while ((int64_t(1) << k) < n) ++k;
  return k;
}

uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

struct Quadrant {
  int64_t row0, col0, rows, cols;
  int planes;
};

// Positions (index bits) where bit s is 1 and bit t is 0.
constexpr uint64_t swapMask(int s, int t) {
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i)
    if ((i >> s & 1) && !(i >> t & 1)) m |= uint64_t(1) << i;
  return m;
}
template <int s, int t>
uint64_t swapIndexBits(uint64_t x) {
  constexpr int d = (1 << t) - (1 << s);
  constexpr uint64_t mask = swapMask(s, t);
  const uint64_t y = ((x >> d) ^ x) & mask;
  return x ^ y ^ (y << d);
}
// Bit q of code b (bit 4b + q) to bit 16q + b: four 16-bit magnitudes, the
// one of code bit q in bits 16q to 16q + 15.
inline __attribute__((always_inline)) uint64_t transposeCodes(uint64_t x) {
  x = swapIndexBits<0, 4>(x);
  x = swapIndexBits<0, 2>(x);
  x = swapIndexBits<1, 5>(x);
  return swapIndexBits<1, 3>(x);
}

// What one quadrant's decoding works in: `words` x blocks codes (word w
// holding planes 16w to 16w + 15 of each block, block-row by block-row), and
// two grids of a quadtree's levels.
struct QuadrantScratch {
  uint64_t* codes;
  unsigned char* gridA;
  unsigned char* gridB;
};

// The codes of level m - 1 from those of level m (`upper`, uRows x uCols),
// read from the stream for each set bit, from the last to the first. Level 1
// goes into the plane's word (`plane`, shifted by `shift`), higher ones into
// `lower` (lRows x lCols).
bool expandLevel(Decoder& d, const unsigned char* upper, int64_t uRows, int64_t uCols, int64_t lRows,
                 int64_t lCols, unsigned char* lower, uint64_t* plane, int shift) {
  if (!plane) std::memset(lower, 0, size_t(lRows * lCols));
  for (int64_t R = uRows - 1; R >= 0; --R) {
    const unsigned char* u = upper + R * uCols;
    for (int rp = 1; rp >= 0; --rp) {
      const int64_t r = 2 * R + rp;
      if (r >= lRows) continue;
      const int evenBit = 3 - 2 * rp;  // of column 2C; column 2C + 1 has the bit below
      const unsigned mask = 3u << (evenBit - 1);
      const uint64_t mask8 = uint64_t(mask) * 0x0101010101010101ull;
      for (int64_t C = uCols - 1; C >= 0; --C) {
        // Eight upper codes without a bit for this line: nothing to read.
        while (C >= 7 && (load64(u + C - 7) & mask8) == 0) C -= 8;
        if (C < 0) break;
        const unsigned code = u[C];
        if (!(code & mask)) continue;
        const int64_t c = 2 * C;
        for (int k = 1; k >= 0; --k) {
          if (c + k >= lCols || !(code >> (evenBit - k) & 1)) continue;
          unsigned v = 0;
          if (!d.prefixed(&v)) return false;
          if (plane)
            plane[r * lCols + c + k] |= uint64_t(v) << shift;
          else
            lower[r * lCols + c + k] = static_cast<unsigned char>(v);
        }
      }
    }
  }
  return true;
}

// One quadrant's bit planes into its codes.
bool decodePlanes(Decoder& d, const Quadrant& q, const QuadrantScratch& s) {
  const int levels = ceilLog2(q.rows > q.cols ? q.rows : q.cols);
  const int64_t blockCols = (q.cols + 1) / 2;
  const int64_t blocks = ((q.rows + 1) / 2) * blockCols;
  for (int bit = q.planes - 1; bit >= 0; --bit) {
    uint64_t* plane = s.codes + (bit / kPlanesPerWord) * blocks;
    const int shift = 4 * (bit % kPlanesPerWord);
    unsigned format = 0;
    if (!d.bits(4, &format)) return false;
    if (format == 0) {
      for (int64_t i = 0; i < blocks;) {
        if (d.count < 4) {
          d.refill();
          if (d.count < 4) return d.truncated();
        }
        int64_t n = d.count / 4;
        if (n > blocks - i) n = blocks - i;
        for (const int64_t stop = i + n; i < stop; ++i) {
          plane[i] |= (d.buffer >> 60) << shift;
          d.buffer <<= 4;
        }
        d.count -= int(4 * n);
      }
      continue;
    }
    if (format != 15)
      return d.fail(kHcompressBadCode, "bit plane %d has format code %u (neither 0 nor 15)", bit, format);
    unsigned root = 0;
    if (!d.prefixed(&root)) return false;
    if (blocks == 0) {
      // A quadrant of no values (a tile one line or one value wide) has only its root.
      if (root != 0) return d.fail(kHcompressBadCode, "bit plane %d of an empty quadrant is not empty", bit);
      continue;
    }
    if (levels <= 1) {  // the root is the one block's code
      plane[0] |= uint64_t(root) << shift;
      continue;
    }
    unsigned char* upper = s.gridA;
    unsigned char* lower = s.gridB;
    upper[0] = static_cast<unsigned char>(root);
    for (int m = levels - 1; m >= 1; --m) {
      const int64_t uRows = ceilShift(q.rows, m + 1), uCols = ceilShift(q.cols, m + 1);
      const int64_t lRows = ceilShift(q.rows, m), lCols = ceilShift(q.cols, m);
      if (!expandLevel(d, upper, uRows, uCols, lRows, lCols, lower, m == 1 ? plane : nullptr, shift)) return false;
      unsigned char* t = upper;
      upper = lower;
      lower = t;
    }
  }
  return true;
}

// The quadrant's codes as magnitudes in its place of `values` (lines
// `stride` apart); bits of places beyond an odd edge are dropped.
template <class T>
void placeMagnitudes(const Quadrant& q, const uint64_t* codes, int64_t stride, T* values) {
  const int words = (q.planes + kPlanesPerWord - 1) / kPlanesPerWord;
  const int64_t blockRows = (q.rows + 1) / 2, blockCols = (q.cols + 1) / 2;
  const int64_t blocks = blockRows * blockCols;
  for (int64_t br = 0; br < blockRows; ++br) {
    T* line0 = values + (q.row0 + 2 * br) * stride + q.col0;
    T* line1 = line0 + stride;
    const bool second = 2 * br + 1 < q.rows;
    for (int64_t bc = 0; bc < blockCols; ++bc) {
      const int64_t i = br * blockCols + bc;
      uint64_t m[4] = {0, 0, 0, 0};  // of code bits 3, 2, 1, 0
      if (words == 1) {  // the common case: up to 16 planes
        const uint64_t t = transposeCodes(codes[i]);
        m[0] = t >> 48, m[1] = (t >> 32) & 0xFFFF, m[2] = (t >> 16) & 0xFFFF, m[3] = t & 0xFFFF;
      } else {
        for (int w = 0; w < words; ++w) {
          const uint64_t t = transposeCodes(codes[w * blocks + i]);
          const int up = kPlanesPerWord * w;
          for (int k = 0; k < 4; ++k) m[k] |= ((t >> (16 * (3 - k))) & 0xFFFF) << up;
        }
      }
      const int64_t c = 2 * bc;
      const bool right = c + 1 < q.cols;
      line0[c] = T(m[0]);
      if (right) line0[c + 1] = T(m[1]);
      if (second) {
        line1[c] = T(m[2]);
        if (right) line1[c + 1] = T(m[3]);
      }
    }
  }
}

int64_t min2(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max2(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return max2(min2(v, hi), lo); }

// Rounds to a multiple of `step` (a power of 2, at least 2), halves away
// from zero.
template <class T>
T roundTo(T v, T step) {
  return T((v + step / 2 - T(v < 0)) & -step);
}

// Moves hx, hy and hc of one level's block (rows x cols as the level
// interleaves them; stored with h0 in the top-left (rows + 1) / 2 x
// (cols + 1) / 2, hx below, hy beside, hc diagonal) towards the slopes of the
// neighbouring sums, by at most scale / 2 (the most that rounding to the
// scale can have lost). Edge blocks keep theirs. In 64-bit arithmetic whatever
// the values are stored in.
template <class T>
void smoothLevel(T* a, int64_t rows, int64_t cols, int64_t stride, int64_t scale) {
  const int64_t most = scale / 2;
  if (most <= 0) return;
  const int64_t hr = (rows + 1) / 2, hc = (cols + 1) / 2;
  auto at = [&](int64_t i, int64_t j) -> T& { return a[((i >> 1) + (i & 1) * hr) * stride + (j >> 1) + (j & 1) * hc]; };
  auto get = [&](int64_t i, int64_t j) -> int64_t { return at(i, j); };
  // A change of `target - 8 x coefficient` (or 64 x), divided towards zero.
  auto nudge = [&](T& coefficient, int64_t target, int64_t lo, int64_t hi, int64_t weight) {
    if (lo >= hi) return;  // monotonicity would want a flat slope: leave it
    const int64_t c = coefficient;
    const int64_t change = (clampTo(target, lo, hi) - c * weight) / weight;
    coefficient = T(c + clampTo(change, -most, most));
  };
  // hx from the sums above and below.
  for (int64_t i = 2; i < rows - 2; i += 2)
    for (int64_t j = 0; j < cols; j += 2) {
      const int64_t hm = get(i - 2, j), h0 = get(i, j), hp = get(i + 2, j);
      nudge(at(i + 1, j), hp - hm, min2(max2(hp - h0, h0 - hm), 0) * 4, max2(min2(hp - h0, h0 - hm), 0) * 4, 8);
    }
  // hy from the sums beside.
  for (int64_t i = 0; i < rows; i += 2)
    for (int64_t j = 2; j < cols - 2; j += 2) {
      const int64_t hm = get(i, j - 2), h0 = get(i, j), hp = get(i, j + 2);
      nudge(at(i, j + 1), hp - hm, min2(max2(hp - h0, h0 - hm), 0) * 4, max2(min2(hp - h0, h0 - hm), 0) * 4, 8);
    }
  // hc from the four diagonal sums, given this block's slopes.
  for (int64_t i = 2; i < rows - 2; i += 2)
    for (int64_t j = 2; j < cols - 2; j += 2) {
      const int64_t hmm = get(i - 2, j - 2), hpm = get(i + 2, j - 2), hmp = get(i - 2, j + 2), hpp = get(i + 2, j + 2);
      const int64_t h0 = get(i, j);
      const int64_t hx2 = get(i + 1, j) * 2, hy2 = get(i, j + 1) * 2;
      const int64_t hi = min2(min2(max2(hpp - h0, 0) - hx2 - hy2, max2(h0 - hpm, 0) + hx2 - hy2),
                              min2(max2(h0 - hmp, 0) - hx2 + hy2, max2(hmm - h0, 0) + hx2 + hy2)) * 16;
      const int64_t lo = max2(max2(min2(hpp - h0, 0) - hx2 - hy2, min2(h0 - hpm, 0) + hx2 - hy2),
                              max2(min2(h0 - hmp, 0) - hx2 + hy2, min2(hmm - h0, 0) + hx2 + hy2)) * 16;
      nudge(at(i + 1, j + 1), hpp + hmm - hmp - hpm, lo, hi, 64);
    }
}

// `magnitude` toward zero or away from it as `value`'s sign says: v - m for
// v >= 0, v + m below.
template <class T>
T inward(T value, T magnitude) {
  const T s = T(value >> (sizeof(T) * 8 - 1));  // 0 or -1
  return T(value - ((magnitude ^ s) - s));
}

// One line pair of a level: h0 and hy from `h` (h0 in [0, hc), hy after),
// hx and hc from `x` alike, into lines s0 and s1 interleaved.
template <class T, bool roundHc>
void butterflies(const T* h, const T* x, int64_t pairs, int64_t hc, T bit0, int shift, T* s0, T* s1) {
  const T bit1 = T(bit0 * 2);
  for (int64_t j = 0; j < pairs; ++j) {
    T h0 = h[j];
    T hx = roundTo<T>(x[j], bit1), hy = roundTo<T>(h[hc + j], bit1);
    const T hcv = roundHc ? roundTo<T>(x[hc + j], bit0) : x[hc + j];
    // hc's lowest kept bit belongs to hx and hy too, and the bit above it
    // of all three to h0.
    const T low0 = T(hcv & bit0);
    hx = inward<T>(hx, low0);
    hy = inward<T>(hy, low0);
    const T low1 = T((hcv ^ hx ^ hy) & bit1);
    h0 = h0 >= 0 ? T(h0 + low0 - low1) : T(h0 + (low0 == 0 ? low1 : T(low0 - low1)));
    s1[2 * j + 1] = T((h0 + hx + hy + hcv) >> shift);
    s1[2 * j] = T((h0 + hx - hy - hcv) >> shift);
    s0[2 * j + 1] = T((h0 - hx + hy - hcv) >> shift);
    s0[2 * j] = T((h0 - hx - hy + hcv) >> shift);
  }
}

// The inverse H-transform of nx x ny coefficients, in place. `tmp` holds
// (nx / 2 + 1) x ny values.
template <class T>
void invert(T* a, int64_t nx, int64_t ny, bool smooth, int64_t scale, T* tmp) {
  const int levels = ceilLog2(nx > ny ? nx : ny);
  if (levels == 0) return;  // one value: its coefficient
  a[0] = roundTo<T>(a[0], T(T(1) << (levels + 1)));
  for (int k = levels - 1; k >= 0; --k) {
    const int64_t rows = ceilShift(nx, k), cols = ceilShift(ny, k);
    const int64_t hr = (rows + 1) / 2, hc = (cols + 1) / 2;  // lines and columns of h0
    const int64_t xRows = rows / 2, pairs = cols / 2;
    if (smooth) smoothLevel(a, rows, cols, ny, scale);
    // The lines of hx and hc aside, so that the outputs may take their place;
    // and the first line of h0 (the others lie above where they are written).
    T* xs = tmp;
    for (int64_t i = 0; i < xRows; ++i) std::memcpy(xs + i * cols, a + (hr + i) * ny, size_t(cols) * sizeof(T));
    T* first = tmp + xRows * cols;
    std::memcpy(first, a, size_t(cols) * sizeof(T));
    const T bit0 = T(T(1) << k), bit1 = T(bit0 * 2);
    const int shift = k == 0 ? 2 : 1;
    for (int64_t i = hr - 1; i >= 0; --i) {
      const T* h = i == 0 ? first : a + i * ny;
      T* s0 = a + 2 * i * ny;
      if (i < xRows) {
        T* s1 = s0 + ny;
        const T* x = xs + i * cols;
        if (k > 0)
          butterflies<T, true>(h, x, pairs, hc, bit0, shift, s0, s1);
        else
          butterflies<T, false>(h, x, pairs, hc, bit0, shift, s0, s1);
        if (cols & 1) {  // the last column: h0 and hx only
          const int64_t j = hc - 1;
          const T hx = roundTo<T>(x[j], bit1);
          const T low1 = T(hx & bit1);
          const T h0 = h[j] >= 0 ? T(h[j] - low1) : T(h[j] + low1);
          s1[cols - 1] = T((h0 + hx) >> shift);
          s0[cols - 1] = T((h0 - hx) >> shift);
        }
      } else {  // the last line: h0 and hy only
        for (int64_t j = 0; j < pairs; ++j) {
          const T hy = roundTo<T>(h[hc + j], bit1);
          const T low1 = T(hy & bit1);
          const T h0 = h[j] >= 0 ? T(h[j] - low1) : T(h[j] + low1);
          s0[2 * j + 1] = T((h0 + hy) >> shift);
          s0[2 * j] = T((h0 - hy) >> shift);
        }
        if (cols & 1) s0[cols - 1] = T(h[hc - 1] >> shift);
      }
    }
  }
}

// Whether 32-bit values hold every coefficient (times the scale, nudged by
// smoothing), every value and every sum of the inversion, from the header
// alone. At a level, h0 is at most B, the others at most R (plus what their
// rounding and low-bit fixes add, below 2^(k+2)): sums stay below
// B + 3R + 2^(k+3), and the next level's h0 below half of that and 1.
bool fitsInt32(int64_t nx, int64_t ny, const int planes[3], int64_t sumall, int64_t factor, bool smooth) {
  constexpr int64_t kLimit = int64_t(1) << 31;
  const int maxPlanes = planes[0] > planes[1] ? (planes[0] > planes[2] ? planes[0] : planes[2])
                                              : (planes[1] > planes[2] ? planes[1] : planes[2]);
  if (maxPlanes > 30 || factor >= kLimit) return false;
  int64_t r = ((int64_t(1) << maxPlanes) - 1) * factor;  // below 2^61
  if (smooth) r += factor / 2;
  if (r >= kLimit) return false;
  if (sumall >= kLimit || sumall <= -kLimit) return false;
  int64_t b = (sumall < 0 ? -sumall : sumall) * factor;  // below 2^62
  const int levels = ceilLog2(nx > ny ? nx : ny);
  if (levels > 26) return false;
  if (levels > 0) b += int64_t(1) << levels;
  if (b >= kLimit) return false;
  for (int k = levels - 1; k >= 0; --k) {
    const int64_t sum = b + 3 * r + (int64_t(1) << (k + 3));
    if (sum >= kLimit) return false;
    b = (sum >> (k == 0 ? 2 : 1)) + 1;
  }
  return true;
}

int32_t big32(const unsigned char* p) { return int32_t(loadBig32(p)); }

// The magnitudes, signs, scale and inversion of one tile in T.
template <class T>
bool decodeTile(Decoder& d, int64_t nx, int64_t ny, const int planes[3], int64_t sumall, int64_t scale, bool smooth,
                T* values, const QuadrantScratch& qs, T* tmp) {
  const int64_t nx2 = (nx + 1) / 2, ny2 = (ny + 1) / 2;
  const Quadrant quadrants[4] = {{0, 0, nx2, ny2, planes[0]},
                                 {0, ny2, nx2, ny / 2, planes[1]},
                                 {nx2, 0, nx / 2, ny2, planes[1]},
                                 {nx2, ny2, nx / 2, ny / 2, planes[2]}};
  for (const Quadrant& q : quadrants) {
    const int words = (q.planes + kPlanesPerWord - 1) / kPlanesPerWord;
    const int64_t blocks = ((q.rows + 1) / 2) * ((q.cols + 1) / 2);
    std::memset(qs.codes, 0, size_t(words * blocks) * sizeof(uint64_t));
    if (!decodePlanes(d, q, qs)) return false;
    placeMagnitudes<T>(q, qs.codes, ny, values);
  }
  unsigned endMark = 0;
  if (!d.bits(4, &endMark)) return false;
  if (endMark != 0) return d.fail(kHcompressBadCode, "the bit planes end with %u, not the end mark 0", endMark);
  d.align();
  const int64_t count = nx * ny;
  // A sign bit for each nonzero value: as many values at a time as there
  // are bits at hand, each taking at most one.
  for (int64_t i = 0; i < count;) {
    d.refill();
    if (d.count == 0) {  // no bits left: only zeros may follow
      for (; i < count; ++i)
        if (values[i] != 0) return d.truncated();
      break;
    }
    const int64_t stop = count - i < d.count ? count : i + d.count;
    uint64_t buffer = d.buffer;
    int taken = 0;
    for (; i < stop; ++i) {
      const T v = values[i];
      const int nonzero = v != 0;
      const T negative = T((buffer >> 63) & unsigned(nonzero));
      buffer <<= nonzero;
      taken += nonzero;
      values[i] = T((v ^ -negative) + negative);
    }
    d.buffer = buffer;
    d.count -= taken;
  }
  values[0] = T(sumall);
  const int64_t factor = scale > 1 ? scale : 1;
  if (sizeof(T) < sizeof(int64_t)) {  // fitsInt32 has bounded every product
    if (factor > 1)
      for (int64_t i = 0; i < count; ++i) values[i] = T(values[i] * T(factor));
  } else {
    const int64_t limit = kCoefficientLimit / factor;
    for (int64_t i = 0; i < count; ++i) {
      if (values[i] > limit || values[i] < -limit)
        return d.fail(kHcompressOverflow, "HCOMPRESS_1 coefficient %lld times scale %lld is beyond 2^52",
                      ll(int64_t(values[i])), ll(factor));
      values[i] = T(values[i] * factor);
    }
  }
  invert<T>(values, nx, ny, smooth, scale, tmp);
  return true;
}

}  // namespace

struct HcompressScratch {
  void* memory;
  size_t bytes;
};

namespace {

// Where the parts of a tile's scratch stand: the values, then one region
// that first holds the quadrant's codes (words of the largest quadrant's
// blocks) and then the inversion's lines aside, then two quadtree grids of
// the largest quadrant's level 1. nx, ny are below 2^31, so their product
// fits; a tile of more than 2^40 values is answered INT64_MAX bytes before
// any product could overflow.
struct ScratchLayout {
  int64_t regionAt, gridAt, grid, bytes;
};

ScratchLayout scratchLayout(int64_t nx, int64_t ny, int maxWords, int64_t valueBytes) {
  ScratchLayout l{0, 0, 0, INT64_MAX};
  if (nx * ny > int64_t(1) << 40) return l;
  const int64_t nx2 = (nx + 1) / 2, ny2 = (ny + 1) / 2;
  l.grid = ((nx2 + 1) / 2) * ((ny2 + 1) / 2);
  const int64_t codeBytes = maxWords * l.grid * 8;
  const int64_t tmpBytes = (nx / 2 + 1) * ny * valueBytes;
  const int64_t regionBytes = codeBytes > tmpBytes ? codeBytes : tmpBytes;
  l.regionAt = (nx * ny * valueBytes + 7) / 8 * 8;
  l.gridAt = l.regionAt + (regionBytes + 7) / 8 * 8;
  l.bytes = l.gridAt + 2 * l.grid + 16;
  return l;
}

}  // namespace

int64_t hcompressLeastScratch(int64_t lines, int64_t width) {
  if (lines < 1 || width < 1 || lines > INT32_MAX || width > INT32_MAX) return INT64_MAX;
  return scratchLayout(lines, width, 1, 4).bytes;
}

void hcompressScratchFree(HcompressScratch* scratch) {
  if (!scratch) return;
  std::free(scratch->memory);
  std::free(scratch);
}

namespace {

int decodeTo(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
             HcompressScratch** scratch, HcompressValues* out, char* why, size_t whyBytes, bool mayNarrow) {
  Decoder d{};
  d.why = why;
  d.whyBytes = whyBytes;
  why[0] = '\0';
  out->narrow = nullptr;
  out->wide = nullptr;
  if (inBytes < 2 || in[0] != 0xDD || in[1] != 0x99) {
    d.fail(kHcompressBadMagic, "HCOMPRESS_1 data do not begin with DD 99");
    return d.code;
  }
  if (inBytes < kHeaderBytes) {
    d.fail(kHcompressShortHeader, "HCOMPRESS_1 data of %lld bytes end inside the %d-byte header", ll(inBytes),
           kHeaderBytes);
    return d.code;
  }
  const int64_t nx = big32(in + 2), ny = big32(in + 6), scale = big32(in + 10);
  if (nx != lines || ny != width) {
    d.fail(kHcompressWrongSize, "HCOMPRESS_1 data of %lld x %lld values in a tile of %lld lines of %lld", ll(nx),
           ll(ny), ll(lines), ll(width));
    return d.code;
  }
  const int64_t sumall = int64_t(loadBig64(in + 14));
  const int planes[3] = {in[22], in[23], in[24]};
  for (int k = 0; k < 3; ++k)
    if (planes[k] > kMaxPlanes) {
      d.fail(kHcompressBadPlanes, "HCOMPRESS_1 quadrant bit planes %d exceed %d", planes[k], kMaxPlanes);
      return d.code;
    }
  const int64_t factor = scale > 1 ? scale : 1;
  const bool narrow = mayNarrow && fitsInt32(nx, ny, planes, sumall, factor, smooth && scale > 1);

  int maxPlanes = 0;
  for (int k = 0; k < 3; ++k)
    if (planes[k] > maxPlanes) maxPlanes = planes[k];
  const ScratchLayout at = scratchLayout(nx, ny, (maxPlanes + kPlanesPerWord - 1) / kPlanesPerWord, narrow ? 4 : 8);
  const int64_t need = at.bytes;
  if (need > kHcompressScratchMax) {
    d.fail(kHcompressTooLarge,
           "an HCOMPRESS_1 tile of %lld lines of %lld in %d-bit values needs %lld bytes to decode, more than the "
           "%lld this reader gives a tile",
           ll(nx), ll(ny), narrow ? 32 : 64, ll(need), ll(kHcompressScratchMax));
    return d.code;
  }
  // The cap is below any size_t of 32 bits or more.
  const int64_t regionAt = at.regionAt, gridAt = at.gridAt, grid = at.grid;
  HcompressScratch* s = *scratch;
  if (!s) {
    s = static_cast<HcompressScratch*>(std::calloc(1, sizeof(HcompressScratch)));
    if (!s) {
      d.fail(kHcompressNoMemory, "no memory for decoding an HCOMPRESS_1 tile of %lld x %lld", ll(nx), ll(ny));
      return d.code;
    }
    *scratch = s;
  }
  if (s->bytes < size_t(need)) {
    std::free(s->memory);
    s->memory = std::malloc(size_t(need));
    s->bytes = s->memory ? size_t(need) : 0;
    if (!s->memory) {
      d.fail(kHcompressNoMemory, "no memory for decoding an HCOMPRESS_1 tile of %lld x %lld", ll(nx), ll(ny));
      return d.code;
    }
  }
  unsigned char* base = static_cast<unsigned char*>(s->memory);
  QuadrantScratch qs;
  qs.codes = reinterpret_cast<uint64_t*>(base + regionAt);
  qs.gridA = base + gridAt;
  qs.gridB = qs.gridA + grid + 8;

  d.p = in + kHeaderBytes;
  d.end = in + inBytes;
  bool ok;
  if (narrow) {
    int32_t* values = reinterpret_cast<int32_t*>(base);
    ok = decodeTile<int32_t>(d, nx, ny, planes, sumall, scale, smooth, values, qs,
                             reinterpret_cast<int32_t*>(base + regionAt));
    out->narrow = values;
  } else {
    int64_t* values = reinterpret_cast<int64_t*>(base);
    ok = decodeTile<int64_t>(d, nx, ny, planes, sumall, scale, smooth, values, qs,
                             reinterpret_cast<int64_t*>(base + regionAt));
    out->wide = values;
  }
  if (!ok) {
    out->narrow = nullptr;
    out->wide = nullptr;
    if (d.code == kHcompressTruncated)
      std::snprintf(why, whyBytes, "HCOMPRESS_1 data of %lld bytes end before the last coefficient", ll(inBytes));
    return d.code;
  }
  return kHcompressOk;
}

}  // namespace

int hcompressDecodeTo(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
                      HcompressScratch** scratch, HcompressValues* out, char* why, size_t whyBytes) {
  return decodeTo(in, inBytes, lines, width, smooth, scratch, out, why, whyBytes, true);
}

int hcompressDecodeWide(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
                        HcompressScratch** scratch, HcompressValues* out, char* why, size_t whyBytes) {
  return decodeTo(in, inBytes, lines, width, smooth, scratch, out, why, whyBytes, false);
}

int hcompressDecode(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
                    int64_t* values, char* why, size_t whyBytes) {
  HcompressScratch* scratch = nullptr;
  HcompressValues v;
  const int result = hcompressDecodeTo(in, inBytes, lines, width, smooth, &scratch, &v, why, whyBytes);
  if (result == kHcompressOk) {
    const int64_t count = lines * width;
    for (int64_t i = 0; i < count; ++i) values[i] = v.narrow ? v.narrow[i] : v.wide[i];
  }
  hcompressScratchFree(scratch);
  return result;
}
