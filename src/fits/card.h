// FITS header cards, as this module reads them.
//
// A header is a sequence of 2880-byte blocks of 36 cards of 80 characters,
// columns counted from 0: keyword in 0-7 (left-justified, blank-padded),
// value indicator "=" in 8, value in 10-29, comment in 30-79. The primary
// header starts with SIMPLE, BITPIX, NAXIS, NAXIS1..n and ends with the END
// card; the rest of END's block is blank cards. The data array follows at the
// next block boundary, big-endian, the first axis varying fastest.
#pragma once

#include <cstdint>

#include "entry/core.h"

constexpr int kCardBytes = 80;
constexpr int kCardsPerBlock = 36;
constexpr int kBlockBytes = kCardBytes * kCardsPerBlock;  // 2880
constexpr int kValueColumn = 10;
constexpr int kValueBytes = 20;  // columns 10-29

// Whole blocks needed for `bytes`, in bytes.
constexpr int64_t roundUpToBlock(int64_t bytes) {
  return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// True when the card's keyword (columns 0-7, blanks included) is `keyword`,
// an 8-character text.
bool keywordIs(const char* card, const char* keyword);

// Columns 0-7 are "SIMPLE  " and column 8 is "=".
bool isFitsSignature(const char* card);

// Integer of the value field: leading blanks, an optional sign, digits up to
// the first other character (no digits give 0). Saturates at the int64 range.
int64_t readInteger(const char* card);

// Real of the value field: sign, digits, fraction, an exponent after E or D
// (either case); nothing readable gives 0.
double readReal(const char* card);

// Reads the next 80 bytes; a short read records eofErr.
bool readCard(PluginCore& g, char* card);

// The file test: the first card of the host's file is a FITS signature
// (formatCannotRead otherwise; eofErr for a file under one card).
void testFitsFile(PluginCore& g);
