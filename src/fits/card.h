// FITS header cards.
//
// A header is a sequence of 2880-byte blocks of 36 cards of 80 characters,
// columns counted from 0: keyword in 0-7 (left-justified, blank-padded),
// value indicator "=" in 8, value in 10-29, comment in 30-79. The primary
// header starts with SIMPLE, BITPIX, NAXIS, NAXIS1..n and ends with the END
// card; the rest of END's block is blank cards. The data array follows at the
// next block boundary, big-endian, the first axis varying fastest.
//
// Cards are edited in place as fixed 80-character records.
#pragma once

#include <cstdint>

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
// True when the card begins with `prefix` (at most 8 characters).
bool keywordStartsWith(const char* card, const char* prefix);
// n of a card whose keyword is NAXIS followed by digits (NAXISn); 0 otherwise.
int axisNumber(const char* card);

// Columns 0-7 are "SIMPLE  " and column 8 is "=".
bool isFitsSignature(const char* card);

// Integer of the value field: leading blanks, an optional sign, digits up to
// the first other character (no digits give 0). Saturates at the int64 range.
int64_t readInteger(const char* card);

// Real of the value field: sign, digits, fraction, an exponent after E or D
// (either case); nothing readable gives 0.
double readReal(const char* card);

// Columns 10-29 blanked and `value` right-justified to end in column 29;
// keyword, indicator and comment stay.
void setCardValue(char* card, const char* value);
void setCardInteger(char* card, int64_t value);
// The card blanked and `text` placed from column 0.
void replaceCard(char* card, const char* text);
// "KEYWORD = value" in fixed format, no comment.
void formatCard(char* card, const char* keyword, const char* value);
// The card made a comment that says what was removed and why.
void commentOut(char* card, const char* what, const char* why);

// A card rebuilt from a 'hist' resource: 80 bytes ending in a non-zero byte
// are a whole card; anything else is the earlier counted form, whose length
// stands for column 0. Zero bytes become blanks.
void cardFromResource(const unsigned char* bytes, int length, char* card);

// Index of the END card among `count` cards; `count` when there is none.
int64_t findEnd(const char* cards, int64_t count);

// Puts `card` at `index` (at most END's index), moving END and the cards
// between down by one. `count` cards are in use and `room` fit; grows the
// header by a block of blanks when END is the last card in use. Answers the
// cards in use after it, or -1 when there is no END or no room.
int64_t insertCard(char* cards, int64_t count, int64_t room, int64_t index, const char* card);

// A header as the module keeps it is the primary header, then, when the
// primary has no data, the header of the image extension the image came
// from, starting at the block after the primary's END. Answers the index of
// the first card of the header that describes the image: 0 when that is the
// primary's, else the extension's XTENSION card.
int64_t imageHeaderCard(const char* cards, int64_t count);

// The last ROWORDER before END (as every keyword of the geometry is read) is
// 'TOP-DOWN': file row 0 is the top of the image.
bool rowsRunTopDown(const char* cards, int64_t count);
