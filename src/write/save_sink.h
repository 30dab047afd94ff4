// A save is one sink driven front to back. The layout is chosen once
// (sinkOpen); the save then puts into it, in file order, the HDUs that go
// as they stand (a kept primary header, HDUs copied from the source), the
// edited image's header, its rows, its fill, more HDUs as they stand, and
// closes it. Only the sink knows what it does with the bytes: the plain
// layout writes them, the gzip layout deflates them, the tiled layout codes
// the image's rows as RICE_1 tiles and writes the rest as it comes.
#pragma once

#include <cstdint>

#include "fits/fz_header.h"
#include "fits/header_write.h"
#include "main/globals.h"
#include "write/save_layout.h"

struct SaveSink;

// What a layout does with the edited image; HDUs as they stand go to `out`.
struct SinkOps {
  // The image's plain header, whole blocks of cards.
  OSErr (*imageBegin)(SaveSink& s, const char* cards, int64_t count);
  // Rows in file order: host samples (encoded in place when the layout
  // needs it), or `stored`: bytes already in the file's encoding.
  OSErr (*rows)(SaveSink& s, void* rows, int64_t bytes, bool stored);
  // The image's data complete: their fill, and what the layout patches.
  OSErr (*imageEnd)(SaveSink& s);
  // The last bytes (the gzip trailer).
  OSErr (*finish)(SaveSink& s);
  void (*release)(SaveSink& s);
};

struct SaveSink {
  SaveLayout layout;
  SaveImage image;     // as written: the planes copied from the source included
  intptr_t file;       // the host's file
  ByteSink out;        // the FITS file's bytes, in order
  const SinkOps* ops;
  void* state;         // the layout's own
};

// The layout's sink onto the host's file (memFullErr when its state cannot
// be had; nothing is then to be released).
OSErr sinkOpen(SaveSink& s, SaveLayout layout, intptr_t file, const SaveImage& image);
// Bytes of HDUs that go as they stand.
OSErr sinkHdu(SaveSink& s, const void* bytes, int64_t count);
OSErr sinkImageBegin(SaveSink& s, const char* cards, int64_t count);
OSErr sinkRows(SaveSink& s, void* rows, int64_t bytes, bool stored);
OSErr sinkImageEnd(SaveSink& s);
OSErr sinkFinish(SaveSink& s);
void sinkClose(SaveSink& s);

// The layouts' own openings (save_sink.cpp, gzip_sink.cpp, tiled_sink.cpp).
OSErr plainSinkOpen(SaveSink& s);
OSErr gzipSinkOpen(SaveSink& s);
OSErr tiledSinkOpen(SaveSink& s);
// The table's layout for an image: tiles of a row each (RICE_1, GZIP_2 for floats).
FzLayout fzLayoutOf(const SaveImage& image);
// The most bytes one row's tile takes coded.
int64_t tileBoundOf(const FzLayout& layout);
// The plain layout's handling of the image, which the gzip layout shares.
const SinkOps* plainSinkOps();
