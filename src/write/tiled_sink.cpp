// The tile-compressed layout. HDUs that go as they stand are written as they
// come (an empty primary first when the image would otherwise be the
// primary). The image's header becomes the table's, written with a table
// of zeros; each row's tile (RICE_1, GZIP_2 for floats) then goes into the
// heap as the row arrives, the table's descriptors a batch at a time behind it (the table
// precedes the heap, and a tile's place is known only once it is coded),
// and at the image's end the header's PCOUNT and TFORM1: only a batch of
// coded tiles and of descriptors is held, never the image.
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/byte_order.h"
#include "codec/gzip_write.h"
#include "codec/rice_encode.h"
#include "fits/card.h"
#include "fits/fz_header.h"
#include "fits/rows.h"
#include "write/save_sink.h"

namespace {

// Coded tiles gathered before they go to the file, and descriptors before
// they go back into the table.
constexpr int64_t kHeapChunkBytes = 256 * 1024;
constexpr int64_t kDescriptorBatch = 4096;

struct Tiled {
  ByteSink file;          // the host's file; `written` is its position
  FzLayout layout;
  int64_t headerOffset;   // the table's header in the file
  int64_t tableOffset;    // the table's first byte in the file
  int64_t heapBytes;      // coded so far (flushed or gathered)
  int64_t largestTile;
  int64_t batchFirst;     // tile of the first descriptor in the batch
  int64_t batchCount;
  unsigned char* descriptors;  // kDescriptorBatch x row bytes
  unsigned char* heap;         // kHeapChunkBytes + one tile's bound and the coder's slack
  int64_t heapFill;
  uint16_t* row;               // one row of samples decoded from stored bytes
  char* header;                // the table's header, patched at the end
  int64_t headerBytes;
  FzPatch patch;
  GzipTileCoder floats;        // the tiles of a float32 image
};


bool seekFile(Tiled& t, int64_t to) {
  if (!fileSeekBy(*static_cast<intptr_t*>(t.file.context), to - t.file.written)) return false;
  t.file.written = to;
  return true;
}

OSErr flushHeap(Tiled& t) {
  const OSErr e = sinkPut(t.file, t.heap, t.heapFill);
  t.heapFill = 0;
  return e;
}

// The batch's descriptors into their rows of the table, and back to the end.
OSErr flushDescriptors(Tiled& t) {
  if (t.batchCount == 0) return noErr;
  const int64_t rowBytes = fzRowBytes(t.layout);
  const int64_t end = t.file.written;
  if (!seekFile(t, t.tableOffset + t.batchFirst * rowBytes)) return writErr;
  const OSErr e = sinkPut(t.file, t.descriptors, t.batchCount * rowBytes);
  if (e != noErr) return e;
  t.batchFirst += t.batchCount;
  t.batchCount = 0;
  return seekFile(t, end) ? OSErr(noErr) : OSErr(writErr);
}

// `stored`: a float row already in the file's big-endian bits.
OSErr codeRow(Tiled& t, unsigned char* row, bool stored) {
  const int64_t columns = t.layout.columns;
  const int descriptorBytes = t.layout.quad ? 8 : 4;
  // 16-bit samples are stored as u - 32768, the same bits as u + 32768.
  const uint16_t kUnsignedToStored = 0x8000u;
  unsigned char* out = t.heap + t.heapFill;
  int64_t coded = 0;
  if (t.layout.depth == 32) {
    // Host floats to their big-endian bits, where the host left them.
    if (!stored) encodeFloatRow(row, columns);
    coded = gzipTileCode(t.floats, row, columns, 4, out);
    if (coded < 0) return memFullErr;
  } else {
    coded = t.layout.depth == 8 ? riceEncode8(row, columns, out)
                                : riceEncode16(reinterpret_cast<const uint16_t*>(row), columns,
                                               kUnsignedToStored, out);
  }
  unsigned char* d = t.descriptors + t.batchCount * 2 * descriptorBytes;
  storeBig(d, uint64_t(coded), descriptorBytes);
  storeBig(d + descriptorBytes, uint64_t(t.heapBytes), descriptorBytes);
  t.heapFill += coded;
  t.heapBytes += coded;
  if (coded > t.largestTile) t.largestTile = coded;
  if (t.heapFill >= kHeapChunkBytes) {
    const OSErr e = flushHeap(t);
    if (e != noErr) return e;
  }
  if (++t.batchCount == kDescriptorBatch) {
    OSErr e = flushHeap(t);
    if (e == noErr) e = flushDescriptors(t);
    if (e != noErr) return e;
  }
  return noErr;
}

// The rows are coded where the host left them; stored rows (big-endian
// u - 32768) are turned back into host samples first.
OSErr tiledRows(SaveSink& s, void* rows, int64_t bytes, bool stored) {
  Tiled& t = *static_cast<Tiled*>(s.state);
  const int64_t rowBytes = t.layout.columns * (t.layout.depth / 8);
  const int64_t rowCount = bytes / rowBytes;
  for (int64_t r = 0; r < rowCount; ++r) {
    unsigned char* row = static_cast<unsigned char*>(rows) + r * rowBytes;
    if (stored && t.layout.depth == 16) {
      for (int64_t c = 0; c < t.layout.columns; ++c)
        t.row[c] = uint16_t(loadBig16(row + 2 * c) ^ 0x8000u);
      row = reinterpret_cast<unsigned char*>(t.row);
    }
    const OSErr e = codeRow(t, row, stored);
    if (e != noErr) return e;
  }
  return noErr;
}

OSErr putThrough(void* context, const void* bytes, int64_t count) {
  return sinkPut(static_cast<Tiled*>(context)->file, bytes, count);
}

OSErr tiledImageBegin(SaveSink& s, const char* cards, int64_t count) {
  Tiled& t = *static_cast<Tiled*>(s.state);
  OSErr e = noErr;
  // The image of a tile-compressed file is an extension.
  if (t.file.written == 0) {
    char block[kBlockBytes];
    buildEmptyPrimary(block);
    e = sinkHdu(s, block, kBlockBytes);
  }
  t.header = static_cast<char*>(std::malloc(size_t(fzHeaderCapacity(count))));
  if (!t.header) return memFullErr;
  t.headerBytes = buildFzHeader(cards, count, t.layout, t.header, &t.patch);
  t.headerOffset = t.file.written;
  if (e == noErr) e = sinkPut(t.file, t.header, t.headerBytes);
  t.tableOffset = t.file.written;
  if (e == noErr) e = sinkZeros(t.file, t.layout.rows * t.layout.planes * fzRowBytes(t.layout));
  return e;
}

OSErr tiledImageEnd(SaveSink& s) {
  Tiled& t = *static_cast<Tiled*>(s.state);
  OSErr e = flushHeap(t);
  if (e == noErr) e = flushDescriptors(t);
  // The data (table and heap) fill their last block with zeros.
  if (e == noErr) e = sinkFill(t.file);
  if (e != noErr) return e;
  fzPatchHeader(t.header, t.patch, t.layout, t.heapBytes, t.largestTile);
  const int64_t end = t.file.written;
  if (!seekFile(t, t.headerOffset)) return writErr;
  e = sinkPut(t.file, t.header, t.headerBytes);
  if (e == noErr && !seekFile(t, end)) e = writErr;
  return e;
}

OSErr tiledFinish(SaveSink&) { return noErr; }

void tiledRelease(SaveSink& s) {
  auto* t = static_cast<Tiled*>(s.state);
  std::free(t->descriptors);
  std::free(t->heap);
  std::free(t->row);
  std::free(t->header);
  gzipTileEnd(t->floats);
  delete t;
}

const SinkOps kTiled = {tiledImageBegin, tiledRows, tiledImageEnd, tiledFinish, tiledRelease};

}  // namespace

