// The RICE_1 coder against the module's own decoder: blocks of every kind
// (all equal, the raw escape, split 0, long unary runs, wrapped
// differences, partial last blocks) come back as they went in, take the
// block codes the convention gives them, and stay within the bound, written
// into a buffer of exactly the bound and the coder's slack.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/rice_decode.h"
#include "codec/rice_encode.h"
#include "fits/tile_internal.h"

namespace {

struct Coded {
  std::vector<unsigned char> bytes;  // the code alone
};

// Codes `values` (8- or 16-bit patterns in the low bits) at `bytePix`.
Coded encode(const std::vector<uint32_t>& values, int bytePix, uint16_t offset = 0) {
  const int64_t n = int64_t(values.size());
  const int64_t bound = riceEncodedBound(n, bytePix);
  // Exactly what the coder may touch, so that the sanitizers see a write past it.
  std::vector<unsigned char> out(static_cast<size_t>(bound + kRiceEncodeSlack));
  int64_t written;
  if (bytePix == 1) {
    std::vector<uint8_t> v(values.begin(), values.end());
    written = riceEncode8(v.data(), n, out.data());
  } else {
    std::vector<uint16_t> v(values.begin(), values.end());
    written = riceEncode16(v.data(), n, offset, out.data());
  }
  EXPECT_LE(written, bound);
  out.resize(size_t(written));
  return Coded{out};
}

// The values the module's decoder reads back, as unsigned patterns.
std::vector<uint32_t> decode(const Coded& c, int64_t pixels, int bytePix) {
  std::vector<unsigned char> band(static_cast<size_t>(pixels * bytePix));
  PixelSink sink = bytePix == 1 ? makePixelSink(band.data(), 1, 1, pixels, pixels, 0, 255)
                                : makePixelSink(band.data(), 2, 2, pixels, pixels, -32768, 32767);
  char why[200] = "";
  EXPECT_TRUE(riceDecode(c.bytes.data(), int64_t(c.bytes.size()), pixels, bytePix, kRiceBlockSize,
                         sink, why, sizeof why))
      << why;
  std::vector<uint32_t> values(static_cast<size_t>(pixels));
  for (int64_t i = 0; i < pixels; ++i)
    values[size_t(i)] = bytePix == 1 ? band[size_t(i)]
                                     : uint32_t(band[size_t(2 * i)]) << 8 | band[size_t(2 * i + 1)];
  return values;
}

// The code of the first block: the fsBits bits after the first pixel.
int firstBlockCode(const Coded& c, int bytePix) {
  const int fsBits = bytePix == 1 ? 3 : 4;
  return c.bytes.at(size_t(bytePix)) >> (8 - fsBits);
}

struct Kind {
  const char* name;
  // The value at `i`, at most `top`.
  uint32_t (*value)(int64_t i, uint32_t top, std::mt19937& rng);
  int firstCode8, firstCode16;  // the first block's code, -1 when not fixed
};

const Kind kKinds[] = {
    // Every difference 0: each block is its code alone.
    {"all equal", [](int64_t, uint32_t top, std::mt19937&) { return top / 3; }, 0, 0},
    // Differences of half the range, the largest folded: every block raw.
    {"half-range jumps", [](int64_t i, uint32_t top, std::mt19937&) { return (i & 1) ? top / 2 + 1 : 0u; }, 7,
     15},
    // Folded differences of 0 and 1 only: split 0.
    {"steps of -1 and 0", [](int64_t i, uint32_t top, std::mt19937&) { return top - uint32_t(i / 2) % 50; }, 1,
     1},
    // Uniform values: nothing to gain, raw nearly everywhere.
    {"uniform noise", [](int64_t, uint32_t top, std::mt19937& r) { return uint32_t(r()) & top; }, -1, -1},
    // Small noise on two levels half the range apart: one large difference
    // in a block of small ones, so long unary runs.
    {"noise on level steps",
     [](int64_t i, uint32_t top, std::mt19937& r) {
       return ((i / 37) % 2 ? top / 2 : 0u) + 100 + uint32_t(r() % 5);
     },
     -1, -1},
    // A ramp across the top of the range: differences wrap.
    {"wrapping ramp", [](int64_t i, uint32_t top, std::mt19937&) { return uint32_t(top - 40 + 3 * i) & top; }, 3,
     3},
    // Noise around the middle at every scale, in blocks of changing width.
    {"noise of changing scale",
     [](int64_t i, uint32_t top, std::mt19937& r) {
       const uint32_t scale = 1u << ((i / 32) % (top == 0xFF ? 8 : 16));
       return (top / 2 + uint32_t(r() % scale) - scale / 2) & top;
     },
     -1, -1},
};

TEST(RiceEncode, EveryBlockKindRoundTrips) {
  for (int bytePix : {1, 2}) {
    const uint32_t top = bytePix == 1 ? 0xFFu : 0xFFFFu;
    for (const Kind& k : kKinds) {
      for (int64_t pixels : {1, 2, 31, 32, 33, 64, 95, 1000, 4096}) {
        SCOPED_TRACE(std::string(k.name) + ", " + std::to_string(bytePix) + " bytes, " +
                     std::to_string(pixels) + " pixels");
        std::mt19937 rng(uint32_t(pixels * 7 + bytePix));
        std::vector<uint32_t> values(static_cast<size_t>(pixels));
        for (int64_t i = 0; i < pixels; ++i) values[size_t(i)] = k.value(i, top, rng) & top;
        const Coded c = encode(values, bytePix);
        EXPECT_EQ(decode(c, pixels, bytePix), values);
        // The first pixel leads, raw.
        EXPECT_EQ(uint32_t(c.bytes.at(0)), bytePix == 1 ? values[0] : values[0] >> 8);
        const int code = bytePix == 1 ? k.firstCode8 : k.firstCode16;
        if (code >= 0 && pixels >= kRiceBlockSize) {
          EXPECT_EQ(firstBlockCode(c, bytePix), code);
        }
        const int64_t blocks = (pixels + kRiceBlockSize - 1) / kRiceBlockSize;
        if (k.firstCode8 == 0) {  // codes alone after the first pixel
          EXPECT_EQ(int64_t(c.bytes.size()), bytePix + (blocks * (bytePix == 1 ? 3 : 4) + 7) / 8);
        }
        if (k.firstCode8 == 7 && pixels >= 2) {  // every block raw: the bound exactly
          EXPECT_EQ(int64_t(c.bytes.size()), riceEncodedBound(pixels, bytePix));
        }
      }
    }
  }
}

// Random rows of random length and scale, and the 16-bit offset: the values
// the decoder reads are the values plus the offset, wrapped.
TEST(RiceEncode, RandomRowsRoundTrip) {
  std::mt19937 rng(22);
  for (int round = 0; round < 3000; ++round) {
    const int bytePix = 1 + round % 2;
    const uint32_t top = bytePix == 1 ? 0xFFu : 0xFFFFu;
    const int64_t pixels = 1 + int64_t(rng() % 700);
    const int shift = int(rng() % (bytePix * 8 + 1));
    const uint16_t offset = bytePix == 2 && round % 4 == 1 ? 0x8000u : 0u;
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint32_t> values(static_cast<size_t>(pixels));
    uint32_t base = uint32_t(rng()) & top;
    for (uint32_t& v : values) {
      v = (base + (shift == 0 ? 0u : uint32_t(rng()) % (1u << shift))) & top;
      if (rng() % 64 == 0) base = uint32_t(rng()) & top;
    }
    const Coded c = encode(values, bytePix, offset);
    std::vector<uint32_t> expected = values;
    for (uint32_t& v : expected) v = (v + offset) & top;
    EXPECT_EQ(decode(c, pixels, bytePix), expected);
  }
}

TEST(RiceEncode, NoPixelsNoBytes) {
  unsigned char out[kRiceEncodeSlack] = {};
  EXPECT_EQ(riceEncode16(nullptr, 0, 0, out), 0);
  EXPECT_EQ(riceEncode8(nullptr, 0, out), 0);
  EXPECT_EQ(riceEncodedBound(0, 2), 0);
}

}  // namespace
