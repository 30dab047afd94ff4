// RICE_1 decoding of one tile of integers (the layout is described in
// rice_encode.h): the first pixel raw, then blocks of folded differences.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pixel_sink.h"

// RICE_1: `pixels` values of `bytePix` bytes (1, 2 or 4) in blocks of
// `blockSize`. False, with the reason in `why`, when the bytes end before
// the last pixel or go on after it.
bool riceDecode(const unsigned char* in, int64_t inBytes, int64_t pixels, int bytePix,
                int blockSize, PixelSink& sink, char* why, size_t whyBytes);
