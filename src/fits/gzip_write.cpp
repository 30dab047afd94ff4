#include "fits/gzip_write.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kChunkBytes = 256 * 1024;

bool pushChunk(GzipWriter& w) {
  if (w.chunkUsed > 0 && !w.push(w.context, w.chunk, w.chunkUsed)) w.failed = true;
  w.chunkUsed = 0;
  return !w.failed;
}

// Deflates `count` bytes (the last of the stream with `finish`), pushing
// each full chunk.
bool run(GzipWriter& w, const unsigned char* in, int64_t count, bool finish) {
  const DeflateCoders& c = codersOr(w.coders);
  CoderBuffers b{in, size_t(count), nullptr, 0};
  for (;;) {
    if (w.chunkUsed == kChunkBytes && !pushChunk(w)) return false;
    b.out = w.chunk + w.chunkUsed;
    b.outBytes = size_t(kChunkBytes - w.chunkUsed);
    const int rc = c.deflate(w.deflater, b, finish);
    w.chunkUsed = kChunkBytes - int64_t(b.outBytes);
    if (rc < 0) return !(w.failed = true);
    if (finish ? rc == kCoderEnd : b.inBytes == 0 && b.outBytes > 0) return true;
  }
}

void little32(unsigned char* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int64_t gzipWrittenBound(int64_t n, const DeflateCoders* coders) {
  // 10 header and 8 trailer bytes around the deflate data.
  return codersOr(coders).deflateBound(n) + 18;
}

bool gzipWriteBegin(GzipWriter& w, int level, GzipPush push, void* context, const DeflateCoders* coders) {
  std::memset(&w, 0, sizeof w);
  w.coders = coders;
  w.push = push;
  w.context = context;
  w.deflater = codersOr(coders).deflateNew(level);
  w.chunk = static_cast<unsigned char*>(std::malloc(size_t(kChunkBytes)));
  if (!w.deflater || !w.chunk) {
    if (w.deflater) codersOr(coders).deflateFree(w.deflater);
    std::free(w.chunk);
    w.deflater = nullptr;
    w.chunk = nullptr;
    w.failed = true;
    return false;
  }
  // Magic, deflate, no flags, no time; XFL 4 for the fastest level, 0 else;
  // OS unknown.
  const unsigned char header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0,
                                    static_cast<unsigned char>(level == 1 ? 4 : level == 9 ? 2 : 0), 255};
  std::memcpy(w.chunk, header, sizeof header);
  w.chunkUsed = sizeof header;
  return true;
}

bool gzipWrite(GzipWriter& w, const void* bytes, int64_t count) {
  if (w.failed) return false;
  if (count <= 0) return true;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  w.crc = codersOr(w.coders).crc32(w.crc, p, size_t(count));
  w.length += uint32_t(count);
  return run(w, p, count, false);
}

bool gzipWriteFinish(GzipWriter& w) {
  if (w.failed) return false;
  if (!run(w, nullptr, 0, true)) return false;
  unsigned char trailer[8];
  little32(trailer, w.crc);
  little32(trailer + 4, w.length);
  if (w.chunkUsed + 8 > kChunkBytes && !pushChunk(w)) return false;
  std::memcpy(w.chunk + w.chunkUsed, trailer, 8);
  w.chunkUsed += 8;
  return pushChunk(w);
}

void gzipWriteEnd(GzipWriter& w) {
  if (w.deflater) codersOr(w.coders).deflateFree(w.deflater);
  std::free(w.chunk);
  w.deflater = nullptr;
  w.chunk = nullptr;
}
