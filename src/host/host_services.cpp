#include "host/host_services.h"

#include <cstring>
#include <unordered_set>

#include "platform/platform.h"

namespace {

// Handles this layer made from private blocks while the host's handle suite
// was unusable; they never reach the host's procs.
std::unordered_set<Handle>& privateHandles() {
  static auto* set = new std::unordered_set<Handle>();
  return *set;
}

bool isPrivate(Handle h) { return h && privateHandles().count(h) != 0; }

void* lockedBlock(int64_t bytes) {
  if (bytes < 0 || uint64_t(bytes) > SIZE_MAX) return nullptr;
  HGLOBAL block = GlobalAlloc(GHND, SIZE_T(bytes));
  if (!block) return nullptr;
  void* data = GlobalLock(block);
  if (!data) GlobalFree(block);
  return data;
}

void freeLockedBlock(void* data) {
  HGLOBAL block = GlobalHandle(data);
  if (!block) return;
  GlobalUnlock(block);
  GlobalFree(block);
}

}  // namespace

bool HandleSuiteUsable(const HandleProcs* procs, bool* newer) {
  if (newer) *newer = false;
  if (!procs) return false;
  if (newer) *newer = procs->handleProcsVersion >= 2;
  // Every proc the module calls, lock and unlock included.
  return procs->handleProcsVersion == 1 && procs->numHandleProcs >= 7 && procs->newProc &&
         procs->disposeProc && procs->getSizeProc && procs->setSizeProc && procs->lockProc &&
         procs->unlockProc;
}

bool BufferSuiteUsable(const BufferProcs* procs, bool* newer) {
  if (newer) *newer = false;
  if (!procs) return false;
  if (newer) *newer = procs->bufferProcsVersion >= 3;
  return procs->bufferProcsVersion == 2 && procs->numBufferProcs >= 5 && procs->allocateProc &&
         procs->lockProc && procs->unlockProc && procs->freeProc && procs->spaceProc;
}

bool ResourceSuiteUsable(const ResourceProcs* procs, bool* newer) {
  if (newer) *newer = false;
  if (!procs) return false;
  if (newer) *newer = procs->resourceProcsVersion >= 4;
  return procs->resourceProcsVersion == 3 && procs->numResourceProcs >= 4 && procs->countProc &&
         procs->getProc && procs->deleteProc && procs->addProc;
}

Handle NewPrivateHandle(int64_t bytes) {
  auto* master = static_cast<Ptr*>(lockedBlock(sizeof(Ptr)));
  if (!master) return nullptr;
  // An empty handle has no data block: the system cannot lock one of 0 bytes.
  if (bytes == 0) return master;
  void* data = lockedBlock(bytes);
  if (!data) {
    freeLockedBlock(master);
    return nullptr;
  }
  *master = static_cast<Ptr>(data);
  return master;
}

int32_t PrivateHandleSize(Handle h) {
  if (!h) return 0;
  HGLOBAL block = GlobalHandle(*h);
  if (!block) return 0;
  SIZE_T bytes = GlobalSize(block);
  return bytes > SIZE_T(INT32_MAX) ? INT32_MAX : int32_t(bytes);
}

void DisposePrivateHandle(Handle h) {
  if (!h) return;
  if (*h) freeLockedBlock(*h);
  freeLockedBlock(h);
}

Handle AllocHandle(const HandleProcs* procs, int32_t bytes) {
  if (HandleSuiteUsable(procs)) return procs->newProc(bytes);
  Handle h = NewPrivateHandle(bytes);
  if (h) privateHandles().insert(h);
  return h;
}

void FreeHandle(const HandleProcs* procs, Handle h) {
  if (!h) return;
  if (isPrivate(h)) {
    privateHandles().erase(h);
    DisposePrivateHandle(h);
  } else if (HandleSuiteUsable(procs)) {
    procs->disposeProc(h);
  }
}

int32_t HandleSize(const HandleProcs* procs, Handle h) {
  if (!h) return 0;
  if (isPrivate(h)) return PrivateHandleSize(h);
  return HandleSuiteUsable(procs) ? procs->getSizeProc(h) : 0;
}

Ptr LockHandle(const HandleProcs* procs, Handle h, bool moveHigh) {
  if (!h) return nullptr;
  if (isPrivate(h)) return *h;
  return HandleSuiteUsable(procs) ? procs->lockProc(h, moveHigh) : nullptr;
}

void UnlockHandle(const HandleProcs* procs, Handle h) {
  if (h && !isPrivate(h) && HandleSuiteUsable(procs)) procs->unlockProc(h);
}

OSErr AllocBuffer(const BufferProcs* procs, int32_t bytes, BufferID* id) {
  *id = 0;
  if (!BufferSuiteUsable(procs)) return memFullErr;
  return procs->allocateProc(bytes, id);
}

Ptr LockBuffer(const BufferProcs* procs, BufferID id, bool moveHigh) {
  return BufferSuiteUsable(procs) ? procs->lockProc(id, moveHigh) : nullptr;
}

void FreeBuffer(const BufferProcs* procs, BufferID id) {
  if (BufferSuiteUsable(procs)) procs->freeProc(id);
}

int16_t CountDocResources(const ResourceProcs* procs, ResType type) {
  return ResourceSuiteUsable(procs) ? procs->countProc(type) : 0;
}

Handle GetDocResource(const ResourceProcs* procs, ResType type, int16_t index) {
  return ResourceSuiteUsable(procs) ? procs->getProc(type, index) : nullptr;
}

OSErr AddDocResource(const ResourceProcs* procs, ResType type, Handle data) {
  if (!ResourceSuiteUsable(procs)) return memFullErr;
  return procs->addProc(type, data);
}

void DeleteDocResource(const ResourceProcs* procs, ResType type, int16_t index) {
  if (ResourceSuiteUsable(procs)) procs->deleteProc(type, index);
}

Handle HandleFromBuffer(const HandleProcs* procs, const void* bytes, int32_t count) {
  Handle h = AllocHandle(procs, count);
  if (!h) return nullptr;
  Ptr p = LockHandle(procs, h, false);
  if (!p) {
    FreeHandle(procs, h);
    return nullptr;
  }
  if (count > 0) std::memcpy(p, bytes, size_t(count));
  UnlockHandle(procs, h);
  return h;
}

void HandleToStr255(const HandleProcs* procs, Handle h, Str255 out) {
  ClearStr255(out);
  if (!h) return;
  Ptr p = LockHandle(procs, h, false);
  if (p) {
    int32_t n = HandleSize(procs, h);
    if (n > kStr255MaxLength) n = kStr255MaxLength;
    if (n > 0) AppendToStr255(out, p, 0, n);
  }
  UnlockHandle(procs, h);
}

void ClearStr255(Str255 s) {
  s[0] = 0;
  s[1] = 0;
}

void AppendToStr255(Str255 dest, const void* source, int start, int count) {
  int length = dest[0];
  if (count < 0) count = 0;
  if (length + count > 255) count = 255 - length;
  const auto* from = static_cast<const unsigned char*>(source) + start;
  for (int i = 0; i < count; ++i) dest[++length] = from[i];
  if (length == 255) length = 254;
  dest[0] = static_cast<unsigned char>(length);
  dest[length + 1] = 0;
}
