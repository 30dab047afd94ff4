// The size of an HDU's data, for walking from one HDU to the next; the
// header's values are read strictly (fits/card.h), each keyword the last of
// its cards before END, as the open reads a header.
//
// An HDU is its header (whole 2880-byte blocks, END in the last), then its
// data: |BITPIX|/8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn) bytes (none
// when NAXIS is 0; NAXIS1 left out of the product for random groups, where it
// is 0), padded to whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fits/card.h"

// The data that follow the HDU whose header is `cards`: `dataBytes` as the
// header states them, `paddedBytes` in whole blocks. False on a missing or
// bad BITPIX, NAXIS or NAXISn, a negative PCOUNT or GCOUNT, or a size past
// 63 bits, with the reason in `message`.
struct HduSize {
  int64_t dataBytes;
  int64_t paddedBytes;
};
bool hduDataSize(const char* cards, int64_t cardCount, HduSize* size, char* message,
                 size_t messageBytes);

// The bytes of an image array of |bitpix|/8-byte samples and `naxis` axes
// (`axes[0]` NAXIS1; one below 0 counts as 0): false when they pass 63 bits
// with room for their padding, the keyword that makes them overflow named in
// `message` as hduDataSize names it.
bool imageArrayBytes(int64_t bitpix, const int64_t* axes, int64_t naxis, int64_t* bytes, char* message,
                     size_t messageBytes);

// XTENSION = 'BINTABLE' with ZIMAGE = T: a tile-compressed image.
bool isTileCompressedHeader(const char* cards, int64_t cardCount);
