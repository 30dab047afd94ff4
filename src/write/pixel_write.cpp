#include <cstring>

#include "fits/byte_order.h"
#include "write/write_internal.h"

void encodeRow(void* row, int64_t samples, int sampleBytes, bool offset) {
  if (sampleBytes != 2) return;
  auto* s = static_cast<uint16_t*>(row);
  // u - 32768 as a signed sample is u with its top bit inverted. Loaded and
  // stored as whole samples, so that the row vectorises.
  const uint16_t flip = offset ? 0x8000 : 0;
  for (int64_t i = 0; i < samples; ++i) s[i] = swapBig16(uint16_t(s[i] ^ flip));
}
