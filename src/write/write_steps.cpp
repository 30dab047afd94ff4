// The save: options and estimate (nothing asked of the user), the plan of
// what is carried from the source file and the header store taken from the
// document, then the whole file front to back into the layout's sink in one
// step.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "main/messages.h"
#include "main/header_store.h"
#include "main/source_record.h"
#include "fits/header_write.h"
#include "fits/rows.h"
#include "platform/platform.h"
#include "write/carry.h"
#include "write/exact_save.h"
#include "write/save_estimate.h"
#include "write/save_layout.h"
#include "write/save_sink.h"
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

// The image as written: the document's, with the planes of its cube that
// the save carries from the source.
SaveImage saveImage(const PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  const int planes = g.carry.planes ? int(g.carry.planesTotal) : fr->planes;
  return SaveImage{fr->depth, fr->imageSize.h, fr->imageSize.v, planes};
}

// Nothing a row: the rows go to the layout gathered (writeGathered), encoded
// there as it needs.
bool leaveRowGathered(PluginCore& g, void* context) {
  (void)g;
  (void)context;
  return true;
}

OSErr writeGathered(PluginCore& g, void* context, const void* rows, int64_t bytes) {
  (void)g;
  return sinkRows(*static_cast<SaveSink*>(context), const_cast<void*>(rows), bytes, false);
}

// The kept image header given the source's encoding back, in the store.
void restoreHeader(PluginGlobals& g, int64_t primary) {
  const int64_t count = storedCards();
  const int64_t room = count + kCardsPerBlock;
  if (!resizeStore(count * kCardBytes, room * kCardBytes)) return (void)recordError(g, memFullErr);
  char* image = gStore.cards + primary * kCardBytes;
  const int64_t cards = restoreSourceEncoding(g.carry, image, count - primary, room - primary);
  if (cards < 0) return (void)recordError(g, memFullErr);
  gStore.headerBlocks = int32_t(primary / kCardsPerBlock + findEnd(image, cards) / kCardsPerBlock + 1);
}

// The file front to back into the layout's sink: what goes before the image
// (the HDUs carried, or the kept primary header), the image's header, its
// rows (the cube's other planes carried around the document's), its fill,
// the HDUs carried after it.
void writeFile(PluginGlobals& g) {
  FormatRecord* fr = g.formatRecord;
  if (!requireHostSuites(g) || refuseUnsupportedDepth(g) || refuseUnsupportedSize(g)) return;
  fileSeek(fr->dataFork, FILE_BEGIN, 0);
  gImage.hostSampleBytes = int16_t(fr->depth / 8);

  const SaveImage image = saveImage(g);
  if (!gStore.cards && !createStore()) return (void)recordError(g, memFullErr);
  if (gStore.headerBlocks == 0) {
    buildNewHeader(image, kIdentCard, gStore.cards);
    gStore.headerBlocks = 1;
  }
  // The rows run as the image's own header says, an extension's included.
  int64_t count = storedCards();
  const int64_t primary = imageHeaderCard(gStore.cards, count);
  const bool topDown = rowsRunTopDown(gStore.cards + primary * kCardBytes, count - primary);
  // A save that may keep the source's encoding asks the host for its rows
  // twice: the progress counts both passes.
  const bool twoPasses = g.carry.exact;
  const int32_t progressTotal = twoPasses ? 2 * int32_t(fr->planes) * fr->imageSize.v : 0;
  if (twoPasses && exactSamplesFit(g, topDown, progressTotal)) restoreHeader(g, primary);
  if (g.result != noErr) return;
  count = storedCards();
  const char* imageCards = gStore.cards + primary * kCardBytes;
  const int64_t imageCount = int64_t(gStore.headerBlocks) * kCardsPerBlock - primary;

  SaveSink sink;
  if (!recordError(g, sinkOpen(sink, saveLayoutOf(fr), fr->dataFork, image))) return;
  const CarryPlan& c = g.carry;
  const int64_t planeStart = c.imageData + c.firstPlane * c.planeBytes;
  OSErr e = noErr;
  if (c.whole)
    e = carryHdus(g, sink, 0, c.imageStart);
  else if (primary > 0)
    e = sinkHdu(sink, gStore.cards, primary * kCardBytes);
  if (e == noErr) e = sinkImageBegin(sink, imageCards, imageCount);
  if (e == noErr && c.planes) e = carryCopy(g, sink, c.imageData, planeStart, true);
  if (recordError(g, e) && g.carry.exact) {
    writeExactRows(g, sink, topDown, progressTotal);
  } else if (g.result == noErr) {
    RowTransfer t{false, fr->planes, fr->imageSize.v, gImage.hostSampleBytes, topDown,
                  leaveRowGathered, &sink, writeGathered};
    t.progressBase = progressTotal / 2;
    t.progressTotal = progressTotal;
    transferRows(g, t);
  }
  e = g.result;
  if (e == noErr && c.planes)
    e = carryCopy(g, sink, planeStart + c.planesOpened * c.planeBytes,
                  c.imageData + c.planesTotal * c.planeBytes, true);
  if (e == noErr) e = sinkImageEnd(sink);
  if (e == noErr && c.whole) e = carryHdus(g, sink, c.imageEnd, c.carriedEnd);
  if (e == noErr) e = sinkFinish(sink);
  recordError(g, e);
  sinkClose(sink);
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
  static const MendTexts kTexts{messages::kSaveMendedHeader, messages::kSaveMendedCards,
                                messages::kSaveDroppedCards, messages::kSaveEmptyPrimary,
                                messages::kCaption};
  tellHeaderMends(mends, primaryEmptied, kTexts);
}

