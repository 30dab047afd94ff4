// ReadContinue's pixels: the data array, row by row, to the host. 8- and
// 16-bit rows go over as they are read (16-bit data are held whole for a
// second pass only when the file's length is unknown, so that a short file
// hands over nothing); data of more than 16 bits are read twice, once for
// their range and once to map each row onto it, a chunk at a time, so that
// nothing the size of the image is held beside the host's. Every depth is
// read, never mapped: a file another process cuts short while it is opened
// then answers a short read (eofErr), where a mapped page past the new end
// would kill the host. For a host that holds floats, such data go over
// once instead, each row converted to float32 physical values where it was
// read.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "main/messages.h"
#include "main/header_store.h"
#include "fits/header_write.h"
#include "fits/rows.h"
#include "platform/platform.h"
#include "read/read_internal.h"
#include "read/source.h"

namespace {

// Rows are read a chunk at a time: fewer, larger reads, and a chunk still
// fits the cache for the conversion that follows.
constexpr int64_t kReadChunkBytes = 64 * 1024;
// An inflated stream in larger ones: zlib copies the last 32 KiB of every
// call's output into its window, a copy of half of each 64 KiB chunk.
constexpr int64_t kInflateChunkBytes = 256 * 1024;

int64_t rowsPerChunk(int64_t rowBytes) {
  const int64_t chunk = sourceIsGzip() ? kInflateChunkBytes : kReadChunkBytes;
  return rowBytes >= chunk ? 1 : chunk / rowBytes;
}

void showNoMemory(PluginGlobals& g) {
  MessageBoxA(nullptr, messages::kNoMemory, messages::kReportCaption, MB_OK);
  recordError(g, memFullErr);
}

// Reads `bytes` into `buffer`; a short read is eofErr. What was not read is
// zeroed either way.
bool readBytes(PluginGlobals& g, void* buffer, int64_t bytes) {
  if (g.result != noErr) return false;
  int64_t count = 0;
  OSErr e = dataRead(g, buffer, bytes, &count);
  if (e != noErr) count = 0;
  if (count < bytes) std::memset(static_cast<char*>(buffer) + count, 0, size_t(bytes - count));
  if (!recordError(g, e)) return false;
  return count < bytes ? recordError(g, eofErr) : true;
}

// The file's rows one at a time, read a chunk at a time into `work`. A
// failure (short file, read error) stands at the first row it spoils, so
// the rows before it are handed over as if each had been read alone.
struct RowSource {
  unsigned char* work;
  int64_t rowBytes;
  int64_t chunkRows;
  int64_t rowsLeft;   // rows of the data array not yet asked of the file
  int64_t ready;      // whole rows in `work`
  int64_t next;       // the next of them to hand out
  OSErr failure;      // what the row after the ready ones meets
};

RowSource rowSource(unsigned char* work, int64_t rowBytes, int64_t rows) {
  return RowSource{work, rowBytes, rowsPerChunk(rowBytes), rows, 0, 0, noErr};
}

// The next row, or null when it cannot be read whole (the failure recorded).
unsigned char* nextRow(PluginCore& core, RowSource& s) {
  auto& g = static_cast<PluginGlobals&>(core);
  if (g.result != noErr) return nullptr;
  if (s.next == s.ready) {
    if (s.failure != noErr || s.rowsLeft == 0) {
      recordError(g, s.failure != noErr ? s.failure : OSErr(eofErr));
      return nullptr;
    }
    const int64_t rows = s.chunkRows < s.rowsLeft ? s.chunkRows : s.rowsLeft;
    const int64_t bytes = rows * s.rowBytes;
    int64_t count = 0;
    OSErr e = dataRead(g, s.work, bytes, &count);
    if (e != noErr) count = 0;
    s.rowsLeft -= rows;
    s.ready = count / s.rowBytes;
    s.next = 0;
    s.failure = e != noErr ? e : count < bytes ? OSErr(eofErr) : OSErr(noErr);
    if (s.ready == 0) return nextRow(core, s);
  }
  return s.work + s.rowBytes * s.next++;
}

// Rows of 8- and 16-bit data, read a chunk at a time straight into the host
// buffer and handed over from where they lie: 8-bit rows as they are
// stored, 16-bit ones converted there first. No copy but the host's.
bool handRow(PluginCore& g, void* context) {
  auto* source = static_cast<RowSource*>(context);
  source->work = static_cast<unsigned char*>(g.rowBuffer);
  unsigned char* row = nextRow(g, *source);
  if (!row) return false;
  if (gImage.fileSampleBytes == 2)
    convertRow16(row, g.rowBufferBytes / 2, reinterpret_cast<uint16_t*>(row));
  g.rowBuffer = row;
  return true;
}

// Rows of converted 16-bit samples, from the value buffer.
struct HeldRows {
  const uint16_t* next;
  int64_t columns;
};

bool copyHeldRow(PluginCore& g, void* context) {
  auto* held = static_cast<HeldRows*>(context);
  std::memcpy(g.rowBuffer, held->next, size_t(held->columns) * 2);
  held->next += held->columns;
  return true;
}

// Rows of mapped data, onto the range of the whole array.
struct MappedRows {
  RowSource source;
  int64_t columns;
  int sampleBytes;
  bool isFloat;
  Scaling32 scaling;
  RangeMap range;
};

bool mapNextRow(PluginCore& g, void* context) {
  auto* m = static_cast<MappedRows*>(context);
  unsigned char* row = nextRow(g, m->source);
  if (!row) return false;
  if (m->sampleBytes == 4) {
    mapRowStored(row, m->columns, m->isFloat, m->scaling, m->range,
                 static_cast<uint16_t*>(g.rowBuffer));
    return true;
  }
  toHostOrder(row, m->columns, m->sampleBytes, m->isFloat);
  mapRow(row, m->columns, m->sampleBytes, m->isFloat, m->scaling, m->range,
         static_cast<uint16_t*>(g.rowBuffer));
  return true;
}

RowTransfer toHost(const FormatRecord* fr, RowStep step, void* context) {
  return RowTransfer{true, gImage.planes, fr->imageSize.v, gImage.hostSampleBytes,
                     gImage.topDown, step, context};
}

// 16-bit data of a file whose length is unknown: the rows read straight into
// the value buffer and converted there, then handed over from it.
void readHeld16(PluginGlobals& g) {
  const FormatRecord* fr = g.formatRecord;
  const int64_t columns = fr->imageSize.h;
  const int64_t rows = int64_t(gImage.planes) * fr->imageSize.v;
  const uint64_t bytes = uint64_t(rows * columns) * 2;
  auto* values = bytes <= SIZE_MAX ? static_cast<uint16_t*>(std::malloc(size_t(bytes))) : nullptr;
  if (!values) return (void)recordError(g, memFullErr);
  const int64_t chunkRows = rowsPerChunk(columns * 2);
  for (int64_t r = 0; g.result == noErr && r < rows; r += chunkRows) {
    const int64_t n = chunkRows < rows - r ? chunkRows : rows - r;
    uint16_t* at = values + r * columns;
    readBytes(g, at, n * columns * 2);
    convertRow16(reinterpret_cast<const unsigned char*>(at), n * columns, at);
  }
  HeldRows held{values, columns};
  if (g.result == noErr) transferRows(g, toHost(fr, copyHeldRow, &held));
  std::free(values);
}

// The image's own header in the store (after the primary one when it is an
// extension's) amended, with room for a block of cards more (an amendment
// inserts a few): `amend(image, cards, room)` answers the cards after it, or
// -1 when they do not fit.
template <class Amend>
void amendImageHeader(PluginGlobals& g, Amend amend) {
  const int64_t count = storedCards();
  const int64_t room = count + kCardsPerBlock;
  if (!resizeStore(count * kCardBytes, room * kCardBytes)) return (void)recordError(g, memFullErr);
  const int64_t first = imageHeaderCard(gStore.cards, count);
  char* image = gStore.cards + first * kCardBytes;
  const int64_t cards = amend(image, count - first, room - first);
  if (cards < 0) return (void)recordError(g, memFullErr);
  gStore.headerBlocks = int32_t(first / kCardsPerBlock + findEnd(image, cards) / kCardsPerBlock + 1);
}

// The kept header told what the mapped image holds (four cards inserted at most).
void describeMapping(PluginGlobals& g, const RangeMap& range) {
  double bscale, bzero;
  mappedScaling(range, &bscale, &bzero);
  amendImageHeader(g, [&](char* image, int64_t cards, int64_t room) {
    return describeMappedImage(image, cards, room, gImage.bitpix, range.lo, range.hi, range.any, bscale, bzero,
                               range.undefined);
  });
}

// The opened planes' data as both mapped reads go over them: the rows in the
// file, their samples, and the scaling that puts them in physical values.
struct MappedData {
  int64_t columns;
  int sampleBytes;
  int64_t rowFileBytes;
  int64_t rows;
  bool isFloat;
  Scaling32 s;
};

MappedData mappedData(const FormatRecord* fr) {
  const int64_t columns = fr->imageSize.h;
  const bool isFloat = gImage.isFloat;
  return {columns,
          gImage.fileSampleBytes,
          columns * gImage.fileSampleBytes,
          int64_t(gImage.planes) * fr->imageSize.v,
          isFloat,
          {gImage.bscale, gImage.bzero, gImage.hasBlank && !isFloat, gImage.blank}};
}

// Data of more than 16 bits: a first read of the whole array for the range
// of its values, then a second from the data's start that maps each row onto
// that range.
void readMapped(PluginGlobals& g, unsigned char* work) {
  FormatRecord* fr = g.formatRecord;
  const auto [columns, sampleBytes, rowFileBytes, rows, isFloat, s] = mappedData(fr);
  const int64_t chunkRows = rowsPerChunk(rowFileBytes);
  RangeScan scan = beginRangeScan(s, sampleBytes);
  for (int64_t r = 0; g.result == noErr && r < rows; r += chunkRows) {
    const int64_t n = chunkRows < rows - r ? chunkRows : rows - r;
    if (!readBytes(g, work, n * rowFileBytes)) break;
    if (sampleBytes == 4 && scan.byExtremes) {
      widenRangeScanStored(scan, work, n * columns, isFloat, s);
      continue;
    }
    toHostOrder(work, n * columns, sampleBytes, isFloat);
    widenRangeScan(scan, work, n * columns, sampleBytes, isFloat, s);
  }
  if (g.result != noErr) return;
  const RangeMap range = finishRangeScan(scan, isFloat, s);
  describeMapping(g, range);
  if (g.result != noErr) return;

  if (!dataBegin(g)) return;
  MappedRows mapped{rowSource(work, rowFileBytes, rows), columns, sampleBytes, isFloat, s, range};
  transferRows(g, toHost(fr, mapNextRow, &mapped));
}

// The kept header told that the document holds float32 physical values (one
// card inserted at most).
void describeFloat(PluginGlobals& g) {
  amendImageHeader(g, [&](char* image, int64_t cards, int64_t room) {
    return describeFloatImage(image, cards, room, gImage.bitpix);
  });
}

// Rows of a 32-bit document. 4-byte samples are read a chunk at a time
// straight into the host buffer and converted where they lie; 8-byte ones
// through one chunk of working memory, a row at a time into the host's.
struct FloatRows {
  RowSource source;
  int64_t columns;
  int sampleBytes;
  Scaling32 scaling;
};

bool handFloatRow(PluginCore& g, void* context) {
  auto* f = static_cast<FloatRows*>(context);
  if (f->sampleBytes == 4) f->source.work = static_cast<unsigned char*>(g.rowBuffer);
  unsigned char* row = nextRow(g, f->source);
  if (!row) return false;
  float* out = f->sampleBytes == 4 ? reinterpret_cast<float*>(row) : static_cast<float*>(g.rowBuffer);
  floatRow(row, f->columns, f->sampleBytes, gImage.isFloat, f->scaling, out);
  g.rowBuffer = out;
  return true;
}

void readFloat(PluginGlobals& g) {
  FormatRecord* fr = g.formatRecord;
  describeFloat(g);
  if (g.result != noErr) return;
  const MappedData d = mappedData(fr);
  unsigned char* work = nullptr;
  if (d.sampleBytes == 8) {
    work = static_cast<unsigned char*>(std::malloc(size_t(rowsPerChunk(d.rowFileBytes) * d.rowFileBytes)));
    if (!work) return showNoMemory(g);
  }
  FloatRows rows{rowSource(work, d.rowFileBytes, d.rows), d.columns, d.sampleBytes, d.s};
  RowTransfer t = toHost(fr, handFloatRow, &rows);
  if (d.sampleBytes == 4) t.bufferRows = rows.source.chunkRows;
  transferRows(g, t);
  std::free(work);
  if (g.result == noErr) sourceCheckEnd(g);
}

}  // namespace

