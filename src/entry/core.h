// State and operations shared by both editions: the head of every edition's
// PluginGlobals, error recording, the host-suite check, the row buffer and
// the file primitives on the host's handle.
#pragma once

#include <cstdint>

#include "hostapi/hostapi.h"

// The fields every edition's PluginGlobals starts with, in this order.
struct PluginCore {
  FormatRecord* formatRecord;  // the host's record of the current call
  int16_t result;              // this call's result; the first error stands
  BufferID rowBufferID;        // host row buffer, 0 when none
  void* rowBuffer;             // the locked row buffer, null when none
  int32_t rowBufferBytes;      // one row of host samples
};

// True for 0 (go on); otherwise keeps the first error and answers false.
bool recordError(PluginCore& g, OSErr code);

// Buffer suite, advanceState, handle suite: the first missing one shows its
// warning and the step is cancelled.
bool requireHostSuites(PluginCore& g);

// A locked host buffer of columns x sampleBytes bytes.
bool acquireRowBuffer(PluginCore& g, int sampleBytes);
void releaseRowBuffer(PluginCore& g);

// The FormatRecord's description of one row of the row buffer, before the
// first advanceState: whole rows from column 0, no plane stride.
void describeRowTransfer(PluginCore& g, int sampleBytes);

// Rows done out of all, when the host asks for progress.
void reportProgress(const FormatRecord* fr, int32_t done, int32_t total);

// Frees the host's image-resources handle, if any.
void disposeImageResources(PluginCore& g);

// File primitives on the host's handle. `count` is in: asked, out: done.
OSErr fileRead(intptr_t file, int32_t* count, void* buffer);
OSErr fileWrite(intptr_t file, int32_t* count, const void* buffer);
OSErr fileSeek(intptr_t file, int origin, int32_t offset);
