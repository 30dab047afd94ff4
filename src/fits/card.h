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
//
// Values are read two ways. The lenient readers (lenientInteger,
// lenientReal) take what the module's own header rules have always taken:
// the leading number of the value field, 0 when there is none. The strict
// readers (strictInteger ... strictString) take a value in free format, as
// the HDU walk and the tile-compressed header need it, and fail on anything
// else: there a wrong guess would misplace every byte that follows.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kCardBytes = 80;
constexpr int kCardsPerBlock = 36;
constexpr int kBlockBytes = kCardBytes * kCardsPerBlock;  // 2880
constexpr int kValueColumn = 10;
constexpr int kValueBytes = 20;  // columns 10-29
// The most cards a header may hold up to END: more are outside what a
// 16-bit host count can hold. The module and plughost's listing stop there.
constexpr int32_t kMaxHeaderCards = 32767;

// Whole blocks needed for `bytes`, in bytes.
constexpr int64_t roundUpToBlock(int64_t bytes) {
  return (bytes + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

// True when the card's keyword (columns 0-7) is `keyword`, up to 8
// characters, blank-padded to 8.
bool keywordIs(const char* card, const char* keyword);
// True when the card begins with `prefix` (at most 8 characters).
bool keywordStartsWith(const char* card, const char* prefix);
// n of a card whose keyword is `stem` followed by the digits of n (NAXISn,
// ZTILEn), blank-padded to 8; 0 when it is not, or n is 0.
int keywordNumber(const char* card, const char* stem);
// `stem` followed by n, into `out`.
void numberedKeyword(char* out, size_t outBytes, const char* stem, int64_t n);

// The `n` bytes at a and b are the same, ASCII letters in either case (the
// C locale's answer, whatever locale the host has set).
bool equalIgnoringCase(const char* a, const char* b, size_t n);

// Columns 0-7 are "SIMPLE  " and column 8 is "=".
bool isFitsSignature(const char* card);

// a x b of non-negative sizes into `out`; false when either is negative or
// the product overflows 64 bits (`out` then untouched).
inline bool checkedMultiply(int64_t a, int64_t b, int64_t* out) {
  if (a < 0 || b < 0 || (b != 0 && a > INT64_MAX / b)) return false;
  *out = a * b;
  return true;
}

// Lenient: the integer of the value field: leading blanks, an optional sign,
// digits up to the first other character (no digits give 0). Saturates at
// the int64 range.
int64_t lenientInteger(const char* card);

// Lenient: the real of the value field: sign, digits, fraction, an exponent
// after E or D (either case); nothing readable gives 0.
double lenientReal(const char* card);

// Strict: the card's value ("= " in columns 8-9, the value from column 10 up
// to a "/" outside a string, blanks around it) read as an integer (an
// optional sign and digits, nothing else), a real (also D exponents), a
// logical (T or F) or a string (quoted, '' for one quote, trailing blanks
// dropped). False when the card has no value of that kind; an integer also
// fails when it overflows 64 bits.
bool strictInteger(const char* card, int64_t* value);
bool strictReal(const char* card, double* value);
bool strictLogical(const char* card, bool* value);
bool strictString(const char* card, char* out, size_t outBytes);

// Index of the first card with `keyword` among `count` cards, -1 when none.
int64_t findCard(const char* cards, int64_t count, const char* keyword);
// Index of the last card with `keyword` before END (all `count` cards when
// there is no END), -1 when none: how the open reads its geometry.
int64_t findLastCard(const char* cards, int64_t count, const char* keyword);

// Strict values of a keyword: of its first card among `count` cards
// (`first...`) or its last before END (`last...`). 1 when read, 0 when no
// card has the keyword, -1 when the card has no value of the kind.
int firstInteger(const char* cards, int64_t count, const char* keyword, int64_t* value);
int firstReal(const char* cards, int64_t count, const char* keyword, double* value);
int firstLogical(const char* cards, int64_t count, const char* keyword, bool* value);
int firstString(const char* cards, int64_t count, const char* keyword, char* out, size_t outBytes);
int lastInteger(const char* cards, int64_t count, const char* keyword, int64_t* value);
int lastLogical(const char* cards, int64_t count, const char* keyword, bool* value);
int lastString(const char* cards, int64_t count, const char* keyword, char* out, size_t outBytes);

// Columns 10-29 blanked and `value` right-justified to end in column 29;
// keyword, indicator and comment stay.
void setCardValue(char* card, const char* value);
void setCardInteger(char* card, int64_t value);
// The card blanked and `text` placed from column 0.
void replaceCard(char* card, const char* text);
// "KEYWORD = value" in fixed format, no comment.
void formatCard(char* card, const char* keyword, const char* value);
// "KEYWORD = value" in fixed format, with " / comment" after it unless
// `comment` is null.
void formatIntegerCard(char* card, const char* keyword, int64_t value, const char* comment = nullptr);
// The card made a comment that says what was removed and why.
void commentOut(char* card, const char* what, const char* why);

// A card rebuilt from a 'hist' resource: 80 bytes ending in a non-zero byte
// are a whole card; anything else is the earlier counted form, whose length
// stands for column 0. A length that cannot be a card's first character
// (not printable) marks a card cut short: its bytes from column 0, padded
// with blanks (answers true). Zero bytes become blanks.
bool cardFromResource(const unsigned char* bytes, int length, char* card);

// `v` as printf's %.<digits>G writes it in the C locale (E for the
// exponent, a point for the decimal), whatever locale the host has set.
// Answers the length written (out holds a zero after it).
int formatGeneral(double v, int digits, char* out, size_t outBytes);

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
