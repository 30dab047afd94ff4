// The header of a save: a new one for an image without a kept header, or the
// kept one brought into line with the image being written.
#pragma once

#include <cstdint>

// The image a save writes.
struct SaveImage {
  int depth;  // 8 or 16, or 32 for float32 samples (BITPIX -32)
  int columns, rows, planes;
};

// A one-block header: 8 or 16 bits, NAXIS 2 for one plane and 3 (NAXIS3 =
// planes) otherwise, then `identCard` and END.
void buildNewHeader(const SaveImage& image, const char* identCard, char* block);

// The `count` cards hold a header that can describe the data (SIMPLE first,
// or XTENSION for an extension's; BITPIX, NAXIS, NAXIS1, NAXIS2 and END present).
bool headerDescribesData(const char* cards, int64_t count, bool extension = false);

// Brings `count` cards (whole blocks; `room` fit) into line with `image`:
// size, depth and planes. At the depth the header says, BZERO, BSCALE, BLANK
// and the range cards stay, as the samples are written back as read; at
// another, BSCALE 1, BZERO 32768 (16 bits, inserted when missing) or 0 (8
// bits and floats), range cards for the depth (made comments for floats,
// whose range no depth tells) and BLANK made a comment. Every other card
// keeps its place and text; `identCard` replaces an unquoted STARVANE card.
// Answers the blocks of the header (up to the block holding END), or -1 when
// an inserted card finds no room.
int64_t rewriteHeader(char* cards, int64_t count, int64_t room, const SaveImage& image,
                      const char* identCard);

// The header of mapped data amended to describe the 16-bit image they became:
// BITPIX 16, BSCALE and BZERO that give back the physical values, BLANK
// -32768 when samples were undefined (a BLANK card made a comment otherwise),
// and a HISTORY card naming the original BITPIX and the range [lo, hi].
// Answers the cards in use after it, or -1 when an inserted card finds no room.
int64_t describeMappedImage(char* cards, int64_t count, int64_t room, int bitpix, double lo,
                            double hi, bool any, double bscale, double bzero, bool undefined);

// The header of data opened as a 32-bit float document amended to describe
// it: BITPIX -32; BSCALE and BZERO cards other than 1 and 0, and any BLANK,
// made comments that keep their value (the samples are physical values and
// undefined ones NaN); a HISTORY card naming the original BITPIX when it was
// not -32. Range cards stay: they were physical values already.
// Answers the cards in use after it, or -1 when the card finds no room.
int64_t describeFloatImage(char* cards, int64_t count, int64_t room, int bitpix);

// What mendHeader did to a header's cards, added up over calls.
struct CardMends {
  int64_t mended;   // bytes that are not printable ASCII made blanks, an END cleaned, cards padded
  int64_t dropped;  // keywords that are not text, mandatory keywords repeated
};

// A kept header of `count` cards (SIMPLE first, or XTENSION for an
// extension's) made one that a save may write: bytes outside printable
// ASCII become blanks (a card whose keyword held one is dropped), END
// stands alone on its card and blanks follow it to the end of its block,
// and the mandatory keywords come once each, in their order after the first
// card (BITPIX, NAXIS, NAXIS1..n, then PCOUNT and GCOUNT for an extension),
// the last of a repeated keyword kept as the open reads it (the last with an
// integer value, when one has; an extension's last XTENSION its first card). Other cards keep
// their order. Answers END's index after it, `count` when there is no END
// (the cards then left as they are).
int64_t mendHeader(char* cards, int64_t count, bool extension, CardMends* mends);

// A primary header written before an extension without its data: NAXIS 0,
// each NAXISn (with its value) and CHECKSUM, DATASUM made comments. False,
// and the cards left as they are, when the header describes no data.
bool emptyPrimary(char* cards, int64_t count);
