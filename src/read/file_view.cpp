#include "read/file_view.h"

#include <initializer_list>

namespace {

// Windows start at multiples of 64 KiB: the view granularity of Windows,
// and a multiple of the page size elsewhere. Setting up and tearing down a
// view costs the system per page, so the two passes over an image of up to
// 256 MiB share one view; where the address space has no room for one that
// large (a 32-bit process), views of 1 MiB.
constexpr int64_t kViewAlignment = 64 * 1024;
constexpr int64_t kSmallWindowBytes = 1024 * 1024;

HANDLE handleOf(intptr_t file) { return reinterpret_cast<HANDLE>(file); }

void unmapWindow(FileView& v) {
  if (v.window) UnmapViewOfFile(v.window);
  v.window = nullptr;
  v.windowStart = v.windowBytes = 0;
}

}  // namespace

bool viewOpen(FileView& v, intptr_t file, int64_t needed) {
  viewClose(v);
  DWORD high = 0;
  const DWORD low = GetFileSize(handleOf(file), &high);
  // A failure; so is, for this purpose, a file of exactly 4 GiB - 1 bytes.
  if (low == INVALID_FILE_SIZE && high == 0) return false;
  const int64_t bytes = int64_t((uint64_t(high) << 32) | low);
  if (bytes < needed || bytes <= 0) return false;
  v.mapping = CreateFileMappingA(handleOf(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!v.mapping) return false;
  v.fileBytes = bytes;
  return true;
}

const unsigned char* viewAt(FileView& v, int64_t offset, int64_t bytes) {
  if (!v.mapping || offset < 0 || bytes < 0 || offset + bytes > v.fileBytes) return nullptr;
  if (!v.window || offset < v.windowStart || offset + bytes > v.windowStart + v.windowBytes) {
    unmapWindow(v);
    const int64_t start = offset / kViewAlignment * kViewAlignment;
    void* view = nullptr;
    int64_t end = start;
    for (int64_t window : {kViewWindowBytes, kSmallWindowBytes}) {
      end = start + window;
      if (end < offset + bytes) end = offset + bytes;
      if (end > v.fileBytes) end = v.fileBytes;
      if (uint64_t(end - start) > SIZE_MAX) continue;
      view = MapViewOfFile(v.mapping, FILE_MAP_READ, DWORD(uint64_t(start) >> 32),
                           DWORD(uint64_t(start) & 0xFFFFFFFFu), SIZE_T(end - start));
      if (view) break;
    }
    if (!view) return nullptr;
    v.window = static_cast<const unsigned char*>(view);
    v.windowStart = start;
    v.windowBytes = end - start;
  }
  return v.window + (offset - v.windowStart);
}

void viewClose(FileView& v) {
  unmapWindow(v);
  if (v.mapping) CloseHandle(v.mapping);
  v.mapping = nullptr;
  v.fileBytes = 0;
}
