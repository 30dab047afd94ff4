// The tile-compressed layout. HDUs that go as they stand are written as they
// come (an empty primary first when the image would otherwise be the
// primary). The image's header becomes the table's, written with a table
// of zeros; each row's tile (RICE_1, GZIP_2 for floats) then goes into the
// heap as the row arrives, the table's descriptors a batch at a time behind it (the table
// precedes the heap, and a tile's place is known only once it is coded),
// and at the image's end the header's PCOUNT and TFORM1: only a batch of
// coded tiles and of descriptors is held, never the image. Where the
// platform has threads, rows are held a batch at a time (rows and tiles
// within 16 MiB) and their tiles coded on the threads, then put into the
// heap in their order.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/byte_order.h"
#include "codec/gzip_write.h"
#include "codec/rice_encode.h"
#include "fits/card.h"
#include "fits/fz_header.h"
#include "fits/rows.h"
#include "platform/threads.h"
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
  // Rows coded on several threads: held in `rowsIn` as host samples (floats
  // already in their big-endian bits), each row's tile coded into its slot
  // of `staged` (`stride` bytes), its length in `codedBytes`.
  const TileThreads* threads;
  int workers;
  GzipTileCoder* workerFloats; // a float coder of each worker but the first (which has `floats`)
  unsigned char* rowsIn;       // stagedRows rows
  int64_t rowsHeld;
  unsigned char* staged;       // stagedRows x stride
  int64_t* codedBytes;
  int64_t stagedRows;
  int64_t stride;
};

// Rows and their coded tiles held at most before the tiles go into the heap:
// a few MiB, so that the buffers stay warm in the cache from batch to batch.
constexpr int64_t kCodedBatchBytes = int64_t(4) << 20;
// 16-bit samples are stored as u - 32768, the same bits as u + 32768.
constexpr uint16_t kUnsignedToStored = 0x8000u;

int64_t tileBoundOfLayout(const FzLayout& l) {
  return l.depth == 32 ? gzipTileBound(l.columns * 4) : riceEncodedBound(l.columns, l.depth / 8);
}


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

// One row's tile coded into `out` (a float row already in the file's
// big-endian bits): its bytes, or -1 when there is no memory.
int64_t codeTile(const FzLayout& l, GzipTileCoder& floats, const unsigned char* row, unsigned char* out) {
  if (l.depth == 32) return gzipTileCode(floats, row, l.columns, 4, out);
  return l.depth == 8 ? riceEncode8(row, l.columns, out)
                      : riceEncode16(reinterpret_cast<const uint16_t*>(row), l.columns, kUnsignedToStored, out);
}

