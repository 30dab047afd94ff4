#include "shared/core.h"

#include <cstdio>
#include <fstream>

#include "fits/card.h"
#include "fits/header_write.h"

#include "host/alerts.h"
#include "host/host_services.h"
#include "platform/platform.h"

bool recordError(PluginCore& g, OSErr code) {
  if (code == noErr) return true;
  if (g.result == noErr) g.result = code;
  return false;
}

bool requireHostSuites(PluginCore& g) {
  const FormatRecord* fr = g.formatRecord;
  if (WarnBufferSuite(fr->bufferProcs) && WarnAdvanceState(fr->advanceState) &&
      WarnHandleSuite(fr->handleProcs))
    return true;
  recordError(g, userCanceledErr);
  return false;
}

void disposeImageResources(PluginCore& g) {
  FormatRecord* fr = g.formatRecord;
  if (fr->imageRsrcData) {
    FreeHandle(fr->handleProcs, fr->imageRsrcData);
    fr->imageRsrcData = nullptr;
    fr->imageRsrcSize = 0;
  }
}

OSErr fileRead(intptr_t file, int32_t* count, void* buffer) {
  UINT asked = *count > 0 ? UINT(*count) : 0;
  UINT done = _lread(HFILE(file), buffer, asked);
  if (done == UINT(HFILE_ERROR)) {
    *count = 0;
    return readErr;
  }
  *count = int32_t(done);
  return noErr;
}

OSErr fileWrite(intptr_t file, int32_t* count, const void* buffer) {
  UINT asked = *count > 0 ? UINT(*count) : 0;
  UINT done = _lwrite(HFILE(file), static_cast<LPCCH>(buffer), asked);
  if (done == UINT(HFILE_ERROR)) done = 0;
  *count = int32_t(done);
  return done < asked ? writErr : noErr;
}

OSErr fileSeek(intptr_t file, int origin, int32_t offset) {
  _llseek(HFILE(file), LONG(offset), origin);
  return noErr;
}

int64_t filePull(intptr_t file, void* buffer, int64_t bytes) {
  int32_t count = int32_t(bytes > INT32_MAX ? INT32_MAX : bytes);
  if (fileRead(file, &count, buffer) != noErr) return -1;
  return count;
}

bool fileSeekBy(intptr_t file, int64_t delta) {
  const int64_t most = int64_t(1) << 30;
  while (delta != 0) {
    const int64_t step = delta > most ? most : delta < -most ? -most : delta;
    if (_llseek(HFILE(file), LONG(step), FILE_CURRENT) == LONG(HFILE_ERROR)) return false;
    delta -= step;
  }
  return true;
}

OSErr fileWriteAll(intptr_t file, const void* bytes, int64_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    int32_t n = int32_t(count > (1 << 30) ? (1 << 30) : count);
    const OSErr e = fileWrite(file, &n, p);
    if (e != noErr) return e;
    p += n;
    count -= n;
  }
  return noErr;
}

bool writeBytes(PluginCore& g, const void* bytes, int64_t count) {
  if (g.result != noErr) return false;
  return recordError(g, fileWriteAll(g.formatRecord->dataFork, bytes, count));
}

namespace {

OSErr putToFile(void* context, const void* bytes, int64_t count) {
  return fileWriteAll(*static_cast<intptr_t*>(context), bytes, count);
}

}  // namespace

ByteSink fileSink(intptr_t* file) { return ByteSink{putToFile, file, 0}; }

OSErr sinkPut(ByteSink& sink, const void* bytes, int64_t count) {
  const OSErr e = sink.put(sink.context, bytes, count);
  if (e == noErr) sink.written += count;
  return e;
}

OSErr sinkZeros(ByteSink& sink, int64_t count) {
  static const char zeros[16 * 1024] = {};
  for (; count > 0;) {
    const int64_t n = count < int64_t(sizeof zeros) ? count : int64_t(sizeof zeros);
    const OSErr e = sinkPut(sink, zeros, n);
    if (e != noErr) return e;
    count -= n;
  }
  return noErr;
}

OSErr sinkFill(ByteSink& sink) { return sinkZeros(sink, roundUpToBlock(sink.written) - sink.written); }

void writeFill(PluginCore& g, int64_t written) {
  if (g.result != noErr) return;
  intptr_t file = g.formatRecord->dataFork;
  ByteSink sink = fileSink(&file);
  sink.written = written;
  recordError(g, sinkFill(sink));
}

int64_t dataArrayBytes(int64_t columns, int64_t rows, int64_t planes, int depth) {
  return columns * (depth / 8) * rows * planes;
}

int64_t plainSaveBytes(const FormatRecord* fr, int64_t headerBytes) {
  return dataArrayBytes(fr->imageSize.h, fr->imageSize.v, fr->planes, fr->depth) + headerBytes;
}

void answerEstimate(PluginCore& g, int64_t least, int64_t most) {
  FormatRecord* fr = g.formatRecord;
  fr->minDataBytes = least > INT32_MAX ? INT32_MAX : int32_t(least);
  fr->maxDataBytes = most > INT32_MAX ? INT32_MAX : int32_t(most);
  fr->data = nullptr;
}

void hostFilePath(const FormatRecord* fr, char* out, size_t bytes) {
  out[0] = '\0';
  const unsigned char* counted = fr->fileSpec;
  if (!counted) return;
  size_t n = 0;
  while (n < counted[0] && n + 1 < bytes && counted[1 + n] != 0) {
    out[n] = char(counted[1 + n]);
    ++n;
  }
  out[n] = '\0';
}

bool measureHostFile(const FormatRecord* fr, int64_t* length) {
  if (!fr->fileSpec) return false;
  char path[256];
  hostFilePath(fr, path, sizeof path);
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  std::streamoff bytes = file.tellg();
  if (bytes < 0) return false;
  *length = int64_t(bytes);
  return true;
}

