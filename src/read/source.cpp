#include "read/source.h"

#include <cstdio>

#include "codec/gzip_stream.h"
#include "main/messages.h"
#include "fits/tile_image.h"
#include "platform/deflate_library.h"
#include "platform/platform.h"
#include "platform/threads.h"

namespace {

// The open's source; one owner, this file.
struct Source {
  bool open;
  bool gzip;
  intptr_t file;
  int64_t position;   // in the FITS file
  int64_t filePosition;  // of the host's file, plain sources only
  bool quiet;            // the file test: failures answer a code and show nothing
  GzipStream stream;
};

Source gSource;

// The trailing check inflates this much between two questions to the host.
constexpr int64_t kCheckStepBytes = 16 * 1024 * 1024;

// The tile-compressed image of the open, and its decoder while rows are read.
TiledImage gTiled;
TileStream gTiles;
bool gTilesBegun = false;

// Backwards by way of the start, forwards by relative seeks (fileSeekBy
// reaches past 2 GiB).
void seekFile(intptr_t file, int64_t from, int64_t to) {
  if (to < from) {
    fileSeek(file, FILE_BEGIN, 0);
    from = 0;
  }
  fileSeekBy(file, to - from);
}

int64_t pullFile(void* context, void* buffer, int64_t bytes) {
  return filePull(static_cast<Source*>(context)->file, buffer, bytes);
}

OSErr streamFailure(PluginGlobals& g) {
  char message[256];
  std::snprintf(message, sizeof message, messages::kBadGzip, gSource.stream.message);
  if (!gSource.quiet) MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  const OSErr code = archiveResultCode(gSource.stream.error, true);
  recordError(g, code);
  return code;
}

}  // namespace

OSErr archiveResultCode(int result, bool fromGzip) {
  if (fromGzip)
    result = result == kGzipOk ? kTileOk
             : result == kGzipEarlyEnd ? kTileTruncated
             : result == kGzipReadError ? kTileReadError
             : result == kGzipNoMemory ? kTileNoMemory
                                       : kTileBadTile;
  switch (result) {
    case kTileOk: return noErr;
    // A stream or a table that ends early is a short file, as a plain one would be.
    case kTileTruncated: return eofErr;
    case kTileReadError: return readErr;
    case kTileNoMemory: return memFullErr;
    default: return formatCannotRead;
  }
}

bool sourceOpen(PluginGlobals& g, bool quiet) {
  sourceClose();
  gSource.quiet = quiet;
  gSource.file = g.formatRecord->dataFork;
  gSource.position = 0;
  gSource.filePosition = 0;
  fileSeek(gSource.file, FILE_BEGIN, 0);
  unsigned char magic[2] = {0, 0};
  int32_t count = 2;
  if (fileRead(gSource.file, &count, magic) != noErr) count = 0;
  fileSeek(gSource.file, FILE_BEGIN, 0);
  gSource.open = true;
  gSource.gzip = count == 2 && gzipHasMagic(magic, 2);
  if (!gSource.gzip) return true;
  if (gzipBegin(gSource.stream, pullFile, &gSource, systemDeflateCoders()) != kGzipOk) {
    streamFailure(g);
    return false;
  }
  return true;
}

bool sourceIsGzip() { return gSource.open && gSource.gzip; }

OSErr sourceRead(PluginGlobals& g, void* buffer, int64_t bytes, int64_t* got) {
  *got = 0;
  if (!gSource.gzip) {
    int32_t count = int32_t(bytes);
    const OSErr e = fileRead(gSource.file, &count, buffer);
    if (e != noErr) return e;
    *got = count;
    gSource.position += count;
    gSource.filePosition += count;
    return noErr;
  }
  const int64_t n = gzipRead(gSource.stream, buffer, bytes);
  if (n < 0) return streamFailure(g);
  *got = n;
  gSource.position += n;
  return noErr;
}

OSErr sourceSeek(PluginGlobals& g, int64_t offset) {
  if (!gSource.gzip) {
    seekFile(gSource.file, gSource.filePosition, offset);
    gSource.filePosition = gSource.position = offset;
    return noErr;
  }
  if (offset < gSource.position) {
    fileSeek(gSource.file, FILE_BEGIN, 0);
    if (gzipRestart(gSource.stream) != kGzipOk) return streamFailure(g);
    gSource.position = 0;
  }
  if (offset > gSource.position) {
    const int64_t n = gzipSkip(gSource.stream, offset - gSource.position);
    if (n < 0) return streamFailure(g);
    gSource.position += n;
  }
  return noErr;
}

bool sourceLength(PluginGlobals& g, int64_t* length) {
  // A stream's length is known only once it is inflated, which the rows do.
  if (gSource.gzip) return false;
  return measureHostFile(g.formatRecord, length);
}

