// A gzip stream (RFC 1952, one member) deflated front to back into a push
// callback: a 10-byte header (no name, no time), the deflate data, CRC32
// and the length modulo 2^32. Memory: the deflate state and one chunk of
// output.
#pragma once

#include <cstdint>

#include "codec/deflate_coders.h"

// Writes `bytes` from `buffer`; false when they could not all be written.
using GzipPush = bool (*)(void* context, const void* buffer, int64_t bytes);

struct GzipWriter {
  const DeflateCoders* coders;  // who deflates and sums the CRC
  void* deflater;         // the coders' deflate state
  unsigned char* chunk;   // output gathered before a push
  int64_t chunkUsed;      // bytes of it filled
  GzipPush push;
  void* context;
  uint32_t crc;
  uint32_t length;
  bool failed;            // a push or deflate failed; every later call answers false
};

// Deflate level of saves: fast, and within a few per cent of the default's
// ratio on noisy 16-bit images.
constexpr int kGzipSaveLevel = 1;

// The most bytes a stream of `bytes` inflated bytes takes (the coders'
// deflate bound, zlib's when null, with the gzip header and trailer).
int64_t gzipWrittenBound(int64_t bytes, const DeflateCoders* coders = nullptr);

bool gzipWriteBegin(GzipWriter& w, int level, GzipPush push, void* context, const DeflateCoders* coders = nullptr);
bool gzipWrite(GzipWriter& w, const void* bytes, int64_t count);
// The rest of the deflate data and the trailer pushed.
bool gzipWriteFinish(GzipWriter& w);
// Frees the state; safe after a failed begin.
void gzipWriteEnd(GzipWriter& w);

// GZIP_2 tiles of the tile-compression convention, one after another
// through one deflate state: a tile's big-endian samples shuffled (every
// sample's first byte, then every second byte, ...) and deflated as one
// gzip member, as cfitsio writes and reads them.
struct GzipTileCoder {
  void* deflater;       // zlib's z_stream
  unsigned char* shuffled;
  int64_t capacity;     // bytes of `shuffled`
};

// The most bytes a tile of `bytes` bytes takes coded.
inline int64_t gzipTileBound(int64_t bytes) { return gzipWrittenBound(bytes); }

bool gzipTileBegin(GzipTileCoder& c, int level, int64_t tileBytes);
// Codes `count` samples of `sampleBytes` big-endian bytes into `out`
// (gzipTileBound of their bytes); answers the bytes, or -1.
int64_t gzipTileCode(GzipTileCoder& c, const unsigned char* samples, int64_t count,
                     int sampleBytes, unsigned char* out);
void gzipTileEnd(GzipTileCoder& c);
