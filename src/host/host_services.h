// Everything the module takes from the host goes through here: handles (with
// a private fallback on operating-system memory when the handle suite is not
// usable), row buffers, document resources, and counted strings.
#pragma once

#include <cstdint>

#include "hostapi/hostapi.h"

// Counted string: length byte L (0..254), characters at 1..L, a zero at L+1.
typedef unsigned char Str255[256];
constexpr int kStr255MaxLength = 254;

// Suite tests. `newer`, when given, is set when the suite's version is above
// the one the module understands.
bool HandleSuiteUsable(const HandleProcs* procs, bool* newer = nullptr);
bool BufferSuiteUsable(const BufferProcs* procs, bool* newer = nullptr);
bool ResourceSuiteUsable(const ResourceProcs* procs, bool* newer = nullptr);

// Private blocks: a locked master block whose first word holds the address of
// a locked data block, both movable and zero-filled.
Handle NewPrivateHandle(int64_t bytes);
int32_t PrivateHandleSize(Handle h);
void DisposePrivateHandle(Handle h);

// Handles. A handle made by the fallback is always sized, locked and freed as
// a private block; a host handle only ever goes back through the host suite.
Handle AllocHandle(const HandleProcs* procs, int32_t bytes);
void FreeHandle(const HandleProcs* procs, Handle h);
int32_t HandleSize(const HandleProcs* procs, Handle h);
Ptr LockHandle(const HandleProcs* procs, Handle h, bool moveHigh);
void UnlockHandle(const HandleProcs* procs, Handle h);

// Row buffers.
OSErr AllocBuffer(const BufferProcs* procs, int32_t bytes, BufferID* id);
Ptr LockBuffer(const BufferProcs* procs, BufferID id, bool moveHigh);
void FreeBuffer(const BufferProcs* procs, BufferID id);

// Document resources; indexes count from 1.
int16_t CountDocResources(const ResourceProcs* procs, ResType type);
Handle GetDocResource(const ResourceProcs* procs, ResType type, int16_t index);
OSErr AddDocResource(const ResourceProcs* procs, ResType type, Handle data);
void DeleteDocResource(const ResourceProcs* procs, ResType type, int16_t index);

// A handle holding a copy of `bytes` bytes; null when none can be had.
Handle HandleFromBuffer(const HandleProcs* procs, const void* bytes, int32_t count);
// At most 254 bytes of a handle; empty for a null or unlockable handle.
void HandleToStr255(const HandleProcs* procs, Handle h, Str255 out);

void ClearStr255(Str255 s);
// Appends `count` bytes of `source` from `start`; the result keeps the
// 254-character cap.
void AppendToStr255(Str255 dest, const void* source, int start, int count);
