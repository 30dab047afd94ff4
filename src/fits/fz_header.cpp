#include "fits/fz_header.h"

#include <cstdio>
#include <cstring>

#include "fits/card.h"
#include "fits/tile_keywords.h"

namespace {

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
  auto putInt = [&](const char* keyword, int64_t value) { formatIntegerCard(next(), keyword, value); };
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
  const int axes = cube ? 3 : 2;
  for (int64_t i = 0; i < end; ++i) {
    const char* card = image + i * kCardBytes;
    const TileKeyword k = classifyTileKeyword(card);
    // The table's and the compression's keywords are stated above: an
    // image card of such a name would contradict them.
    if (k.kind == kRenamedStructure || k.kind == kTableKeyword || k.kind == kCompressionKeyword) continue;
    if (k.kind == kImageCard) {
      std::memcpy(next(), card, kCardBytes);
      continue;
    }
    // The image's sums would not hold for what is written (the save's
    // rewrite makes them comments before this).
    if (k.remap->stale) continue;
    char renamed[9];
    remappedName(k, true, renamed);
    if (!k.remap->stated) {  // EXTEND, BLOCKED: the card as it stands
      char* o = next();
      std::memcpy(o, card, kCardBytes);
      renameCard(o, renamed);
      continue;
    }
    // The image's structure is stated afresh from what is written: the
    // kept card's text may hold what a strict reader takes for no value.
    const char* name = k.remap->image;
    if (k.remap->numbered) {
      // Axes past the written ones were made comments by the rewrite.
      if (k.number <= axes)
        putInt(renamed, k.number == 1 ? layout.columns : k.number == 2 ? layout.rows : layout.planes);
    } else if (std::strcmp(name, "SIMPLE") == 0) {
      put(renamed, "T");
    } else if (std::strcmp(name, "XTENSION") == 0) {
      putString(renamed, "IMAGE");
    } else if (std::strcmp(name, "BITPIX") == 0) {
      putInt(renamed, floats ? -32 : layout.depth);
    } else if (std::strcmp(name, "NAXIS") == 0) {
      putInt(renamed, axes);
    } else {
      putInt(renamed, std::strcmp(name, "GCOUNT") == 0 ? 1 : 0);  // PCOUNT, GCOUNT of an image
    }
  }
  replaceCard(next(), "END");
  const int64_t bytes = roundUpToBlock(at * kCardBytes);
  std::memset(out + at * kCardBytes, ' ', size_t(bytes - at * kCardBytes));
  return bytes;
}

void fzPatchHeader(char* header, const FzPatch& patch, const FzLayout& layout, int64_t heapBytes,
                   int64_t largestTile) {
  formatIntegerCard(header + patch.pcountCard * kCardBytes, "PCOUNT", heapBytes);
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
