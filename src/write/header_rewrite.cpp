// The header kept in the document, taken back and brought into line with the
// image being saved: size, depth, planes, scale and range cards. Every other
// card keeps its place and text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fits/header_store.h"
#include "host/host_services.h"
#include "write/write_internal.h"

namespace {

bool startsWith(const char* card, const char* prefix) {
  return std::memcmp(card, prefix, std::strlen(prefix)) == 0;
}

char* cardAt(int64_t index) { return gStore.cards + index * kCardBytes; }

int64_t storedCards() {
  int64_t cards = int64_t(gStore.headerBlocks) * kCardsPerBlock;
  int64_t room = gStore.capacityBytes / kCardBytes;
  return cards < room ? cards : room;
}

// Rebuilds a card from a 'hist' resource: 80 bytes ending in a non-zero byte
// are a whole card; anything else is the earlier counted form, whose length
// stands for column 0.
void cardFromResource(const unsigned char* bytes, int length, char* card) {
  std::memset(card, ' ', kCardBytes);
  if (length == kCardBytes && bytes[kCardBytes - 1] != 0) {
    std::memcpy(card, bytes, kCardBytes);
  } else {
    card[0] = char(length);
    int n = length < kCardBytes - 1 ? length : kCardBytes - 1;
    std::memcpy(card + 1, bytes, size_t(n));
  }
  for (int i = 0; i < kCardBytes; ++i)
    if (card[i] == '\0') card[i] = ' ';
}

// The NAXISn number of a card whose keyword is NAXIS followed by digits, or 0.
int axisNumber(const char* card) {
  if (!startsWith(card, "NAXIS")) return 0;
  int n = 0;
  int i = 5;
  for (; i < 8 && card[i] >= '0' && card[i] <= '9'; ++i) n = n * 10 + (card[i] - '0');
  for (; i < 8; ++i)
    if (card[i] != ' ') return 0;
  return n;
}

void commentOut(char* card, const char* what, const char* why) {
  char text[kCardBytes + 1];
  std::snprintf(text, sizeof text, "COMMENT = %s Removal by Starvane. %s", what, why);
  replaceCard(card, text);
}

struct RangeCard {
  const char* prefix;   // leading characters tested
  const char* keyword;
  const char* value8;
  const char* value16;
};

const RangeCard kRangeCards[] = {
    {"BSCALE", "BSCALE", "1.0", "1.0"},        {"RANGE ", "RANGE", "255.0", "65535.0"},
    {"BACKGRND", "BACKGRND", "0.0", "0.0"},    {"CWHITE", "CWHITE", "255.0", "65535.0"},
    {"CBLACK", "CBLACK", "0.0", "0.0"},        {"DATAMAX", "DATAMAX", "255.0", "65535.0"},
    {"DATAMIN", "DATAMIN", "0.0", "0.0"},      {"AVISUMAX", "AVISUMAX", "255.0", "65535.0"},
    {"AVISUMIN", "AVISUMIN", "0.0", "0.0"},
};

// Puts `card` at `index`, moving the cards from there to END down by one and
// growing the header by a block when the card after END is not free.
bool insertCard(int64_t index, const char* card) {
  int64_t cards = storedCards();
  int64_t end = -1;
  for (int64_t i = 0; i < cards; ++i)
    if (keywordIs(cardAt(i), "END     ")) {
      end = i;
      break;
    }
  if (end < 0 || index > end) return true;
  if (end + 1 >= cards) {
    int64_t bytes = (cards + kCardsPerBlock) * kCardBytes;
    if (!resizeStore(cards * kCardBytes, bytes)) return false;
    gStore.headerBlocks += 1;
  }
  std::memmove(cardAt(index + 1), cardAt(index), size_t(end - index + 1) * kCardBytes);
  std::memcpy(cardAt(index), card, kCardBytes);
  return true;
}

int64_t endIndex() {
  const int64_t cards = storedCards();
  for (int64_t i = 0; i < cards; ++i)
    if (keywordIs(cardAt(i), "END     ")) return i;
  return cards;
}

}  // namespace

bool loadStoredHeader(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  std::memset(gStore.cards, ' ', size_t(gStore.capacityBytes));
  gStore.headerBytesTaken = 0;
  const int16_t count = CountDocResources(fr->resourceProcs, FourCC("hist"));
  if (count <= 0) return true;

  // Room for every card, wherever the geometry keywords stand.
  const int64_t headerBytes = roundUpToBlock(int64_t(count) * kCardBytes);
  if (headerBytes > gStore.capacityBytes && !resizeStore(0, headerBytes)) return false;
  for (int16_t i = 0; i < count; ++i) {
    Handle h = GetDocResource(fr->resourceProcs, FourCC("hist"), int16_t(i + 1));
    Str255 bytes;
    HandleToStr255(fr->handleProcs, h, bytes);
    cardFromResource(bytes + 1, h ? bytes[0] : 0, cardAt(i));
    if (!h) std::memset(cardAt(i), ' ', kCardBytes);
    gStore.headerBytesTaken += kCardBytes;
  }
  g.headerLength = int32_t(headerBytes);
  gStore.headerBlocks = int32_t(headerBytes / kBlockBytes);
  return true;
}

