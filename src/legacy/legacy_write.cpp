// Saving: the options and estimate steps, and the write start that writes
// the whole file: the held (rewritten) or a new header, the rows, the fill.
#include <cstdio>
#include <cstring>
#include <string>

#include "fits/header_write.h"
#include "fits/rows.h"
#include "legacy/legacy.h"
#include "legacy/legacy_messages.h"
#include "platform/platform.h"

namespace legacy {

namespace {

bool writeRow(PluginCore& g, void* context) {
  (void)context;
  encodeRow(g.rowBuffer, g.rowBufferBytes / 2, gLegacyImage.sampleBytes);
  return writeBytes(g, g.rowBuffer, g.rowBufferBytes);
}

// One plane of 8 or 16 bits in a grayscale mode, of a size of 1 or more:
// all that two axes of BITPIX 8 or 16 can describe.
bool describesImage(const FormatRecord* fr) {
  return fr->planes == 1 && (fr->depth == 8 || fr->depth == 16) &&
         (fr->imageMode == plugInModeGrayScale || fr->imageMode == plugInModeGray16) &&
         fr->imageSize.h >= 1 && fr->imageSize.v >= 1;
}

// Refused before the host creates the file.
bool refuseImage(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  if (describesImage(fr)) return false;
  char message[200];
  std::snprintf(message, sizeof message, messages::kBadSaveImage, int(fr->depth), int(fr->planes),
                int(fr->imageMode), int(fr->imageSize.h), int(fr->imageSize.v));
  MessageBoxA(nullptr, message, messages::kSaveCaption, MB_OK);
  recordError(g, userCanceledErr);
  return true;
}

// The held header is what a file said: made one a save may write (printable
// cards, a clean END with blank fill, each mandatory keyword once, in order),
// with the NAXIS card the open does not ask for. One box says what changed.
// Answers the cards in use, or -1 when an inserted card finds no room.
int64_t mendHeldHeader(char* cards, int64_t count) {
  CardMends mends{0, 0};
  mendHeader(cards, count, false, &mends);
  const int64_t end = findEnd(cards, count);
  bool addedNaxis = false;
  if (end < count && findCard(cards, end, "NAXIS") < 0) {
    const int64_t at = findLastCard(cards, end, "BITPIX") + 1;
    // With END last in its block, a blank card gives up its place rather
    // than grow the header past the four blocks an open reads.
    static const std::string kBlank(kCardBytes, ' ');
    for (int64_t i = end - 1; end + 1 == count && i >= at; --i)
      if (std::memcmp(cards + i * kCardBytes, kBlank.data(), kCardBytes) == 0) {
        std::memmove(cards + at * kCardBytes + kCardBytes, cards + at * kCardBytes,
                     size_t(i - at) * kCardBytes);
        formatCard(cards + at * kCardBytes, "NAXIS", "2");
        addedNaxis = true;
        break;
      }
    if (!addedNaxis) {
      char naxis[kCardBytes];
      formatCard(naxis, "NAXIS", "2");
      count = insertCard(cards, count, int64_t(kHeldHeaderBlocks) * kCardsPerBlock, at, naxis);
      addedNaxis = true;
    }
  }
  static const MendTexts kTexts{messages::kMendedHeader, messages::kMendedCards,
                                messages::kDroppedCards, messages::kAddedNaxis,
                                messages::kSaveCaption};
  tellHeaderMends(mends, addedNaxis, kTexts);
  return count;
}

}  // namespace

int heldHeaderBlocks(const PluginGlobals& g) {
  if (g.heldHeader[0] != 'S') return 0;
  if (gScratch.headerBlocks >= 1 && gScratch.headerBlocks <= kHeldHeaderBlocks)
    return gScratch.headerBlocks;
  for (int i = 0; i < kHeldHeaderBlocks * kCardsPerBlock; ++i)
    if (keywordIs(g.heldHeader + i * kCardBytes, "END")) return i / kCardsPerBlock + 1;
  return 0;
}

void OptionsStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g) || refuseImage(g)) return;
  g.formatRecord->data = nullptr;
}

void EstimateStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g)) return;
  const int blocks = heldHeaderBlocks(g);
  const int64_t bytes =
      plainSaveBytes(g.formatRecord, int64_t(kBlockBytes) * (blocks > 0 ? blocks : 1));
  answerEstimate(g, bytes, bytes);
}

void WriteStart(PluginGlobals& g) {
  if (g.result != noErr || !requireHostSuites(g)) return;
  FormatRecord* fr = g.formatRecord;
  const int16_t rows = fr->imageSize.v, columns = fr->imageSize.h, planes = fr->planes;
  if (refuseImage(g)) return;
  fileSeek(fr->dataFork, FILE_BEGIN, 0);
  gLegacyImage.sampleBytes = int16_t(fr->depth / 8);

  bool topDown = false;
  if (int blocks = heldHeaderBlocks(g)) {
    std::memcpy(gScratch.cards, g.heldHeader, size_t(blocks) * kBlockBytes);
    const int64_t count = mendHeldHeader(gScratch.cards, int64_t(blocks) * kCardsPerBlock);
    if (count < 0) return (void)recordError(g, dskFulErr);
    char ident[kCardBytes];
    layIdentCard(ident);
    const int64_t written =
        rewriteHeader(gScratch.cards, count, int64_t(kHeldHeaderBlocks) * kCardsPerBlock,
                      SaveImage{fr->depth, columns, rows, 1}, ident);
    if (written < 0) return (void)recordError(g, dskFulErr);
    blocks = int(written);
    topDown = rowsRunTopDown(gScratch.cards, int64_t(blocks) * kCardsPerBlock);
    std::memcpy(g.heldHeader, gScratch.cards, size_t(blocks) * kBlockBytes);
    gScratch.headerBlocks = int16_t(blocks);
  } else {
    char ident[kCardBytes];
    layIdentCard(ident);
    buildNewHeader(SaveImage{fr->depth, columns, rows, 1}, ident, gScratch.cards);
    gScratch.headerBlocks = 1;
  }
  const int32_t headerBytes = int32_t(gScratch.headerBlocks) * kBlockBytes;
  if (!writeBytes(g, gScratch.cards, headerBytes)) return;

  transferRows(g, RowTransfer{false, planes, rows, gLegacyImage.sampleBytes, topDown, writeRow,
                              nullptr});
  const int64_t rowBytes = int64_t(columns) * gLegacyImage.sampleBytes;
  writeFill(g, int64_t(headerBytes) + int64_t(planes) * rows * rowBytes);
}

}  // namespace legacy
