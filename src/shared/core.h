// State and operations shared by both editions: the head of every edition's
// PluginGlobals, error recording, the host-suite check, the file primitives
// on the host's handle, and the one loop that moves rows to or from the host.
#pragma once

#include <cstddef>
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

// Frees the host's image-resources handle, if any.
void disposeImageResources(PluginCore& g);

// File primitives on the host's handle. `count` is in: asked, out: done.
OSErr fileRead(intptr_t file, int32_t* count, void* buffer);
OSErr fileWrite(intptr_t file, int32_t* count, const void* buffer);
OSErr fileSeek(intptr_t file, int origin, int32_t offset);
// Up to `bytes` (as many as the 32-bit primitive takes at once): the count
// read, 0 at the end, -1 on a failure; the pull a gzip stream reads through.
int64_t filePull(intptr_t file, void* buffer, int64_t bytes);
// From the position by `delta` (either way), in steps a 32-bit offset holds,
// so that files past 2 GiB are reached; false when the system refuses one.
bool fileSeekBy(intptr_t file, int64_t delta);
// All `count` bytes, in pieces the 32-bit primitive takes; the first failure.
OSErr fileWriteAll(intptr_t file, const void* bytes, int64_t count);

// Where a save's bytes go, front to back: the host's file, or a layout's
// coder in front of it. `written` counts every byte put, so that the fill
// of the last block is known from the sink alone.
struct ByteSink {
  OSErr (*put)(void* context, const void* bytes, int64_t count);
  void* context;
  int64_t written;
};

// A sink onto the host's file at its position.
ByteSink fileSink(intptr_t* file);
OSErr sinkPut(ByteSink& sink, const void* bytes, int64_t count);
OSErr sinkZeros(ByteSink& sink, int64_t count);
// Zeros up to the next whole block of what the sink took: the one fill of
// every save.
OSErr sinkFill(ByteSink& sink);

// The save's own writes at the file's position, when no error stands: a
// write the system answers short (a full disk, a file-size limit) records
// writErr, in both editions, whichever part of the file it was.
bool writeBytes(PluginCore& g, const void* bytes, int64_t count);
// Zero bytes from `written`, the file's length so far, up to the next whole block.
void writeFill(PluginCore& g, int64_t written);

// The bytes of a data array of 8- or 16-bit samples, in 64 bits.
int64_t dataArrayBytes(int64_t columns, int64_t rows, int64_t planes, int depth);
// The plain file's bytes: the image's samples plus `headerBytes` (the fill
// of the last block is not counted).
int64_t plainSaveBytes(const FormatRecord* fr, int64_t headerBytes);
// The save's estimate, the least and the most bytes it writes. The host's
// fields are 32-bit: a larger file saturates.
void answerEstimate(PluginCore& g, int64_t least, int64_t most);

// The path the host's fileSpec holds (a length byte, then the path, ended by
// NUL), cut to `bytes` - 1; empty when the host gives none.
void hostFilePath(const FormatRecord* fr, char* out, size_t bytes);

// The length of the file the host's fileSpec names; false when it cannot be
// measured (`length` then stays as it was).
bool measureHostFile(const FormatRecord* fr, int64_t* length);

struct CardMends;

// An edition's words for the box that tells how a kept header was mended
// before a save: the opening, the counts' parts (each with its %lld), the
// part for the edition's own further mend, and the caption.
struct MendTexts {
  const char* opening;
  const char* mended;
  const char* dropped;
  const char* further;
  const char* caption;
};

// One box for every mend of the kept header, none when there was none;
// `further` says whether the edition's own further mend was made.
void tellHeaderMends(const CardMends& mends, bool further, const MendTexts& texts);

// Reads the next 80 bytes; a short read records eofErr.
bool readCard(PluginCore& g, char* card);
// The file test: the first card of the host's file is a FITS signature
// (formatCannotRead otherwise; eofErr for a file under one card).
void testFitsFile(PluginCore& g);

// What a row transfer does with the row buffer for each row: a reader fills
// it before the host takes it, a writer takes it after the host filled it.
// Answers false once it has recorded an error.
typedef bool (*RowStep)(PluginCore& g, void* context);

// Rows a writer gathered, in file order, to be written in one go.
// Gathered writes go to the file about a mebibyte at a time: large writes
// cost the system less per byte, and the buffer stays small beside the image.
constexpr int64_t kGatherBytes = 1 << 20;

typedef OSErr (*RowsGathered)(PluginCore& g, void* context, const void* rows, int64_t bytes);

struct RowTransfer {
  bool toHost;      // reading: rows go to the host; writing: they come from it
  int16_t planes;
  int16_t rows;     // of each plane
  int sampleBytes;  // of a host sample
  bool topDown;     // file row 0 is the top host row (else the bottom one)
  RowStep step;
  void* context;
  // Writing only: when set, the host fills consecutive rows of one larger
  // buffer, handed to `gathered` when full and at the end.
  RowsGathered gathered = nullptr;
  // Reading only: the rows the host buffer holds. Before each step
  // g.rowBuffer is the buffer's start; the step may point it at the row of
  // the buffer it hands over.
  int64_t bufferRows = 1;
  // The progress this pass starts from and the whole save's count (0: this
  // pass's rows x planes alone), for a save that asks the host twice.
  int32_t progressBase = 0;
  int32_t progressTotal = 0;
};

// Every row of every plane in file order, through a locked host row buffer
// (of one row unless the transfer says more): the step and advanceState in the direction's order, the
// progress after each row (counting 1 to rows x planes), and the first error
// (a cancel included) ending the loop after its row; rows gathered before
// an error are still handed on, and a failure there is what the call
// answers, as it would have been had each row gone on its own. FITS row 0 is the
// bottom of the image, as viewers show it: host row k is file row
// rows - 1 - k, unless the header says the rows run top down.
void transferRows(PluginCore& g, const RowTransfer& transfer);
