#include "fits/hdu_choice.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fits/card.h"
#include "fits/hdu_walk.h"

namespace {

// Each keyword the last of its cards before END, as the open reads a header.
bool integerOf(const char* cards, int64_t cardCount, const char* keyword, int64_t* value) {
  return lastInteger(cards, cardCount, keyword, value) > 0;
}

bool stringOf(const char* cards, int64_t cardCount, const char* keyword, char* out, size_t outBytes) {
  if (lastString(cards, cardCount, keyword, out, outBytes) > 0) return true;
  out[0] = '\0';
  return false;
}

// Equal ignoring case; trailing blanks were trimmed as the strings were read.
bool sameName(const char* a, const char* b) {
  size_t na = std::strlen(a), nb = std::strlen(b);
  while (na > 0 && a[na - 1] == ' ') --na;
  while (nb > 0 && b[nb - 1] == ' ') --nb;
  return na == nb && equalIgnoringCase(a, b, na);
}

// Appends printf output, never past `outBytes`; answers the new length.
size_t append(char* out, size_t outBytes, size_t at, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
size_t append(char* out, size_t outBytes, size_t at, const char* format, ...) {
  if (at + 1 >= outBytes) return at;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(out + at, outBytes - at, format, args);
  va_end(args);
  if (n < 0) return at;
  return at + size_t(n) < outBytes ? at + size_t(n) : outBytes - 1;
}

}  // namespace

HduSummary summarizeHdu(int64_t index, const char* cards, int64_t cardCount, int64_t dataBytes) {
  HduSummary s = {};
  s.index = index;
  s.extver = 1;
  stringOf(cards, cardCount, "EXTNAME", s.extname, sizeof s.extname);
  if (integerOf(cards, cardCount, "EXTVER", &s.extver)) s.hasExtver = true;
  if (index > 0) stringOf(cards, cardCount, "XTENSION", s.xtension, sizeof s.xtension);

  const bool compressed = index > 0 && isTileCompressedHeader(cards, cardCount);
  const char* prefix = compressed ? "Z" : "";
  char keyword[16];
  std::snprintf(keyword, sizeof keyword, "%sBITPIX", prefix);
  integerOf(cards, cardCount, keyword, &s.bitpix);
  std::snprintf(keyword, sizeof keyword, "%sNAXIS", prefix);
  integerOf(cards, cardCount, keyword, &s.naxis);
  if (s.naxis < 0) s.naxis = 0;
  bool anyZero = s.naxis == 0;
  for (int64_t n = 1; n <= s.naxis && n <= 999; ++n) {
    std::snprintf(keyword, sizeof keyword, "%sNAXIS%lld", prefix, static_cast<long long>(n));
    int64_t axis = 0;
    integerOf(cards, cardCount, keyword, &axis);
    if (axis <= 0) anyZero = true;
    if (n <= kHduMostAxes) s.axes[n - 1] = axis;
  }
  countPlanes(cards, cardCount, compressed, &s.planes);
  if (compressed) {
    stringOf(cards, cardCount, "ZCMPTYPE", s.algorithm, sizeof s.algorithm);
    s.kind = anyZero ? HduKind::empty : HduKind::compressed;
    return s;
  }
  bool groups = false;
  lastLogical(cards, cardCount, "GROUPS", &groups);
  const bool isImage = index == 0 || std::strcmp(s.xtension, "IMAGE") == 0;
  const bool isTable = std::strcmp(s.xtension, "TABLE") == 0 || std::strcmp(s.xtension, "BINTABLE") == 0;
  if (dataBytes <= 0 && (isImage || anyZero))
    s.kind = HduKind::empty;
  else if (isTable)
    s.kind = HduKind::table;
  else if (isImage && !groups && s.naxis >= 2 && !anyZero)
    s.kind = HduKind::image;
  else
    s.kind = HduKind::other;
  return s;
}

bool countPlanes(const char* cards, int64_t cardCount, bool compressed, int64_t* planes) {
  const char* prefix = compressed ? "Z" : "";
  char keyword[16];
  std::snprintf(keyword, sizeof keyword, "%sNAXIS", prefix);
  int64_t naxis = 0;
  *planes = 1;
  bool whole = integerOf(cards, cardCount, keyword, &naxis) && naxis >= 0 && naxis <= 999;
  for (int64_t n = 3; n <= naxis && n <= 999; ++n) {
    std::snprintf(keyword, sizeof keyword, "%sNAXIS%lld", prefix, static_cast<long long>(n));
    int64_t axis = 0;
    if (!integerOf(cards, cardCount, keyword, &axis) || axis < 0) whole = false;
    if (!checkedMultiply(*planes, axis < 0 ? 0 : axis, planes)) *planes = INT64_MAX;
  }
  return whole;
}

bool opensAsImage(const HduSummary& hdu, bool named) {
  if ((hdu.kind == HduKind::image || hdu.kind == HduKind::compressed) && hdu.naxis >= 2) return true;
  return named && hdu.kind == HduKind::other && (hdu.index == 0 || std::strcmp(hdu.xtension, "IMAGE") == 0);
}

bool opensByDefault(const HduSummary& hdu) {
  if (hdu.index == 0) return hdu.kind != HduKind::empty;
  return opensAsImage(hdu, false);
}

bool requestNames(const ImageRequest& request, const HduSummary& hdu) {
  if (request.byNumber && hdu.index != request.number) return false;
  if (request.byName && !sameName(request.name, hdu.extname)) return false;
  if (request.byVersion && hdu.extver != request.version) return false;
  return request.namesImage();
}

size_t hduName(const HduSummary& hdu, char* out, size_t outBytes) {
  size_t at = 0;
  out[0] = '\0';
  if (hdu.extname[0]) at = append(out, outBytes, at, "%s", hdu.extname);
  if (hdu.hasExtver) at = append(out, outBytes, at, "%s%lld", hdu.extname[0] ? "," : "EXTVER ",
                                 static_cast<long long>(hdu.extver));
  return at;
}

size_t describeHdu(const HduSummary& hdu, char* out, size_t outBytes) {
  size_t at = hduName(hdu, out, outBytes);
  const char* gap = at > 0 ? " " : "";
  switch (hdu.kind) {
    case HduKind::empty:
      return append(out, outBytes, at, "%s(no data)", gap);
    case HduKind::table:
      return append(out, outBytes, at, "%s%s", gap, std::strcmp(hdu.xtension, "TABLE") == 0
                                                        ? "ASCII table" : "table");
    case HduKind::other:
      if (hdu.xtension[0] && std::strcmp(hdu.xtension, "IMAGE") != 0)
        return append(out, outBytes, at, "%s%s extension", gap, hdu.xtension);
      break;
    default:
      break;
  }
  at = append(out, outBytes, at, "%s", gap);
  for (int64_t n = 1; n <= hdu.naxis; ++n) {
    if (n > kHduMostAxes) {
      at = append(out, outBytes, at, " x ...");
      break;
    }
    at = append(out, outBytes, at, "%s%lld", n > 1 ? " x " : "", static_cast<long long>(hdu.axes[n - 1]));
  }
  if (hdu.bitpix < 0)
    at = append(out, outBytes, at, " %lld-bit float", static_cast<long long>(-hdu.bitpix));
  else
    at = append(out, outBytes, at, " %lld-bit", static_cast<long long>(hdu.bitpix));
  if (hdu.kind == HduKind::compressed)
    at = append(out, outBytes, at, " %s", hdu.algorithm[0] ? hdu.algorithm : "compressed");
  if (hdu.kind == HduKind::other) at = append(out, outBytes, at, " (not an image this module opens)");
  return at;
}

size_t describeRequest(const ImageRequest& request, char* out, size_t outBytes) {
  size_t at = 0;
  out[0] = '\0';
  if (request.byNumber) at = append(out, outBytes, at, "HDU %lld", static_cast<long long>(request.number));
  if (request.byName) at = append(out, outBytes, at, "%sEXTNAME '%s'", at ? " " : "", request.name);
  if (request.byVersion)
    at = append(out, outBytes, at, "%sEXTVER %lld", at ? " " : "", static_cast<long long>(request.version));
  return at;
}

void listingBegin(HduListing& listing) {
  listing.count = 0;
  listing.length = 0;
  listing.cut = false;
  listing.text[0] = '\0';
}

void listingAdd(HduListing& listing, const HduSummary& hdu) {
  ++listing.count;
  if (listing.cut) return;
  char one[256];
  describeHdu(hdu, one, sizeof one);
  char entry[300];
  const int n = std::snprintf(entry, sizeof entry, "%s%lld %s", listing.length ? ", " : "",
                              static_cast<long long>(hdu.index), one);
  // Room kept for the ", ..." that says the listing was cut.
  if (n < 0 || listing.length + size_t(n) + 6 >= sizeof listing.text) {
    listing.cut = true;
    return;
  }
  std::memcpy(listing.text + listing.length, entry, size_t(n) + 1);
  listing.length += size_t(n);
}

size_t listingText(const HduListing& listing, char* out, size_t outBytes) {
  return append(out, outBytes, 0, "this file has %lld HDU%s: %s%s", static_cast<long long>(listing.count),
                listing.count == 1 ? "" : "s", listing.text, listing.cut ? ", ..." : "");
}