bool readCard(PluginCore& g, char* card) {
  if (g.result != noErr) return false;
  int32_t count = kCardBytes;
  OSErr err = fileRead(g.formatRecord->dataFork, &count, card);
  if (!recordError(g, err)) return false;
  if (count < kCardBytes) return recordError(g, eofErr);
  return true;
}

void testFitsFile(PluginCore& g) {
  if (g.result != noErr) return;
  fileSeek(g.formatRecord->dataFork, FILE_BEGIN, 0);
  char card[kCardBytes];
  if (!readCard(g, card)) return;
  if (!isFitsSignature(card)) recordError(g, formatCannotRead);
}

namespace {


// A locked host buffer of `rows` rows of one plane's samples.
bool acquireRowBuffer(PluginCore& g, int sampleBytes, int64_t rows) {
  if (g.result != noErr) return false;
  g.rowBufferID = 0;
  int64_t bytes = int64_t(g.formatRecord->imageSize.h) * sampleBytes;
  g.rowBufferBytes = int32_t(bytes);
  if (bytes <= 0) return recordError(g, memFullErr);
  BufferID id = 0;
  if (!recordError(g, AllocBuffer(g.formatRecord->bufferProcs, int32_t(bytes * rows), &id))) return false;
  g.rowBufferID = id;
  g.rowBuffer = LockBuffer(g.formatRecord->bufferProcs, id, false);
  if (!g.rowBuffer) {
    FreeBuffer(g.formatRecord->bufferProcs, id);
    g.rowBufferID = 0;
    return recordError(g, memFullErr);
  }
  return true;
}

void releaseRowBuffer(PluginCore& g) {
  if (g.rowBufferID != 0) FreeBuffer(g.formatRecord->bufferProcs, g.rowBufferID);
  g.rowBufferID = 0;
  g.rowBuffer = nullptr;
}

}  // namespace

void transferRows(PluginCore& g, const RowTransfer& t) {
  FormatRecord* fr = g.formatRecord;
  const int64_t rowBytes = int64_t(fr->imageSize.h) * t.sampleBytes;
  const int64_t allRows = int64_t(t.rows) * t.planes;
  int64_t slots = t.toHost && t.bufferRows > 1 ? t.bufferRows : 1;
  if (t.gathered && rowBytes > 0) {
    slots = kGatherBytes / rowBytes;
    slots = slots < 1 ? 1 : slots > allRows ? (allRows < 1 ? 1 : allRows) : slots;
  }
  if (acquireRowBuffer(g, t.sampleBytes, slots)) {
    char* const base = static_cast<char*>(g.rowBuffer);
    int64_t filled = 0;  // rows gathered in the buffer
    // Whole rows from column 0, no plane stride.
    fr->theRect.left = 0;
    fr->theRect.right = fr->imageSize.h;
    fr->colBytes = int16_t(t.sampleBytes);
    fr->rowBytes = g.rowBufferBytes;
    fr->planeBytes = 0;
    fr->data = g.rowBuffer;
    const int32_t total = t.progressTotal > 0 ? t.progressTotal : int32_t(t.rows) * t.planes;
    int32_t done = t.progressBase;
    for (int16_t p = 0; g.result == noErr && p < t.planes; ++p) {
      fr->loPlane = fr->hiPlane = p;
      for (int16_t r = 0; g.result == noErr && r < t.rows; ++r) {
        const int16_t hostRow = t.topDown ? r : int16_t(t.rows - 1 - r);
        fr->theRect.top = hostRow;
        fr->theRect.bottom = int16_t(hostRow + 1);
        if (t.toHost) {
          g.rowBuffer = base;
          if (t.step(g, t.context) && g.result == noErr) {
            fr->data = g.rowBuffer;
            recordError(g, fr->advanceState());
          }
        } else if (recordError(g, fr->advanceState()) && t.step(g, t.context) && t.gathered) {
          if (++filled == slots) {
            recordError(g, t.gathered(g, t.context, base, filled * rowBytes));
            filled = 0;
          }
          g.rowBuffer = base + filled * rowBytes;
          fr->data = g.rowBuffer;
        }
        // Made even for a row that failed: the host counts what was attempted.
        if (fr->progressProc) fr->progressProc(++done, total);
      }
    }
    // The rows gathered before the end or an error go on; a failure of that
    // write is the one a row-by-row save would have met first.
    if (filled > 0) {
      const OSErr e = t.gathered(g, t.context, base, filled * rowBytes);
      if (e != noErr) g.result = e;
    }
    g.rowBuffer = base;
  }
  fr->data = nullptr;
  releaseRowBuffer(g);
}

void tellHeaderMends(const CardMends& mends, bool further, const MendTexts& texts) {
  if (mends.mended == 0 && mends.dropped == 0 && !further) return;
  char message[512];
  size_t n = size_t(std::snprintf(message, sizeof message, "%s", texts.opening));
  if (mends.mended > 0 && n < sizeof message)
    n += size_t(std::snprintf(message + n, sizeof message - n, texts.mended,
                              static_cast<long long>(mends.mended)));
  if (mends.dropped > 0 && n < sizeof message)
    n += size_t(std::snprintf(message + n, sizeof message - n, texts.dropped,
                              static_cast<long long>(mends.dropped)));
  if (further && n < sizeof message)
    n += size_t(std::snprintf(message + n, sizeof message - n, "%s", texts.further));
  // The last part's semicolon ends the sentence.
  if (n > 0 && n < sizeof message && message[n - 1] == ';') message[n - 1] = '.';
  MessageBoxA(nullptr, message, texts.caption, MB_OK);
}
