#include "fits/card.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool keywordIs(const char* card, const char* keyword) {
  const size_t n = std::strlen(keyword);
  if (n > 8 || std::memcmp(card, keyword, n) != 0) return false;
  for (size_t i = n; i < 8; ++i)
    if (card[i] != ' ') return false;
  return true;
}

bool keywordStartsWith(const char* card, const char* prefix) {
  return std::memcmp(card, prefix, std::strlen(prefix)) == 0;
}

int keywordNumber(const char* card, const char* stem) {
  const size_t length = std::strlen(stem);
  if (length >= 8 || std::memcmp(card, stem, length) != 0) return 0;
  int n = 0;
  size_t i = length;
  for (; i < 8 && card[i] >= '0' && card[i] <= '9'; ++i) n = n * 10 + (card[i] - '0');
  for (; i < 8; ++i)
    if (card[i] != ' ') return 0;
  return n;
}

void numberedKeyword(char* out, size_t outBytes, const char* stem, int64_t n) {
  std::snprintf(out, outBytes, "%s%lld", stem, static_cast<long long>(n));
}

bool equalIgnoringCase(const char* a, const char* b, size_t n) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  for (size_t i = 0; i < n; ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

bool isFitsSignature(const char* card) { return keywordIs(card, "SIMPLE") && card[8] == '='; }

int64_t lenientInteger(const char* card) {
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

double lenientReal(const char* card) {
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

namespace {

bool hasValue(const char* card) { return card[8] == '=' && card[9] == ' '; }

// The value field without leading and trailing blanks, up to a comment:
// [*begin, *end). False when the card has no value.
bool valueSpan(const char* card, int* begin, int* end) {
  if (!hasValue(card)) return false;
  int b = kValueColumn;
  while (b < kCardBytes && card[b] == ' ') ++b;
  int e = b;
  while (e < kCardBytes && card[e] != '/') ++e;
  while (e > b && card[e - 1] == ' ') --e;
  *begin = b;
  *end = e;
  return e > b;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool strictInteger(const char* card, int64_t* value) {
  int b, e;
  if (!valueSpan(card, &b, &e)) return false;
  bool negative = false;
  if (card[b] == '+' || card[b] == '-') negative = card[b++] == '-';
  if (b == e) return false;
  uint64_t v = 0;
  for (int i = b; i < e; ++i) {
    if (!isDigit(card[i])) return false;
    const uint64_t d = uint64_t(card[i] - '0');
    if (v > (uint64_t(INT64_MAX) + 1 - d) / 10) return false;
    v = v * 10 + d;
  }
  if (!negative && v > uint64_t(INT64_MAX)) return false;
  *value = negative ? int64_t(0 - v) : int64_t(v);
  return true;
}

bool strictReal(const char* card, double* value) {
  int b, e;
  if (!valueSpan(card, &b, &e) || e - b > 70) return false;
  char text[72];
  int n = 0;
  for (int i = b; i < e; ++i) text[n++] = (card[i] == 'D' || card[i] == 'd') ? 'E' : card[i];
  text[n] = '\0';
  // strtod would also take hex, inf and nan, which FITS has not.
  for (int i = 0; i < n; ++i)
    if (!(isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.' || text[i] == 'E' ||
          text[i] == 'e'))
      return false;
  // from_chars, not strtod: a host that set a decimal-comma locale reads
  // "2.5" the same. It takes no leading plus.
  const char* first = text;
  if (*first == '+') ++first;
  if (*first == '-' && first != text) return false;
  double v = 0.0;
  const auto read = std::from_chars(first, text + n, v);
  if (read.ptr != text + n) return false;
  if (read.ec == std::errc::result_out_of_range) {
    // As strtod answers: an infinity past the largest double, a zero below the least.
    const char* exponent = std::strchr(text, 'E');
    if (!exponent) exponent = std::strchr(text, 'e');
    const bool negative = *first == '-';
    v = exponent && exponent[1] == '-' ? 0.0 : HUGE_VAL;
    if (negative) v = -v;
  } else if (read.ec != std::errc()) {
    return false;
  }
  *value = v;
  return true;
}

bool strictLogical(const char* card, bool* value) {
  int b, e;
  if (!valueSpan(card, &b, &e) || e - b != 1) return false;
  if (card[b] != 'T' && card[b] != 'F') return false;
  *value = card[b] == 'T';
  return true;
}

bool strictString(const char* card, char* out, size_t outBytes) {
  if (!hasValue(card) || outBytes == 0) return false;
  int i = kValueColumn;
  while (i < kCardBytes && card[i] == ' ') ++i;
  if (i >= kCardBytes || card[i] != '\'') return false;
  ++i;
  size_t n = 0;
  for (;; ++i) {
    if (i >= kCardBytes) return false;  // no closing quote
    if (card[i] == '\'') {
      if (i + 1 < kCardBytes && card[i + 1] == '\'') {
        ++i;
      } else {
        break;
      }
    }
    if (n + 1 < outBytes) out[n++] = card[i];
  }
  while (n > 0 && out[n - 1] == ' ') --n;
  out[n] = '\0';
  return true;
}

int64_t findCard(const char* cards, int64_t count, const char* keyword) {
  for (int64_t i = 0; i < count; ++i)
    if (keywordIs(cards + i * kCardBytes, keyword)) return i;
  return -1;
}

int64_t findLastCard(const char* cards, int64_t count, const char* keyword) {
  const int64_t end = findEnd(cards, count);
  int64_t found = -1;
  for (int64_t i = 0; i < end; ++i)
    if (keywordIs(cards + i * kCardBytes, keyword)) found = i;
  return found;
}

namespace {

// 1 read, 0 no card, -1 no value of the kind (see card.h).
template <class Read>
int valueAt(const char* cards, int64_t at, Read read) {
  if (at < 0) return 0;
  return read(cards + at * kCardBytes) ? 1 : -1;
}

}  // namespace

int firstInteger(const char* cards, int64_t count, const char* keyword, int64_t* value) {
  return valueAt(cards, findCard(cards, count, keyword), [&](const char* c) { return strictInteger(c, value); });
}
int firstReal(const char* cards, int64_t count, const char* keyword, double* value) {
  return valueAt(cards, findCard(cards, count, keyword), [&](const char* c) { return strictReal(c, value); });
}
int firstLogical(const char* cards, int64_t count, const char* keyword, bool* value) {
  return valueAt(cards, findCard(cards, count, keyword), [&](const char* c) { return strictLogical(c, value); });
}
int firstString(const char* cards, int64_t count, const char* keyword, char* out, size_t outBytes) {
  return valueAt(cards, findCard(cards, count, keyword),
                 [&](const char* c) { return strictString(c, out, outBytes); });
}
int lastInteger(const char* cards, int64_t count, const char* keyword, int64_t* value) {
  return valueAt(cards, findLastCard(cards, count, keyword), [&](const char* c) { return strictInteger(c, value); });
}
int lastLogical(const char* cards, int64_t count, const char* keyword, bool* value) {
  return valueAt(cards, findLastCard(cards, count, keyword), [&](const char* c) { return strictLogical(c, value); });
}
int lastString(const char* cards, int64_t count, const char* keyword, char* out, size_t outBytes) {
  return valueAt(cards, findLastCard(cards, count, keyword),
                 [&](const char* c) { return strictString(c, out, outBytes); });
}

void setCardValue(char* card, const char* value) {
  // A value card says so in columns 8-9, whatever stood there.
  card[8] = '=';
  card[9] = ' ';
  std::memset(card + kValueColumn, ' ', kValueBytes);
  size_t n = std::strlen(value);
  if (n > size_t(kValueBytes)) n = kValueBytes;
  std::memcpy(card + kValueColumn + kValueBytes - n, value, n);
  // What followed the old value is kept only from its comment's slash: the
  // tail of a longer old value, or text that is no comment, would stand
  // after the new one.
  int c = kValueColumn + kValueBytes;
  while (c < kCardBytes && card[c] != '/') card[c++] = ' ';
}

int formatGeneral(double v, int digits, char* out, size_t outBytes) {
  if (outBytes == 0) return 0;
  const auto r = std::to_chars(out, out + outBytes - 1, v, std::chars_format::general, digits);
  if (r.ec != std::errc()) {
    out[0] = '\0';
    return 0;
  }
  *r.ptr = '\0';
  for (char* c = out; c < r.ptr; ++c) *c = char(std::toupper(static_cast<unsigned char>(*c)));
  return int(r.ptr - out);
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

void formatIntegerCard(char* card, const char* keyword, int64_t value, const char* comment) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  formatCard(card, keyword, text);
  if (!comment) return;
  constexpr int kCommentColumn = kValueColumn + kValueBytes;
  char tail[kCardBytes - kCommentColumn + 1];
  const int n = std::snprintf(tail, sizeof tail, " / %s", comment);
  std::memcpy(card + kCommentColumn, tail, size_t(n < int(sizeof tail) ? n : int(sizeof tail) - 1));
}

void commentOut(char* card, const char* what, const char* why) {
  char text[kCardBytes + 1];
  std::snprintf(text, sizeof text, "COMMENT = %s Removal by Starvane. %s", what, why);
  replaceCard(card, text);
}

bool cardFromResource(const unsigned char* bytes, int length, char* card) {
  std::memset(card, ' ', kCardBytes);
  bool padded = false;
  if (length == kCardBytes && bytes[kCardBytes - 1] != 0) {
    std::memcpy(card, bytes, kCardBytes);
  } else if (length > 0 && (length < ' ' || length > '~')) {
    // The earlier form's length was column 0, a printable character: this
    // is a card cut short, its text from column 0.
    std::memcpy(card, bytes, size_t(length < kCardBytes ? length : kCardBytes));
    padded = true;
  } else if (length > 0) {
    card[0] = char(length);
    int n = length < kCardBytes - 1 ? length : kCardBytes - 1;
    std::memcpy(card + 1, bytes, size_t(n));
  }
  for (int i = 0; i < kCardBytes; ++i)
    if (card[i] == '\0') card[i] = ' ';
  return padded;
}

int64_t findEnd(const char* cards, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    if (keywordIs(cards + i * kCardBytes, "END")) return i;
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
  const size_t n = std::strlen(text);
  if (i + n > size_t(kCardBytes) || !equalIgnoringCase(card + i, text, n)) return false;
  i += int(n);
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
