// The named walk: the HDU a script names, by number or by EXTNAME and EXTVER.
#include <cstdint>
#include <cstdio>

#include "fits/tile_image.h"
#include "main/header_store.h"
#include "main/messages.h"
#include "read/header_walk.h"
#include "read/source.h"

namespace header_walk {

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

}  // namespace header_walk
