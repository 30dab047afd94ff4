// One header read card by card into the store, and the image taken from it:
// a tile-compressed image's header made plain in its place.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fits/digest.h"
#include "fits/tile_image.h"
#include "main/header_store.h"
#include "main/messages.h"
#include "platform/platform.h"
#include "read/header_walk.h"
#include "read/read_internal.h"
#include "read/source.h"

namespace header_walk {

void refuse(PluginGlobals& g, const char* message, OSErr code) {
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, code);
}

// Reads a header from the source's position: cards until the block holding
// END is complete. Cards after END in its block are blanks; a zero byte in
// column 0 makes a card blank.
bool readHeaderCards(PluginGlobals& g, HeaderSpan* span, bool primary) {
  span->first = gStore.cardCount;
  span->cards = 0;
  span->ended = false;
  bool endSeen = false;
  int64_t beforeEnd = 0;
  char card[kCardBytes];
  while (!(endSeen && span->cards % kCardsPerBlock == 0)) {
    int64_t got = 0;
    if (!recordError(g, sourceRead(g, card, kCardBytes, &got))) return false;
    if (got < kCardBytes) {
      if (got == 0 && span->cards == 0) return true;  // no HDU here
      return recordError(g, eofErr);
    }
    if (!endSeen) {
      ++beforeEnd;
      // Cards up to END count, not the blank slots after it.
      if (beforeEnd > kMaxHeaderCards) {
        char message[160];
        std::snprintf(message, sizeof message, messages::kTooManyCards, (long long)beforeEnd,
                      int(kMaxHeaderCards));
        refuse(g, message, formatCannotRead);
        return false;
      }
    }
    // A file that does not start as FITS is told by its first card alone;
    // after the primary HDU, anything but an extension is not an HDU.
    if (span->cards == 0 && primary && !isFitsSignature(card)) return recordError(g, formatCannotRead);
    if (span->cards == 0 && !primary && !keywordIs(card, "XTENSION")) return true;
    // Every header walked, as read, for the save to know the file again.
    gImage.headerDigest = digestBytes(gImage.headerDigest, card, kCardBytes);
    // A zero byte reads as the blank the kept header will hold, so that a
    // saved file is read as this one was.
    if (endSeen || card[0] == '\0') std::memset(card, ' ', kCardBytes);
    for (char& c : card)
      if (c == '\0') c = ' ';
    if (keywordIs(card, "END")) endSeen = true;
    if (!putStoredCard(card)) return recordError(g, memFullErr);
    ++span->cards;
  }
  span->ended = true;
  return true;
}

char* spanCards(const HeaderSpan& span) { return gStore.cards + span.first * kCardBytes; }

// The data of the HDU whose header is `span`, or false (a message shown)
// when its header cannot say.
bool dataSize(PluginGlobals& g, const HeaderSpan& span, HduSize* size, bool primary) {
  char message[kTileMessageBytes];
  if (hduDataSize(spanCards(span), span.cards, size, message, sizeof message)) return true;
  char text[kTileMessageBytes + 64];
  std::snprintf(text, sizeof text, primary ? messages::kBadPrimary : messages::kBadHdu, message);
  refuse(g, text, formatCannotRead);
  return false;
}

namespace {

// A tile-compressed image's header made a plain image header in its place.
bool plainHeaderForTiles(PluginGlobals& g, HeaderSpan* span, int64_t dataAvailable) {
  char message[kTileMessageBytes];
  const int parsed = parseTiledImage(spanCards(*span), span->cards, dataAvailable, tiledImage(), message);
  if (parsed != kTileOk) {
    char text[kTileMessageBytes + 64];
    std::snprintf(text, sizeof text, messages::kBadTiles, message);
    refuse(g, text, archiveResultCode(parsed, false));
    return false;
  }
  const int64_t capacity = plainHeaderCapacity(span->cards);
  char* plain = static_cast<char*>(std::malloc(size_t(capacity)));
  if (!plain) return recordError(g, memFullErr);
  const int64_t bytes = makePlainImageHeader(spanCards(*span), span->cards, *tiledImage(), plain,
                                             capacity, message);
  bool ok = bytes > 0;
  if (!ok) {
    refuse(g, message, formatCannotRead);
  } else {
    gStore.cardCount = int32_t(span->first);
    for (int64_t i = 0; ok && i < bytes / kCardBytes; ++i) ok = putStoredCard(plain + i * kCardBytes);
    if (!ok) recordError(g, memFullErr);
    span->cards = bytes / kCardBytes;
  }
  std::free(plain);
  return ok;
}

}  // namespace

// The image whose data start at `dataOffset`; a tile-compressed one's header
// is made plain.
bool takeImage(PluginGlobals& g, HeaderSpan* image, int64_t dataOffset, bool tiled, bool lengthKnown,
               int64_t length) {
  gImage.dataOffset = dataOffset;
  if (!tiled) return true;
  gImage.tiled = true;
  return plainHeaderForTiles(g, image, lengthKnown ? length - dataOffset : -1);
}

}  // namespace header_walk
