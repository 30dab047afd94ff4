// The save: options and estimate (nothing asked of the user), the header
// store taken from the document, then header, rows and fill in one step.
#include <cstdio>
#include <cstring>

#include "main/messages.h"
#include "main/header_store.h"
#include "fits/header_write.h"
#include "fits/rows.h"
#include "platform/platform.h"
#include "write/compressed_save.h"
#include "write/write_internal.h"

namespace {

// 8- and 16-bit samples, and float32 ones (BITPIX -32), have a FITS encoding here.
bool refuseUnsupportedDepth(PluginGlobals& g) {
  const int depth = g.formatRecord->depth;
  if (depth == 8 || depth == 16 || depth == 32) return false;
  char message[128];
  std::snprintf(message, sizeof message, messages::kBadSaveDepth, depth);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, userCanceledErr);
  return true;
}

bool refuseUnsupportedSize(PluginGlobals& g);

SaveImage saveImage(const FormatRecord* fr) {
  return SaveImage{fr->depth, fr->imageSize.h, fr->imageSize.v, fr->planes};
}

// Each row encoded where the host left it; the rows go to the file gathered.
bool encodeHostRow(PluginCore& g, void* context) {
  (void)context;
  if (gImage.hostSampleBytes == 4)
    encodeFloatRow(g.rowBuffer, g.rowBufferBytes / 4);
  else
    encodeRow(g.rowBuffer, g.rowBufferBytes / 2, gImage.hostSampleBytes);
  return true;
}

OSErr writeGathered(PluginCore& g, void* context, const void* rows, int64_t bytes) {
  (void)g;
  (void)context;
  return outputWrite(rows, bytes);
}

// Through the output of the layout: plain, or deflated for a .gz name.
bool writeOut(PluginGlobals& g, const void* bytes, int64_t count) {
  if (g.result != noErr) return false;
  return recordError(g, outputWrite(bytes, count));
}

void writeFile(PluginGlobals& g) {
  FormatRecord* fr = g.formatRecord;
  if (!requireHostSuites(g) || refuseUnsupportedDepth(g) || refuseUnsupportedSize(g)) return;
  fileSeek(fr->dataFork, FILE_BEGIN, 0);
  gImage.hostSampleBytes = int16_t(fr->depth / 8);

  if (!gStore.cards && !createStore()) return (void)recordError(g, memFullErr);
  if (gStore.headerBlocks == 0) {
    buildNewHeader(saveImage(fr), kIdentCard, gStore.cards);
    gStore.headerBlocks = 1;
  }
  // The rows run as the image's own header says, an extension's included.
  const int64_t count = storedCards();
  const int64_t image = imageHeaderCard(gStore.cards, count);
  const bool topDown = rowsRunTopDown(gStore.cards + image * kCardBytes, count - image);
  const SaveLayout layout = saveLayoutOf(fr);
  if (layout == SaveLayout::tiled) return writeTiledFile(g, topDown);
  const int64_t headerBytes = int64_t(gStore.headerBlocks) * kBlockBytes;
  if (!outputBegin(g, layout)) return;
  if (!writeOut(g, gStore.cards, headerBytes)) return outputFinish(g);

  transferRows(g, RowTransfer{false, fr->planes, fr->imageSize.v, gImage.hostSampleBytes,
                              topDown, encodeHostRow, nullptr, writeGathered});

  const int64_t written =
      headerBytes + int64_t(fr->imageSize.h) * gImage.hostSampleBytes *
                                    fr->imageSize.v * fr->planes;
  const int64_t fill = roundUpToBlock(written) - written;
  if (fill > 0) {
    static const char zeros[kBlockBytes] = {};
    writeOut(g, zeros, fill);
  }
  outputFinish(g);
}

// Sizes below 1 have no FITS description (a host's 16-bit field may also
// hold a wrapped larger size).
bool refuseUnsupportedSize(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  if (fr->imageSize.h >= 1 && fr->imageSize.v >= 1 && fr->planes >= 1) return false;
  char message[160];
  std::snprintf(message, sizeof message, messages::kBadSaveSize, fr->imageSize.h, fr->imageSize.v,
                fr->planes);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, userCanceledErr);
  return true;
}

void refuseCardCount(PluginGlobals& g, int64_t cards) {
  char message[160];
  std::snprintf(message, sizeof message, messages::kSaveTooManyCards, (long long)cards,
                int(kMaxHeaderCards));
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, userCanceledErr);
}

// A primary header that lost cards may end a block sooner: the image's
// header moved up to the block after its END. Answers the image header's
// first card; `count` becomes the cards in use.
int64_t followMendedPrimary(int64_t primary, int64_t* count) {
  const int64_t start = (findEnd(gStore.cards, primary) / kCardsPerBlock + 1) * kCardsPerBlock;
  if (start >= primary) return primary;
  std::memmove(gStore.cards + start * kCardBytes, gStore.cards + primary * kCardBytes,
               size_t(*count - primary) * kCardBytes);
  std::memset(gStore.cards + (*count - (primary - start)) * kCardBytes, ' ',
              size_t(primary - start) * kCardBytes);
  *count -= primary - start;
  gStore.headerBlocks = int32_t(*count / kCardsPerBlock);
  return start;
}

