// The legacy edition's own identification card (its new header is the one
// both editions build, with this card).
#include <cstring>

#include "legacy/legacy.h"
#include "legacy/legacy_messages.h"

namespace legacy {

void layIdentCard(char* card) {
  std::memset(card, ' ', kCardBytes);
  std::memcpy(card, "STARVANE= '", 11);
  std::memcpy(card + 11, "Photoshop Plugin by ", 20);
  static_assert(sizeof messages::kMakerText - 1 == 47, "the maker text fills columns 31-77");
  std::memcpy(card + 31, messages::kMakerText, 47);
  card[78] = '\'';
}

}  // namespace legacy
