// The sink chosen once, and the plain layout: headers and encoded rows as
// they are, the gzip layout sharing it with its stream in front of the file.
#include "write/save_sink.h"

#include "fits/card.h"
#include "fits/rows.h"

namespace {

OSErr plainImageBegin(SaveSink& s, const char* cards, int64_t count) {
  return sinkPut(s.out, cards, count * kCardBytes);
}

OSErr plainRows(SaveSink& s, void* rows, int64_t bytes, bool stored) {
  const int sampleBytes = s.image.depth / 8;
  if (!stored && sampleBytes == 4)
    encodeFloatRow(rows, bytes / 4);
  else if (!stored)
    encodeRow(rows, bytes / sampleBytes, sampleBytes);
  return sinkPut(s.out, rows, bytes);
}

OSErr plainImageEnd(SaveSink& s) { return sinkFill(s.out); }

OSErr nothingToFinish(SaveSink&) { return noErr; }
void nothingToRelease(SaveSink&) {}

const SinkOps kPlain = {plainImageBegin, plainRows, plainImageEnd, nothingToFinish, nothingToRelease};

}  // namespace

OSErr plainSinkOpen(SaveSink& s) {
  s.out = fileSink(&s.file);
  s.ops = &kPlain;
  return noErr;
}

// The gzip layout is the plain one with `out` deflating; its own finish and
// release are set by gzipSinkOpen.
OSErr sinkOpen(SaveSink& s, SaveLayout layout, intptr_t file, const SaveImage& image) {
  s.layout = layout;
  s.image = image;
  s.file = file;
  s.state = nullptr;
  s.ops = nullptr;
  switch (layout) {
    case SaveLayout::gzip: return gzipSinkOpen(s);
    case SaveLayout::tiled: return tiledSinkOpen(s);
    default: return plainSinkOpen(s);
  }
}

OSErr sinkHdu(SaveSink& s, const void* bytes, int64_t count) { return sinkPut(s.out, bytes, count); }
OSErr sinkImageBegin(SaveSink& s, const char* cards, int64_t count) {
  return s.ops->imageBegin(s, cards, count);
}
OSErr sinkRows(SaveSink& s, void* rows, int64_t bytes, bool stored) {
  return s.ops->rows(s, rows, bytes, stored);
}
OSErr sinkImageEnd(SaveSink& s) { return s.ops->imageEnd(s); }
OSErr sinkFinish(SaveSink& s) { return s.ops->finish(s); }

void sinkClose(SaveSink& s) {
  if (s.ops) s.ops->release(s);
  s.ops = nullptr;
  s.state = nullptr;
}

const SinkOps* plainSinkOps() { return &kPlain; }
