// The header kept in the document, taken back into the store for a save.
#include <cstring>

#include "main/header_store.h"
#include "host/host_services.h"
#include "write/write_internal.h"

HeaderLoad loadStoredHeader(PluginGlobals& g, int64_t* padded) {
  const FormatRecord* fr = g.formatRecord;
  std::memset(gStore.cards, ' ', size_t(gStore.capacityBytes));
  const int16_t count = CountDocResources(fr->resourceProcs, FourCC("hist"));
  // A host count past 32767 comes back negative: more cards than can be read.
  if (count < 0) return HeaderLoad::tooManyCards;
  if (count == 0) return HeaderLoad::ok;

  // Room for every card, wherever the geometry keywords stand.
  const int64_t headerBytes = roundUpToBlock(int64_t(count) * kCardBytes);
  if (headerBytes > gStore.capacityBytes && !resizeStore(0, headerBytes)) return HeaderLoad::noMemory;
  for (int16_t i = 0; i < count; ++i) {
    Handle h = GetDocResource(fr->resourceProcs, FourCC("hist"), int16_t(i + 1));
    Str255 bytes;
    HandleToStr255(fr->handleProcs, h, bytes);
    if (cardFromResource(bytes + 1, h ? bytes[0] : 0, storedCard(i)) && padded) ++*padded;
  }
  gStore.headerBlocks = int32_t(headerBytes / kBlockBytes);
  return HeaderLoad::ok;
}
