#include <cstdio>
#include <cstring>

#include "fits/card.h"
#include "fits/header_write.h"

void buildNewHeader(const SaveImage& image, const char* identCard, char* block) {
  std::memset(block, ' ', kBlockBytes);
  char number[24];
  char* card = block;
  auto next = [&](const char* keyword, const char* value) {
    formatCard(card, keyword, value);
    card += kCardBytes;
  };
  next("SIMPLE", "T");
  std::snprintf(number, sizeof number, "%d", image.depth == 32 ? -32 : image.depth);
  next("BITPIX", number);
  next("NAXIS", image.planes > 1 ? "3" : "2");
  std::snprintf(number, sizeof number, "%d", image.columns);
  next("NAXIS1", number);
  std::snprintf(number, sizeof number, "%d", image.rows);
  next("NAXIS2", number);
  if (image.planes > 1) {
    std::snprintf(number, sizeof number, "%d", image.planes);
    next("NAXIS3", number);
  }
  next("BZERO", image.depth == 16 ? "32768.0" : "0.0");
  next("BSCALE", "1.0");
  std::memcpy(card, identCard, kCardBytes);
  card += kCardBytes;
  replaceCard(card, "END");
}
