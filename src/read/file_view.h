// Read-only views of the host's file, a window at a time: the data of an
// open read in place, with no copy of them held and none made by a read.
// Where the file cannot be mapped (a pipe, an empty file, a system that
// says no) the caller reads it instead.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The most one view maps at once where the address space has room.
constexpr int64_t kViewWindowBytes = 256 * 1024 * 1024;

struct FileView {
  HANDLE mapping = nullptr;
  const unsigned char* window = nullptr;  // the mapped window, or null
  int64_t windowStart = 0;                // its offset in the file
  int64_t windowBytes = 0;
  int64_t fileBytes = 0;                  // the file's length when mapped
};

// Maps the host's file `file` when it holds at least `needed` bytes; false
// (nothing held) otherwise.
bool viewOpen(FileView& v, intptr_t file, int64_t needed);
// The bytes [offset, offset + bytes) of the file, which must lie within it;
// the window that holds them replaces the last one. Null when the system
// refuses the view.
const unsigned char* viewAt(FileView& v, int64_t offset, int64_t bytes);
void viewClose(FileView& v);