// One box for every mend of the kept header.
void tellMends(const CardMends& mends, bool primaryEmptied) {
  if (mends.mended == 0 && mends.dropped == 0 && !primaryEmptied) return;
  char message[512];
  size_t n = size_t(std::snprintf(message, sizeof message, "%s", messages::kSaveMendedHeader));
  if (mends.mended > 0 && n < sizeof message)
    n += size_t(std::snprintf(message + n, sizeof message - n, messages::kSaveMendedCards,
                              static_cast<long long>(mends.mended)));
  if (mends.dropped > 0 && n < sizeof message)
    n += size_t(std::snprintf(message + n, sizeof message - n, messages::kSaveDroppedCards,
                              static_cast<long long>(mends.dropped)));
  if (primaryEmptied && n < sizeof message)
    n += size_t(std::snprintf(message + n, sizeof message - n, "%s", messages::kSaveEmptyPrimary));
  // The last part's semicolon ends the sentence.
  if (n > 0 && n < sizeof message && message[n - 1] == ';') message[n - 1] = '.';
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
}

// The header the save will write, in the store: the document's, rewritten
// for the image, or none (headerBlocks 0) when a new one is to be built.
// `tell`: say so when a kept header is set aside.
void planHeader(PluginGlobals& g, bool tell) {
  FormatRecord* fr = g.formatRecord;
  gStore.headerBlocks = 0;
  if (!createStore()) return (void)recordError(g, memFullErr);
  CardMends mends{0, 0};
  const HeaderLoad load = loadStoredHeader(g, &mends.mended);
  if (load == HeaderLoad::noMemory) return (void)recordError(g, memFullErr);
  if (load == HeaderLoad::tooManyCards) return refuseCardCount(g, int64_t(kMaxHeaderCards) + 1);
  int64_t count = storedCards();
  // An image kept from an extension: the primary header goes before it, the
  // image's own header after it is brought into line.
  int64_t primary = imageHeaderCard(gStore.cards, count);
  bool primaryEmptied = false;
  if (primary > 0) {
    mendHeader(gStore.cards, primary, false, &mends);
    primary = followMendedPrimary(primary, &count);
    // Its data are not written: a header that says they follow would make
    // the extension's header be read as them.
    primaryEmptied = emptyPrimary(gStore.cards, primary);
  }
  mendHeader(gStore.cards + primary * kCardBytes, count - primary, primary > 0, &mends);
  if (!headerDescribesData(gStore.cards + primary * kCardBytes, count - primary, primary > 0) ||
      (primary > 0 && !isFitsSignature(gStore.cards))) {
    if (count > 0 && tell) MessageBoxA(nullptr, messages::kSaveBadHeader, messages::kCaption, MB_OK);
    gStore.headerBlocks = 0;
    return;
  }
  if (tell) tellMends(mends, primaryEmptied);
  // Room for the two cards the rewrite may insert, a block each at most.
  const int64_t room = count + 2 * kCardsPerBlock;
  if (!resizeStore(count * kCardBytes, room * kCardBytes)) return (void)recordError(g, memFullErr);
  char* image = gStore.cards + primary * kCardBytes;
  const int64_t blocks = rewriteHeader(image, count - primary, room - primary, saveImage(fr), kIdentCard);
  if (blocks < 0) return (void)recordError(g, memFullErr);
  const int64_t cards = findEnd(image, blocks * kCardsPerBlock) + 1;
  if (cards > kMaxHeaderCards) return refuseCardCount(g, cards);
  gStore.headerBlocks = int32_t(primary / kCardsPerBlock + blocks);
}

}  // namespace

void OptionsStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g) || refuseUnsupportedDepth(g) ||
      refuseUnsupportedSize(g) || refuseSaveName(g))
    return;
  g.formatRecord->data = nullptr;
}

void EstimateStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g)) return;
  // The header as it will be written, inserted cards included.
  planHeader(g, false);
  const int64_t headerBytes = int64_t(gStore.headerBlocks > 0 ? gStore.headerBlocks : 1) * kBlockBytes;
  const FormatRecord* fr = g.formatRecord;
  // A compressed layout's size is known only once written: the least it
  // takes and an upper bound.
  const int64_t plain = plainSaveBytes(fr, headerBytes);
  int64_t least = plain, most = plain;
  if (g.result == noErr) estimateLayout(g, saveLayoutOf(fr), plain, &least, &most);
  releaseStore();
  if (g.result != noErr) return;
  answerEstimate(g, least, most);
}

void WritePrepare(PluginGlobals& g) {
  if (g.result != noErr) return;
  g.formatRecord->maxData = 0;
  planHeader(g, true);
}

void WriteStart(PluginGlobals& g) {
  if (g.result != noErr) return;
  writeFile(g);
}

void WriteFinish(PluginGlobals& g) {
  (void)g;
  releaseStore();
}