// RICE_1, or GZIP_2 for floats.
int64_t tileBoundOf(const FzLayout& l) {
  return l.depth == 32 ? gzipTileBound(l.columns * 4) : riceEncodedBound(l.columns, l.depth / 8);
}

FzLayout fzLayoutOf(const SaveImage& image) {
  FzLayout l{image.depth, image.columns, image.rows, image.planes, false};
  const int64_t heapBound = l.rows * l.planes * tileBoundOf(l);
  // 32-bit descriptors hold offsets and lengths below 2^31.
  l.quad = heapBound >= (int64_t(1) << 31);
  return l;
}

OSErr tiledSinkOpen(SaveSink& s) {
  auto* t = new (std::nothrow) Tiled{};
  if (!t) return memFullErr;
  t->file = fileSink(&s.file);
  t->layout = fzLayoutOf(s.image);
  const int64_t tileBound = tileBoundOf(t->layout);
  t->descriptors = static_cast<unsigned char*>(std::malloc(size_t(kDescriptorBatch * fzRowBytes(t->layout))));
  t->heap = static_cast<unsigned char*>(std::malloc(size_t(kHeapChunkBytes + tileBound + kRiceEncodeSlack)));
  t->row = static_cast<uint16_t*>(std::malloc(size_t(t->layout.columns) * sizeof(uint16_t)));
  s.state = t;
  s.ops = &kTiled;
  s.out = ByteSink{putThrough, t, 0};
  const bool coder = t->layout.depth != 32 || gzipTileBegin(t->floats, kGzipSaveLevel, t->layout.columns * 4);
  if (t->descriptors && t->heap && t->row && coder) return noErr;
  sinkClose(s);
  return memFullErr;
}