bool sourceCheckEnd(PluginGlobals& g) {
  if (!gSource.gzip) return true;
  // A stream may go on long after the image (gigabytes of zeros inflate for
  // seconds): the rest is inflated in steps, the host asked between them
  // whether the user cancelled, and once it takes longer than a step the
  // progress shown by the compressed bytes read of the host's file.
  const FormatRecord* fr = g.formatRecord;
  int64_t fileBytes = 0;
  const bool sized = measureHostFile(fr, &fileBytes) && fileBytes > 0;
  const int64_t unit = fileBytes / INT32_MAX + 1;  // progress counts in 32 bits
  const auto total = int32_t(fileBytes / unit);
  bool shown = false;
  for (bool first = true;; first = false) {
    if (!first && fr->abortProc && fr->abortProc()) return recordError(g, userCanceledErr), false;
    const int64_t n = gzipSkip(gSource.stream, kCheckStepBytes);
    if (n < 0) return streamFailure(g), false;
    gSource.position += n;
    if (n < kCheckStepBytes) break;
    if (sized && fr->progressProc) {
      const int64_t taken = gSource.stream.pulledBytes < fileBytes ? gSource.stream.pulledBytes : fileBytes;
      fr->progressProc(int32_t(taken / unit), total);
      shown = true;
    }
  }
  if (shown) fr->progressProc(total, total);
  // Bytes after the stream are ignored, and said, as gzip warns of them.
  if (gSource.stream.trailingBytes > 0 && !gSource.quiet) {
    char message[256];
    std::snprintf(message, sizeof message, messages::kGzipTrailing,
                  static_cast<long long>(gSource.stream.trailingBytes),
                  gSource.stream.trailingNonZero ? "not another gzip member" : "zero bytes");
    MessageBoxA(nullptr, message, messages::kCaption, MB_OK | MB_ICONWARNING);
  }
  return true;
}

int64_t sourcePosition() { return gSource.position; }

void sourceClose() {
  dataEnd();
  if (gSource.open && gSource.gzip) gzipEnd(gSource.stream);
  gSource.open = false;
  gSource.gzip = false;
}

TiledImage* tiledImage() { return &gTiled; }

namespace {

int64_t readTable(void* context, int64_t offset, void* buffer, int64_t bytes) {
  auto& g = *static_cast<PluginGlobals*>(context);
  int64_t got = 0;
  if (sourceSeek(g, gImage.dataOffset + offset) != noErr ||
      sourceRead(g, buffer, bytes, &got) != noErr)
    return -1;
  return got;
}

OSErr tileFailure(PluginGlobals& g, int error, const char* text) {
  // A read error has been shown and recorded by the source already.
  if (error == kTileReadError && g.result != noErr) return g.result;
  char message[kTileMessageBytes + 64];
  std::snprintf(message, sizeof message, messages::kBadTiles, text);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  const OSErr code = archiveResultCode(error, false);
  recordError(g, code);
  return code;
}

}  // namespace

bool dataBegin(PluginGlobals& g) {
  dataEnd();
  if (!gImage.tiled) return recordError(g, sourceSeek(g, gImage.dataOffset + gImage.skipBytes));
  gTilesBegun = true;
  // Only the planes handed over are decoded (those before a chosen plane are
  // decoded and dropped: tiles decode front to back); a gzip source goes back
  // only by starting over, so tiles out of heap order are read ahead once.
  const int64_t planeBytes = gTiled.naxis >= 2 ? gTiled.axis[0] * gTiled.axis[1] * gTiled.sampleBytes : gTiled.imageBytes;
  const int begun = tileStreamBegin(gTiles, gTiled, readTable, &g,
                                    gImage.skipBytes + int64_t(gImage.planes) * planeBytes, sourceIsGzip(),
                                    systemDeflateCoders());
  if (begun != kTileOk) {
    tileFailure(g, begun, gTiles.message);
    return false;
  }
  tileStreamUseThreads(gTiles, platformTileThreads());
  char drop[4096];
  for (int64_t left = gImage.skipBytes; left > 0;) {
    const int64_t n = left < int64_t(sizeof drop) ? left : int64_t(sizeof drop);
    int64_t got = 0;
    if (!recordError(g, dataRead(g, drop, n, &got))) return false;
    if (got < n) return recordError(g, eofErr);
    left -= n;
  }
  return true;
}

OSErr dataRead(PluginGlobals& g, void* buffer, int64_t bytes, int64_t* got) {
  if (!gImage.tiled) return sourceRead(g, buffer, bytes, got);
  *got = 0;
  // The decoder calls back into the source with this call's globals.
  gTiles.context = &g;
  const int64_t n = tileStreamRead(gTiles, buffer, bytes);
  if (n < 0) return tileFailure(g, gTiles.error, gTiles.message);
  *got = n;
  return noErr;
}

void dataEnd() {
  if (gTilesBegun) tileStreamEnd(gTiles);
  gTilesBegun = false;
}
