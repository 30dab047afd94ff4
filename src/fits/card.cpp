#include "fits/card.h"

#include <charconv>
#include <cstring>

#include "platform/platform.h"

bool keywordIs(const char* card, const char* keyword) { return std::memcmp(card, keyword, 8) == 0; }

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

bool readCard(PluginCore& g, char* card) {
  if (g.result != noErr) return false;
  int32_t count = kCardBytes;
  OSErr err = fileRead(g.formatRecord->dataFork, &count, card);
  if (!recordError(g, err)) return false;
  if (count < kCardBytes) return recordError(g, eofErr);
  return true;
}

void testFitsFile(PluginCore& g) {
  if (g.result != noErr) return;
  fileSeek(g.formatRecord->dataFork, FILE_BEGIN, 0);
  char card[kCardBytes];
  if (!readCard(g, card)) return;
  if (!isFitsSignature(card)) recordError(g, formatCannotRead);
}
