// The steps around an open: the store's life, the file test, and the header
// handed to the host document.
#include <cstring>

#include "fits/header_store.h"
#include "fits/read_internal.h"
#include "host/host_services.h"
#include "platform/platform.h"

// Defined with the steps rather than the entry, so that the core links alone.
ImageState gImage;

void ReadPrepare(PluginGlobals& g) {
  if (g.result != noErr) return;
  if (!createStore()) recordError(g, memFullErr);
}

void ReadFinish(PluginGlobals& g) {
  releaseStore();
  releaseSampleValues();
  (void)g;
}

void FilterFile(PluginGlobals& g) { testFitsFile(g); }

void storeHeaderInHost(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  if (!gStore.cards) return;
  const int64_t cards = int64_t(gStore.headerBlocks) * kCardsPerBlock;
  for (int64_t i = 0; i < cards && (i + 1) * kCardBytes <= gStore.capacityBytes; ++i) {
    // Whole cards: 80 bytes, a zero byte kept as a blank, so that a resource
    // ending in a non-zero byte is always a whole card when read back.
    char card[kCardBytes];
    std::memcpy(card, gStore.cards + i * kCardBytes, kCardBytes);
    for (char& c : card)
      if (c == '\0') c = ' ';
    if (!ResourceSuiteUsable(fr->resourceProcs)) return;
    Handle h = HandleFromBuffer(fr->handleProcs, card, kCardBytes);
    if (!h) continue;
    LockHandle(fr->handleProcs, h, false);
    AddDocResource(fr->resourceProcs, FourCC("hist"), h);
    UnlockHandle(fr->handleProcs, h);
    FreeHandle(fr->handleProcs, h);
  }
}
