#include "codec/pixel_sink.h"

PixelSink makePixelSink(unsigned char* first, int slotBytes, int storeBytes, int64_t width,
                        int64_t bandWidth, int64_t lo, int64_t hi) {
  PixelSink s{};
  s.at = first;
  s.slotBytes = slotBytes;
  s.storeBytes = storeBytes;
  s.lineWidth = width;
  s.lineLeft = width;
  s.lineSkipBytes = (bandWidth - width) * slotBytes;
  s.lo = lo;
  s.hi = hi;
  s.keep = INT64_MAX;
  return s;
}
