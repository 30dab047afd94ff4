/*
 * Replaces malloc, calloc, realloc and free with versions that forward to the next definitions
 * found by dlsym, and singles out requests whose return address lies in the code of chosen shared
 * objects. A test calls watch once those objects are loaded, then failNth to restart the count and
 * pick a malloc or realloc request to refuse. Blocks handed to those callers enter an address set
 * that free and realloc keep up to date, and held gives its size.
 */
#include "module_alloc.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);

MallocFn realMalloc;
CallocFn realCalloc;
ReallocFn realRealloc;
FreeFn realFree;

// What dlsym itself may ask for before the real functions are known.
alignas(16) char gArena[16384];
size_t gArenaUsed;
bool inArena(const void* p) { return p >= gArena && p < gArena + sizeof gArena; }
// Rounds up to keep 16-byte alignment, so 20 bytes take 32. Space is never reclaimed; free ignores
// arena pointers.
void* arenaAlloc(size_t n) {
  n = (n + 15) & ~size_t(15);
  if (gArenaUsed + n > sizeof gArena) return nullptr;
  void* p = gArena + gArenaUsed;
  gArenaUsed += n;
  return p;
}

void resolve() {
  // dlsym may allocate and re-enter here; the flag makes that inner call return at once, and the
  // request falls back to the arena.
  static bool resolving = false;
  if (realMalloc || resolving) return;
  resolving = true;
  realCalloc = reinterpret_cast<CallocFn>(dlsym(RTLD_NEXT, "calloc"));
  realRealloc = reinterpret_cast<ReallocFn>(dlsym(RTLD_NEXT, "realloc"));
  realFree = reinterpret_cast<FreeFn>(dlsym(RTLD_NEXT, "free"));
  // Resolved last because a non-null realMalloc marks the whole set as ready.
  realMalloc = reinterpret_cast<MallocFn>(dlsym(RTLD_NEXT, "malloc"));
  resolving = false;
}

struct Range {
  uintptr_t begin, end;
};
Range gRanges[8];
std::atomic<int> gRangeCount{0};

bool fromModule(const void* returnAddress) {
  auto a = reinterpret_cast<uintptr_t>(returnAddress);
  for (int i = 0, n = gRangeCount.load(std::memory_order_relaxed); i < n; ++i)
    if (a >= gRanges[i].begin && a < gRanges[i].end) return true;
  return false;
}

int64_t gFailAt = 0;
int64_t gCalls = 0;
size_t gSizes[256];

// The plug-ins' live blocks, by address: whoever frees one (a tail call can
// hide that the plug-in asked), it leaves the set. Open addressing, no
// allocation of its own.
constexpr size_t kSlots = size_t(1) << 16;
void* gBlocks[kSlots];
void* const kGone = reinterpret_cast<void*>(1);
int64_t gHeld = 0, gGone = 0;

// Drops the four low bits, which 16-byte alignment leaves zero, then keeps the top 16 bits of the
// product: 0 to 65535, exactly kSlots values. The shift must change with kSlots.
size_t slotOf(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u >> 48; }

// Reinserts the live blocks into an emptied table to shed kGone markers. The scratch array is
// static because allocating here would re-enter malloc.
void rebuild() {
  static void* live[kSlots];
  size_t n = 0;
  for (void*& b : gBlocks) {
    if (b && b != kGone) live[n++] = b;
    b = nullptr;
  }
  gGone = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t at = slotOf(live[i]);
    while (gBlocks[at]) at = (at + 1) % kSlots;
    gBlocks[at] = live[i];
  }
}

void remember(void* p) {
  // Live and gone slots together stay within half the table, so a probe always meets an empty slot
  // and ends.
  if (gHeld + gGone >= int64_t(kSlots / 2)) rebuild();
  if (gHeld >= int64_t(kSlots / 2)) std::abort();  // more live blocks than this test expects
  size_t at = slotOf(p);
  while (gBlocks[at] && gBlocks[at] != kGone) at = (at + 1) % kSlots;
  if (gBlocks[at] == kGone) --gGone;
  gBlocks[at] = p;
  ++gHeld;
}

