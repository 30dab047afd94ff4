// ReadStart: the header, card by card, into the store; the image described
// to the host. A primary header without data is followed, HDU by HDU, to the
// first image extension or tile-compressed image; the store then holds the
// primary header and the image's header, one after the other.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/messages.h"
#include "fits/digest.h"
#include "fits/hdu_choice.h"
#include "fits/hdu_walk.h"
#include "main/header_store.h"
#include "fits/refusal.h"
#include "fits/tile_image.h"
#include "host/descriptor.h"
#include "host/host_services.h"
#include "platform/platform.h"
#include "read/read_internal.h"
#include "read/source.h"

namespace {

const int kMainDepths[] = {8, 16, 32, -32, 64, -64};

const RefusalRules kMainRules = {
    kMainDepths, 6, true, messages::kMissingKeyword, messages::kBadBitpix, messages::kAxisRange,
    messages::kTooFewAxes, messages::kTooManyAxes, messages::kPlaneRange};

void refuse(PluginGlobals& g, const char* message, OSErr code) {
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, code);
}

// One header read into the store from card `first` on.
struct HeaderSpan {
  int64_t first;  // index of its first card in the store
  int64_t cards;  // whole blocks of cards, END's block the last
  bool ended;     // false: the file ended at its first card (no HDU there)
};

