// The document a host holds, and what its kept header cards say.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "fits/card.h"
#include "fits/hdu_choice.h"
#include "plughost/plughost.h"

namespace plughost {

bool Document::allocate(int16_t mode, int32_t columns, int32_t rows, int16_t bits, int16_t planeCount) {
  constexpr uint64_t kMostSamples = uint64_t(1) << 31;
  if (columns < 1 || rows < 1 || planeCount < 1 || (bits != 8 && bits != 16 && bits != 32)) return false;
  uint64_t n = uint64_t(columns) * uint64_t(rows) * uint64_t(planeCount);
  if (n > kMostSamples) return false;
  try {
    // Fresh memory, zero from the system: no pass writes it before the plug-in
    // does. One byte a sample at 8 bits, two at 16, a float at 32.
    Samples fresh(bits / 8);
    fresh.resize(size_t(n));
    samples.swap(fresh);
  } catch (const std::bad_alloc&) {
    samples.clear();
    return false;
  }
  imageMode = mode;
  width = columns;
  height = rows;
  depth = bits;
  planes = planeCount;
  return true;
}

std::string histCard(const std::vector<uint8_t>& resource) {
  // The module takes at most 254 bytes of a resource (its Str255).
  const int length = int(std::min<size_t>(resource.size(), 254));
  std::string card(size_t(kCardBytes), ' ');
  cardFromResource(resource.data(), length, &card[0]);
  return card;
}

std::vector<std::string> headerCards(const Document& doc) {
  std::vector<std::string> cards;
  auto it = doc.resources.find(FourCC("hist"));
  if (it != doc.resources.end())
    for (const auto& r : it->second) cards.push_back(histCard(r));
  return cards;
}

std::optional<int64_t> planesInFile(const Document& doc) {
  const std::vector<std::string> cards = headerCards(doc);
  std::string bytes;
  for (const std::string& card : cards) bytes += card;
  // The image's own header (an extension's, after an empty primary), each
  // keyword read as the module reads it there: the last before END.
  const int64_t first = imageHeaderCard(bytes.data(), int64_t(cards.size()));
  const char* image = bytes.data() + first * kCardBytes;
  const int64_t count = int64_t(cards.size()) - first;
  int64_t planes = 1;
  if (!countPlanes(image, count, false, &planes)) return std::nullopt;
  return planes;
}

}  // namespace plughost