// A coded tile into the heap, its descriptor into the batch; flushed as they fill.
OSErr appendTile(Tiled& t, const unsigned char* coded, int64_t bytes) {
  const int descriptorBytes = t.layout.quad ? 8 : 4;
  unsigned char* d = t.descriptors + t.batchCount * 2 * descriptorBytes;
  storeBig(d, uint64_t(bytes), descriptorBytes);
  storeBig(d + descriptorBytes, uint64_t(t.heapBytes), descriptorBytes);
  if (coded) std::memcpy(t.heap + t.heapFill, coded, size_t(bytes));
  t.heapFill += bytes;
  t.heapBytes += bytes;
  if (bytes > t.largestTile) t.largestTile = bytes;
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

// `stored`: a float row already in the file's big-endian bits.
OSErr codeRow(Tiled& t, unsigned char* row, bool stored) {
  // Host floats to their big-endian bits, where the host left them.
  if (t.layout.depth == 32 && !stored) encodeFloatRow(row, t.layout.columns);
  const int64_t coded = codeTile(t.layout, t.floats, row, t.heap + t.heapFill);
  if (coded < 0) return memFullErr;
  return appendTile(t, nullptr, coded);
}

// The rows held, shared among the threads a row at a time.
struct RowWork {
  const Tiled* t;
  int64_t rowBytes;
  int64_t count;
  std::atomic<int64_t> next;
};
struct RowWorker {
  RowWork* work;
  GzipTileCoder* floats;
};

void codeSomeRows(void* arg) {
  RowWorker& w = *static_cast<RowWorker*>(arg);
  RowWork& work = *w.work;
  const Tiled& t = *work.t;
  for (int64_t k = work.next.fetch_add(1); k < work.count; k = work.next.fetch_add(1))
    t.codedBytes[k] = codeTile(t.layout, *w.floats, t.rowsIn + k * work.rowBytes, t.staged + k * t.stride);
}

// The rows held coded on the threads, into the heap in their order.
OSErr codeHeldRows(Tiled& t) {
  RowWork work;
  work.t = &t;
  work.rowBytes = t.layout.columns * (t.layout.depth / 8);
  work.count = t.rowsHeld;
  work.next.store(0);
  RowWorker workers[16];
  void* started[16] = {};
  const int n = int(std::min<int64_t>(t.workers, work.count));
  for (int k = 0; k < n; ++k) workers[k] = RowWorker{&work, k == 0 ? &t.floats : &t.workerFloats[k - 1]};
  for (int k = 1; k < n; ++k) started[k] = t.threads->start(codeSomeRows, &workers[k]);
  codeSomeRows(&workers[0]);
  for (int k = 1; k < n; ++k)
    if (started[k]) t.threads->join(started[k]);
  t.rowsHeld = 0;
  for (int64_t k = 0; k < work.count; ++k) {
    if (t.codedBytes[k] < 0) return memFullErr;
    const OSErr e = appendTile(t, t.staged + k * t.stride, t.codedBytes[k]);
    if (e != noErr) return e;
  }
  return noErr;
}

// The rows are coded where the host left them, or held for the threads;
// stored rows (big-endian u - 32768) are turned back into host samples first.
OSErr tiledRows(SaveSink& s, void* rows, int64_t bytes, bool stored) {
  Tiled& t = *static_cast<Tiled*>(s.state);
  const int64_t rowBytes = t.layout.columns * (t.layout.depth / 8);
  const int64_t rowCount = bytes / rowBytes;
  for (int64_t r = 0; r < rowCount; ++r) {
    unsigned char* row = static_cast<unsigned char*>(rows) + r * rowBytes;
    if (!t.staged) {
      if (stored && t.layout.depth == 16) {
        for (int64_t c = 0; c < t.layout.columns; ++c)
          t.row[c] = uint16_t(loadBig16(row + 2 * c) ^ 0x8000u);
        row = reinterpret_cast<unsigned char*>(t.row);
      }
      const OSErr e = codeRow(t, row, stored);
      if (e != noErr) return e;
      continue;
    }
    // The host's buffer takes its next rows: this one is held until the batch is full.
    unsigned char* held = t.rowsIn + t.rowsHeld * rowBytes;
    if (stored && t.layout.depth == 16) {
      uint16_t* samples = reinterpret_cast<uint16_t*>(held);
      for (int64_t c = 0; c < t.layout.columns; ++c)
        samples[c] = uint16_t(loadBig16(row + 2 * c) ^ 0x8000u);
    } else {
      std::memcpy(held, row, size_t(rowBytes));
      if (t.layout.depth == 32 && !stored) encodeFloatRow(held, t.layout.columns);
    }
    if (++t.rowsHeld == t.stagedRows) {
      const OSErr e = codeHeldRows(t);
      if (e != noErr) return e;
    }
  }
  return noErr;
}

// Threads for the coding, where the image has more than one row; false on
// no memory for their buffers.
bool beginThreads(Tiled& t) {
  const TileThreads* threads = platformTileThreads();
  const int64_t tiles = t.layout.rows * t.layout.planes;
  if (!threads || threads->count < 2 || tiles < 2) return true;
  const int64_t rowBytes = t.layout.columns * (t.layout.depth / 8);
  t.stride = tileBoundOfLayout(t.layout) + kRiceEncodeSlack;
  t.stagedRows = std::max<int64_t>(1, std::min(kCodedBatchBytes / (t.stride + rowBytes), tiles));
  if (t.stagedRows < 2) return true;
  t.workers = std::min(threads->count, 16);
  t.threads = threads;
  t.staged = static_cast<unsigned char*>(std::malloc(size_t(t.stagedRows * t.stride)));
  t.rowsIn = static_cast<unsigned char*>(std::malloc(size_t(t.stagedRows * rowBytes)));
  t.codedBytes = static_cast<int64_t*>(std::malloc(size_t(t.stagedRows) * sizeof(int64_t)));
  t.workerFloats = static_cast<GzipTileCoder*>(std::calloc(size_t(t.workers - 1), sizeof(GzipTileCoder)));
  bool ok = t.staged && t.rowsIn && t.codedBytes && t.workerFloats;
  for (int k = 0; ok && k < t.workers - 1 && t.layout.depth == 32; ++k)
    ok = gzipTileBegin(t.workerFloats[k], kGzipSaveLevel, t.layout.columns * 4);
  return ok;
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
  OSErr e = t.rowsHeld > 0 ? codeHeldRows(t) : OSErr(noErr);
  if (e == noErr) e = flushHeap(t);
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
  for (int k = 0; t->workerFloats && k < t->workers - 1; ++k) gzipTileEnd(t->workerFloats[k]);
  std::free(t->workerFloats);
  std::free(t->staged);
  std::free(t->rowsIn);
  std::free(t->codedBytes);
  delete t;
}

const SinkOps kTiled = {tiledImageBegin, tiledRows, tiledImageEnd, tiledFinish, tiledRelease};

}  // namespace

// RICE_1, or GZIP_2 for floats.
int64_t tileBoundOf(const FzLayout& l) { return tileBoundOfLayout(l); }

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
  if (t->descriptors && t->heap && t->row && coder && beginThreads(*t)) return noErr;
  sinkClose(s);
  return memFullErr;
}
