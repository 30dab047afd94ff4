#include "fits/refusal.h"

#include <cstdio>

#include "fits/card.h"

namespace {

bool readsDepth(const RefusalRules& r, int64_t bitpix) {
  for (int i = 0; i < r.depthCount; ++i)
    if (r.depths[i] == bitpix) return true;
  return false;
}

}  // namespace

void describeRefusal(const HeaderFacts& f, const RefusalRules& r, char* message, size_t bytes,
                     int* planes) {
  message[0] = '\0';
  *planes = (f.naxis == 3 && f.naxis3 >= 3) ? 3 : 1;
  const auto ll = [](int64_t v) { return static_cast<long long>(v); };
  if (r.checksAxes) {
    // Every keyword's presence first, then the values.
    const char* missing = !f.hasBitpix ? "BITPIX" : !f.hasNaxis ? "NAXIS"
                          : !f.hasNaxis1 ? "NAXIS1" : !f.hasNaxis2 ? "NAXIS2" : nullptr;
    if (f.hasNaxis && f.naxis < 2)
      std::snprintf(message, bytes, r.tooFewAxes, ll(f.naxis));
    else if (f.hasNaxis && f.naxis > 999)
      std::snprintf(message, bytes, r.tooManyAxes, ll(f.naxis));
    else if (missing)
      std::snprintf(message, bytes, r.missing, missing);
    else if (!readsDepth(r, f.bitpix))
      std::snprintf(message, bytes, r.badBitpix, ll(f.bitpix));
    else if (f.naxis1 < 1 || f.naxis1 > 32767)
      std::snprintf(message, bytes, r.axisRange, "NAXIS1", ll(f.naxis1));
    else if (f.naxis2 < 1 || f.naxis2 > 32767)
      std::snprintf(message, bytes, r.axisRange, "NAXIS2", ll(f.naxis2));
    else if (f.naxis == 3 && !f.hasNaxis3)
      std::snprintf(message, bytes, r.missing, "NAXIS3");
    else if (f.naxis == 3 && f.naxis3 < 1)
      std::snprintf(message, bytes, r.planeRange, ll(f.naxis3));
    return;
  }
  // Keyword by keyword, each present and in range before the next.
  if (!f.hasBitpix)
    std::snprintf(message, bytes, r.missing, "BITPIX");
  else if (!readsDepth(r, f.bitpix))
    std::snprintf(message, bytes, r.badBitpix, ll(f.bitpix));
  else if (!f.hasNaxis1)
    std::snprintf(message, bytes, r.missing, "NAXIS1");
  else if (f.naxis1 < 1 || f.naxis1 > 32767)
    std::snprintf(message, bytes, r.axisRange, "NAXIS1", ll(f.naxis1));
  else if (!f.hasNaxis2)
    std::snprintf(message, bytes, r.missing, "NAXIS2");
  else if (f.naxis2 < 1 || f.naxis2 > 32767)
    std::snprintf(message, bytes, r.axisRange, "NAXIS2", ll(f.naxis2));
}

bool noteGeometry(const char* card, HeaderFacts& f) {
  if (keywordIs(card, "BITPIX")) {
    f.hasBitpix = true;
    f.bitpix = lenientInteger(card);
  } else if (keywordIs(card, "NAXIS")) {
    f.hasNaxis = true;
    f.naxis = lenientInteger(card);
  } else if (keywordIs(card, "NAXIS1")) {
    f.hasNaxis1 = true;
    f.naxis1 = lenientInteger(card);
  } else if (keywordIs(card, "NAXIS2")) {
    f.hasNaxis2 = true;
    f.naxis2 = lenientInteger(card);
  } else if (keywordIs(card, "NAXIS3")) {
    f.hasNaxis3 = true;
    f.naxis3 = lenientInteger(card);
  } else {
    return false;
  }
  return true;
}
