// The keywords of a tile-compressed image's header that are not the image's
// own cards, in one table that serves both ways: reading such a header (the
// plain header made from it, tile_header.cpp) and writing one from an
// image's header (fz_header.cpp), as astropy keeps one map of remapped
// keywords.
//
// The image's structure stands in the table renamed: SIMPLE, XTENSION,
// BITPIX, NAXIS, NAXISn, EXTEND, BLOCKED, PCOUNT, GCOUNT, CHECKSUM and
// DATASUM as ZSIMPLE, ZTENSION, ZBITPIX, ZNAXIS, ZNAXISn, ZEXTEND, ZBLOCKED,
// ZPCOUNT, ZGCOUNT, ZHECKSUM and ZDATASUM. In the compressed header the
// unrenamed names describe the table itself, beside the table's own
// keywords (TFIELDS, THEAP, TTYPEn, TFORMn ...) and the compression's
// (ZIMAGE, ZCMPTYPE, ZTILEn, ZNAMEi, ZVALi, ZQUANTIZ, ZDITHER0, ZMASKCMP,
// ZBLANK, ZSCALE, ZZERO). Every other card is the image's, the same both ways.
#pragma once

enum TileKeywordKind : int {
  kImageCard,           // none of those below: the image's own card
  kStructure,           // BITPIX, NAXISn, EXTEND ...: the image's (or, in the compressed header, the table's)
  kRenamedStructure,    // ZBITPIX, ZNAXISn, ZEXTEND ...: the image's structure in the compressed header
  kTableKeyword,        // TFIELDS, THEAP, TTYPEn ...
  kCompressionKeyword,  // ZIMAGE, ZCMPTYPE, ZTILEn ...
};

struct RemappedKeyword {
  const char* image;  // the image header's name (the stem of a numbered one)
  const char* table;  // the compressed header's
  bool numbered;      // followed by an axis number from 1
  bool stated;        // its value is stated from the image's geometry, not copied
  bool stale;         // a checksum of the header it stands in, carried into no other
};

struct TileKeyword {
  TileKeywordKind kind;
  const RemappedKeyword* remap;  // for kStructure and kRenamedStructure, else null
  int number;                    // of a numbered keyword, else 0
};

// What the card's keyword (columns 0-7) is to a tile-compressed header.
TileKeyword classifyTileKeyword(const char* card);

// The other name of a structure keyword, into `out` (9 bytes): the
// compressed header's with `toTable`, else the image's.
void remappedName(const TileKeyword& k, bool toTable, char* out);
