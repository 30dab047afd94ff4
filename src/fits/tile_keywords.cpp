/*
 * Sorts a header card by its keyword into image card, structure, table or compression keyword, and
 * gives a structure keyword its other name. classifyTileKeyword hands back a pointer into the
 * static kRemapped table, so its result stays valid for the whole run. remappedName reads the name
 * pair through that pointer without a test, so it may only be given results of the two structure
 * kinds.
 */
#include "fits/tile_keywords.h"

#include <cstdio>
#include <cstring>

#include "fits/card.h"

namespace {

// NAXIS needs two rows, since a plain row matches only the bare keyword and a numbered row only
// the stem with its number.
const RemappedKeyword kRemapped[] = {
    {"SIMPLE", "ZSIMPLE", false, true, false},    {"XTENSION", "ZTENSION", false, true, false},
    {"BITPIX", "ZBITPIX", false, true, false},    {"NAXIS", "ZNAXIS", false, true, false},
    {"NAXIS", "ZNAXIS", true, true, false},       {"EXTEND", "ZEXTEND", false, false, false},
    {"BLOCKED", "ZBLOCKED", false, false, false}, {"PCOUNT", "ZPCOUNT", false, true, false},
    {"GCOUNT", "ZGCOUNT", false, true, false},    {"CHECKSUM", "ZHECKSUM", false, false, true},
    {"DATASUM", "ZDATASUM", false, false, true},
};

struct Named {
  const char* name;
  bool numbered;
};

const Named kTable[] = {{"TFIELDS", false}, {"THEAP", false}, {"TTYPE", true}, {"TFORM", true},
                        {"TUNIT", true},    {"TDIM", true},   {"TNULL", true}, {"TSCAL", true},
                        {"TZERO", true},    {"TDISP", true}};

const Named kCompression[] = {{"ZIMAGE", false},   {"ZCMPTYPE", false}, {"ZQUANTIZ", false}, {"ZDITHER0", false},
                              {"ZMASKCMP", false}, {"ZBLANK", false},   {"ZSCALE", false},   {"ZZERO", false},
                              {"ZTILE", true},     {"ZNAME", true},     {"ZVAL", true}};

// The keyword is `name`, or with `numbered` the stem `name` then a number
// from 1 (into *number); blanks to column 8 either way.
bool matches(const char* card, const char* name, bool numbered, int* number) {
  const int v = numbered ? keywordNumber(card, name) : 0;
  // For a numbered entry a result below 1 means no match, so *number is written only on success.
  if (numbered ? v < 1 : !keywordIs(card, name)) return false;
  *number = v;
  return true;
}

}  // namespace

TileKeyword classifyTileKeyword(const char* card) {
  int number = 0;
  for (const RemappedKeyword& r : kRemapped) {
    if (matches(card, r.image, r.numbered, &number)) return TileKeyword{kStructure, &r, number};
    // ZNAXIS2 matches no image name; the numbered NAXIS row's table name takes it, giving
    // kRenamedStructure with number 2.
    if (matches(card, r.table, r.numbered, &number)) return TileKeyword{kRenamedStructure, &r, number};
  }
  for (const Named& t : kTable)
    if (matches(card, t.name, t.numbered, &number)) return TileKeyword{kTableKeyword, nullptr, number};
  for (const Named& c : kCompression)
    if (matches(card, c.name, c.numbered, &number)) return TileKeyword{kCompressionKeyword, nullptr, number};
  return TileKeyword{kImageCard, nullptr, 0};
}

void remappedName(const TileKeyword& k, bool toTable, char* out) {
  const char* name = toTable ? k.remap->table : k.remap->image;
  // Nine bytes hold a full eight-character keyword and its NUL.
  if (k.remap->numbered)
    numberedKeyword(out, 9, name, k.number);
  else
    std::snprintf(out, 9, "%s", name);
}
