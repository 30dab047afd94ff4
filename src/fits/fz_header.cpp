#include "fits/fz_header.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fits/card.h"

namespace {

// The keyword of a card, blanks stripped, into `out` (9 bytes).
void keywordOf(const char* card, char* out) {
  int n = 0;
  while (n < 8 && card[n] != ' ') {
    out[n] = card[n];
    ++n;
  }
  out[n] = '\0';
}

bool isNumbered(const char* keyword, const char* stem) {
  const size_t n = std::strlen(stem);
  if (std::strncmp(keyword, stem, n) != 0 || keyword[n] == '\0') return false;
  for (const char* c = keyword + n; *c; ++c)
    if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  return true;
}

// Keywords the table or the compression state: an image card of that name
// would contradict them (none of them means anything in an image header).
bool tableKeyword(const char* k) {
  static const char* const exact[] = {"TFIELDS", "THEAP",    "ZIMAGE",   "ZCMPTYPE", "ZQUANTIZ",
                                      "ZDITHER0", "ZSIMPLE", "ZTENSION", "ZBITPIX",  "ZNAXIS",
                                      "ZPCOUNT",  "ZGCOUNT", "ZEXTEND",  "ZBLOCKED", "ZHECKSUM",
                                      "ZDATASUM", "ZMASKCMP", "ZBLANK",  "ZSCALE",   "ZZERO"};
  for (const char* e : exact)
    if (std::strcmp(k, e) == 0) return true;
  static const char* const stems[] = {"TTYPE", "TFORM", "TUNIT", "TDIM",  "TNULL", "TSCAL", "TZERO",
                                      "TDISP", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL"};
  for (const char* s : stems)
    if (isNumbered(k, s)) return true;
  return false;
}

void renameCard(char* card, const char* keyword) {
  std::memset(card, ' ', 8);
  std::memcpy(card, keyword, std::strlen(keyword));
}

void tform(char* card, const FzLayout& layout, int64_t largest) {
  char value[40];
  std::snprintf(value, sizeof value, "'1%cB(%lld)'", layout.quad ? 'Q' : 'P', (long long)largest);
  char text[160];
  std::snprintf(text, sizeof text, "TFORM1  = %-20s / data format of field: variable length array",
                value);
  text[kCardBytes] = '\0';
  replaceCard(card, text);
}

}  // namespace

int64_t fzHeaderCapacity(int64_t cards) { return roundUpToBlock((cards + 32) * kCardBytes); }

int64_t buildFzHeader(const char* image, int64_t count, const FzLayout& layout, char* out,
                      FzPatch* patch) {
  int64_t at = 0;
  auto next = [&]() { return out + (at++) * kCardBytes; };
  auto put = [&](const char* keyword, const char* value) { formatCard(next(), keyword, value); };
  // Strings start in column 10, as fixed format asks of XTENSION.
  auto putString = [&](const char* keyword, const char* value) {
    char text[96];
    char quoted[72];
    std::snprintf(quoted, sizeof quoted, "'%-8s'", value);
    std::snprintf(text, sizeof text, "%-8.8s= %s", keyword, quoted);
    replaceCard(next(), text);
  };
  auto putInt = [&](const char* keyword, int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", (long long)value);
    put(keyword, text);
  };
  const bool cube = layout.planes > 1;
  putString("XTENSION", "BINTABLE");
  putInt("BITPIX", 8);
  putInt("NAXIS", 2);
  putInt("NAXIS1", fzRowBytes(layout));
  putInt("NAXIS2", layout.rows * layout.planes);
  patch->pcountCard = at;
  putInt("PCOUNT", 0);
  putInt("GCOUNT", 1);
  putInt("TFIELDS", 1);
  putString("TTYPE1", "COMPRESSED_DATA");
  patch->tformCard = at;
  tform(next(), layout, 0);
  put("ZIMAGE", "T");
  putInt("ZTILE1", layout.columns);
  putInt("ZTILE2", 1);
  if (cube) putInt("ZTILE3", 1);
  const bool floats = layout.depth == 32;
  if (floats) {
    // The floats' own bits, never quantised.
    putString("ZCMPTYPE", "GZIP_2");
    putString("ZQUANTIZ", "NONE");
  } else {
    putString("ZCMPTYPE", "RICE_1");
    putString("ZNAME1", "BLOCKSIZE");
    putInt("ZVAL1", 32);
    putString("ZNAME2", "BYTEPIX");
    putInt("ZVAL2", layout.depth / 8);
  }

  const int64_t end = findEnd(image, count);
  for (int64_t i = 0; i < end; ++i) {
    const char* card = image + i * kCardBytes;
    char k[9];
    keywordOf(card, k);
    if (tableKeyword(k)) continue;
    // The image's structure is stated afresh from what is written: the
    // kept card's text may hold what a strict reader takes for no value.
    const int axis = isNumbered(k, "NAXIS") ? std::atoi(k + 5) : 0;
    if (std::strcmp(k, "SIMPLE") == 0) {
      put("ZSIMPLE", "T");
    } else if (std::strcmp(k, "XTENSION") == 0) {
      putString("ZTENSION", "IMAGE");
    } else if (std::strcmp(k, "BITPIX") == 0) {
      putInt("ZBITPIX", floats ? -32 : layout.depth);
    } else if (std::strcmp(k, "NAXIS") == 0) {
      putInt("ZNAXIS", cube ? 3 : 2);
    } else if (axis > 0) {
      // Axes past the written ones were made comments by the rewrite.
      if (axis <= (cube ? 3 : 2))
        putInt(axis == 1 ? "ZNAXIS1" : axis == 2 ? "ZNAXIS2" : "ZNAXIS3",
               axis == 1 ? layout.columns : axis == 2 ? layout.rows : layout.planes);
    } else if (std::strcmp(k, "PCOUNT") == 0) {
      putInt("ZPCOUNT", 0);
    } else if (std::strcmp(k, "GCOUNT") == 0) {
      putInt("ZGCOUNT", 1);
    } else {
      char* o = next();
      std::memcpy(o, card, kCardBytes);
      static const char* const renamed[][2] = {{"EXTEND", "ZEXTEND"},   {"BLOCKED", "ZBLOCKED"},
                                               {"CHECKSUM", "ZHECKSUM"}, {"DATASUM", "ZDATASUM"}};
      for (const auto& r : renamed)
        if (std::strcmp(k, r[0]) == 0) renameCard(o, r[1]);
    }
  }
  replaceCard(next(), "END");
  const int64_t bytes = roundUpToBlock(at * kCardBytes);
  std::memset(out + at * kCardBytes, ' ', size_t(bytes - at * kCardBytes));
  return bytes;
}

void fzPatchHeader(char* header, const FzPatch& patch, const FzLayout& layout, int64_t heapBytes,
                   int64_t largestTile) {
  char* pcount = header + patch.pcountCard * kCardBytes;
  char text[24];
  std::snprintf(text, sizeof text, "%lld", (long long)heapBytes);
  formatCard(pcount, "PCOUNT", text);
  tform(header + patch.tformCard * kCardBytes, layout, largestTile);
}

void buildEmptyPrimary(char* block) {
  std::memset(block, ' ', kBlockBytes);
  formatCard(block, "SIMPLE", "T");
  formatCard(block + kCardBytes, "BITPIX", "8");
  formatCard(block + 2 * kCardBytes, "NAXIS", "0");
  formatCard(block + 3 * kCardBytes, "EXTEND", "T");
  replaceCard(block + 4 * kCardBytes, "END");
}
