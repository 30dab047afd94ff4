// A gzip stream (RFC 1952) inflated front to back from a pull callback.
//
// A member is: 1F 8B, method 8 (deflate), flags, mtime, xfl, os; then the
// optional extra field, name, comment and header CRC the flags announce; the
// deflate data; CRC32 and ISIZE (the inflated length modulo 2^32), both
// little-endian. Members may follow one another; their contents concatenate.
// Bytes after the last member that do not start another one (1F 8B) are
// ignored, as gzip itself does, and counted (gzip warns of them unless they
// are zeros). A header CRC (FHCRC) that differs from the header's bytes is an
// error, as in gzip.
//
// Memory: the inflate state (with its 32 KB window) and one chunk of
// compressed bytes. The stream only goes forward; gzipRestart starts over
// after the caller has moved its source back to the start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/deflate_coders.h"

// Reads up to `bytes` into `buffer`: the count read, 0 at the end, -1 on error.
using GzipPull = int64_t (*)(void* context, void* buffer, int64_t bytes);

enum GzipResult : int {
  kGzipOk = 0,
  kGzipNotGzip,     // the stream does not start with 1F 8B, or its header is not one gzip writes
  kGzipEarlyEnd,    // the source ended inside a member
  kGzipCorrupt,     // the deflate data cannot be inflated
  kGzipBadCrc,      // a member's CRC32 differs from its inflated bytes, or its header CRC from its header
  kGzipBadLength,   // a member's ISIZE differs from its inflated length
  kGzipReadError,   // the pull callback answered -1
  kGzipNoMemory,
};

constexpr int64_t kGzipChunkBytes = 256 * 1024;

struct GzipStream {
  const DeflateCoders* coders;  // who inflates and checks the CRCs
  void* inflater;          // the coders' inflate state
  unsigned char* chunk;    // compressed bytes pulled, kGzipChunkBytes after kCoderReadAhead kept
  int64_t lastPulled;      // bytes the last pull brought
  const unsigned char* next;  // the first of them not yet taken
  int64_t avail;           // and their count
  GzipPull pull;
  void* context;
  int64_t position;        // inflated bytes handed out or skipped since the start
  int64_t pulledBytes;     // compressed bytes taken from the source since the start
  uint32_t memberCrc;      // CRC32 of the current member's inflated bytes so far
  uint32_t memberLength;   // and their count modulo 2^32
  int members;             // members whose trailer has been checked
  bool inMember;           // between a member's header and its trailer
  bool atEnd;              // the last member's trailer is checked; nothing follows
  int64_t trailingBytes;   // after the last member, ignored (known once atEnd)
  bool trailingNonZero;    // some of them are not zero: not mere padding
  int error;               // first GzipResult other than kGzipOk; every call answers it after
  char message[160];       // the error's text
};

// True when `bytes` (at least 2) start with the gzip magic 1F 8B.
bool gzipHasMagic(const void* bytes, int64_t count);

// Takes the source as it stands (at the stream's first byte) and reads the
// first member's header. `coders` inflate (zlib's when null). On failure the
// stream holds the error and its text; gzipEnd still has to be called.
int gzipBegin(GzipStream& s, GzipPull pull, void* context, const DeflateCoders* coders = nullptr);

// The next `bytes` inflated bytes. Answers the count delivered: fewer than
// asked only at the end of the stream or on an error (then s.error is set
// and the count is -1).
int64_t gzipRead(GzipStream& s, void* out, int64_t bytes);

// Inflates and drops the next `bytes` (a huge count goes to the end, checking
// every trailer on the way). Answers the count skipped, or -1 on an error.
int64_t gzipSkip(GzipStream& s, int64_t bytes);

// Starts over from the first byte; the caller has already moved its source
// back to where it stood at gzipBegin.
int gzipRestart(GzipStream& s);

// Frees the inflate state and the chunk; the record can be begun again.
void gzipEnd(GzipStream& s);

// Text of a GzipResult without the details the stream's message adds.
const char* gzipResultText(int result);
