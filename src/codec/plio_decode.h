// PLIO_1: IRAF's line-list coding of one tile of non-negative integers, as
// the tiled-image convention stores it: big-endian 16-bit words.
//
//   header  the old form: word 2 is the list's length in words, the list
//           starts at word 3; the current form: word 2 is negative, word 1
//           is where the list starts, words 3 and 4 its length (15 bits
//           each, low first)
//   list    instructions of a 4-bit opcode and 12 bits of data:
//             0  a run of `data` zeros
//             1  the high value set to data | next word << 12 (two words)
//             2  high value += data        3  high value -= data
//             4  a run of `data` high values
//             5  `data` - 1 zeros, then one high value
//             6  high value += data, then one of it
//             7  high value -= data, then one of it
//           the high value starts at 1; writers spell out trailing zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/pixel_sink.h"

// PLIO_1: an IRAF line list of `wordCount` big-endian 16-bit words making
// `pixels` values. False, with the reason in `why`, on a malformed list or
// one that makes another number of pixels (writers spell out trailing zeros).
bool plioDecode(const unsigned char* words, int64_t wordCount, int64_t pixels, PixelSink& sink,
                char* why, size_t whyBytes);
