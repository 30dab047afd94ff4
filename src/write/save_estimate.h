// The bytes a save writes in its layout.
#pragma once

#include <cstdint>

#include "fits/header_write.h"
#include "write/save_layout.h"

// What the file holds: the bytes before the image (the kept primary header,
// or the HDUs copied before it; 0 when the image is the primary), the
// image's header in cards (whole blocks), its data, and the bytes copied
// after it.
struct SavedFile {
  int64_t before;
  int64_t headerCards;
  SaveImage image;
  int64_t after;
};

// The plain file's bytes; the last block's fill is not counted when the
// image ends the file.
int64_t plainFileBytes(const SavedFile& f);

// The least and the most the layout writes. Tile-compressed: the least it
// can take and an upper bound; gzip: the gzip wrapper's bytes and deflate's
// upper bound; plain: the exact size both.
void estimateLayout(SaveLayout layout, const SavedFile& f, int64_t* least, int64_t* most);
