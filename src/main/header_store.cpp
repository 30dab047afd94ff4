#include "main/header_store.h"

#include <cstdlib>
#include <cstring>

#include "starvane_version.h"

HeaderStore gStore;

namespace {

// The card's text, version from the build: the opening quote in column 10,
// the text, blanks, the closing quote in column 79.
constexpr char kIdentText[] = "Photoshop Plugin " STARVANE_VERSION " Quillmark Starvane <starvane@example.org>";
static_assert(sizeof kIdentText - 1 <= 79 - 11, "the identification text fits between the quotes");

struct CardText {
  char text[kCardBytes + 1];
};

constexpr CardText identCard() {
  CardText card = {};
  const char head[] = "STARVANE= '";
  for (int i = 0; i < kCardBytes; ++i) card.text[i] = ' ';
  for (int i = 0; i < 11; ++i) card.text[i] = head[i];
  for (int i = 0; kIdentText[i]; ++i) card.text[11 + i] = kIdentText[i];
  card.text[79] = '\'';
  card.text[kCardBytes] = '\0';
  return card;
}

constexpr CardText kIdentCardText = identCard();

}  // namespace

const char* const kIdentCard = kIdentCardText.text;

bool createStore() {
  releaseStore();
  gStore.cards = static_cast<char*>(std::malloc(kBlockBytes));
  if (!gStore.cards) return false;
  std::memset(gStore.cards, ' ', kBlockBytes);
  gStore.capacityBytes = kBlockBytes;
  gStore.cardCount = 0;
  gStore.headerBlocks = 0;
  return true;
}

bool resizeStore(int64_t keepBytes, int64_t newBytes) {
  if (newBytes <= 0 || uint64_t(newBytes) > SIZE_MAX) return false;
  char* grown = static_cast<char*>(std::malloc(size_t(newBytes)));
  if (!grown) return false;
  int64_t keep = keepBytes;
  if (keep > newBytes) keep = newBytes;
  if (keep > gStore.capacityBytes) keep = gStore.capacityBytes;
  if (keep < 0 || !gStore.cards) keep = 0;
  if (keep > 0) std::memcpy(grown, gStore.cards, size_t(keep));
  std::memset(grown + keep, ' ', size_t(newBytes - keep));
  std::free(gStore.cards);
  gStore.cards = grown;
  gStore.capacityBytes = newBytes;
  return true;
}

void releaseStore() {
  std::free(gStore.cards);
  gStore.cards = nullptr;
  gStore.capacityBytes = 0;
}

int64_t storedCards() {
  int64_t cards = int64_t(gStore.headerBlocks) * kCardsPerBlock;
  int64_t room = gStore.capacityBytes / kCardBytes;
  return cards < room ? cards : room;
}

char* storedCard(int64_t index) { return gStore.cards + index * kCardBytes; }

// Grows the store in place, so that a long header is not copied once per block.
static bool growStore(int64_t newBytes) {
  if (uint64_t(newBytes) > SIZE_MAX) return false;
  char* grown = static_cast<char*>(std::realloc(gStore.cards, size_t(newBytes)));
  if (!grown) return false;
  std::memset(grown + gStore.capacityBytes, ' ', size_t(newBytes - gStore.capacityBytes));
  gStore.cards = grown;
  gStore.capacityBytes = newBytes;
  return true;
}

bool putStoredCard(const char* card) {
  int64_t end = int64_t(gStore.cardCount + 1) * kCardBytes;
  if (end > gStore.capacityBytes && !growStore(roundUpToBlock(end))) return false;
  std::memcpy(gStore.cards + int64_t(gStore.cardCount) * kCardBytes, card, kCardBytes);
  ++gStore.cardCount;
  return true;
}