bool storedHeaderUsable() {
  if (!gStore.cards || gStore.cards[0] != 'S' || !isFitsSignature(gStore.cards)) return false;
  bool bitpix = false, naxis = false, naxis1 = false, naxis2 = false;
  const int64_t cards = storedCards();
  for (int64_t i = 0; i < cards; ++i) {
    const char* card = cardAt(i);
    if (keywordIs(card, "END     ")) return bitpix && naxis && naxis1 && naxis2;
    bitpix = bitpix || keywordIs(card, "BITPIX  ");
    naxis = naxis || keywordIs(card, "NAXIS   ");
    naxis1 = naxis1 || keywordIs(card, "NAXIS1  ");
    naxis2 = naxis2 || keywordIs(card, "NAXIS2  ");
  }
  return false;
}

bool rewriteStoredHeader(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  gImage.bzero = 0.0;
  gImage.isCube = fr->planes > 1;
  if (!storedHeaderUsable()) return true;

  const int writtenAxes = gImage.isCube ? 3 : 2;
  const bool depth16 = fr->depth == 16;
  char number[24];
  bool bitpixChanged = false;
  bool hasNaxis3 = false;
  bool hasBzero = false;
  bool wasScaled = false;
  int64_t naxis2 = -1;
  // Cards after END are rewritten too, but only the header a reader sees
  // decides the offset and what is inserted.
  bool beforeEnd = true;

  const int64_t cards = storedCards();
  for (int64_t i = 0; i < cards; ++i) {
    char* card = cardAt(i);
    if (keywordIs(card, "END     ")) beforeEnd = false;
    const int axis = axisNumber(card);
    if (axis >= 3 && axis > writtenAxes) {
      char what[16];
      std::snprintf(what, sizeof what, "NAXIS%d", axis);
      commentOut(card, what, "Plane removed.");
    } else if (startsWith(card, "BITPIX")) {
      if (beforeEnd) bitpixChanged = readInteger(card) != fr->depth;
      std::snprintf(number, sizeof number, "%d", fr->depth);
      setCardValue(card, number);
    } else if (startsWith(card, "NAXIS1")) {
      std::snprintf(number, sizeof number, "%d", fr->imageSize.h);
      setCardValue(card, number);
    } else if (startsWith(card, "NAXIS2")) {
      std::snprintf(number, sizeof number, "%d", fr->imageSize.v);
      setCardValue(card, number);
      if (beforeEnd) naxis2 = i;
    } else if (startsWith(card, "BZERO")) {
      if (beforeEnd) {
        gImage.bzero = 32768.0;
        hasBzero = true;
      }
      setCardValue(card, depth16 ? "32768.0" : "0.0");
    } else if (axis == 3) {
      hasNaxis3 = hasNaxis3 || beforeEnd;
      std::snprintf(number, sizeof number, "%d", fr->planes);
      setCardValue(card, number);
    } else if (startsWith(card, "NAXIS ")) {
      setCardValue(card, gImage.isCube ? "3" : "2");
    } else if (keywordIs(card, "CHECKSUM") || keywordIs(card, "DATASUM ")) {
      commentOut(card, card[0] == 'C' ? "CHECKSUM" : "DATASUM", "Stale after save.");
    } else if (keywordIs(card, "STARVANE") && card[kValueColumn] != '\'') {
      std::memcpy(card, kIdentCard, kCardBytes);  // earlier versions wrote it unquoted
    } else {
      if (startsWith(card, "BSCALE")) {
        double bscale = readReal(card);
        wasScaled = bscale != 1.0 && bscale != 0.0;
      }
      for (const RangeCard& r : kRangeCards)
        if (startsWith(card, r.prefix)) {
          formatCard(card, r.keyword, depth16 ? r.value16 : r.value8);
          break;
        }
    }
  }
  // BLANK names a raw value of the old encoding.
  if (bitpixChanged)
    for (int64_t i = 0; i < cards; ++i)
      if (keywordIs(cardAt(i), "BLANK   ")) commentOut(cardAt(i), "BLANK", "Stale after save.");
  char inserted[kCardBytes];
  if (gImage.isCube && !hasNaxis3 && naxis2 >= 0) {
    std::snprintf(number, sizeof number, "%d", fr->planes);
    formatCard(inserted, "NAXIS3", number);
    if (!insertCard(naxis2 + 1, inserted)) return false;
  }
  // 16-bit FITS data without BZERO is signed: data that is not written back
  // as it was read (another depth, or scaled) gets the offset that keeps
  // 0..65535 as it is.
  if (depth16 && (bitpixChanged || wasScaled) && !hasBzero) {
    formatCard(inserted, "BZERO", "32768.0");
    if (!insertCard(endIndex(), inserted)) return false;
    gImage.bzero = 32768.0;
  }
  // The header ends with the block that holds END: a reader takes any block
  // after it for data.
  gStore.headerBlocks = int32_t(endIndex() / kCardsPerBlock + 1);
  g.headerLength = gStore.headerBlocks * kBlockBytes;
  return true;
}
