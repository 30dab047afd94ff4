// FITS stores samples most significant byte first. These turn a sample
// loaded in the host's order into the file's order and back, in a form the
// compiler recognises as a byte swap and vectorises over a row.
#pragma once

#include <cstdint>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kHostBigEndian = true;
#else
constexpr bool kHostBigEndian = false;  // x86 and every Windows target
#endif

inline uint16_t swapBig16(uint16_t v) {
  return kHostBigEndian ? v : uint16_t((v >> 8) | (v << 8));
}

inline uint32_t swapBig32(uint32_t v) {
  return kHostBigEndian ? v
                        : (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
