/*
 * Packs the origin of a document into one flat byte block attached to it as a resource, and reads
 * it back. storeSourceRecord and loadSourceRecord share a layout that is written nowhere else: the
 * order of their statements is the format, so a change to one needs the same change in the other
 * and a new kRecordVersion. statFile stands apart and measures a file by path.
 */
#include "main/source_record.h"

#include <cstring>
#include <initializer_list>

#include "host/host_services.h"
#include "platform/platform.h"

namespace {

// Stored big-endian after a version word; the path last, counted.
constexpr uint32_t kRecordVersion = 1;
// Version word, eleven 64-bit values, bitpix and three flag bytes: 97 bytes. The path's count byte
// is therefore at offset 97 and its text starts at 98.
constexpr int kFixedBytes = 4 + 11 * 8 + 2 + 3;

// Moves the caller's pointer on by 8, so successive calls lay values end to end.
void put64(unsigned char*& p, uint64_t v) {
  for (int i = 7; i >= 0; --i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get64(const unsigned char*& p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | *p++;
  return v;
}

}  // namespace

// On false neither output is written. Each value is joined from 32-bit halves: high 1 and low 5
// give 4294967301.
bool statFile(const char* path, int64_t* bytes, int64_t* time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!path[0] || !GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  *bytes = int64_t((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  *time = int64_t((uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
                  data.ftLastWriteTime.dwLowDateTime);
  return true;
}

bool storeSourceRecord(const FormatRecord* fr, const SourceRecord& r) {
  if (!ResourceSuiteUsable(fr->resourceProcs)) return false;
  // Counts down so that a deletion does not shift the indexes still to be visited.
  for (int16_t n = CountDocResources(fr->resourceProcs, kSourceRecordType); n > 0; --n)
    DeleteDocResource(fr->resourceProcs, kSourceRecordType, n);
  unsigned char bytes[kFixedBytes + 1 + 255];
  unsigned char* p = bytes;
  for (int i = 3; i >= 0; --i) *p++ = static_cast<unsigned char>(kRecordVersion >> (8 * i));
  for (int64_t v : {r.fileBytes, r.fileTime, r.fitsBytes, int64_t(r.headerDigest), r.hdu,
                    r.firstPlane, r.planesOpened, r.planesTotal, r.naxis, r.columns, r.rows})
    put64(p, uint64_t(v));
  *p++ = static_cast<unsigned char>(uint16_t(r.bitpix) >> 8);
  *p++ = static_cast<unsigned char>(r.bitpix);
  *p++ = r.tiled ? 1 : 0;
  *p++ = r.gzip ? 1 : 0;
  *p++ = r.plainValues ? 1 : 0;
  const size_t n = std::strlen(r.path);
  *p++ = static_cast<unsigned char>(n);
  std::memcpy(p, r.path, n);
  p += n;
  // Only the bytes used are handed over: a 10-character path makes a block of 108.
  Handle h = HandleFromBuffer(fr->handleProcs, bytes, int32_t(p - bytes));
  if (!h) return false;
  LockHandle(fr->handleProcs, h, false);
  const OSErr added = AddDocResource(fr->resourceProcs, kSourceRecordType, h);
  UnlockHandle(fr->handleProcs, h);
  FreeHandle(fr->handleProcs, h);
  return added == noErr;
}

// The fields are filled before their ranges are checked, so after false `r` may hold rejected
// values.
bool loadSourceRecord(const FormatRecord* fr, SourceRecord* r) {
  if (!ResourceSuiteUsable(fr->resourceProcs) ||
      CountDocResources(fr->resourceProcs, kSourceRecordType) < 1)
    return false;
  Handle h = GetDocResource(fr->resourceProcs, kSourceRecordType, 1);
  if (!h) return false;
  const int32_t size = HandleSize(fr->handleProcs, h);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(LockHandle(fr->handleProcs, h, false));
  // More than 97 bytes guarantees that the count byte read below exists.
  bool ok = bytes && size > kFixedBytes;
  if (ok) {
    const unsigned char* p = bytes;
    uint32_t version = 0;
    for (int i = 0; i < 4; ++i) version = (version << 8) | *p++;
    const size_t n = bytes[kFixedBytes];
    // The size must match exactly, which keeps the path copy inside the block.
    ok = version == kRecordVersion && int32_t(kFixedBytes + 1 + n) == size;
    if (ok) {
      r->fileBytes = int64_t(get64(p));
      r->fileTime = int64_t(get64(p));
      r->fitsBytes = int64_t(get64(p));
      r->headerDigest = get64(p);
      for (int64_t* f : {&r->hdu, &r->firstPlane, &r->planesOpened, &r->planesTotal, &r->naxis, &r->columns,
                         &r->rows})
        *f = int64_t(get64(p));
      // The eight-byte reads leave `p` at offset 92; bytes FF E0 here give -32.
      r->bitpix = int16_t((p[0] << 8) | p[1]);
      r->tiled = p[2] != 0;
      r->gzip = p[3] != 0;
      r->plainValues = p[4] != 0;
      // A count byte is at most 255, so the text and its zero fit in path[256].
      std::memcpy(r->path, bytes + kFixedBytes + 1, n);
      r->path[n] = '\0';
      // A record the module did not write (a document's resources come back
      // from files) is not taken: values no open could have recorded.
      ok = r->fileBytes >= 0 && r->fitsBytes >= 0 && r->hdu >= 0 && r->planesOpened >= 1 &&
           r->firstPlane >= 0 && r->planesTotal >= r->firstPlane + r->planesOpened && r->columns >= 1 &&
           r->columns <= 32767 && r->rows >= 1 && r->rows <= 32767 && r->naxis >= 2 && r->naxis <= 999 &&
           (r->bitpix == 8 || r->bitpix == 16 || r->bitpix == 32 || r->bitpix == -32 || r->bitpix == 64 ||
            r->bitpix == -64) && std::memchr(r->path, '\0', n) == nullptr;
    }
  }
  if (bytes) UnlockHandle(fr->handleProcs, h);
  return ok;
}
