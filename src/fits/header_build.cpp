#include <cstring>

#include "fits/card.h"
#include "fits/header_write.h"

void buildNewHeader(const SaveImage& image, const char* identCard, char* block) {
  std::memset(block, ' ', kBlockBytes);
  char* card = block;
  auto next = [&](const char* keyword, const char* value) {
    formatCard(card, keyword, value);
    card += kCardBytes;
  };
  auto nextInteger = [&](const char* keyword, int64_t value) {
    formatIntegerCard(card, keyword, value);
    card += kCardBytes;
  };
  next("SIMPLE", "T");
  nextInteger("BITPIX", image.depth == 32 ? -32 : image.depth);
  nextInteger("NAXIS", image.planes > 1 ? 3 : 2);
  nextInteger("NAXIS1", image.columns);
  nextInteger("NAXIS2", image.rows);
  if (image.planes > 1) nextInteger("NAXIS3", image.planes);
  next("BZERO", image.depth == 16 ? "32768.0" : "0.0");
  next("BSCALE", "1.0");
  std::memcpy(card, identCard, kCardBytes);
  card += kCardBytes;
  replaceCard(card, "END");
}
