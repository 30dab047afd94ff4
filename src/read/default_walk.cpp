// The default walk: from an empty primary HDU to the first image, when no
// script names one.
#include <cstdint>

#include "fits/tile_image.h"
#include "main/header_store.h"
#include "main/messages.h"
#include "read/header_walk.h"
#include "read/source.h"

namespace header_walk {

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

// Whether the primary HDU is the image when no script names one: the
// question a host's listing asks too. A header whose data cannot be sized is
// taken, for its checks to tell why it cannot be opened.
bool primaryOpensByDefault(const HeaderSpan& span) {
  char message[kTileMessageBytes];
  HduSize size = {};
  const bool sized = hduDataSize(spanCards(span), span.cards, &size, message, sizeof message);
  return opensByDefault(summarizeHdu(0, spanCards(span), span.cards, sized ? size.dataBytes : 1));
}

}  // namespace header_walk
