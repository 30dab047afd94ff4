#include "platform/deflate_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#if !defined(_WIN32) && defined(STARVANE_HAVE_IGZIP_H)
#include <dlfcn.h>
#include <mutex>
#include <isa-l/igzip_lib.h>
#include <link.h>

#include <climits>
#include <new>
#define STARVANE_ISAL 1
#endif

#if STARVANE_ISAL

namespace {

char gNote[160];
const DeflateCoders* gCoders = nullptr;
std::once_flag gLoaded;

// The library's functions, each found by name before any is used.
struct IsalCalls {
  void (*startInflate)(inflate_state*);
  void (*resetInflate)(inflate_state*);
  int (*runInflate)(inflate_state*);
  void (*startDeflate)(isal_zstream*);
  void (*resetDeflate)(isal_zstream*);
  int (*runDeflate)(isal_zstream*);
  uint32_t (*crc)(uint32_t, const unsigned char*, uint64_t);
};
IsalCalls gIsal;

constexpr size_t kStepBytes = size_t(1) << 30;
uint32_t clampCount(size_t n) { return uint32_t(n < kStepBytes ? n : kStepBytes); }

void* inflateNew() {
  auto* st = static_cast<inflate_state*>(std::malloc(sizeof(inflate_state)));
  if (st) gIsal.startInflate(st);  // raw deflate (crc_flag 0), 32 KB window
  return st;
}

bool resetInflateState(void* state) {
  gIsal.resetInflate(static_cast<inflate_state*>(state));
  return true;
}

int inflateStep(void* state, CoderBuffers& b, const char** why) {
  inflate_state& st = *static_cast<inflate_state*>(state);
  st.next_in = const_cast<uint8_t*>(b.in);
  st.avail_in = clampCount(b.inBytes);
  st.next_out = b.out;
  st.avail_out = clampCount(b.outBytes);
  const int rc = gIsal.runInflate(&st);
  b.inBytes -= size_t(st.next_in - b.in);
  b.in = st.next_in;
  b.outBytes -= size_t(st.next_out - b.out);
  b.out = st.next_out;
  switch (rc) {
    case ISAL_DECOMP_OK:
      break;
    case ISAL_INVALID_BLOCK: *why = "invalid block"; return kCoderCorrupt;
    case ISAL_INVALID_SYMBOL: *why = "invalid symbol"; return kCoderCorrupt;
    case ISAL_INVALID_LOOKBACK: *why = "invalid distance too far back"; return kCoderCorrupt;
    default: *why = "invalid deflate data"; return kCoderCorrupt;
  }
  if (st.block_state != ISAL_BLOCK_FINISH) return kCoderMore;
  // The whole bytes left in the bit buffer follow the deflate data: given
  // back (the caller keeps them in front of `in`).
  const int32_t back = st.read_in_length > 0 ? st.read_in_length / 8 : 0;
  b.in -= back;
  b.inBytes += size_t(back);
  st.read_in = 0;
  st.read_in_length = 0;
  return kCoderEnd;
}

void inflateFree(void* state) { std::free(state); }

// A deflate state and the level buffer its level needs, in one block.
struct IsalDeflate {
  isal_zstream z;
  uint8_t levelBuffer[ISAL_DEF_LVL1_DEFAULT];
};

void* deflateNew(int) {
  // Level 1 for every level asked: the saves ask for the fastest, and ISA-L's
  // level 1 deflates smaller than zlib's.
  auto* d = static_cast<IsalDeflate*>(std::malloc(sizeof(IsalDeflate)));
  if (!d) return nullptr;
  gIsal.startDeflate(&d->z);
  d->z.level = 1;
  d->z.level_buf = d->levelBuffer;
  d->z.level_buf_size = sizeof d->levelBuffer;
  d->z.gzip_flag = 0;  // raw deflate: the gzip writer puts its own header and trailer
  return d;
}

int deflateStep(void* state, CoderBuffers& b, bool finish) {
  isal_zstream& z = static_cast<IsalDeflate*>(state)->z;
  z.next_in = const_cast<uint8_t*>(b.in);
  z.avail_in = clampCount(b.inBytes);
  z.next_out = b.out;
  z.avail_out = clampCount(b.outBytes);
  z.end_of_stream = finish && b.inBytes <= kStepBytes;
  z.flush = NO_FLUSH;
  const int rc = gIsal.runDeflate(&z);
  b.inBytes -= size_t(z.next_in - b.in);
  b.in = z.next_in;
  b.outBytes -= size_t(z.next_out - b.out);
  b.out = z.next_out;
  if (rc != COMP_OK) return kCoderCorrupt;
  return z.internal_state.state == ZSTATE_END ? kCoderEnd : kCoderMore;
}

void deflateFree(void* state) { std::free(state); }

int64_t deflateBoundOf(int64_t n) {
  // Level 1 falls back to stored blocks where coding would grow the data; a
  // generous margin over their 5 bytes in 64 KiB, and the largest block header.
  return n + (n >> 10) + 2 * ISAL_DEF_MAX_HDR_SIZE + 1024;
}

uint32_t crcOf(uint32_t crc, const unsigned char* bytes, size_t count) { return gIsal.crc(crc, bytes, count); }

char gName[96];
DeflateCoders gIsalCoders = {"ISA-L", gName, inflateNew, resetInflateState, inflateStep, inflateFree,
                             deflateNew, deflateStep, deflateFree, deflateBoundOf, crcOf};

template <typename F>
bool find(void* library, const char* name, F* f) {
  *f = reinterpret_cast<F>(dlsym(library, name));
  return *f != nullptr;
}

// A byte-for-byte check before the coders are trusted: a tiny stream
// deflated, inflated and summed as zlib sums it.
bool selfCheck() {
  static const unsigned char text[] = "Starvane checks ISA-L: Starvane checks ISA-L.";
  unsigned char packed[256], back[sizeof text];
  void* d = deflateNew(1);
  if (!d) return false;
  CoderBuffers b{text, sizeof text, packed, sizeof packed};
  const int done = deflateStep(d, b, true);
  deflateFree(d);
  if (done != kCoderEnd) return false;
  const size_t packedBytes = sizeof packed - b.outBytes;
  void* i = inflateNew();
  if (!i) return false;
  CoderBuffers u{packed, packedBytes, back, sizeof back};
  const char* why = nullptr;
  const int end = inflateStep(i, u, &why);
  inflateFree(i);
  // CRC-32 of "123456789" is CBF43926 in gzip's (and zlib's) convention.
  return end == kCoderEnd && u.outBytes == 0 && u.inBytes == 0 && std::memcmp(back, text, sizeof text) == 0 &&
         gIsal.crc(0, reinterpret_cast<const unsigned char*>("123456789"), 9) == 0xCBF43926u;
}

void load() {
  const char* off = std::getenv("STARVANE_NO_ISAL");
  if (off && *off && std::strcmp(off, "0") != 0) {
    std::snprintf(gNote, sizeof gNote, "gzip: %s (ISA-L turned off by STARVANE_NO_ISAL)", zlibCoders().name);
    return;
  }
  // The versioned name: the unversioned one is the -dev package's.
  void* library = dlopen("libisal.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::snprintf(gNote, sizeof gNote, "gzip: %s (ISA-L not found: libisal.so.2 is not installed)", zlibCoders().name);
    return;
  }
  IsalCalls c{};
  const bool all = find(library, "isal_inflate_init", &c.startInflate) && find(library, "isal_inflate_reset", &c.resetInflate) &&
                   find(library, "isal_inflate", &c.runInflate) && find(library, "isal_deflate_init", &c.startDeflate) &&
                   find(library, "isal_deflate_reset", &c.resetDeflate) && find(library, "isal_deflate", &c.runDeflate) &&
                   find(library, "crc32_gzip_refl", &c.crc);
  if (!all) {
    std::snprintf(gNote, sizeof gNote, "gzip: %s (libisal.so.2 lacks a function this module calls)", zlibCoders().name);
    dlclose(library);
    return;
  }
  gIsal = c;
  // The file the soname leads to names the release (libisal.so.2.0.30 for 2.30).
  const char* file = "libisal.so.2";
  char real[PATH_MAX];
  link_map* map = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && realpath(map->l_name, real)) {
    const char* slash = std::strrchr(real, '/');
    file = slash ? slash + 1 : real;
  }
  std::snprintf(gName, sizeof gName, "ISA-L (%.80s)", file);
  if (!selfCheck()) {
    std::snprintf(gNote, sizeof gNote, "gzip: %s (%s failed its check)", zlibCoders().name, gName);
    dlclose(library);
    return;
  }
  // Kept loaded while the module is: the coders' functions live in it.
  gCoders = &gIsalCoders;
  std::snprintf(gNote, sizeof gNote, "gzip: %s", gName);
}

}  // namespace

const DeflateCoders* systemDeflateCoders() {
  std::call_once(gLoaded, load);
  return gCoders;
}

const char* deflateCodersNote() {
  std::call_once(gLoaded, load);
  return gNote;
}

#else

const DeflateCoders* systemDeflateCoders() { return nullptr; }

const char* deflateCodersNote() {
#if defined(_WIN32)
  return "gzip: zlib " ZLIB_VERSION;
#else
  return "gzip: zlib " ZLIB_VERSION " (built without ISA-L's igzip_lib.h)";
#endif
}

#endif
