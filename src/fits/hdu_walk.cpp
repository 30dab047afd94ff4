#include "fits/hdu_walk.h"

#include <cstdio>
#include <cstring>

bool hduDataSize(const char* cards, int64_t cardCount, HduSize* size, char* message,
                 size_t messageBytes) {
  auto refuse = [&](const char* text, const char* keyword, int64_t v) {
    std::snprintf(message, messageBytes, text, keyword, static_cast<long long>(v));
    return false;
  };
  auto integer = [&](const char* keyword, int64_t fallback, bool required, int64_t* v) {
    // The last of each keyword before END, as the open reads the geometry,
    // so that the walk sizes the data the open reads.
    const int read = lastInteger(cards, cardCount, keyword, v);
    if (read == 0 && !required) *v = fallback;
    if (read == 0 && required) std::snprintf(message, messageBytes, "%s is missing", keyword);
    if (read < 0) std::snprintf(message, messageBytes, "%s has no integer value", keyword);
    return read > 0 || (read == 0 && !required);
  };
  int64_t bitpix, naxis, pcount, gcount;
  if (!integer("BITPIX", 0, true, &bitpix) || !integer("NAXIS", 0, true, &naxis) ||
      !integer("PCOUNT", 0, false, &pcount) || !integer("GCOUNT", 1, false, &gcount))
    return false;
  if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64)
    return refuse("%s %lld is not 8, 16, 32, 64, -32 or -64", "BITPIX", bitpix);
  if (naxis < 0 || naxis > 999) return refuse("%s %lld is outside 0..999", "NAXIS", naxis);
  if (pcount < 0) return refuse("%s %lld is negative", "PCOUNT", pcount);
  if (gcount < 0) return refuse("%s %lld is negative", "GCOUNT", gcount);
  bool groups = false;
  lastLogical(cards, cardCount, "GROUPS", &groups);

  int64_t elements = 1;
  for (int64_t n = 1; n <= naxis; ++n) {
    char keyword[32];
    numberedKeyword(keyword, sizeof keyword, "NAXIS", n);
    int64_t axis;
    if (!integer(keyword, 0, true, &axis)) return false;
    if (axis < 0) return refuse("%s %lld is negative", keyword, axis);
    if (n == 1 && groups && axis == 0) continue;
    if (!checkedMultiply(elements, axis, &elements))
      return refuse("%s %lld makes the data size overflow", keyword, axis);
  }
  int64_t bytes = 0;
  if (naxis > 0) {
    const int64_t sampleBytes = (bitpix < 0 ? -bitpix : bitpix) / 8;
    int64_t groupsBytes = 0;
    if (elements > INT64_MAX - pcount || !checkedMultiply(elements + pcount, gcount, &groupsBytes) ||
        !checkedMultiply(groupsBytes, sampleBytes, &bytes) || bytes > INT64_MAX - kBlockBytes) {
      std::snprintf(message, messageBytes, "the data size %lld x %lld x (%lld + %lld) bytes overflows",
                    static_cast<long long>(sampleBytes), static_cast<long long>(gcount),
                    static_cast<long long>(pcount), static_cast<long long>(elements));
      return false;
    }
  }
  size->dataBytes = bytes;
  size->paddedBytes = roundUpToBlock(bytes);
  return true;
}

bool imageArrayBytes(int64_t bitpix, const int64_t* axes, int64_t naxis, int64_t* bytes, char* message,
                     size_t messageBytes) {
  *bytes = naxis > 0 ? (bitpix < 0 ? -bitpix : bitpix) / 8 : 0;
  for (int64_t n = 0; n < naxis; ++n) {
    const int64_t axis = axes[n] < 0 ? 0 : axes[n];
    if (!checkedMultiply(*bytes, axis, bytes) || *bytes > INT64_MAX - kBlockBytes) {
      std::snprintf(message, messageBytes, "NAXIS%lld %lld makes the data size overflow",
                    static_cast<long long>(n + 1), static_cast<long long>(axes[n]));
      return false;
    }
  }
  return true;
}

bool isTileCompressedHeader(const char* cards, int64_t cardCount) {
  char type[72];
  bool zimage = false;
  return firstString(cards, cardCount, "XTENSION", type, sizeof type) > 0 && std::strcmp(type, "BINTABLE") == 0 &&
         firstLogical(cards, cardCount, "ZIMAGE", &zimage) > 0 && zimage;
}