// Reads a header from the source's position: cards until the block holding
// END is complete. Cards after END in its block are blanks; a zero byte in
// column 0 makes a card blank.
bool readHeaderCards(PluginGlobals& g, HeaderSpan* span, bool primary = false) {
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

// The geometry a header states, as the open reads it: the last of each
// keyword before END.
HeaderFacts geometryOf(const HeaderSpan& span) {
  HeaderFacts facts = {};
  const char* cards = spanCards(span);
  const int64_t end = findEnd(cards, span.cards);
  for (int64_t i = 0; i < end; ++i) noteGeometry(cards + i * kCardBytes, facts);
  return facts;
}

// What the image's header says: geometry, scaling, row order.
HeaderFacts scanImageHeader(const HeaderSpan& span) {
  gImage.bscale = 1.0;
  gImage.bzero = 0.0;
  gImage.hasBlank = false;
  const char* cards = spanCards(span);
  gImage.topDown = rowsRunTopDown(cards, span.cards);
  const int64_t end = findEnd(cards, span.cards);
  for (int64_t i = 0; i < end; ++i) {
    const char* card = cards + i * kCardBytes;
    if (keywordIs(card, "BZERO")) {
      gImage.bzero = lenientReal(card);
    } else if (keywordIs(card, "BSCALE")) {
      gImage.bscale = lenientReal(card);
    } else if (keywordIs(card, "BLANK")) {
      gImage.hasBlank = true;
      gImage.blank = lenientInteger(card);
    }
  }
  return geometryOf(span);
}

// The identification card goes in before END when the image's header has
// none and END stands among its first 35 cards.
void insertIdentCard(const HeaderSpan& span) {
  char* cards = spanCards(span);
  const int64_t end = findEnd(cards, span.cards);
  if (end >= 35 || end == span.cards) return;
  for (int64_t i = 0; i < end; ++i)
    if (keywordIs(cards + i * kCardBytes, "STARVANE")) return;
  insertCard(cards, span.cards, span.cards, end, kIdentCard);
}

// The data of the HDU whose header is `span`, or false (a message shown)
// when its header cannot say.
bool dataSize(PluginGlobals& g, const HeaderSpan& span, HduSize* size, bool primary = false) {
  char message[kTileMessageBytes];
  if (hduDataSize(spanCards(span), span.cards, size, message, sizeof message)) return true;
  char text[kTileMessageBytes + 64];
  std::snprintf(text, sizeof text, primary ? messages::kBadPrimary : messages::kBadHdu, message);
  refuse(g, text, formatCannotRead);
  return false;
}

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

// The image whose data start at `dataOffset`; a tile-compressed one's header
// is made plain.
bool takeImage(PluginGlobals& g, HeaderSpan* image, int64_t dataOffset, bool tiled, bool lengthKnown,
               int64_t length) {
  gImage.dataOffset = dataOffset;
  if (!tiled) return true;
  gImage.tiled = true;
  return plainHeaderForTiles(g, image, lengthKnown ? length - dataOffset : -1);
}

// From an empty primary HDU to the first image: the HDUs between are
// skipped by their sizes, checked against the file's length.
bool findImage(PluginGlobals& g, int64_t offset, bool lengthKnown, int64_t length,
               HeaderSpan* image, int64_t* index) {
  const int64_t primaryCards = gStore.cardCount;
  for (int64_t n = 1;; ++n) {
    *index = n;
    if ((lengthKnown && offset >= length) || !recordError(g, sourceSeek(g, offset))) break;
    if (!readHeaderCards(g, image)) return false;
    if (!image->ended) break;
    HduSize size;
    if (!dataSize(g, *image, &size)) return false;
    const int64_t dataOffset = offset + image->cards * kCardBytes;
    const HduSummary hdu = summarizeHdu(n, spanCards(*image), image->cards, size.dataBytes);
    if (opensByDefault(hdu))
      return takeImage(g, image, dataOffset, hdu.kind == HduKind::compressed, lengthKnown, length);
    gStore.cardCount = int32_t(primaryCards);  // not an image: its header goes
    // Data that end past any file's length hold no image after them.
    if (size.paddedBytes > INT64_MAX - dataOffset) break;
    offset = dataOffset + size.paddedBytes;
  }
  if (g.result == noErr) refuse(g, messages::kNoImage, formatCannotRead);
  return false;
}

// The most channels a document of this module holds: the property list's
// 'mxch' for multichannel images.
constexpr int64_t kMostChannels = 24;

// The image a script names, by number or by EXTNAME and EXTVER: the walk
// from the primary HDU by HDU, each header but the primary's and the chosen
// one's dropped from the store. A name the file cannot answer is refused
// with the file's HDUs listed, never answered with another image.
bool findRequested(PluginGlobals& g, const ImageRequest& request, const HeaderSpan& primary,
                   bool lengthKnown, int64_t length, HeaderSpan* image, int64_t* index) {
  HduListing listing;
  listingBegin(listing);
  char message[kTileMessageBytes];
  HduSize size = {};
  const bool sized = hduDataSize(spanCards(primary), primary.cards, &size, message, sizeof message);
  HduSummary hdu = summarizeHdu(0, spanCards(primary), primary.cards, sized ? size.dataBytes : 1);
  *index = 0;
  if (requestNames(request, hdu) && opensAsImage(hdu, true)) {
    *image = primary;
    return true;
  }
  if (!sized && !dataSize(g, primary, &size, true)) return false;
  listingAdd(listing, hdu);
  bool named = requestNames(request, hdu);
  HduSummary namedHdu = hdu;
  const int64_t primaryCards = gStore.cardCount;
  int64_t offset = primary.cards * kCardBytes + size.paddedBytes;
  for (int64_t n = 1;; ++n) {
    if ((lengthKnown && offset >= length) || !recordError(g, sourceSeek(g, offset))) break;
    if (!readHeaderCards(g, image)) return false;
    if (!image->ended) break;
    if (!dataSize(g, *image, &size)) return false;
    const int64_t dataOffset = offset + image->cards * kCardBytes;
    hdu = summarizeHdu(n, spanCards(*image), image->cards, size.dataBytes);
    listingAdd(listing, hdu);
    if (!named && requestNames(request, hdu)) {
      if (opensAsImage(hdu, true)) {
        *index = n;
        return takeImage(g, image, dataOffset, hdu.kind == HduKind::compressed, lengthKnown, length);
      }
      named = true;
      namedHdu = hdu;
    }
    gStore.cardCount = int32_t(primaryCards);
    // Data that end past any file's length hold no image after them.
    if (size.paddedBytes > INT64_MAX - dataOffset) break;
    offset = dataOffset + size.paddedBytes;
  }
  if (g.result != noErr) return false;
  char asked[128], holds[sizeof listing.text + 64], what[256];
  char text[sizeof asked + sizeof holds + sizeof what + 160];
  describeRequest(request, asked, sizeof asked);
  listingText(listing, holds, sizeof holds);
  if (named && namedHdu.kind == HduKind::empty) {
    std::snprintf(text, sizeof text, messages::kRequestNoData, asked,
                  static_cast<long long>(namedHdu.index), holds);
  } else if (named) {
    describeHdu(namedHdu, what, sizeof what);
    std::snprintf(text, sizeof text, messages::kRequestNotImage, asked,
                  static_cast<long long>(namedHdu.index), what, holds);
  } else {
    std::snprintf(text, sizeof text, messages::kRequestMissing, asked, holds);
  }
  refuse(g, text, formatCannotRead);
  return false;
}

// The planes a script asks of the image: one (P >= 1) or all (0). Answers
// the planes to open and the bytes of data before the first, or false (a
// message shown) when the image has no such plane or more planes than a
// document holds.
bool choosePlanes(PluginGlobals& g, const ImageRequest& request, const HeaderSpan& image,
                  int64_t index, const HeaderFacts& facts, int* planes, int64_t* skipBytes,
                  bool* multichannel) {
  const HduSummary hdu = summarizeHdu(index, spanCards(image), image.cards, 1);
  const int64_t total = hdu.planes;
  const int64_t sampleBytes = (facts.bitpix < 0 ? -facts.bitpix : facts.bitpix) / 8;
  char text[512];
  if (request.planes < 0 || request.planes > total) {
    char what[256];
    describeHdu(hdu, what, sizeof what);
    std::snprintf(text, sizeof text, messages::kPlaneMissing, static_cast<long long>(request.planes),
                  static_cast<long long>(index), static_cast<long long>(total), total == 1 ? "" : "s",
                  what);
    refuse(g, text, formatCannotRead);
    return false;
  }
  if (request.planes == 0 && total > kMostChannels) {
    std::snprintf(text, sizeof text, messages::kTooManyPlanes, static_cast<long long>(total),
                  int(kMostChannels), static_cast<long long>(total));
    refuse(g, text, formatCannotRead);
    return false;
  }
  *planes = request.planes == 0 ? int(total) : 1;
  *multichannel = request.planes == 0 && total > 1;
  *skipBytes = request.planes == 0 ? 0 : (request.planes - 1) * facts.naxis1 * facts.naxis2 * sampleBytes;
  return true;
}

// Whether the primary HDU is the image when no script names one: the
// question a host's listing asks too. A header whose data cannot be sized is
// taken, for its checks to tell why it cannot be opened.
bool primaryOpensByDefault(const HeaderSpan& span) {
  char message[kTileMessageBytes];
  HduSize size = {};
  const bool sized = hduDataSize(spanCards(span), span.cards, &size, message, sizeof message);
  return opensByDefault(summarizeHdu(0, spanCards(span), span.cards, sized ? size.dataBytes : 1));
}

// The bytes of the image's data array, each axis the last of its keyword
// before END as the geometry is read. Sizes past 63 bits are refused with
// the keyword named, as a host's listing names it, never opened with the
// planes a document can hold.
bool imageDataBytes(PluginGlobals& g, const HeaderSpan& span, const HeaderFacts& facts, int64_t* bytes) {
  const int64_t naxis = facts.naxis < 0 ? 0 : facts.naxis > 999 ? 999 : facts.naxis;
  int64_t axes[999] = {};
  const char* cards = spanCards(span);
  const int64_t end = findEnd(cards, span.cards);
  for (int64_t i = 0; i < end; ++i) {
    const int n = keywordNumber(cards + i * kCardBytes, "NAXIS");
    if (n >= 1 && n <= naxis) axes[n - 1] = lenientInteger(cards + i * kCardBytes);
  }
  char message[kTileMessageBytes];
  if (imageArrayBytes(facts.bitpix, axes, naxis, bytes, message, sizeof message)) return true;
  char text[kTileMessageBytes + 80];
  std::snprintf(text, sizeof text, messages::kBadDataSize, message);
  refuse(g, text, formatCannotRead);
  return false;
}

// Random groups: GROUPS = T with NAXIS1 0 in the primary header.
bool holdsRandomGroups(const HeaderSpan& span, const HeaderFacts& facts) {
  if (!facts.hasNaxis1 || facts.naxis1 != 0) return false;
  bool groups = false;
  lastLogical(spanCards(span), span.cards, "GROUPS", &groups);
  return groups;
}

}  // namespace

