#include <cstdio>
#include <cstring>

#include "fits/header_store.h"
#include "write/write_internal.h"

void setCardValue(char* card, const char* value) {
  std::memset(card + kValueColumn, ' ', kValueBytes);
  size_t n = std::strlen(value);
  if (n > size_t(kValueBytes)) n = kValueBytes;
  std::memcpy(card + kValueColumn + kValueBytes - n, value, n);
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

void buildNewHeader(const FormatRecord* fr, char* block) {
  std::memset(block, ' ', kBlockBytes);
  char number[24];
  char* card = block;
  auto next = [&](const char* keyword, const char* value) {
    formatCard(card, keyword, value);
    card += kCardBytes;
  };
  next("SIMPLE", "T");
  std::snprintf(number, sizeof number, "%d", fr->depth);
  next("BITPIX", number);
  next("NAXIS", fr->planes > 1 ? "3" : "2");
  std::snprintf(number, sizeof number, "%d", fr->imageSize.h);
  next("NAXIS1", number);
  std::snprintf(number, sizeof number, "%d", fr->imageSize.v);
  next("NAXIS2", number);
  if (fr->planes > 1) {
    std::snprintf(number, sizeof number, "%d", fr->planes);
    next("NAXIS3", number);
  }
  next("BZERO", fr->depth == 16 ? "32768.0" : "0.0");
  next("BSCALE", "1.0");
  std::memcpy(card, kIdentCard, kCardBytes);
  card += kCardBytes;
  replaceCard(card, "END");
}
