// Layouts of a save beyond plain FITS. The gzip save deflates the plain
// file's bytes as they are written. The tile-compressed save writes the
// headers and a table of zeros, then each row's tile (RICE_1, GZIP_2 for floats) into the heap as
// the row arrives, the table's descriptors a batch at a time behind it (the
// table precedes the heap, and a tile's place is known only once it is
// coded), and at the end the header's PCOUNT and TFORM1: only a batch of
// coded tiles and of descriptors is held, never the image.
#include "write/compressed_save.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/byte_order.h"
#include "codec/gzip_write.h"
#include "codec/rice_encode.h"
#include "main/messages.h"
#include "fits/card.h"
#include "fits/fz_header.h"
#include "main/header_store.h"
#include "fits/header_write.h"
#include "fits/rows.h"
#include "platform/platform.h"

namespace {

constexpr const char kDoubledSuffix[] =
    "Cannot save as %s: a name ending in two compression suffixes asks for two layouts; name it "
    ".fits.fz for a tile-compressed image or .fits.gz for a gzipped FITS file";

bool endsWith(const char* name, size_t length, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return length >= n && equalIgnoringCase(name + length - n, suffix, n);
}

bool compressing(const char* name, size_t length) {
  return endsWith(name, length, ".fz") || endsWith(name, length, ".gz");
}

}  // namespace

SaveLayout saveLayoutOf(const FormatRecord* fr) {
  char name[260];
  hostFilePath(fr, name, sizeof name);
  const size_t n = std::strlen(name);
  if (!compressing(name, n)) return SaveLayout::plain;
  if (compressing(name, n - 3)) return SaveLayout::doubled;
  return endsWith(name, n, ".fz") ? SaveLayout::tiled : SaveLayout::gzip;
}

bool refuseSaveName(PluginGlobals& g) {
  if (saveLayoutOf(g.formatRecord) != SaveLayout::doubled) return false;
  char name[260];
  hostFilePath(g.formatRecord, name, sizeof name);
  const char* base = name;
  for (const char* c = name; *c; ++c)
    if (*c == '/' || *c == '\\') base = c + 1;
  char message[sizeof name + sizeof kDoubledSuffix];
  std::snprintf(message, sizeof message, kDoubledSuffix, base);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, userCanceledErr);
  return true;
}

// ---- gzip and plain output ------------------------------------------------

namespace {

struct Output {
  bool gzip;
  intptr_t file;
  OSErr failure;  // the file's answer to a failed push
  GzipWriter writer;
};

Output gOutput;

bool pushToFile(void* context, const void* bytes, int64_t count) {
  auto* o = static_cast<Output*>(context);
  o->failure = fileWriteAll(o->file, bytes, count);
  return o->failure == noErr;
}

OSErr gzipFailure() { return gOutput.failure != noErr ? gOutput.failure : OSErr(memFullErr); }

}  // namespace

bool outputBegin(PluginGlobals& g, SaveLayout layout) {
  gOutput.gzip = layout == SaveLayout::gzip;
  gOutput.file = g.formatRecord->dataFork;
  gOutput.failure = noErr;
  if (!gOutput.gzip) return true;
  if (gzipWriteBegin(gOutput.writer, kGzipSaveLevel, pushToFile, &gOutput)) return true;
  gOutput.gzip = false;
  return recordError(g, memFullErr);
}

OSErr outputWrite(const void* bytes, int64_t count) {
  if (!gOutput.gzip) return fileWriteAll(gOutput.file, bytes, count);
  return gzipWrite(gOutput.writer, bytes, count) ? OSErr(noErr) : gzipFailure();
}

void outputFinish(PluginGlobals& g) {
  if (!gOutput.gzip) return;
  if (g.result == noErr && !gzipWriteFinish(gOutput.writer)) recordError(g, gzipFailure());
  gzipWriteEnd(gOutput.writer);
  gOutput.gzip = false;
}

// ---- tile-compressed output -------------------------------------------------

