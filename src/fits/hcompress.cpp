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
#include "fits/hcompress.h"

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

// The prefix code of quadtree codes: value v is `bits` in `length` bits.
struct PrefixCode {
  unsigned bits;
  int length;
};
constexpr PrefixCode kCodes[16] = {{0x3e, 6}, {0x00, 3}, {0x01, 3}, {0x08, 4}, {0x02, 3}, {0x09, 4},
                                   {0x1a, 5}, {0x1b, 5}, {0x03, 3}, {0x1c, 5}, {0x0a, 4}, {0x1d, 5},
                                   {0x0b, 4}, {0x1e, 5}, {0x3f, 6}, {0x0c, 4}};

long long ll(int64_t v) { return static_cast<long long>(v); }

struct Decoder {
  const unsigned char* p;
  const unsigned char* end;
  unsigned byte;
  int bitsLeft;  // of `byte`
  bool failed;
  int code;
  char* why;
  size_t whyBytes;

  bool fail(int result, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // The next byte begins the bits.
  void align() { bitsLeft = 0; }
  bool bit(unsigned* v) {
    if (bitsLeft == 0) {
      if (p == end) return fail(kHcompressTruncated, "the coded bits end early");
      byte = *p++;
      bitsLeft = 8;
    }
    *v = (byte >> --bitsLeft) & 1u;
    return true;
  }
  bool bits(int n, unsigned* v) {
    unsigned r = 0, b = 0;
    for (int k = 0; k < n; ++k) {
      if (!bit(&b)) return false;
      r = r << 1 | b;
    }
    *v = r;
    return true;
  }
  // A quadtree code: the prefix code is complete, every 6-bit path ends in a value.
  bool prefixed(unsigned char* value) {
    unsigned c;
    if (!bits(3, &c)) return false;
    for (int length = 3;; ++length) {
      for (int v = 0; v < 16; ++v)
        if (kCodes[v].length == length && kCodes[v].bits == c) {
          *value = static_cast<unsigned char>(v);
          return true;
        }
      unsigned b = 0;
      if (!bit(&b)) return false;
      c = c << 1 | b;
    }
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

struct Quadrant {
  int64_t row0, col0, rows, cols;
  int planes;
};

// Sets bit `bit` of the quadrant's values from its level-1 codes (one per
// 2 x 2 block, row by row over the blocks).
void insertPlane(const unsigned char* codes, const Quadrant& q, int bit, int64_t stride, int64_t* values) {
  const int64_t set = int64_t(1) << bit;
  const int64_t blockCols = (q.cols + 1) / 2;
  for (int64_t r = 0; r < q.rows; ++r) {
    int64_t* line = values + (q.row0 + r) * stride + q.col0;
    const unsigned char* blockRow = codes + (r / 2) * blockCols;
    const int rowShift = 3 - 2 * int(r & 1);
    for (int64_t c = 0; c < q.cols; ++c)
      if ((blockRow[c / 2] >> (rowShift - int(c & 1))) & 1) line[c] |= set;
  }
}

// One quadrant's bit planes. `a` and `b` each hold a level-1 grid of codes.
bool decodeQuadrant(Decoder& d, const Quadrant& q, int64_t stride, int64_t* values, unsigned char* a,
                    unsigned char* b) {
  const int levels = ceilLog2(q.rows > q.cols ? q.rows : q.cols);
  const int64_t blocks = ((q.rows + 1) / 2) * ((q.cols + 1) / 2);
  for (int bit = q.planes - 1; bit >= 0; --bit) {
    unsigned format;
    if (!d.bits(4, &format)) return false;
    if (format == 0) {
      for (int64_t i = 0; i < blocks; ++i) {
        unsigned v;
        if (!d.bits(4, &v)) return false;
        a[i] = static_cast<unsigned char>(v);
      }
      insertPlane(a, q, bit, stride, values);
      continue;
    }
    if (format != 15)
      return d.fail(kHcompressBadCode, "bit plane %d has format code %u (neither 0 nor 15)", bit, format);
    unsigned char root;
    if (!d.prefixed(&root)) return false;
    if (blocks == 0) {
      // A quadrant of no values (a tile one line or one value wide) has only its root.
      if (root != 0) return d.fail(kHcompressBadCode, "bit plane %d of an empty quadrant is not empty", bit);
      continue;
    }
    unsigned char* upper = a;
    unsigned char* lower = b;
    upper[0] = root;
    int64_t upperCols = 1;
    for (int m = levels - 1; m >= 1; --m) {
      const int64_t rows = ceilShift(q.rows, m), cols = ceilShift(q.cols, m);
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c)
          lower[r * cols + c] = (upper[(r / 2) * upperCols + c / 2] >> (3 - 2 * int(r & 1) - int(c & 1))) & 1;
      for (int64_t i = rows * cols - 1; i >= 0; --i)
        if (lower[i] && !d.prefixed(&lower[i])) return false;
      unsigned char* t = upper;
      upper = lower;
      lower = t;
      upperCols = cols;
    }
    insertPlane(upper, q, bit, stride, values);
  }
  return true;
}

// Rounds to a multiple of `step` (a power of 2), halves away from zero.
int64_t roundTo(int64_t v, int64_t step) {
  if (step == 1) return v;
  const int64_t half = step / 2;
  return (v >= 0 ? v + half : v + half - 1) & -step;
}

// The first `n` values `stride` apart: the first (n + 1) / 2 to the even
// places, the others to the odd ones.
void unshuffle(int64_t* v, int64_t n, int64_t stride, int64_t* tmp) {
  const int64_t half = (n + 1) / 2;
  for (int64_t i = half; i < n; ++i) tmp[i - half] = v[i * stride];
  for (int64_t i = half - 1; i >= 0; --i) v[2 * i * stride] = v[i * stride];
  for (int64_t i = 1; i < n; i += 2) v[i * stride] = tmp[i / 2];
}

int64_t min2(int64_t a, int64_t b) { return a < b ? a : b; }
int64_t max2(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return max2(min2(v, hi), lo); }

// Moves hx, hy and hc of one level's interleaved block (rows x cols, lines
// `stride` apart) towards the slopes of the neighbouring sums, by at most
// scale / 2 (the most that rounding to the scale can have lost). Edge blocks
// keep theirs.
void smoothLevel(int64_t* a, int64_t rows, int64_t cols, int64_t stride, int64_t scale) {
  const int64_t most = scale / 2;
  if (most <= 0) return;
  auto at = [&](int64_t i, int64_t j) -> int64_t& { return a[i * stride + j]; };
  // A change of `target - 8 x coefficient` (or 64 x), divided towards zero.
  auto nudge = [&](int64_t& coefficient, int64_t target, int64_t lo, int64_t hi, int64_t weight) {
    if (lo >= hi) return;  // monotonicity would want a flat slope: leave it
    const int64_t change = (clampTo(target, lo, hi) - coefficient * weight) / weight;
    coefficient += clampTo(change, -most, most);
  };
  // hx from the sums above and below.
  for (int64_t i = 2; i < rows - 2; i += 2)
    for (int64_t j = 0; j < cols; j += 2) {
      const int64_t hm = at(i - 2, j), h0 = at(i, j), hp = at(i + 2, j);
      nudge(at(i + 1, j), hp - hm, min2(max2(hp - h0, h0 - hm), 0) * 4, max2(min2(hp - h0, h0 - hm), 0) * 4, 8);
    }
  // hy from the sums beside.
  for (int64_t i = 0; i < rows; i += 2)
    for (int64_t j = 2; j < cols - 2; j += 2) {
      const int64_t hm = at(i, j - 2), h0 = at(i, j), hp = at(i, j + 2);
      nudge(at(i, j + 1), hp - hm, min2(max2(hp - h0, h0 - hm), 0) * 4, max2(min2(hp - h0, h0 - hm), 0) * 4, 8);
    }
  // hc from the four diagonal sums, given this block's slopes.
  for (int64_t i = 2; i < rows - 2; i += 2)
    for (int64_t j = 2; j < cols - 2; j += 2) {
      const int64_t hmm = at(i - 2, j - 2), hpm = at(i + 2, j - 2), hmp = at(i - 2, j + 2), hpp = at(i + 2, j + 2);
      const int64_t h0 = at(i, j);
      const int64_t hx2 = at(i + 1, j) * 2, hy2 = at(i, j + 1) * 2;
      const int64_t hi = min2(min2(max2(hpp - h0, 0) - hx2 - hy2, max2(h0 - hpm, 0) + hx2 - hy2),
                              min2(max2(h0 - hmp, 0) - hx2 + hy2, max2(hmm - h0, 0) + hx2 + hy2)) * 16;
      const int64_t lo = max2(max2(min2(hpp - h0, 0) - hx2 - hy2, min2(h0 - hpm, 0) + hx2 - hy2),
                              max2(min2(h0 - hmp, 0) - hx2 + hy2, min2(hmm - h0, 0) + hx2 + hy2)) * 16;
      nudge(at(i + 1, j + 1), hpp + hmm - hmp - hpm, lo, hi, 64);
    }
}

// The inverse H-transform of nx x ny coefficients, in place.
void invert(int64_t* a, int64_t nx, int64_t ny, bool smooth, int64_t scale, int64_t* tmp) {
  const int levels = ceilLog2(nx > ny ? nx : ny);
  if (levels == 0) return;  // one value: its coefficient
  a[0] = roundTo(a[0], int64_t(1) << (levels + 1));
  for (int k = levels - 1; k >= 0; --k) {
    const int64_t rows = ceilShift(nx, k), cols = ceilShift(ny, k);
    for (int64_t i = 0; i < rows; ++i) unshuffle(a + i * ny, cols, 1, tmp);
    for (int64_t j = 0; j < cols; ++j) unshuffle(a + j, rows, ny, tmp);
    if (smooth) smoothLevel(a, rows, cols, ny, scale);
    const int64_t bit0 = int64_t(1) << k, bit1 = bit0 * 2;
    const int shift = k == 0 ? 2 : 1;
    const int64_t pairRows = rows & ~int64_t(1), pairCols = cols & ~int64_t(1);
    for (int64_t i = 0; i < pairRows; i += 2) {
      int64_t* s0 = a + i * ny;
      int64_t* s1 = s0 + ny;
      for (int64_t j = 0; j < pairCols; j += 2) {
        int64_t h0 = s0[j];
        int64_t hx = roundTo(s1[j], bit1), hy = roundTo(s0[j + 1], bit1);
        const int64_t hc = roundTo(s1[j + 1], bit0);
        // hc's lowest kept bit belongs to hx and hy too, and the bit above it
        // of all three to h0.
        const int64_t low0 = hc & bit0;
        hx = hx >= 0 ? hx - low0 : hx + low0;
        hy = hy >= 0 ? hy - low0 : hy + low0;
        const int64_t low1 = (hc ^ hx ^ hy) & bit1;
        h0 = h0 >= 0 ? h0 + low0 - low1 : h0 + (low0 == 0 ? low1 : low0 - low1);
        s1[j + 1] = (h0 + hx + hy + hc) >> shift;
        s1[j] = (h0 + hx - hy - hc) >> shift;
        s0[j + 1] = (h0 - hx + hy - hc) >> shift;
        s0[j] = (h0 - hx - hy + hc) >> shift;
      }
      if (cols & 1) {  // the last column: h0 and hx only
        const int64_t j = cols - 1;
        const int64_t hx = roundTo(s1[j], bit1);
        const int64_t low1 = hx & bit1;
        const int64_t h0 = s0[j] >= 0 ? s0[j] - low1 : s0[j] + low1;
        s1[j] = (h0 + hx) >> shift;
        s0[j] = (h0 - hx) >> shift;
      }
    }
    if (rows & 1) {  // the last line: h0 and hy only
      int64_t* s0 = a + (rows - 1) * ny;
      for (int64_t j = 0; j < pairCols; j += 2) {
        const int64_t hy = roundTo(s0[j + 1], bit1);
        const int64_t low1 = hy & bit1;
        const int64_t h0 = s0[j] >= 0 ? s0[j] - low1 : s0[j] + low1;
        s0[j + 1] = (h0 + hy) >> shift;
        s0[j] = (h0 - hy) >> shift;
      }
      if (cols & 1) s0[cols - 1] >>= shift;
    }
  }
}

int32_t big32(const unsigned char* p) {
  return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]));
}

}  // namespace

