// FITS and the tile codecs store numbers most significant byte first. The
// swaps turn a sample loaded in the host's order into the file's order and
// back, in a form the compiler recognises as a byte swap and vectorises over
// a row; the loads and stores read and write such numbers at any address.
#pragma once

#include <cstdint>
#include <cstring>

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

inline uint64_t swapBig64(uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return kHostBigEndian ? v : __builtin_bswap64(v);
#else
  return kHostBigEndian ? v : uint64_t(swapBig32(uint32_t(v))) << 32 | swapBig32(uint32_t(v >> 32));
#endif
}

inline uint16_t loadBig16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }

inline uint32_t loadBig32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapBig32(v);
}

inline uint64_t loadBig64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return swapBig64(v);
}

inline void storeBig32(unsigned char* p, uint32_t v) {
  v = swapBig32(v);
  std::memcpy(p, &v, 4);
}

inline void storeBig64(unsigned char* p, uint64_t v) {
  v = swapBig64(v);
  std::memcpy(p, &v, 8);
}

// `bytes` (1 to 8) of an unsigned number.
inline uint64_t loadBig(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | p[k];
  return v;
}

// The low `bytes` (1 to 8) of `v`.
inline void storeBig(unsigned char* p, uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k, v >>= 8) p[k] = static_cast<unsigned char>(v);
}