namespace {

// Coded tiles gathered before they go to the file, and descriptors before
// they go back into the table.
constexpr int64_t kHeapChunkBytes = 256 * 1024;
constexpr int64_t kDescriptorBatch = 4096;

struct Tiled {
  intptr_t file;
  FzLayout layout;
  int64_t position;       // of the file, as written
  int64_t tableOffset;    // the table's first byte in the file
  int64_t heapBytes;      // coded so far (flushed or gathered)
  int64_t largestTile;
  int64_t batchFirst;     // tile of the first descriptor in the batch
  int64_t batchCount;
  unsigned char* descriptors;  // kDescriptorBatch x row bytes
  unsigned char* heap;         // kHeapChunkBytes + one tile's bound and the coder's slack
  int64_t heapFill;
  GzipTileCoder floats;        // the tiles of a float32 image
};

// The most bytes one row's tile takes coded: RICE_1, or GZIP_2 for floats.
int64_t tileBoundOf(const FzLayout& l) {
  return l.depth == 32 ? gzipTileBound(l.columns * 4) : riceEncodedBound(l.columns, l.depth / 8);
}

Tiled gTiled;

bool seekFile(Tiled& t, int64_t to) {
  while (t.position != to) {
    int64_t step = to - t.position;
    const int64_t most = int64_t(1) << 30;
    step = step > most ? most : step < -most ? -most : step;
    if (_llseek(HFILE(t.file), LONG(step), FILE_CURRENT) == LONG(HFILE_ERROR)) return false;
    t.position += step;
  }
  return true;
}

OSErr put(Tiled& t, const void* bytes, int64_t count) {
  const OSErr e = fileWriteAll(t.file, bytes, count);
  if (e == noErr) t.position += count;
  return e;
}

OSErr putZeros(Tiled& t, int64_t count) {
  static const unsigned char zeros[16 * 1024] = {};
  while (count > 0) {
    const int64_t n = count < int64_t(sizeof zeros) ? count : int64_t(sizeof zeros);
    const OSErr e = put(t, zeros, n);
    if (e != noErr) return e;
    count -= n;
  }
  return noErr;
}

OSErr flushHeap(Tiled& t) {
  const OSErr e = put(t, t.heap, t.heapFill);
  t.heapFill = 0;
  return e;
}

// The batch's descriptors into their rows of the table, and back to the end.
OSErr flushDescriptors(Tiled& t) {
  if (t.batchCount == 0) return noErr;
  const int64_t rowBytes = fzRowBytes(t.layout);
  const int64_t end = t.position;
  if (!seekFile(t, t.tableOffset + t.batchFirst * rowBytes)) return writErr;
  const OSErr e = put(t, t.descriptors, t.batchCount * rowBytes);
  if (e != noErr) return e;
  t.batchFirst += t.batchCount;
  t.batchCount = 0;
  return seekFile(t, end) ? OSErr(noErr) : OSErr(writErr);
}

// Nothing a row: the rows are coded where the host left them, once a batch
// is gathered (codeRows).
bool leaveRowInBatch(PluginCore& g, void* context) {
  (void)g;
  (void)context;
  return true;
}

OSErr codeRows(PluginCore& g, void* context, const void* rows, int64_t bytes) {
  (void)g;
  Tiled& t = *static_cast<Tiled*>(context);
  const int64_t columns = t.layout.columns;
  const int64_t rowBytes = columns * (t.layout.depth / 8);
  const int64_t rowCount = bytes / rowBytes;
  const int descriptorBytes = t.layout.quad ? 8 : 4;
  // 16-bit samples are stored as u - 32768, the same bits as u + 32768.
  const uint16_t kUnsignedToStored = 0x8000u;
  for (int64_t r = 0; r < rowCount; ++r) {
    const unsigned char* row = static_cast<const unsigned char*>(rows) + r * rowBytes;
    unsigned char* out = t.heap + t.heapFill;
    int64_t coded = 0;
    if (t.layout.depth == 32) {
      // Host floats to their big-endian bits, where the host left them.
      encodeFloatRow(const_cast<unsigned char*>(row), columns);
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
  }
  return noErr;
}

void releaseTiled() {
  gzipTileEnd(gTiled.floats);
  std::free(gTiled.descriptors);
  std::free(gTiled.heap);
  gTiled.descriptors = nullptr;
  gTiled.heap = nullptr;
}

// Where the image's header starts among the store's cards (0 when the store
// holds it alone, else after the primary's cards), and the count of them all.
int64_t imageHeaderInStore(int64_t* count) {
  *count = storedCards();
  return imageHeaderCard(gStore.cards, *count);
}

FzLayout layoutOf(const FormatRecord* fr) {
  FzLayout l{fr->depth, fr->imageSize.h, fr->imageSize.v, fr->planes, false};
  const int64_t heapBound = l.rows * l.planes * tileBoundOf(l);
  // 32-bit descriptors hold offsets and lengths below 2^31.
  l.quad = heapBound >= (int64_t(1) << 31);
  return l;
}

}  // namespace

void writeTiledFile(PluginGlobals& g, bool topDown) {
  FormatRecord* fr = g.formatRecord;
  Tiled& t = gTiled;
  releaseTiled();
  std::memset(&t, 0, sizeof t);
  t.file = fr->dataFork;
  t.layout = layoutOf(fr);

  int64_t count = 0;
  const int64_t primary = imageHeaderInStore(&count);
  const char* image = gStore.cards + primary * kCardBytes;
  char* header = static_cast<char*>(std::malloc(size_t(fzHeaderCapacity(count - primary))));
  const int64_t tileBound = tileBoundOf(t.layout);
  t.descriptors = static_cast<unsigned char*>(std::malloc(size_t(kDescriptorBatch * fzRowBytes(t.layout))));
  t.heap = static_cast<unsigned char*>(
      std::malloc(size_t(kHeapChunkBytes + tileBound + kRiceEncodeSlack)));
  const bool coder = t.layout.depth != 32 || gzipTileBegin(t.floats, kGzipSaveLevel, t.layout.columns * 4);
  if (!header || !t.descriptors || !t.heap || !coder) {
    std::free(header);
    releaseTiled();
    return (void)recordError(g, memFullErr);
  }
  FzPatch patch;
  const int64_t headerBytes = buildFzHeader(image, count - primary, t.layout, header, &patch);

  OSErr e = noErr;
  if (primary > 0) {
    e = put(t, gStore.cards, primary * kCardBytes);
  } else {
    char block[kBlockBytes];
    buildEmptyPrimary(block);
    e = put(t, block, kBlockBytes);
  }
  const int64_t headerOffset = t.position;
  if (e == noErr) e = put(t, header, headerBytes);
  t.tableOffset = t.position;
  const int64_t tiles = t.layout.rows * t.layout.planes;
  if (e == noErr) e = putZeros(t, tiles * fzRowBytes(t.layout));
  if (!recordError(g, e)) {
    std::free(header);
    return releaseTiled();
  }

  transferRows(g, RowTransfer{false, fr->planes, fr->imageSize.v, fr->depth / 8, topDown, leaveRowInBatch,
                              &t, codeRows});

  if (g.result == noErr) e = flushHeap(t);
  if (e == noErr && g.result == noErr) e = flushDescriptors(t);
  // The data (table and heap) fill their last block with zeros.
  const int64_t data = t.position - t.tableOffset;
  if (e == noErr && g.result == noErr) e = putZeros(t, roundUpToBlock(data) - data);
  if (e == noErr && g.result == noErr) {
    fzPatchHeader(header, patch, t.layout, t.heapBytes, t.largestTile);
    const int64_t end = t.position;
    if (!seekFile(t, headerOffset)) e = writErr;
    if (e == noErr) e = put(t, header, headerBytes);
    if (e == noErr && !seekFile(t, end)) e = writErr;
  }
  recordError(g, e);
  std::free(header);
  releaseTiled();
}

void estimateLayout(PluginGlobals& g, SaveLayout layout, int64_t plainBytes, int64_t* least,
                    int64_t* most) {
  *least = *most = plainBytes;
  if (layout == SaveLayout::gzip) {
    *least = 18;
    // The plain file with its fill to a whole block, deflated.
    *most = gzipWrittenBound(roundUpToBlock(plainBytes));
  } else if (layout == SaveLayout::tiled) {
    const FzLayout l = layoutOf(g.formatRecord);
    int64_t count = 0;
    int64_t primary = gStore.headerBlocks > 0 ? imageHeaderInStore(&count) : 0;
    // A new header: one block, the image's alone.
    if (gStore.headerBlocks == 0) count = kCardsPerBlock;
    const int64_t primaryBytes = primary > 0 ? primary * kCardBytes : kBlockBytes;
    const int64_t table = l.rows * l.planes * fzRowBytes(l);
    const int64_t headers = primaryBytes + kBlockBytes;
    *least = headers + roundUpToBlock(table);
    *most = primaryBytes + fzHeaderCapacity(count - primary) +
            roundUpToBlock(table + l.rows * l.planes * tileBoundOf(l));
  }
}