bool forget(void* p) {
  for (size_t at = slotOf(p); gBlocks[at]; at = (at + 1) % kSlots)
    if (gBlocks[at] == p) {
      // A null here would cut the probe chain and hide blocks stored further along.
      gBlocks[at] = kGone;
      --gHeld;
      ++gGone;
      return true;
    }
  return false;
}

// True when this module call is the one to refuse.
bool counted(size_t bytes) {
  ++gCalls;
  if (gCalls <= int64_t(sizeof gSizes / sizeof gSizes[0])) gSizes[gCalls - 1] = bytes;
  // The count rises before the comparison, so 1 refuses the next request and 0 refuses none.
  return gCalls == gFailAt;
}

const char* const* gNames;
int gNameCount;

int addRanges(dl_phdr_info* info, size_t, void*) {
  const char* path = info->dlpi_name ? info->dlpi_name : "";
  size_t len = std::strlen(path);
  for (int k = 0; k < gNameCount; ++k) {
    size_t n = std::strlen(gNames[k]);
    if (len < n || std::strcmp(path + len - n, gNames[k]) != 0) continue;
    // A name must match a whole final path component: "a.so" matches "/x/a.so" but not
    // "/x/liba.so".
    if (len > n && path[len - n - 1] != '/') continue;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      // Return addresses point into code, so executable segments suffice.
      if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
      int at = gRangeCount.load();
      if (at == int(sizeof gRanges / sizeof gRanges[0])) return 0;
      gRanges[at] = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
      gRangeCount.store(at + 1);
    }
  }
  return 0;
}

}  // namespace

namespace modulealloc {

void watch(const char* const* fileNames, int count) {
  gNames = fileNames;
  gNameCount = count;
  gRangeCount.store(0);
  dl_iterate_phdr(addRanges, nullptr);
}

void failNth(int64_t n) {
  gFailAt = n;
  gCalls = 0;
  std::memset(gSizes, 0, sizeof gSizes);
}

int64_t calls() { return gCalls; }

size_t sizeAsked(int64_t n) {
  return n >= 1 && n <= int64_t(sizeof gSizes / sizeof gSizes[0]) ? gSizes[n - 1] : 0;
}

int64_t held() { return gHeld; }

}  // namespace modulealloc

extern "C" {

void* malloc(size_t n) {
  resolve();
  if (!realMalloc) return arenaAlloc(n);
  // The return address must be read in the exported function itself; inside a helper it would
  // point back into this code.
  if (fromModule(__builtin_return_address(0))) {
    if (counted(n)) return nullptr;
    void* p = realMalloc(n);
    if (p) remember(p);
    return p;
  }
  return realMalloc(n);
}

void* calloc(size_t count, size_t n) {
  resolve();
  if (!realCalloc) {
    void* p = arenaAlloc(count * n);
    if (p) std::memset(p, 0, count * n);
    return p;
  }
  void* p = realCalloc(count, n);
  if (p && fromModule(__builtin_return_address(0))) remember(p);
  return p;
}

void* realloc(void* old, size_t n) {
  resolve();
  if (inArena(old) || !realRealloc) {
    void* p = realMalloc ? realMalloc(n) : arenaAlloc(n);
    if (p && old) {
      // Arena block sizes aren't recorded, so the copy is bounded by the arena's end.
      size_t room = size_t(gArena + sizeof gArena - static_cast<char*>(old));
      std::memcpy(p, old, n < room ? n : room);
    }
    return p;
  }
  const bool mine = fromModule(__builtin_return_address(0));
  if (mine && counted(n)) return nullptr;
  void* p = realRealloc(old, n);
  // A block of the plug-ins stays theirs, whoever moves it.
  if (p && ((old && forget(old)) || mine)) remember(p);
  return p;
}

void free(void* p) {
  if (!p || inArena(p)) return;
  resolve();
  // Done before the real free, after which the address may be handed out again.
  forget(p);
  realFree(p);
}

}  // extern "C"
