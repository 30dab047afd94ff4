// Stand-in for the Win32 calls of platform.h on systems without Win32.
//
// Message boxes go to the host (found by name in the host process), movable
// memory is a registry of heap blocks so that size and handle queries answer
// like the system's, and the host's file handle is a file descriptor.
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "hostapi/posix_platform.h"

namespace {

// The lookup runs once, at the first call, and its answer is kept even when it is null, so a host
// whose symbol appears later is not seen. Callers must test the table and each optional hook
// before use.
const PlatformHostServices* hostServices() {
  static const PlatformHostServices* services = [] {
    auto fn = reinterpret_cast<PlatformHostFn>(dlsym(RTLD_DEFAULT, STARVANE_PLATFORM_HOST_SYMBOL));
    return fn ? fn() : nullptr;
  }();
  return services;
}

// The size is the one asked for, not the one allocated, so a block of 0 bytes still reports 0.
struct GlobalBlock {
  void* data;
  size_t bytes;
  int locks;
};

// Keyed by handle; a second map finds the handle from its data address.
std::unordered_map<void*, GlobalBlock>& blocks() {
  // The map is on the heap and never deleted, so blocks can still be freed while static objects
  // are destroyed at exit.
  static auto* map = new std::unordered_map<void*, GlobalBlock>();
  return *map;
}
std::unordered_map<const void*, void*>& blocksByData() {
  static auto* map = new std::unordered_map<const void*, void*>();
  return *map;
}

}  // namespace

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  const PlatformHostServices* host = hostServices();
  if (host && host->messageBox)
    return host->messageBox(reinterpret_cast<intptr_t>(owner), text ? text : "", caption, type);
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "Error", text ? text : "");
  return IDOK;
}

// Copies at most bufferMax - 1 characters and returns that count without the terminator: "Error"
// into a buffer of 4 gives "Err" and 3. An unknown id leaves an empty string and returns 0, as an
// empty table entry does.
int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int bufferMax) {
  if (!buffer || bufferMax <= 0) return 0;
  for (const ModuleString* s = kModuleStrings; s->id != 0; ++s) {
    if (s->id != id) continue;
    size_t n = std::strlen(s->text);
    if (n > size_t(bufferMax - 1)) n = size_t(bufferMax - 1);
    std::memcpy(buffer, s->text, n);
    buffer[n] = '\0';
    return int(n);
  }
  buffer[0] = '\0';
  return 0;
}

// The host's hook can refuse the size before anything is allocated, and the caller then sees an
// ordinary null.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  const PlatformHostServices* host = hostServices();
  if (host && host->allowAlloc && !host->allowAlloc(bytes)) return nullptr;
  // One byte at least, so that every block has a distinct data address.
  void* data = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1)
                                        : std::malloc(bytes ? bytes : 1);
  if (!data) return nullptr;
  // The handle is a one-byte allocation whose only use is its unique address. It stays apart from
  // the data pointer, so callers must go through GlobalLock; GlobalFree releases both.
  void* handle = std::malloc(1);
  if (!handle) {
    std::free(data);
    return nullptr;
  }
  blocks()[handle] = GlobalBlock{data, bytes, 0};
  blocksByData()[data] = handle;
  return handle;
}

LPVOID GlobalLock(HGLOBAL block) {
  auto it = blocks().find(block);
  if (it == blocks().end()) return nullptr;
  ++it->second.locks;
  return it->second.data;
}

// Nonzero means the block is still locked: after two locks the first unlock returns 1 and the
// second 0. An unknown or unlocked block also gives 0.
BOOL GlobalUnlock(HGLOBAL block) {
  auto it = blocks().find(block);
  if (it == blocks().end() || it->second.locks == 0) return 0;
  return --it->second.locks > 0;
}

SIZE_T GlobalSize(HGLOBAL block) {
  auto it = blocks().find(block);
  return it == blocks().end() ? 0 : it->second.bytes;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  auto it = blocks().find(block);
  if (it == blocks().end()) return block;  // the system answers the handle on failure
  // The data address is the key here, so this entry goes while the block's record still holds it;
  // erasing from blocks() first would invalidate `it`.
  blocksByData().erase(it->second.data);
  std::free(it->second.data);
  blocks().erase(it);
  std::free(block);
  return nullptr;
}

// Matches only the exact start of a block; a pointer into its middle gives null.
HGLOBAL GlobalHandle(const void* data) {
  auto it = blocksByData().find(data);
  return it == blocksByData().end() ? nullptr : it->second;
}

