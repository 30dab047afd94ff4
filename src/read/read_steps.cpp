// The steps of an open: the store's life, the file test, the header and the
// pixels, and the header handed to the host document.
#include <cstdio>

#include "main/header_store.h"
#include "main/messages.h"
#include "main/source_record.h"
#include "host/host_services.h"
#include "platform/platform.h"
#include "read/read_internal.h"
#include "read/source.h"

namespace {

void storeHeaderInHost(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  if (!gStore.cards) return;
  // The host counts resources in 16 bits: the blanks after END stop there.
  int64_t cards = int64_t(gStore.headerBlocks) * kCardsPerBlock;
  if (cards > kMaxHeaderCards) cards = kMaxHeaderCards;
  if (!ResourceSuiteUsable(fr->resourceProcs)) return;
  const int16_t before = CountDocResources(fr->resourceProcs, FourCC("hist"));
  for (int64_t i = 0; i < cards && (i + 1) * kCardBytes <= gStore.capacityBytes; ++i) {
    // Whole cards of 80 bytes. The header was read with zero bytes made
    // blanks, so a resource always ends in a non-zero byte: read back, it is
    // a whole card.
    Handle h = HandleFromBuffer(fr->handleProcs, gStore.cards + i * kCardBytes, kCardBytes);
    OSErr added = memFullErr;
    if (h) {
      LockHandle(fr->handleProcs, h, false);
      added = AddDocResource(fr->resourceProcs, FourCC("hist"), h);
      UnlockHandle(fr->handleProcs, h);
      FreeHandle(fr->handleProcs, h);
    }
    if (added == noErr) continue;
    // A header with a card missing could change what a save writes (a
    // BZERO lost shifts every value): the document keeps none, and says so.
    for (int16_t n = CountDocResources(fr->resourceProcs, FourCC("hist")); n > before; --n)
      DeleteDocResource(fr->resourceProcs, FourCC("hist"), n);
    char message[200];
    std::snprintf(message, sizeof message, messages::kHeaderNotKept, (long long)(i + 1), (long long)cards);
    MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
    return;
  }
}

// Where the image came from, for a save to carry the rest of the file. A
// host that cannot keep it loses only that: the save writes the image alone.
void storeSourceInHost(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  SourceRecord r = {};
  hostFilePath(fr, r.path, sizeof r.path);
  if (!statFile(r.path, &r.fileBytes, &r.fileTime)) return;
  r.fitsBytes = sourceIsGzip() ? sourcePosition() : r.fileBytes;
  r.headerDigest = gImage.headerDigest;
  r.hdu = gImage.hdu;
  r.firstPlane = gImage.firstPlane;
  r.planesOpened = gImage.planes;
  r.planesTotal = gImage.planesTotal;
  r.naxis = gImage.naxis;
  r.columns = fr->imageSize.h;
  r.rows = fr->imageSize.v;
  r.bitpix = gImage.bitpix;
  r.tiled = gImage.tiled;
  r.gzip = sourceIsGzip();
  r.plainValues = gImage.bscale == 1.0 && gImage.bzero == 0.0 && !gImage.hasBlank;
  storeSourceRecord(fr, r);
}

}  // namespace

void ReadPrepare(PluginGlobals& g) {
  if (g.result != noErr) return;
  if (!createStore()) recordError(g, memFullErr);
}

void ReadStart(PluginGlobals& g) {
  readHeader(g);
  // A refused file gets no ReadContinue, which would free this handle.
  if (g.result != noErr) disposeImageResources(g);
}

void ReadContinue(PluginGlobals& g) {
  if (g.result != noErr) return;
  readPixels(g);
  storeHeaderInHost(g);
  if (g.result == noErr) storeSourceInHost(g);
}

void ReadFinish(PluginGlobals& g) {
  (void)g;
  sourceClose();
  releaseStore();
}

// The first card of the file, or of the FITS file a gzip stream holds.
void FilterFile(PluginGlobals& g) {
  if (g.result != noErr) return;
  if (!sourceOpen(g, true)) return sourceClose();
  char card[kCardBytes];
  int64_t got = 0;
  if (recordError(g, sourceRead(g, card, kCardBytes, &got))) {
    if (got < kCardBytes)
      recordError(g, eofErr);
    else if (!isFitsSignature(card))
      recordError(g, formatCannotRead);
  }
  sourceClose();
}
