// Opening a file: the overwrite warning, the header with its four-block
// limit into the held header, the rows, and the file test.
#include <cstdio>
#include <cstring>

#include "fits/refusal.h"
#include "fits/rows.h"
#include "legacy/legacy.h"
#include "legacy/legacy_messages.h"
#include "platform/platform.h"

namespace legacy {

HeaderScratch gScratch;
LegacyImage gLegacyImage = {0, false};

namespace {

const int kLegacyDepths[] = {8, 16};

// Keyword by keyword; NAXIS itself is not looked at.
const RefusalRules kLegacyRules = {kLegacyDepths, 2, false, messages::kMissingKeyword,
                                   messages::kBadBitpix, messages::kAxisRange,
                                   nullptr, nullptr, nullptr};

void appendCard(const char* card, bool endSeen) {
  if (gScratch.cardCount >= kMaxCards) return;
  if (endSeen && !gScratch.identCardPresent && gScratch.cardCount < kIdentCardLimit) {
    layIdentCard(gScratch.cards + gScratch.cardCount * kCardBytes);
    ++gScratch.cardCount;
    gScratch.identCardPresent = true;
  }
  std::memcpy(gScratch.cards + gScratch.cardCount * kCardBytes, card, kCardBytes);
  ++gScratch.cardCount;
}

void applyKeyword(const char* card, HeaderFacts& facts, bool& endSeen) {
  if (noteGeometry(card, facts)) return;
  if (keywordIs(card, "ROWORDER")) {
    gLegacyImage.topDown = rowsRunTopDown(card, 1);
  } else if (keywordIs(card, "END")) {
    endSeen = true;
  } else if (keywordIs(card, "STARVANE")) {
    gScratch.identCardPresent = true;
  }
}

void refuse(PluginCore& g, const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption, MB_OK);
  recordError(g, formatCannotRead);
}

bool readRow(PluginCore& g, void* context) {
  (void)context;
  int32_t count = g.rowBufferBytes;
  if (!recordError(g, fileRead(g.formatRecord->dataFork, &count, g.rowBuffer))) return false;
  if (count < g.rowBufferBytes) return recordError(g, eofErr);
  if (gLegacyImage.sampleBytes == 2)
    convertRow16(static_cast<unsigned char*>(g.rowBuffer), g.rowBufferBytes / 2,
                 static_cast<uint16_t*>(g.rowBuffer));
  return true;
}

}  // namespace

void ReadPrepare(PluginGlobals& g) {
  if (g.result != noErr) return;
  if (g.heldHeader[0] == 'S')
    MessageBoxA(nullptr, messages::kOverwriteText, messages::kOverwriteCaption, MB_OK);
}

void ReadStart(PluginGlobals& g) {
  if (g.result != noErr) return;
  FormatRecord* fr = g.formatRecord;
  gScratch.cardCount = 0;
  gScratch.identCardPresent = false;
  bool endSeen = false;
  gLegacyImage.topDown = false;
  if (!requireHostSuites(g)) return;

  fileSeek(fr->dataFork, FILE_BEGIN, 0);
  char card[kCardBytes];
  if (!readCard(g, card)) return;
  int32_t headerBytesTaken = kCardBytes;
  appendCard(card, endSeen);
  if (!isFitsSignature(card)) return refuse(g, messages::kNotFits, messages::kHeaderCaption);

  // Counted here and kept only on success: a failed open leaves the held header as it was.
  int blocks = 0;
  HeaderFacts facts = {};
  for (;;) {
    if (headerBytesTaken % kBlockBytes == 0 && endSeen) break;
    if (!readCard(g, card)) return;
    headerBytesTaken += kCardBytes;
    if (headerBytesTaken % kBlockBytes == 0 && ++blocks > kMaxHeaderBlocks)
      return refuse(g, messages::kTooBigText, messages::kTooBigCaption);
    // What follows END in its block is not header: kept as read, not interpreted.
    if (!endSeen) applyKeyword(card, facts, endSeen);
    appendCard(card, endSeen);
  }

  char message[160];
  int planes = 1;
  describeRefusal(facts, kLegacyRules, message, sizeof message, &planes);
  if (message[0]) return refuse(g, message, messages::kHeaderCaption);

  gLegacyImage.sampleBytes = int16_t(facts.bitpix / 8);
  // A file too short for its data fails before the host sizes an image for it.
  int64_t length = 0;
  if (measureHostFile(fr, &length) &&
      length < int64_t(blocks) * kBlockBytes + facts.naxis1 * facts.naxis2 * gLegacyImage.sampleBytes)
    return (void)recordError(g, eofErr);
  fr->imageSize.h = int16_t(facts.naxis1);
  fr->imageSize.v = int16_t(facts.naxis2);
  fr->depth = int16_t(facts.bitpix);
  fr->planes = 1;
  fr->imageMode = plugInModeGrayScale;
  fr->imageRsrcData = nullptr;
  fr->imageRsrcSize = 0;
  std::memcpy(g.heldHeader, gScratch.cards, size_t(blocks) * kBlockBytes);
  gScratch.headerBlocks = int16_t(blocks);
}

void ReadContinue(PluginGlobals& g) {
  if (g.result != noErr) return;
  FormatRecord* fr = g.formatRecord;
  disposeImageResources(g);
  transferRows(g, RowTransfer{true, fr->planes, fr->imageSize.v, fr->depth / 8,
                              gLegacyImage.topDown, readRow, nullptr});
}

void FilterFile(PluginGlobals& g) { testFitsFile(g); }

}  // namespace legacy
