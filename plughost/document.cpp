// The document a host holds, and what its kept header cards say.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "fits/card.h"
#include "plughost/plughost.h"

namespace plughost {

bool Document::allocate(int16_t mode, int32_t columns, int32_t rows, int16_t bits, int16_t planeCount) {
  constexpr uint64_t kMostSamples = uint64_t(1) << 31;
  if (columns < 1 || rows < 1 || planeCount < 1 || (bits != 8 && bits != 16)) return false;
  uint64_t n = uint64_t(columns) * uint64_t(rows) * uint64_t(planeCount);
  if (n > kMostSamples) return false;
  try {
    // Fresh memory, zero from the system: no pass writes it before the plug-in
    // does. One byte a sample at 8 bits, two at 16.
    Samples fresh(bits == 8 ? 1 : 2);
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
  constexpr size_t kCardBytes = 80;
  std::string card(kCardBytes, ' ');
  if (resource.size() == kCardBytes && resource.back() != 0) {
    card.assign(resource.begin(), resource.end());
  } else {
    // The earlier form: the length stands for column 0, the bytes follow.
    size_t n = std::min<size_t>(resource.size(), 254);
    card[0] = char(n);
    for (size_t i = 0; i < n && i + 1 < kCardBytes; ++i) card[i + 1] = char(resource[i]);
  }
  std::replace(card.begin(), card.end(), '\0', ' ');
  return card;
}

std::vector<std::string> headerCards(const Document& doc) {
  std::vector<std::string> cards;
  auto it = doc.resources.find(FourCC("hist"));
  if (it != doc.resources.end())
    for (const auto& r : it->second) cards.push_back(histCard(r));
  return cards;
}

namespace {

// The integer value of the first card with this keyword before END.
std::optional<int64_t> integerCard(const std::vector<std::string>& cards, const std::string& keyword) {
  const std::string key = keyword + std::string(8 - keyword.size(), ' ') + "= ";
  for (const std::string& card : cards) {
    if (card.compare(0, 8, "END     ") == 0) break;
    if (card.compare(0, key.size(), key) != 0) continue;
    const char* value = card.c_str() + key.size();
    char* end = nullptr;
    long long n = std::strtoll(value, &end, 10);
    if (end == value) return std::nullopt;
    return int64_t(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> planesInFile(const Document& doc) {
  std::vector<std::string> cards = headerCards(doc);
  // The image's own header: an extension's, after an empty primary.
  std::string bytes;
  for (const std::string& card : cards) bytes += card;
  const int64_t first = imageHeaderCard(bytes.data(), int64_t(cards.size()));
  cards.erase(cards.begin(), cards.begin() + std::ptrdiff_t(first));
  const std::optional<int64_t> axes = integerCard(cards, "NAXIS");
  if (!axes || *axes < 0 || *axes > 999) return std::nullopt;
  int64_t planes = 1;
  for (int64_t n = 3; n <= *axes; ++n) {
    const std::optional<int64_t> length = integerCard(cards, "NAXIS" + std::to_string(n));
    if (!length || *length < 0) return std::nullopt;
    constexpr int64_t kCap = int64_t(1) << 40;  // counts beyond any file
    planes = *length == 0 ? 0 : planes > kCap / *length ? kCap : planes * *length;
  }
  return planes;
}

}  // namespace plughost
