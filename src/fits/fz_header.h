// The header of a tile-compressed image (a BINTABLE with ZIMAGE = T) made
// from the plain header of the image it holds: the table's own keywords,
// the compression's, and the image's cards after them, those that the
// convention renames renamed (the table of tile_keywords.h: SIMPLE ...
// GCOUNT to ZSIMPLE ... ZGCOUNT), CHECKSUM and DATASUM (they would not hold
// for what is written) and those that name the table's or the compression's
// keywords dropped, and every other card as it stands. One image row a tile,
// one COMPRESSED_DATA column of descriptors into the heap; RICE_1 for 8- and
// 16-bit images, GZIP_2 for float32 ones (lossless, ZQUANTIZ 'NONE').
#pragma once

#include <cstdint>

struct FzLayout {
  int depth;             // 8 or 16, or 32 for float32 samples (ZBITPIX -32)
  int64_t columns, rows, planes;
  bool quad;             // 64-bit descriptors (1QB), for a heap past 2 GiB
};

// Cards of the header the layout fills in once the heap is written.
struct FzPatch {
  int64_t pcountCard;
  int64_t tformCard;
};

// Bytes (whole blocks) buildFzHeader may need for an image header of
// `cards` cards.
int64_t fzHeaderCapacity(int64_t cards);

// Builds the table's header into `out` from the image's `count` cards (up
// to END; a primary header's when it starts with SIMPLE). PCOUNT and TFORM1
// say an empty heap until fzPatchHeader. Answers the bytes (whole blocks).
int64_t buildFzHeader(const char* image, int64_t count, const FzLayout& layout, char* out,
                      FzPatch* patch);

// PCOUNT and TFORM1 told the heap's size and its largest tile.
void fzPatchHeader(char* header, const FzPatch& patch, const FzLayout& layout, int64_t heapBytes,
                   int64_t largestTile);

// The primary header before a compressed image: no data, extensions follow.
void buildEmptyPrimary(char* block);

// Bytes of one table row: the descriptor.
inline int64_t fzRowBytes(const FzLayout& layout) { return layout.quad ? 16 : 8; }
