#include <cstring>

#include "write/write_internal.h"

void encodeRow(void* row, int64_t samples, int sampleBytes, bool offset) {
  if (sampleBytes != 2) return;
  auto* bytes = static_cast<unsigned char*>(row);
  // u - 32768 as a signed sample is u with its top bit inverted.
  const unsigned flip = offset ? 0x80u : 0x00u;
  for (int64_t i = 0; i < samples; ++i) {
    uint16_t u;
    std::memcpy(&u, bytes + 2 * i, 2);
    bytes[2 * i] = static_cast<unsigned char>((u >> 8) ^ flip);
    bytes[2 * i + 1] = static_cast<unsigned char>(u & 0xFF);
  }
}
