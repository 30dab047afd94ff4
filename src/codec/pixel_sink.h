// Where the integer decoders put their values: a tile's pixels, in tile
// order, into slots of a band of full-width lines. The sink knows nothing of
// the codec; the codecs know nothing of the tile beyond its width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/byte_order.h"

// Writes one tile's pixels, in tile order, into their slots of the band
// (full-width lines of `slotBytes` per sample): `storeBytes` big-endian bytes
// of each value less `bias` at the start of its slot. Values outside [lo, hi]
// are noted, not stored wrongly: the tile is then refused; with `clamp` they
// are stored as the nearer bound instead. Only the first
// `keep` pixels have slots; the decoders stop once they are written.
struct PixelSink {
  unsigned char* at;       // the next pixel's slot
  int slotBytes;
  int storeBytes;          // 1, 2, 4 or 8
  int64_t lineWidth;       // tile pixels per line
  int64_t lineLeft;        // of the current line
  int64_t lineSkipBytes;   // from the end of a tile line to the start of the next
  int64_t lo, hi;
  int64_t bias;
  int64_t keep;
  int64_t written;
  bool clamp;
  bool outOfRange;
  int64_t badValue;        // the first value outside [lo, hi]

  void put(int64_t v) {
    if (written >= keep) return;
    if (v < lo || v > hi) {
      if (clamp) {
        v = v < lo ? lo : hi;
      } else {
        if (!outOfRange) badValue = v;
        outOfRange = true;
      }
    }
    const uint64_t u = static_cast<uint64_t>(v) - static_cast<uint64_t>(bias);
    switch (storeBytes) {
      case 1: at[0] = static_cast<unsigned char>(u); break;
      case 2: storeBig(at, u, 2); break;
      default: storeBig(at, u, storeBytes);
    }
    next();
  }
  bool full() const { return written >= keep; }
  void next() {
    at += slotBytes;
    ++written;
    if (--lineLeft == 0) {
      at += lineSkipBytes;
      lineLeft = lineWidth;
    }
  }
};

// A sink over one tile of `width` x `lines` pixels whose first pixel's slot is
// `first`, in a band `bandWidth` samples wide.
PixelSink makePixelSink(unsigned char* first, int slotBytes, int storeBytes, int64_t width,
                        int64_t bandWidth, int64_t lo, int64_t hi);


// Whole lines of values into the sink, as put() would: the range checked a
// line at a time, 16-bit values stored without the per-value choice.
template <class T>
inline void putLines(PixelSink& sink, const T* v, int64_t lines) {
  const int64_t width = sink.lineWidth;
  if (sink.lineLeft != width || sink.storeBytes != 2 || sink.bias != 0 || sink.lo < INT16_MIN ||
      sink.hi > INT16_MAX) {
    for (int64_t i = 0; i < lines * width && !sink.full(); ++i) sink.put(int64_t(v[i]));
    return;
  }
  const T lo = T(sink.lo), hi = T(sink.hi);  // 16-bit bounds, which T holds
  for (int64_t y = 0; y < lines && !sink.full(); ++y, v += width) {
    if (sink.keep - sink.written < width) {  // the last line kept, in part
      for (int64_t x = 0; x < width && !sink.full(); ++x) sink.put(int64_t(v[x]));
      break;
    }
    unsigned char* at = sink.at;
    const int slot = sink.slotBytes;
    bool outside = false;
    for (int64_t x = 0; x < width; ++x, at += slot) {
      outside |= v[x] < lo || v[x] > hi;
      storeBig(at, static_cast<uint64_t>(int64_t(v[x])), 2);
    }
    if (outside) {  // again through put(), which notes the first
      for (int64_t x = 0; x < width; ++x) sink.put(int64_t(v[x]));
      continue;
    }
    sink.at = at + sink.lineSkipBytes;
    sink.written += width;
  }
}