void readPixels(PluginGlobals& g) {
  FormatRecord* fr = g.formatRecord;
  if (gImage.bscale == 0.0) gImage.bscale = 1.0;
  disposeImageResources(g);
  const int64_t rowFileBytes = int64_t(fr->imageSize.h) * gImage.fileSampleBytes;
  if (!dataBegin(g)) return;
  // A compressed image's table and heap are checked before a row goes over;
  // a gzip stream is checked at its end, and the host discards a document
  // whose open fails, so its rows go over as they are inflated.
  if (gImage.floatDocument) return readFloat(g);
  if (gImage.fileSampleBytes == 2 && !gImage.fileLengthKnown && !gImage.tiled && !sourceIsGzip())
    return readHeld16(g);

  if (gImage.fileSampleBytes <= 2) {
    RowSource source = rowSource(nullptr, rowFileBytes, int64_t(gImage.planes) * fr->imageSize.v);
    RowTransfer t = toHost(fr, handRow, &source);
    t.bufferRows = source.chunkRows;
    transferRows(g, t);
    if (g.result == noErr) sourceCheckEnd(g);
    return;
  }
  // Mapped rows pass through one chunk of working memory.
  auto* work = static_cast<unsigned char*>(
      std::malloc(size_t(rowsPerChunk(rowFileBytes) * rowFileBytes)));
  if (!work) return showNoMemory(g);
  readMapped(g, work);
  std::free(work);
  if (g.result == noErr) sourceCheckEnd(g);
}
