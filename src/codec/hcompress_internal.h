// HCOMPRESS_1 decoding as the tests drive it: the 64-bit path alone, and a
// whole tile into plain values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/hcompress.h"

// As hcompressDecodeTo, always in 64-bit values: what the 32-bit path is
// checked against.
int hcompressDecodeWide(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
                        HcompressScratch** scratch, HcompressValues* out, char* why, size_t whyBytes);

// The same into `values` (lines x width elements), with scratch of its own.
int hcompressDecode(const unsigned char* in, int64_t inBytes, int64_t lines, int64_t width, bool smooth,
                    int64_t* values, char* why, size_t whyBytes);
