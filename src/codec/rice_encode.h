// RICE_1 coding of one tile of integers, as the tiled-image convention
// describes it: the first pixel raw, then blocks of differences folded to
// unsigned (0, -1, 1, -2 ... as 0, 1, 2, 3 ...), each block led by a code
// of fsBits (3, 4, 5 bits for 1, 2, 4 bytes a pixel): 0 when every
// difference is 0, fsMax + 1 when the differences follow raw, else fs + 1
// with each difference split into a unary high part and fs low bits.
// Differences wrap at the pixel's width, so every block codes exactly.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kRiceBlockSize = 32;

// The most bytes riceEncode answers for `pixels` pixels of `bytePix` bytes.
int64_t riceEncodedBound(int64_t pixels, int bytePix);

// Bytes `out` holds beyond riceEncodedBound: the coder stores whole 64-bit
// words, and may write up to 7 bytes past the code (their values unspecified).
constexpr int kRiceEncodeSlack = 8;

// Codes `pixels` values (unsigned bytes; 16-bit two's complement patterns,
// each taken as value + offset, wrapped) into `out`, which holds
// riceEncodedBound + kRiceEncodeSlack bytes. Answers the bytes written.
int64_t riceEncode8(const uint8_t* values, int64_t pixels, unsigned char* out);
int64_t riceEncode16(const uint16_t* values, int64_t pixels, uint16_t offset, unsigned char* out);
