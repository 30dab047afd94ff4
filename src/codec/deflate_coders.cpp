#include "codec/deflate_coders.h"

#include <zlib.h>

#include <cstdlib>

namespace {

constexpr size_t kStepBytes = size_t(1) << 30;  // what a uInt count takes in one call

uInt clampCount(size_t n) { return uInt(n < kStepBytes ? n : kStepBytes); }

// One zlib call on as much of the buffers as a uInt counts; the buffers move
// past what it took and gave. Answers the call's code.
template <typename Call>
int stepOnBuffers(z_stream& z, CoderBuffers& b, Call call) {
  z.next_in = const_cast<Bytef*>(b.in);
  z.avail_in = clampCount(b.inBytes);
  z.next_out = b.out;
  z.avail_out = clampCount(b.outBytes);
  const uInt inBefore = z.avail_in, outBefore = z.avail_out;
  const int rc = call(z);
  b.in += inBefore - z.avail_in;
  b.inBytes -= inBefore - z.avail_in;
  b.out += outBefore - z.avail_out;
  b.outBytes -= outBefore - z.avail_out;
  return rc;
}

void* inflateNew() {
  auto* z = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
  if (z && inflateInit2(z, -MAX_WBITS) != Z_OK) {
    std::free(z);
    return nullptr;
  }
  return z;
}

bool inflateResetState(void* state) { return inflateReset(static_cast<z_stream*>(state)) == Z_OK; }

int inflateStep(void* state, CoderBuffers& b, const char** why) {
  z_stream& z = *static_cast<z_stream*>(state);
  const int rc = stepOnBuffers(z, b, [](z_stream& s) { return inflate(&s, Z_NO_FLUSH); });
  switch (rc) {
    case Z_STREAM_END: return kCoderEnd;
    case Z_OK:
    case Z_BUF_ERROR: return kCoderMore;  // more input or more room is all it needs
    case Z_MEM_ERROR: return kCoderNoMemory;
    default:
      *why = z.msg ? z.msg : "invalid deflate data";
      return kCoderCorrupt;
  }
}

void inflateFree(void* state) {
  if (!state) return;
  inflateEnd(static_cast<z_stream*>(state));
  std::free(state);
}

void* deflateNew(int level) {
  auto* z = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
  if (z && deflateInit2(z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::free(z);
    return nullptr;
  }
  return z;
}

int deflateStep(void* state, CoderBuffers& b, bool finish) {
  z_stream& z = *static_cast<z_stream*>(state);
  const bool last = finish && b.inBytes <= kStepBytes;
  const int rc =
      stepOnBuffers(z, b, [last](z_stream& s) { return deflate(&s, last ? Z_FINISH : Z_NO_FLUSH); });
  if (rc == Z_STREAM_END) return kCoderEnd;
  if (rc == Z_STREAM_ERROR) return kCoderCorrupt;
  return kCoderMore;
}

void deflateFree(void* state) {
  if (!state) return;
  deflateEnd(static_cast<z_stream*>(state));
  std::free(state);
}

int64_t deflateBoundOf(int64_t n) {
  // zlib's own bound at windowBits 15 and memLevel 8, in 64 bits, raw deflate.
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 7;
}

uint32_t crcOf(uint32_t crc, const unsigned char* bytes, size_t count) {
  while (count > 0) {
    const uInt n = clampCount(count);
    crc = uint32_t(crc32(crc, bytes, n));
    bytes += n;
    count -= n;
  }
  return crc;
}

}  // namespace

const DeflateCoders& zlibCoders() {
  static const DeflateCoders coders = {"zlib", "zlib " ZLIB_VERSION,  inflateNew,  inflateResetState, inflateStep, inflateFree,
                                       deflateNew,  deflateStep, deflateFree,       deflateBoundOf, crcOf};
  return coders;
}
