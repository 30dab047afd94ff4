// A 64-bit digest of bytes (FNV-1a): cheap, order-sensitive, enough to tell
// a header changed beside a file's size and time. Not a cryptographic hash.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t kDigestStart = 0xcbf29ce484222325ull;

inline uint64_t digestBytes(uint64_t digest, const void* bytes, size_t count) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) digest = (digest ^ p[i]) * 0x100000001b3ull;
  return digest;
}
