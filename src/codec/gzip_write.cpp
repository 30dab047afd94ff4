#include "codec/gzip_write.h"

#include <zlib.h>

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

bool gzipTileBegin(GzipTileCoder& c, int level, int64_t tileBytes) {
  std::memset(&c, 0, sizeof c);
  c.deflater = std::calloc(1, sizeof(z_stream));
  c.shuffled = static_cast<unsigned char*>(std::malloc(size_t(tileBytes > 0 ? tileBytes : 1)));
  c.capacity = tileBytes;
  auto* z = static_cast<z_stream*>(c.deflater);
  // windowBits 15 + 16: a gzip member, header and trailer written by zlib.
  if (!c.deflater || !c.shuffled ||
      deflateInit2(z, level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::free(c.deflater);
    std::free(c.shuffled);
    c.deflater = nullptr;
    c.shuffled = nullptr;
    return false;
  }
  return true;
}

int64_t gzipTileCode(GzipTileCoder& c, const unsigned char* samples, int64_t count,
                     int sampleBytes, unsigned char* out) {
  const int64_t bytes = count * sampleBytes;
  if (!c.deflater || bytes > c.capacity || bytes > int64_t(UINT32_MAX / 2)) return -1;
  for (int b = 0; b < sampleBytes; ++b)
    for (int64_t i = 0; i < count; ++i) c.shuffled[b * count + i] = samples[i * sampleBytes + b];
  auto* z = static_cast<z_stream*>(c.deflater);
  if (deflateReset(z) != Z_OK) return -1;
  z->next_in = c.shuffled;
  z->avail_in = uInt(bytes);
  z->next_out = out;
  z->avail_out = uInt(gzipTileBound(bytes));
  if (deflate(z, Z_FINISH) != Z_STREAM_END) return -1;
  return int64_t(z->total_out);
}

void gzipTileEnd(GzipTileCoder& c) {
  if (c.deflater) deflateEnd(static_cast<z_stream*>(c.deflater));
  std::free(c.deflater);
  std::free(c.shuffled);
  c.deflater = nullptr;
  c.shuffled = nullptr;
}