void readHeader(PluginGlobals& g) {
  FormatRecord* fr = g.formatRecord;
  fr->imageRsrcData = AllocHandle(fr->handleProcs, 0);
  fr->imageRsrcSize = 0;
  ImageRequest request;
  recordError(g, ReadDescriptorParams(fr, &request));
  gStore.cardCount = 0;
  gStore.headerBlocks = 0;
  gImage.tiled = false;
  gImage.fileLengthKnown = false;
  gImage.skipBytes = 0;
  gImage.headerDigest = kDigestStart;
  gImage.floatDocument = false;
  if (g.result != noErr || !requireHostSuites(g)) return;
  if (!sourceOpen(g)) return;

  HeaderSpan primary;
  if (!readHeaderCards(g, &primary, true)) return;
  if (!primary.ended) return (void)recordError(g, eofErr);

  int64_t length = 0;
  gImage.fileLengthKnown = sourceLength(g, &length);
  if (g.result != noErr) return;
  gImage.fileLength = length;
  gImage.dataOffset = primary.cards * kCardBytes;

  // A primary array with data is the image; an empty one (NAXIS 0, or an
  // axis of 0, as the header reads to this module) is followed. Its data are
  // none, so the next HDU starts after its header.
  HeaderSpan image = primary;
  HeaderFacts facts = scanImageHeader(primary);
  // Random groups are no image, and the save could not carry their data.
  if (holdsRandomGroups(primary, facts)) return refuse(g, messages::kRandomGroups, formatCannotRead);
  int64_t index = 0;
  if (request.namesImage()) {
    if (!findRequested(g, request, primary, gImage.fileLengthKnown, length, &image, &index)) return;
    facts = scanImageHeader(image);
  } else if (!primaryOpensByDefault(primary)) {
    if (!findImage(g, gImage.dataOffset, gImage.fileLengthKnown, length, &image, &index)) return;
    facts = scanImageHeader(image);
  }
  gStore.headerBlocks = int32_t(gStore.cardCount / kCardsPerBlock);

  char message[160];
  int planes = 1;
  describeRefusal(facts, kMainRules, message, sizeof message, &planes);
  if (message[0]) return refuse(g, message, formatCannotRead);
  // A compressed image's size is its table's, checked as its header was made plain.
  int64_t arrayBytes = 0;
  if (!gImage.tiled && !imageDataBytes(g, image, facts, &arrayBytes)) return;
  // A header the walk and a host's listing cannot size (a mandatory keyword
  // whose last card holds no value) is refused: its data would be read
  // where the walk does not put them.
  HduSize sized = {};
  if (!gImage.tiled && !dataSize(g, image, &sized, index == 0)) return;
  bool multichannel = false;
  if (request.planesGiven &&
      !choosePlanes(g, request, image, index, facts, &planes, &gImage.skipBytes, &multichannel))
    return;
  gImage.hdu = index;
  gImage.naxis = facts.naxis;
  gImage.planesTotal = summarizeHdu(index, spanCards(image), image.cards, 1).planes;
  gImage.firstPlane = request.planesGiven && request.planes >= 1 ? request.planes - 1 : 0;
  insertIdentCard(image);
  // The document keeps the primary header's blocks and the image's cards up
  // to END, in a count the host holds in 16 bits.
  const int64_t held = image.first + findEnd(spanCards(image), image.cards) + 1;
  if (held > kMaxHeaderCards) {
    std::snprintf(message, sizeof message, messages::kTooManyHeldCards, (long long)held,
                  int(kMaxHeaderCards));
    return refuse(g, message, formatCannotRead);
  }

  const int16_t mode = multichannel ? plugInModeMultichannel
                     : planes == 3  ? plugInModeRGBColor
                                    : plugInModeGrayScale;
  int64_t bits = facts.bitpix < 0 ? -facts.bitpix : facts.bitpix;
  // Data of more than 16 bits go to a host that holds floats in this mode
  // as they are; any other host gets them mapped onto 16 bits.
  gImage.floatDocument = bits > 16 && ((request.floatModes >> mode) & 1) != 0;
  const int16_t hostDepth = int16_t(gImage.floatDocument ? 32 : bits > 16 ? 16 : bits);
  gImage.hostSampleBytes = int16_t(hostDepth / 8);
  gImage.fileSampleBytes = int16_t(bits / 8);
  gImage.planes = int16_t(planes);
  gImage.dataBytes = gImage.fileSampleBytes * facts.naxis1 * facts.naxis2 * planes;
  gImage.isFloat = facts.bitpix < 0;
  gImage.bitpix = int16_t(facts.bitpix);
  // A file too short for its data fails before the host sizes an image for it
  // (a compressed image's table and heap were checked as its header was read):
  // the whole data array, planes not opened included, as a cube cut short is
  // a damaged file whichever planes are asked of it.
  if (!gImage.tiled && gImage.fileLengthKnown &&
      (length < gImage.dataOffset + gImage.skipBytes + gImage.dataBytes ||
       length - gImage.dataOffset < arrayBytes))
    return (void)recordError(g, eofErr);
  if (!recordError(g, sourceSeek(g, gImage.dataOffset))) return;

  fr->imageSize.h = int16_t(facts.naxis1);
  fr->imageSize.v = int16_t(facts.naxis2);
  fr->depth = hostDepth;
  fr->planes = int16_t(planes);
  fr->imageMode = mode;
}
