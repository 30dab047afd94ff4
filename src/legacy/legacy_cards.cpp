// The legacy edition's card layout, header builder and rewrite, and the
// 16-bit sample conversions: pure functions on bytes.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fits/card.h"
#include "legacy/legacy.h"
#include "legacy/legacy_internal.h"
#include "legacy/legacy_messages.h"

namespace legacy {

namespace {

bool startsWith(const char* card, const char* prefix) {
  return std::memcmp(card, prefix, std::strlen(prefix)) == 0;
}

// NAXISn with n of 3 or more: an axis a one-plane image does not have.
bool isExtraAxis(const char* card) {
  if (!startsWith(card, "NAXIS")) return false;
  int n = 0, digits = 0, i = 5;
  for (; i < 8 && card[i] >= '0' && card[i] <= '9'; ++i, ++digits) n = n * 10 + (card[i] - '0');
  for (; i < 8; ++i)
    if (card[i] != ' ') return false;
  return digits > 0 && n >= 3;
}

uint16_t lowBits16(double v) {
  if (!std::isfinite(v)) return 0;
  double m = std::fmod(std::trunc(v), 65536.0);
  if (m < 0) m += 65536.0;
  return uint16_t(m);
}

}  // namespace

void layIdentCard(char* card) {
  std::memset(card, ' ', kCardBytes);
  std::memcpy(card, "STARVANE= '", 11);
  std::memcpy(card + 11, "Photoshop Plugin by ", 20);
  static_assert(sizeof messages::kMakerText - 1 == 47, "the maker text fills columns 31-77");
  std::memcpy(card + 31, messages::kMakerText, 47);
  card[78] = '\'';
}

void rewriteValue(char* card, const char* text) {
  std::memset(card + kValueColumn, ' ', kValueBytes);
  size_t n = std::strlen(text);
  if (n > size_t(kValueBytes)) n = kValueBytes;
  std::memcpy(card + kValueColumn + kValueBytes - n, text, n);
}

void rewriteInteger(char* card, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  rewriteValue(card, text);
}

void layCard(char* card, const char* keyword, const char* value) {
  std::memset(card, ' ', kCardBytes);
  std::memcpy(card, keyword, std::strlen(keyword));
  card[8] = '=';
  rewriteValue(card, value);
}

uint16_t decodeSample(int16_t raw, float bscale, float bzero) {
  double scale = bscale == 0.0f ? 1.0 : double(bscale);
  return lowBits16(double(raw) * scale + double(bzero));
}

void decodeRow16(unsigned char* row, int64_t samples, float bscale, float bzero) {
  for (int64_t i = 0; i < samples; ++i) {
    unsigned char* p = row + 2 * i;
    auto raw = int16_t(uint16_t((p[0] << 8) | p[1]));
    uint16_t u = decodeSample(raw, bscale, bzero);
    std::memcpy(p, &u, 2);
  }
}

void encodeRow16(unsigned char* row, int64_t samples, uint16_t offset) {
  for (int64_t i = 0; i < samples; ++i) {
    unsigned char* p = row + 2 * i;
    uint16_t u;
    std::memcpy(&u, p, 2);
    auto s = uint16_t(u - offset);
    p[0] = static_cast<unsigned char>(s >> 8);
    p[1] = static_cast<unsigned char>(s & 0xFF);
  }
}

bool rewriteHeader(char* cards, int blocks, int depth, int columns, int rows) {
  bool hasBzero = false;
  bool beforeEnd = true;
  const char* bzero = depth == 16 ? "32768.0" : "0.0";
  for (int i = 0; i < blocks * kCardsPerBlock; ++i) {
    char* card = cards + i * kCardBytes;
    // Axes beyond the two written would describe data that is not there.
    if (beforeEnd && isExtraAxis(card)) {
      std::memcpy(card, "COMMENT ", 8);
    } else if (startsWith(card, "BITPIX")) {
      rewriteInteger(card, depth);
    } else if (startsWith(card, "NAXIS1")) {
      rewriteInteger(card, columns);
    } else if (startsWith(card, "NAXIS2")) {
      rewriteInteger(card, rows);
    } else if (startsWith(card, "BZERO")) {
      rewriteValue(card, bzero);
      hasBzero = hasBzero || beforeEnd;
    } else if (beforeEnd && keywordIs(card, "NAXIS   ") && readInteger(card) != 2) {
      rewriteInteger(card, 2);
    } else if (beforeEnd && keywordIs(card, "BSCALE  ") && readReal(card) != 1.0) {
      // The samples are written unscaled.
      rewriteValue(card, "1");
    } else if (keywordIs(card, "END     ")) {
      beforeEnd = false;
    }
  }
  return hasBzero;
}

int insertBeforeEnd(char* cards, int blocks, const char* card) {
  int n = blocks * kCardsPerBlock;
  int end = 0;
  while (end < n && !keywordIs(cards + end * kCardBytes, "END     ")) ++end;
  if (end == n) return 0;
  // Only END in the last place needs another block; otherwise the last card,
  // after END, falls off. A block grown behind END would be read as data.
  if (end == n - 1) {
    if (blocks == kMaxHeaderBlocks) return 0;
    std::memset(cards + n * kCardBytes, ' ', kBlockBytes);
    ++blocks;
    n += kCardsPerBlock;
  }
  std::memmove(cards + (end + 1) * kCardBytes, cards + end * kCardBytes,
               size_t(n - 1 - end) * kCardBytes);
  std::memcpy(cards + end * kCardBytes, card, kCardBytes);
  return blocks;
}

void buildHeader(char* cards, int depth, int columns, int rows) {
  std::memset(cards, ' ', kHeldHeaderBytes);
  char number[24];
  layCard(cards + 0 * kCardBytes, "SIMPLE", "T");
  std::snprintf(number, sizeof number, "%d", depth);
  layCard(cards + 1 * kCardBytes, "BITPIX", number);
  layCard(cards + 2 * kCardBytes, "NAXIS", "2");
  std::snprintf(number, sizeof number, "%d", columns);
  layCard(cards + 3 * kCardBytes, "NAXIS1", number);
  std::snprintf(number, sizeof number, "%d", rows);
  layCard(cards + 4 * kCardBytes, "NAXIS2", number);
  layCard(cards + 5 * kCardBytes, "BZERO", depth == 16 ? "32768.0" : "0.0");
  layCard(cards + 6 * kCardBytes, "BSCALE", "1");
  layIdentCard(cards + 7 * kCardBytes);
  std::memcpy(cards + 8 * kCardBytes, "END", 3);
}

}  // namespace legacy
