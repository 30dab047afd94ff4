// The raw-deflate coders under the gzip streams and the gzip tiles, as a
// table of functions: zlib's, built in, or another library's that the caller
// hands over (ISA-L, which the platform layer loads where the system has it).
// A state is one coder's whole; the functions of a table may run on several
// threads at once, each thread on states of its own.
#pragma once

#include <cstddef>
#include <cstdint>

enum CoderStep : int {
  kCoderMore = 0,       // the input is used up or the output is full: call again
  kCoderEnd = 1,        // the deflate data ended; `in` stands at the byte after them (see kCoderReadAhead)
  kCoderCorrupt = -1,   // the deflate data cannot be inflated (or the state is broken)
  kCoderNoMemory = -2,
};

// A coder may take up to this many bytes beyond the deflate data into its bit
// buffer; at the end it hands them back by moving `in` back over them, so a
// caller keeps this many bytes readable, as they were, in front of every
// `in` it hands over.
constexpr int kCoderReadAhead = 8;

// What one call takes and fills; both move on by what the call used.
struct CoderBuffers {
  const unsigned char* in;
  size_t inBytes;
  unsigned char* out;
  size_t outBytes;
};

struct DeflateCoders {
  const char* library;  // "zlib", "ISA-L": named in the messages of corrupt data
  const char* name;     // the library and its version, as the about box says it
  // Raw deflate, 32 KB window. Null when there is no memory.
  void* (*inflateNew)();
  bool (*inflateReset)(void* state);
  // kCoderCorrupt sets `*why` to the coder's words.
  int (*inflate)(void* state, CoderBuffers& b, const char** why);
  void (*inflateFree)(void* state);
  // Level 1 (fastest) to 9 (smallest); a coder with fewer levels maps them.
  void* (*deflateNew)(int level);
  // With `finish` the input is the last: kCoderEnd once every byte is out.
  int (*deflate)(void* state, CoderBuffers& b, bool finish);
  void (*deflateFree)(void* state);
  // The most raw deflate bytes `bytes` input bytes deflate to.
  int64_t (*deflateBound)(int64_t bytes);
  // CRC-32 as gzip has it (zlib's crc32).
  uint32_t (*crc32)(uint32_t crc, const unsigned char* bytes, size_t count);
};

const DeflateCoders& zlibCoders();

// `coders`, or zlib's where none is handed over.
inline const DeflateCoders& codersOr(const DeflateCoders* coders) { return coders ? *coders : zlibCoders(); }
