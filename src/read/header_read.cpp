// ReadStart: the header, card by card, into the store; the image described
// to the host. A primary header without data is followed, HDU by HDU, to the
// first image extension or tile-compressed image; the store then holds the
// primary header and the image's header, one after the other. The walks
// and the plane choice are those of header_walk.h.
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
#include "read/header_walk.h"
#include "read/read_internal.h"
#include "read/source.h"

using namespace header_walk;

namespace {

const int kMainDepths[] = {8, 16, 32, -32, 64, -64};

const RefusalRules kMainRules = {
    kMainDepths, 6, true, messages::kMissingKeyword, messages::kBadBitpix, messages::kAxisRange,
    messages::kTooFewAxes, messages::kTooManyAxes, messages::kPlaneRange};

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
