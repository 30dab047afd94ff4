// The legacy edition's pure card and sample operations, for the steps and for tests.
#pragma once

#include <cstdint>

namespace legacy {

// 16-bit host samples 0..65535 are stored as u - 32768, read back through BZERO.
constexpr uint16_t kUnsignedOffset = 32768;

// Lays the identification card: STARVANE = 'Photoshop Plugin by <maker>'.
void layIdentCard(char* card);

// Blanks columns 10-29 and right-justifies `text` to end in column 29.
void rewriteValue(char* card, const char* text);
void rewriteInteger(char* card, int64_t value);

// Lays keyword (blank-filled to 8) and "= " and `value` right-justified.
void layCard(char* card, const char* keyword, const char* value);

// A raw 16-bit sample scaled to the host: the whole part of s x bscale +
// bzero, its low 16 bits (no clamping); bscale 0 counts as 1.
uint16_t decodeSample(int16_t raw, float bscale, float bzero);

// A 16-bit host row (native order) to big-endian file samples minus
// `offset` (32768 or 0), in place.
void encodeRow16(unsigned char* row, int64_t samples, uint16_t offset);

// Big-endian file samples to native order, scaled, in place.
void decodeRow16(unsigned char* row, int64_t samples, float bscale, float bzero);

// Header text of `cards` brought into line with an image of `depth` bits,
// `columns` x `rows`, one plane. Answers whether a BZERO card is there.
bool rewriteHeader(char* cards, int blocks, int depth, int columns, int rows);

// Puts `card` directly before END, moving END and what follows it down one
// card; a header whose last card is not blank grows by a block. Answers the
// blocks of the header, or 0 when it has no END or no room (four full blocks).
int insertBeforeEnd(char* cards, int blocks, const char* card);

// A new one-block header of nine cards over a blank `cards` of four blocks.
void buildHeader(char* cards, int depth, int columns, int rows);

}  // namespace legacy
