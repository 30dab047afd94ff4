// The host suites: handles, buffers, document resources, scripting
// descriptors, the row exchange and progress, each proc counted in the
// accounting and failing where the faults ask.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "plughost/host_impl.h"

namespace plughost {

Host::Impl::~Impl() {
  for (auto& entry : handles) {
    std::free(*entry.first);
    delete entry.first;
  }
}

Handle Host::Impl::makeHandle(int32_t size, Owner owner) {
  char* data = static_cast<char*>(std::calloc(size_t(size > 0 ? size : 1), 1));
  if (!data) return nullptr;
  Handle h = new (std::nothrow) char*(data);
  if (!h) {
    std::free(data);
    return nullptr;
  }
  handles[h] = HandleInfo{size, 0, owner};
  return h;
}

void Host::Impl::releaseHandle(Handle h) {
  handles.erase(h);
  std::free(*h);
  delete h;
}

HandleInfo* Host::Impl::known(Handle h) {
  auto it = handles.find(h);
  if (it != handles.end()) return &it->second;
  if (h) ++acct.foreignHandleCalls;
  return nullptr;
}

std::vector<char>* Host::Impl::buffer(BufferID id) {
  auto it = buffers.find(id);
  if (it != buffers.end()) return &it->second;
  ++acct.foreignBufferCalls;
  return nullptr;
}

Reader* Host::Impl::reader(PIReadDescriptor token) {
  for (auto& r : readers)
    if (reinterpret_cast<PIReadDescriptor>(r.get()) == token) return r.get();
  ++acct.unexpectedProcCalls;
  return nullptr;
}

namespace {

// Handle suite, version 1.
Handle HOSTAPI newHandle(int32_t size) {
  Host::Impl* s = activeHost();
  if (!s) return nullptr;
  Accounting& a = s->acct;
  int64_t n = a.handlesAllocated + a.handleAllocationsRefused + 1;
  if (size < 0 || n == s->faults.failHandleAllocation) {
    ++a.handleAllocationsRefused;
    return nullptr;
  }
  Handle h = s->makeHandle(size, Owner::Plugin);
  if (h)
    ++a.handlesAllocated;
  else
    ++a.handleAllocationsRefused;
  return h;
}

void HOSTAPI disposeHandle(Handle h) {
  Host::Impl* s = activeHost();
  if (!s || !h) return;
  HandleInfo* info = s->known(h);
  if (!info) return;
  if (info->owner == Owner::Host) {
    ++s->acct.hostHandleDisposals;  // still the host's: leave it be
    return;
  }
  if (info->owner == Owner::Descriptor) {
    ++s->acct.descriptorsDisposed;
    if (s->descriptorParameters.descriptor == h) s->descriptorParameters.descriptor = nullptr;
  } else {
    ++s->acct.handlesDisposed;
  }
  s->releaseHandle(h);
}

int32_t HOSTAPI getHandleSize(Handle h) {
  Host::Impl* s = activeHost();
  HandleInfo* info = s ? s->known(h) : nullptr;
  return info ? info->size : 0;
}

OSErr HOSTAPI setHandleSize(Handle h, int32_t size) {
  Host::Impl* s = activeHost();
  HandleInfo* info = s ? s->known(h) : nullptr;
  if (!info || size < 0) return memFullErr;
  char* grown = static_cast<char*>(std::realloc(*h, size_t(size > 0 ? size : 1)));
  if (!grown) return memFullErr;
  if (size > info->size) std::memset(grown + info->size, 0, size_t(size - info->size));
  *h = grown;
  info->size = size;
  return noErr;
}

Ptr HOSTAPI lockHandle(Handle h, Boolean) {
  Host::Impl* s = activeHost();
  HandleInfo* info = s ? s->known(h) : nullptr;
  if (!info) return nullptr;
  if (++s->acct.handleLocks == s->faults.failHandleLock) return nullptr;
  ++info->locks;
  return *h;
}

void HOSTAPI unlockHandle(Handle h) {
  Host::Impl* s = activeHost();
  HandleInfo* info = s ? s->known(h) : nullptr;
  if (info && info->locks > 0) --info->locks;
}

void HOSTAPI spareHandleProc() {
  if (Host::Impl* s = activeHost()) ++s->acct.unexpectedProcCalls;
}

// Buffer suite, version 2.
OSErr HOSTAPI allocateBuffer(int32_t size, BufferID* id) {
  Host::Impl* s = activeHost();
  if (!s || !id) return memFullErr;
  *id = 0;
  Accounting& a = s->acct;
  int64_t n = a.buffersAllocated + a.bufferAllocationsRefused + 1;
  if (size < 0 || n == s->faults.failBufferAllocation) {
    ++a.bufferAllocationsRefused;
    return memFullErr;
  }
  try {
    s->buffers[s->nextBuffer].assign(size_t(size > 0 ? size : 1), 0);
  } catch (const std::bad_alloc&) {
    s->buffers.erase(s->nextBuffer);
    ++a.bufferAllocationsRefused;
    return memFullErr;
  }
  *id = s->nextBuffer++;
  ++a.buffersAllocated;
  return noErr;
}

Ptr HOSTAPI lockBuffer(BufferID id, Boolean) {
  Host::Impl* s = activeHost();
  std::vector<char>* b = s ? s->buffer(id) : nullptr;
  return b ? b->data() : nullptr;
}

void HOSTAPI unlockBuffer(BufferID id) {
  if (Host::Impl* s = activeHost()) s->buffer(id);
}

void HOSTAPI freeBuffer(BufferID id) {
  Host::Impl* s = activeHost();
  if (!s || !s->buffer(id)) return;
  s->buffers.erase(id);
  ++s->acct.buffersFreed;
}

int32_t HOSTAPI bufferSpace() { return kBufferSpace; }

// Document resource suite, version 3.
std::vector<std::vector<uint8_t>>* resourceList(ResType type) {
  Host::Impl* s = activeHost();
  if (!s || !s->doc) return nullptr;
  return &s->doc->resources[type];
}

int16_t HOSTAPI countResources(ResType type) {
  auto* list = resourceList(type);
  return list ? int16_t(std::min<size_t>(list->size(), 32767)) : 0;
}

Handle HOSTAPI getResource(ResType type, int16_t index) {
  auto* list = resourceList(type);
  if (!list || index < 1 || size_t(index) > list->size()) return nullptr;
  const std::vector<uint8_t>& bytes = (*list)[size_t(index - 1)];
  Host::Impl* s = activeHost();
  Handle h = s->makeHandle(int32_t(bytes.size()), Owner::Host);
  if (!h) return nullptr;
  if (!bytes.empty()) std::memcpy(*h, bytes.data(), bytes.size());
  s->hostOwned.push_back(h);
  return h;
}

void HOSTAPI deleteResource(ResType type, int16_t index) {
  auto* list = resourceList(type);
  if (list && index >= 1 && size_t(index) <= list->size()) list->erase(list->begin() + (index - 1));
}

OSErr HOSTAPI addResource(ResType type, Handle data) {
  auto* list = resourceList(type);
  Host::Impl* s = activeHost();
  HandleInfo* info = s ? s->known(data) : nullptr;
  if (!list || !info) return memFullErr;
  if (++s->acct.resourceAdds == s->faults.failResourceAdd) return memFullErr;
  const auto* p = reinterpret_cast<const uint8_t*>(*data);
  list->emplace_back(p, p + info->size);
  return noErr;
}

// Scripting descriptors, version 0.
PIReadDescriptor HOSTAPI openReader(PIDescriptorHandle, const DescriptorKeyID*) {
  Host::Impl* s = activeHost();
  if (!s) return nullptr;
  ++s->acct.descriptorOpens;
  if (s->faults.descriptor.openFails) return nullptr;
  s->readers.push_back(std::make_unique<Reader>());
  s->readers.back()->items = s->descriptorItems;
  return reinterpret_cast<PIReadDescriptor>(s->readers.back().get());
}

OSErr HOSTAPI closeReader(PIReadDescriptor token) {
  Host::Impl* s = activeHost();
  if (!s) return noErr;
  ++s->acct.descriptorCloses;
  if (Reader* r = s->reader(token))
    s->readers.erase(std::find_if(s->readers.begin(), s->readers.end(),
                                  [r](const auto& p) { return p.get() == r; }));
  return s->faults.descriptor.closeResult;
}

Boolean HOSTAPI getKey(PIReadDescriptor token, DescriptorKeyID* key, DescType* type, int32_t* flags) {
  Host::Impl* s = activeHost();
  Reader* r = s ? s->reader(token) : nullptr;
  if (!r || r->next >= r->items.size()) return 0;
  if (key) *key = r->items[r->next].key;
  if (type) *type = r->items[r->next].type;
  if (flags) *flags = 0;
  ++r->next;
  ++s->acct.descriptorKeysRead;
  return 1;
}

// The key getKey answered last; null (a call out of turn) before the first.
const DescriptorItem* currentItem(PIReadDescriptor token) {
  Host::Impl* s = activeHost();
  Reader* r = s ? s->reader(token) : nullptr;
  if (!r || r->next == 0 || r->next > r->items.size()) {
    if (s && r) ++s->acct.unexpectedProcCalls;
    return nullptr;
  }
  return &r->items[r->next - 1];
}

OSErr HOSTAPI getInteger(PIReadDescriptor token, int32_t* value) {
  const DescriptorItem* item = currentItem(token);
  if (!item) return errMissingParameter;
  if (item->type != FourCC("long")) return errWrongDataType;
  if (value) *value = item->integer;
  return noErr;
}

OSErr HOSTAPI getString(PIReadDescriptor token, unsigned char* value) {
  const DescriptorItem* item = currentItem(token);
  if (!item) return errMissingParameter;
  if (item->type != FourCC("TEXT")) return errWrongDataType;
  if (value) {
    const size_t n = std::min<size_t>(item->text.size(), 255);
    value[0] = static_cast<unsigned char>(n);
    std::memcpy(value + 1, item->text.data(), n);
  }
  return noErr;
}

OSErr HOSTAPI unexpectedDescriptorProc(void*, void*) {
  if (Host::Impl* s = activeHost()) ++s->acct.unexpectedProcCalls;
  return errMissingParameter;
}

}  // namespace

BufferProcs hostBufferProcs() {
  return BufferProcs{2, 5, &allocateBuffer, &lockBuffer, &unlockBuffer, &freeBuffer, &bufferSpace};
}

HandleProcs hostHandleProcs() {
  return HandleProcs{1,           8,           &newHandle,    &disposeHandle, &getHandleSize,
                     &setHandleSize, &lockHandle, &unlockHandle, {&spareHandleProc, &spareHandleProc}};
}

ResourceProcs hostResourceProcs() {
  return ResourceProcs{3, 4, &countResources, &getResource, &deleteResource, &addResource};
}

ReadDescriptorProcs hostReadDescriptorProcs() {
  ReadDescriptorProcs p{};
  p.readDescriptorProcsVersion = 0;
  p.numReadDescriptorProcs = kReadDescriptorProcCount;
  p.openReadDescriptorProc = &openReader;
  p.closeReadDescriptorProc = &closeReader;
  p.getKeyProc = &getKey;
  p.getIntegerProc = &getInteger;
  p.getStringProc = &getString;
  for (DescriptorValueProc* proc : {&p.getFloatProc, &p.getUnitFloatProc, &p.getBooleanProc,
                                    &p.getTextProc, &p.getAliasProc, &p.getEnumeratedProc,
                                    &p.getClassProc, &p.getSimpleReferenceProc, &p.getObjectProc,
                                    &p.getCountProc, &p.getPinnedIntegerProc, &p.getPinnedFloatProc,
                                    &p.getPinnedUnitFloatProc})
    *proc = &unexpectedDescriptorProc;
  return p;
}

WriteDescriptorProcs hostWriteDescriptorProcs() {
  WriteDescriptorProcs p{};
  p.writeDescriptorProcsVersion = 0;
  p.numWriteDescriptorProcs = kWriteDescriptorProcCount;
  for (auto& proc : p.procs) proc = &unexpectedDescriptorProc;
  return p;
}

// Row exchange: reading takes the described row into the document, writing
// fills `data` with it.
OSErr HOSTAPI hostAdvanceState() {
  Host::Impl* s = activeHost();
  if (!s) return userCanceledErr;
  Accounting& a = s->acct;
  ++a.advanceCalls;
  if (s->faults.raiseSignal != 0 && a.advanceCalls == s->faults.raiseSignalCall) std::raise(s->faults.raiseSignal);
  if (a.advanceCalls == s->faults.truncateSourceCall && !s->openPath.empty()) {
    std::error_code ignored;
    std::filesystem::resize_file(s->openPath, uint64_t(s->faults.truncateSourceBytes), ignored);
  }
  if (gCancelRequested) {
    if (s->run) s->run->hostCancelled = true;
    return userCanceledErr;
  }
  if (a.advanceCalls == s->faults.advanceFailCall) {
    if (s->run && s->faults.advanceFailCode == userCanceledErr) s->run->hostCancelled = true;
    return s->faults.advanceFailCode;
  }
  const FormatRecord& r = s->record;
  if (!r.data) return noErr;
  Document* doc = s->doc;
  const Rect& rect = r.theRect;
  bool fits = doc && doc->hasImage() && rect.top >= 0 && rect.left >= 0 && rect.top < rect.bottom &&
              rect.left < rect.right && rect.bottom <= doc->height && rect.right <= doc->width &&
              r.loPlane >= 0 && r.loPlane <= r.hiPlane && r.hiPlane < doc->planes;
  if (!fits) {
    ++a.rowFailures;
    return kRowRejected;
  }
  const bool wide = doc->depth == 16;
  const int hostBytes = doc->depth == 32 ? 4 : wide ? 2 : 1;
  const bool writing = s->writing;
  const bool keep = s->keepRecords;
  auto* base = static_cast<uint8_t*>(r.data);
  // Samples side by side (colBytes the sample size) and stored at the
  // document's depth: whole-row copies. The general walk gives the same.
  const int stored = doc->samples.sampleBytes();
  const bool packed = r.colBytes == hostBytes && stored == hostBytes;
  const size_t columns = size_t(rect.right - rect.left);
  for (int row = rect.top; row < rect.bottom; ++row) {
    for (int plane = r.loPlane; plane <= r.hiPlane; ++plane) {
      if (packed) {
        uint8_t* p = base + ptrdiff_t(row - rect.top) * r.rowBytes +
                     ptrdiff_t(plane - r.loPlane) * r.planeBytes;
        uint8_t* samples = doc->samples.data() + doc->index(plane, row, rect.left) * size_t(stored);
        if (writing)
          std::memcpy(p, samples, columns * size_t(stored));
        else
          std::memcpy(samples, p, columns * size_t(stored));
      } else {
        for (int col = rect.left; col < rect.right; ++col) {
          uint8_t* p = base + ptrdiff_t(row - rect.top) * r.rowBytes +
                       ptrdiff_t(col - rect.left) * r.colBytes +
                       ptrdiff_t(plane - r.loPlane) * r.planeBytes;
          if (hostBytes == 4) {
            uint8_t* sample = doc->samples.data() + doc->index(plane, row, col) * 4;
            if (writing)
              std::memcpy(p, sample, 4);
            else
              std::memcpy(sample, p, 4);
            continue;
          }
          Samples::Ref sample = doc->at(plane, row, col);
          if (writing) {
            const uint16_t v = sample;
            if (wide)
              std::memcpy(p, &v, 2);
            else
              *p = uint8_t(v);
          } else if (wide) {
            uint16_t v;
            std::memcpy(&v, p, 2);
            sample = v;
          } else {
            sample = *p;
          }
        }
      }
      if (keep) ++a.rowsDelivered[{plane, row}];
    }
  }
  return noErr;
}

void HOSTAPI hostProgress(int32_t done, int32_t total) {
  Host::Impl* s = activeHost();
  if (!s) return;
  Host& h = s->host;
  if (s->keepRecords) s->acct.progress.emplace_back(done, total);
  if (h.onProgress) h.onProgress(done, total);
  if (!h.progressBar || total <= 0 || !stderrIsTerminal()) return;
  constexpr int kWidth = 40;
  int64_t clamped = std::clamp<int64_t>(done, 0, total);
  int filled = int(clamped * kWidth / total);
  int percent = int(clamped * 100 / total);
  if (percent == s->progressPercent) return;  // redraw only when it shows a change
  s->progressPercent = percent;
  std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
               kWidth - filled, "", percent);
  s->progressDrawn = true;
}

Boolean HOSTAPI hostAbort() {
  Host::Impl* s = activeHost();
  if (!s) return 0;
  ++s->acct.abortCalls;
  const bool cancel = gCancelRequested ||
                      (s->faults.abortFromCall > 0 && s->acct.abortCalls >= s->faults.abortFromCall);
  if (cancel && s->run) s->run->hostCancelled = true;
  return cancel;
}

}  // namespace plughost