int hcompressDecode(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
                    int64_t* values, char* why, size_t whyBytes) {
  Decoder d{};
  d.why = why;
  d.whyBytes = whyBytes;
  why[0] = '\0';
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
  uint64_t sumBits = 0;
  for (int k = 0; k < 8; ++k) sumBits = sumBits << 8 | in[14 + k];
  const int64_t sumall = int64_t(sumBits);
  const int planes[3] = {in[22], in[23], in[24]};
  for (int k = 0; k < 3; ++k)
    if (planes[k] > kMaxPlanes) {
      d.fail(kHcompressBadPlanes, "HCOMPRESS_1 quadrant bit planes %d exceed %d", planes[k], kMaxPlanes);
      return d.code;
    }

  // Scratch: two level-1 code grids of the largest quadrant, and a line or column.
  const int64_t nx2 = (nx + 1) / 2, ny2 = (ny + 1) / 2;
  const int64_t grid = ((nx2 + 1) / 2) * ((ny2 + 1) / 2);
  const int64_t longer = nx > ny ? nx : ny;
  const int64_t tmpCount = (longer + 1) / 2;
  void* scratch = std::malloc(size_t(tmpCount * 8 + 2 * grid + 1));
  if (!scratch) {
    d.fail(kHcompressNoMemory, "no memory for decoding an HCOMPRESS_1 tile of %lld x %lld", ll(nx), ll(ny));
    return d.code;
  }
  int64_t* tmp = static_cast<int64_t*>(scratch);
  unsigned char* codesA = static_cast<unsigned char*>(scratch) + tmpCount * 8;
  unsigned char* codesB = codesA + grid;

  const int64_t count = nx * ny;
  std::memset(values, 0, size_t(count) * sizeof *values);
  d.p = in + kHeaderBytes;
  d.end = in + inBytes;
  const Quadrant quadrants[4] = {{0, 0, nx2, ny2, planes[0]},
                                 {0, ny2, nx2, ny / 2, planes[1]},
                                 {nx2, 0, nx / 2, ny2, planes[1]},
                                 {nx2, ny2, nx / 2, ny / 2, planes[2]}};
  bool ok = true;
  for (const Quadrant& q : quadrants) {
    ok = decodeQuadrant(d, q, ny, values, codesA, codesB);
    if (!ok) break;
  }
  unsigned endMark = 0;
  if (ok && (ok = d.bits(4, &endMark)) && endMark != 0)
    ok = d.fail(kHcompressBadCode, "the bit planes end with %u, not the end mark 0", endMark);
  if (ok) {
    d.align();
    for (int64_t i = 0; i < count && ok; ++i) {
      unsigned negative = 0;
      if (values[i] != 0 && (ok = d.bit(&negative)) && negative) values[i] = -values[i];
    }
  }
  if (ok) {
    values[0] = sumall;
    const int64_t factor = scale > 1 ? scale : 1;
    const int64_t limit = kCoefficientLimit / factor;
    for (int64_t i = 0; i < count; ++i) {
      if (values[i] > limit || values[i] < -limit) {
        ok = d.fail(kHcompressOverflow, "HCOMPRESS_1 coefficient %lld times scale %lld is beyond 2^52",
                    ll(values[i]), ll(factor));
        break;
      }
      values[i] *= factor;
    }
  }
  if (ok) invert(values, nx, ny, smooth, scale, tmp);
  std::free(scratch);
  if (!ok && d.code == kHcompressTruncated)
    std::snprintf(why, whyBytes, "HCOMPRESS_1 data of %lld bytes end before the last coefficient", ll(inBytes));
  return ok ? kHcompressOk : d.code;
}
