// The plug-ins' own memory (header store, sample buffer, row work buffer, the
// blocks behind private handles) comes from malloc, which no host suite sees.
// This test executable puts malloc, calloc, realloc and free in front of the
// C library's (or the sanitizer's) to count the blocks the plug-ins hold and
// to refuse one of their allocations on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

namespace modulealloc {

// Calls from code of a loaded library whose path ends in one of these count.
void watch(const char* const* fileNames, int count);

// The n-th malloc or realloc of the plug-ins from now (from 1) answers null;
// 0 for none. Clears the count and the sizes below.
void failNth(int64_t n);
// malloc and realloc calls of the plug-ins since failNth.
int64_t calls();
// Bytes asked by the n-th of them (from 1; 0 past the first 256).
size_t sizeAsked(int64_t n);

// Blocks the plug-ins took and have not freed.
int64_t held();

}  // namespace modulealloc
