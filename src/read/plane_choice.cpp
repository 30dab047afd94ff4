// The plane choice: one plane of a cube, or all of them as one document.
#include <cstdint>
#include <cstdio>

#include "main/messages.h"
#include "read/header_walk.h"

namespace header_walk {

namespace {

// The most channels a document of this module holds: the property list's
// 'mxch' for multichannel images.
constexpr int64_t kMostChannels = 24;

}  // namespace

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

}  // namespace header_walk
