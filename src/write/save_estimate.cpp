/*
 * Bounds a save's size from its dimensions alone, without coding a row: gzip builds on the plain
 * size, tiled on the table layout and tile bound that the tiled sink also uses.
 */
#include "write/save_estimate.h"

#include "codec/gzip_write.h"
#include "codec/rice_encode.h"
#include "fits/card.h"
#include "platform/deflate_library.h"
#include "shared/core.h"
#include "write/save_sink.h"

// A 36-card header and 100 x 100 samples of 16 bits give 2880 + 20000 = 22880 bytes, rounded up to
// 23040 only when something follows.
int64_t plainFileBytes(const SavedFile& f) {
  const SaveImage& i = f.image;
  const int64_t image = f.headerCards * kCardBytes + dataArrayBytes(i.columns, i.rows, i.planes, i.depth);
  if (f.after == 0) return f.before + image;
  return f.before + roundUpToBlock(image) + f.after;
}

void estimateLayout(SaveLayout layout, const SavedFile& f, int64_t* least, int64_t* most) {
  const int64_t plain = plainFileBytes(f);
  *least = *most = plain;
  if (layout == SaveLayout::gzip) {
    *least = 18;
    // The plain file with its fill to a whole block, deflated.
    *most = gzipWrittenBound(roundUpToBlock(plain), systemDeflateCoders());
  } else if (layout == SaveLayout::tiled) {
    const FzLayout l = fzLayoutOf(f.image);
    // An image that would be the primary goes behind an empty one.
    const int64_t before = f.before > 0 ? f.before : kBlockBytes;
    // Each row of each plane is one tile with one table row; the least counts no heap bytes.
    const int64_t tiles = l.rows * l.planes;
    const int64_t table = tiles * fzRowBytes(l);
    *least = before + kBlockBytes + roundUpToBlock(table) + f.after;
    *most = before + fzHeaderCapacity(f.headerCards) +
            roundUpToBlock(table + tiles * tileBoundOf(l)) + f.after;
  }
}
