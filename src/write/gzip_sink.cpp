// The gzip layout: the plain file's bytes deflated as they are put, the
// trailer at the finish.
#include <new>

#include "codec/gzip_write.h"
#include "platform/deflate_library.h"
#include "write/save_sink.h"

namespace {

// `file` points at the SaveSink's own field, so the sink must stay where it is in memory until
// release.
struct GzipOut {
  intptr_t* file;
  OSErr failure;  // the file's answer to a failed push
  GzipWriter writer;
};

bool pushToFile(void* context, const void* bytes, int64_t count) {
  auto* o = static_cast<GzipOut*>(context);
  o->failure = fileWriteAll(*o->file, bytes, count);
  return o->failure == noErr;
}

// The writer answers only true or false; a failure with no file error recorded is reported as lack
// of memory.
OSErr failureOf(const GzipOut& o) { return o.failure != noErr ? o.failure : OSErr(memFullErr); }

OSErr deflateInto(void* context, const void* bytes, int64_t count) {
  auto* o = static_cast<GzipOut*>(context);
  return gzipWrite(o->writer, bytes, count) ? OSErr(noErr) : failureOf(*o);
}

OSErr gzipFinish(SaveSink& s) {
  auto* o = static_cast<GzipOut*>(s.state);
  return gzipWriteFinish(o->writer) ? OSErr(noErr) : failureOf(*o);
}

void gzipRelease(SaveSink& s) {
  auto* o = static_cast<GzipOut*>(s.state);
  gzipWriteEnd(o->writer);
  delete o;
}

}  // namespace

OSErr gzipSinkOpen(SaveSink& s) {
  auto* o = new (std::nothrow) GzipOut{&s.file, noErr, {}};
  if (!o) return memFullErr;
  // `s.state` and `s.ops` are still null here, so sinkClose would release nothing: this path has
  // to free the state itself.
  if (!gzipWriteBegin(o->writer, kGzipSaveLevel, pushToFile, o, systemDeflateCoders())) {
    gzipWriteEnd(o->writer);
    delete o;
    return memFullErr;
  }
  // The copied image functions write through `s.out`, so pointing that at deflateInto compresses
  // header, rows and fill alike. Static, because `s.ops` keeps the pointer after the return.
  static const SinkOps ops = [] {
    SinkOps p = *plainSinkOps();
    p.finish = gzipFinish;
    p.release = gzipRelease;
    return p;
  }();
  s.state = o;
  s.out = ByteSink{deflateInto, o, 0};
  s.ops = &ops;
  return noErr;
}