namespace {

// The handle's value is the descriptor number itself, not a pointer to anything.
int descriptorOf(HANDLE file) { return int(reinterpret_cast<intptr_t>(file)); }

}  // namespace

DWORD GetFileSize(HANDLE file, DWORD* high) {
  struct stat st;
  if (fstat(descriptorOf(file), &st) != 0 || st.st_size < 0) {
    if (high) *high = 0;
    return INVALID_FILE_SIZE;
  }
  const uint64_t size = uint64_t(st.st_size);
  if (high) *high = DWORD(size >> 32);
  return DWORD(size);
}

HFILE _lopen(LPCSTR path, int mode) {
  if (mode != OF_READ) return HFILE_ERROR;
  int fd;
  // A signal can interrupt the open before it completes, so EINTR tries again instead of reporting
  // a failure.
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? HFILE_ERROR : fd;
}

HFILE _lclose(HFILE file) { return ::close(file) == 0 ? 0 : HFILE_ERROR; }

BOOL GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS, LPVOID info) {
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  // Attributes, creation time and access time stay zero; only the size and last write time are
  // filled in.
  std::memset(d, 0, sizeof *d);
  const uint64_t size = uint64_t(st.st_size);
  d->nFileSizeHigh = DWORD(size >> 32);
  d->nFileSizeLow = DWORD(size);
  // Nanoseconds where the system keeps them, as one number.
  const uint64_t t = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
  // A time of 5 s is 5000000000 ns, split into high 1 and low 705032704. Compare both halves, and
  // only with times from this same call.
  d->ftLastWriteTime.dwHighDateTime = DWORD(t >> 32);
  d->ftLastWriteTime.dwLowDateTime = DWORD(t);
  return 1;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  struct stat st;
  if (fstat(descriptorOf(file), &st) != 0) return 0;
  std::memset(info, 0, sizeof *info);
  // Folds both halves of the device number into 32 bits, so a difference in the high half alone
  // still changes the serial.
  info->dwVolumeSerialNumber = DWORD(uint64_t(st.st_dev) ^ (uint64_t(st.st_dev) >> 32));
  info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
  info->nFileIndexLow = DWORD(st.st_ino);
  const uint64_t size = uint64_t(st.st_size);
  info->nFileSizeHigh = DWORD(size >> 32);
  info->nFileSizeLow = DWORD(size);
  info->nNumberOfLinks = DWORD(st.st_nlink);
  return 1;
}

// Loops over short reads, so a count below `bytes` means the end of the file. An error discards
// what was already read and returns HFILE_ERROR as a UINT.
UINT _lread(HFILE file, LPVOID buffer, UINT bytes) {
  const PlatformHostServices* host = hostServices();
  // The version is tested before readFails is touched, as an older host's table is not asked for
  // that hook.
  if (host && host->version >= 2 && host->readFails && host->readFails(file)) return UINT(HFILE_ERROR);
  UINT done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < bytes) {
    ssize_t n = ::read(file, out + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return UINT(HFILE_ERROR);
    if (n == 0) break;
    done += UINT(n);
  }
  return done;
}

// The host may grant less room than asked: 40 of 100 bytes writes 40 and returns 40, which callers
// must treat as a short write. No room at all is an error, but writing 0 bytes is not. A failure
// midway returns the bytes already written.
UINT _lwrite(HFILE file, LPCCH buffer, UINT bytes) {
  const PlatformHostServices* host = hostServices();
  UINT room = (host && host->writeRoom) ? host->writeRoom(file, bytes) : bytes;
  if (room > bytes) room = bytes;
  if (room == 0 && bytes > 0) return UINT(HFILE_ERROR);
  UINT done = 0;
  while (done < room) {
    ssize_t n = ::write(file, buffer + done, room - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? done : UINT(HFILE_ERROR);
    done += UINT(n);
  }
  return done;
}

LONG _llseek(HFILE file, LONG offset, int origin) {
  // Any origin other than FILE_CURRENT or FILE_END counts from the start.
  int whence = origin == FILE_CURRENT ? SEEK_CUR : origin == FILE_END ? SEEK_END : SEEK_SET;
  off_t at = ::lseek(file, off_t(offset), whence);
  return at < 0 ? LONG(HFILE_ERROR) : LONG(at);
}

// The load entry: the instance handle is the library's own mapping.
HINSTANCE ModuleInstance = nullptr;

// Runs as the library is loaded. The null above is a constant initializer, set before any code
// runs, so it cannot overwrite the address stored here.
__attribute__((constructor)) static void recordModuleInstance() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&recordModuleInstance), &info)) ModuleInstance = info.dli_fbase;
}