// The header the save will write, in the store: the document's, rewritten
// for the image, or none (headerBlocks 0) when a new one is to be built.
// `tell`: say so when a kept header is set aside.
void planHeader(PluginGlobals& g, bool tell) {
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
  // A primary the source gives as it stands (its rest carried) is not
  // written from the store: its mends are not told.
  CardMends untold{0, 0};
  if (primary > 0) {
    mendHeader(gStore.cards, primary, false, g.carry.whole ? &untold : &mends);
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
  if (tell) tellMends(mends, primaryEmptied && !g.carry.whole);
  // Room for the two cards the rewrite may insert, a block each at most.
  const int64_t room = count + 2 * kCardsPerBlock;
  if (!resizeStore(count * kCardBytes, room * kCardBytes)) return (void)recordError(g, memFullErr);
  char* image = gStore.cards + primary * kCardBytes;
  const int64_t blocks = rewriteHeader(image, count - primary, room - primary, saveImage(g), kIdentCard);
  if (blocks < 0) return (void)recordError(g, memFullErr);
  const int64_t cards = findEnd(image, blocks * kCardsPerBlock) + 1;
  if (cards > kMaxHeaderCards) return refuseCardCount(g, cards);
  gStore.headerBlocks = int32_t(primary / kCardsPerBlock + blocks);
}

// The source's copies fit the kept header: an extension's behind the
// primary, a primary image's alone. When they do not, the header is planned
// again for the document's planes alone.
void checkCarriedHeader(PluginGlobals& g, bool tell) {
  if (!g.carry.whole || g.result != noErr) return;
  const int64_t count = storedCards();
  const int64_t primary = gStore.headerBlocks > 0 ? imageHeaderCard(gStore.cards, count) : -1;
  SourceRecord r;
  const bool fits = primary >= 0 && loadSourceRecord(g.formatRecord, &r) && (primary > 0) == (r.hdu > 0);
  if (fits) return;
  const bool planes = g.carry.planes;
  dropCarry(g, tell);
  if (planes) planHeader(g, false);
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
  // The header as it will be written, inserted cards included, and the
  // bytes carried from the source around it.
  planCarry(g, false);
  planHeader(g, false);
  checkCarriedHeader(g, false);
  planExact(g);
  const FormatRecord* fr = g.formatRecord;
  const CarryPlan& c = g.carry;
  const int64_t count = gStore.headerBlocks > 0 ? storedCards() : 0;
  const int64_t primary = count > 0 ? imageHeaderCard(gStore.cards, count) : 0;
  SavedFile f;
  f.before = c.whole ? c.imageStart : primary * kCardBytes;
  f.headerCards = gStore.headerBlocks > 0 ? int64_t(gStore.headerBlocks) * kCardsPerBlock - primary
                                          : kCardsPerBlock;
  f.image = saveImage(g);
  f.after = c.whole ? c.carriedEnd - c.imageEnd : 0;
  // A compressed layout's size is known only once written: the least it
  // takes and an upper bound.
  int64_t least = 0, most = 0;
  estimateLayout(saveLayoutOf(fr), f, &least, &most);
  if (c.exact) {
    // Written in the source's encoding when every sample fits it, which
    // only the rows tell: either size, the header a block more at most.
    SavedFile kept = f;
    kept.image.depth = c.bitpix < 0 ? -c.bitpix : c.bitpix;
    kept.headerCards += kCardsPerBlock;
    int64_t keptLeast = 0, keptMost = 0;
    estimateLayout(saveLayoutOf(fr), kept, &keptLeast, &keptMost);
    const int64_t fewest = plainFileBytes(SavedFile{f.before, f.headerCards - kCardsPerBlock > 0
                                                                  ? f.headerCards - kCardsPerBlock
                                                                  : kCardsPerBlock,
                                                    kept.image, f.after});
    least = std::min({least, keptLeast, fewest});
    most = std::max(most, keptMost);
  }
  carryEnd(g);
  releaseStore();
  if (g.result != noErr) return;
  answerEstimate(g, least, most);
}

void WritePrepare(PluginGlobals& g) {
  if (g.result != noErr) return;
  g.formatRecord->maxData = 0;
  planCarry(g, true);
  planHeader(g, true);
  checkCarriedHeader(g, true);
  if (g.result == noErr) tellCarryTail(g);
  planExact(g);
}

void WriteStart(PluginGlobals& g) {
  if (g.result != noErr) return;
  writeFile(g);
}

void WriteFinish(PluginGlobals& g) {
  carryEnd(g);
  releaseStore();
}
