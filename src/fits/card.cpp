#include "fits/card.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

bool keywordIs(const char* card, const char* keyword) { return std::memcmp(card, keyword, 8) == 0; }

bool keywordStartsWith(const char* card, const char* prefix) {
  return std::memcmp(card, prefix, std::strlen(prefix)) == 0;
}

int axisNumber(const char* card) {
  if (!keywordStartsWith(card, "NAXIS")) return 0;
  int n = 0;
  int i = 5;
  for (; i < 8 && card[i] >= '0' && card[i] <= '9'; ++i) n = n * 10 + (card[i] - '0');
  for (; i < 8; ++i)
    if (card[i] != ' ') return 0;
  return n;
}

bool isFitsSignature(const char* card) { return keywordIs(card, "SIMPLE  ") && card[8] == '='; }

int64_t readInteger(const char* card) {
  const char* p = card + kValueColumn;
  const char* end = p + kValueBytes;
  while (p < end && *p == ' ') ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  int64_t value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    int digit = *p - '0';
    if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

double readReal(const char* card) {
  const char* p = card + kValueColumn;
  const char* end = p + kValueBytes;
  while (p < end && *p == ' ') ++p;
  // Copy the longest prefix of the form [sign]digits[.digits][(E|e)[sign]digits].
  char text[kValueBytes + 1];
  int n = 0;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  bool digits = false;
  while (p < end && *p >= '0' && *p <= '9') text[n++] = *p++, digits = true;
  if (p < end && *p == '.') {
    text[n++] = *p++;
    while (p < end && *p >= '0' && *p <= '9') text[n++] = *p++, digits = true;
  }
  if (!digits) return 0.0;
  // FITS writes double-precision exponents with D: 3.2768D+04 is 32768.
  if (p < end && (*p == 'E' || *p == 'e' || *p == 'D' || *p == 'd')) {
    const char* q = p + 1;
    int m = n;
    char exponent[kValueBytes + 1];
    exponent[0] = 'e';
    int k = 1;
    if (q < end && (*q == '+' || *q == '-')) exponent[k++] = *q++;
    bool expDigits = false;
    while (q < end && *q >= '0' && *q <= '9') exponent[k++] = *q++, expDigits = true;
    if (expDigits) {
      std::memcpy(text + m, exponent, size_t(k));
      n = m + k;
    }
  }
  double value = 0.0;
  // from_chars ignores the locale, so a host with a decimal comma reads the same.
  std::from_chars(text, text + n, value);
  return negative ? -value : value;
}

void setCardValue(char* card, const char* value) {
  std::memset(card + kValueColumn, ' ', kValueBytes);
  size_t n = std::strlen(value);
  if (n > size_t(kValueBytes)) n = kValueBytes;
  std::memcpy(card + kValueColumn + kValueBytes - n, value, n);
}

void setCardInteger(char* card, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  setCardValue(card, text);
}

void replaceCard(char* card, const char* text) {
  std::memset(card, ' ', kCardBytes);
  size_t n = std::strlen(text);
  std::memcpy(card, text, n > size_t(kCardBytes) ? size_t(kCardBytes) : n);
}

void formatCard(char* card, const char* keyword, const char* value) {
  std::memset(card, ' ', kCardBytes);
  std::memcpy(card, keyword, std::strlen(keyword));
  card[8] = '=';
  setCardValue(card, value);
}

void commentOut(char* card, const char* what, const char* why) {
  char text[kCardBytes + 1];
  std::snprintf(text, sizeof text, "COMMENT = %s Removal by Starvane. %s", what, why);
  replaceCard(card, text);
}

void cardFromResource(const unsigned char* bytes, int length, char* card) {
  std::memset(card, ' ', kCardBytes);
  if (length == kCardBytes && bytes[kCardBytes - 1] != 0) {
    std::memcpy(card, bytes, kCardBytes);
  } else if (length > 0) {
    card[0] = char(length);
    int n = length < kCardBytes - 1 ? length : kCardBytes - 1;
    std::memcpy(card + 1, bytes, size_t(n));
  }
  for (int i = 0; i < kCardBytes; ++i)
    if (card[i] == '\0') card[i] = ' ';
}

int64_t findEnd(const char* cards, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    if (keywordIs(cards + i * kCardBytes, "END     ")) return i;
  return count;
}

int64_t insertCard(char* cards, int64_t count, int64_t room, int64_t index, const char* card) {
  const int64_t end = findEnd(cards, count);
  if (end == count || index > end) return -1;
  // Only END in the last place needs another block; a block grown behind
  // END would be read as data.
  if (end + 1 >= count) {
    if (count + kCardsPerBlock > room) return -1;
    std::memset(cards + count * kCardBytes, ' ', size_t(kBlockBytes));
    count += kCardsPerBlock;
  }
  std::memmove(cards + (index + 1) * kCardBytes, cards + index * kCardBytes,
               size_t(end - index + 1) * kCardBytes);
  std::memcpy(cards + index * kCardBytes, card, kCardBytes);
  return count;
}

namespace {

// The card's string value is `text` (blanks after it inside the quotes
// ignored, letters in either case).
bool stringValueIs(const char* card, const char* text) {
  int i = kValueColumn;
  while (i < kCardBytes && card[i] == ' ') ++i;
  if (i >= kCardBytes || card[i] != '\'') return false;
  ++i;
  for (; *text; ++text, ++i)
    if (i >= kCardBytes || std::toupper(static_cast<unsigned char>(card[i])) != *text) return false;
  while (i < kCardBytes && card[i] == ' ') ++i;
  return i < kCardBytes && card[i] == '\'';
}

}  // namespace

int64_t imageHeaderCard(const char* cards, int64_t count) {
  const int64_t end = findEnd(cards, count);
  if (end == count) return 0;
  const int64_t next = (end / kCardsPerBlock + 1) * kCardsPerBlock;
  return next < count && keywordIs(cards + next * kCardBytes, "XTENSION") ? next : 0;
}

bool rowsRunTopDown(const char* cards, int64_t count) {
  const int64_t end = findEnd(cards, count);
  bool topDown = false;
  for (int64_t i = 0; i < end; ++i)
    if (keywordIs(cards + i * kCardBytes, "ROWORDER"))
      topDown = stringValueIs(cards + i * kCardBytes, "TOP-DOWN");
  return topDown;
}
