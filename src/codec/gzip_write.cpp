#include "codec/gzip_write.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uInt kChunkBytes = 256 * 1024;

z_stream& zs(GzipWriter& w) { return *static_cast<z_stream*>(w.deflater); }

bool pushChunk(GzipWriter& w, int64_t bytes) {
  if (bytes > 0 && !w.push(w.context, w.chunk, bytes)) w.failed = true;
  return !w.failed;
}

// Deflates what stands in next_in with `flush`, pushing each full chunk.
bool run(GzipWriter& w, int flush) {
  z_stream& z = zs(w);
  for (;;) {
    const int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return !(w.failed = true);
    if (z.avail_out == 0) {
      if (!pushChunk(w, kChunkBytes)) return false;
      z.next_out = w.chunk;
      z.avail_out = kChunkBytes;
      continue;
    }
    // Room left: deflate took all it was given (or finished).
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0) return true;
  }
}

void little32(unsigned char* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

int64_t gzipWrittenBound(int64_t n) {
  // zlib's own bound at windowBits 15 and memLevel 8, in 64 bits, raw
  // deflate; then 10 header and 8 trailer bytes.
  const int64_t deflateBytes = n + (n >> 12) + (n >> 14) + (n >> 25) + 7;
  return deflateBytes + 18;
}

bool gzipWriteBegin(GzipWriter& w, int level, GzipPush push, void* context) {
  std::memset(&w, 0, sizeof w);
  w.push = push;
  w.context = context;
  w.deflater = std::calloc(1, sizeof(z_stream));
  w.chunk = static_cast<unsigned char*>(std::malloc(kChunkBytes));
  if (!w.deflater || !w.chunk ||
      deflateInit2(&zs(w), level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::free(w.deflater);
    std::free(w.chunk);
    w.deflater = nullptr;
    w.chunk = nullptr;
    w.failed = true;
    return false;
  }
  w.crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  // Magic, deflate, no flags, no time; XFL 4 for the fastest level, 0 else;
  // OS unknown.
  const unsigned char header[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0,
                                    static_cast<unsigned char>(level == 1 ? 4 : level == 9 ? 2 : 0), 255};
  std::memcpy(w.chunk, header, sizeof header);
  z_stream& z = zs(w);
  z.next_out = w.chunk + sizeof header;
  z.avail_out = kChunkBytes - uInt(sizeof header);
  return true;
}

bool gzipWrite(GzipWriter& w, const void* bytes, int64_t count) {
  if (w.failed) return false;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  z_stream& z = zs(w);
  while (count > 0) {
    const uInt n = count > (1 << 30) ? uInt(1 << 30) : uInt(count);
    w.crc = static_cast<uint32_t>(crc32(w.crc, p, n));
    w.length += n;
    z.next_in = const_cast<unsigned char*>(p);
    z.avail_in = n;
    if (!run(w, Z_NO_FLUSH)) return false;
    p += n;
    count -= n;
  }
  return true;
}

bool gzipWriteFinish(GzipWriter& w) {
  if (w.failed) return false;
  z_stream& z = zs(w);
  z.next_in = nullptr;
  z.avail_in = 0;
  if (!run(w, Z_FINISH)) return false;
  unsigned char trailer[8];
  little32(trailer, w.crc);
  little32(trailer + 4, w.length);
  int64_t used = int64_t(kChunkBytes - z.avail_out);
  if (used + 8 > int64_t(kChunkBytes)) {
    if (!pushChunk(w, used)) return false;
    used = 0;
  }
  std::memcpy(w.chunk + used, trailer, 8);
  return pushChunk(w, used + 8);
}

void gzipWriteEnd(GzipWriter& w) {
  if (w.deflater) {
    deflateEnd(&zs(w));
    std::free(w.deflater);
  }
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
