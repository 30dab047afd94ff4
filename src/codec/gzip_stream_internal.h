// What the gzip tests read of a stream besides inflating it.
#pragma once

#include <cstdint>

// The inflated length a one-member stream states in its last 4 bytes
// (ISIZE, little-endian). It is the length modulo 2^32, so a stream that
// inflates to 4 GiB or more states less than it holds; with several members
// it states the last member only; and a truncated file's last 4 bytes are
// deflate data, not a length at all. Use it as a hint; gzipSkip to the end
// gives the true length and checks every CRC.
uint32_t gzipStatedLength(const unsigned char last4[4]);
