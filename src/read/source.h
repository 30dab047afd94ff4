// The FITS file an open reads: the host's file as it stands, or the FITS file
// inside a gzip stream, inflated as it is read. Positions count in the FITS
// file; one source is open at a time, from ReadStart to ReadFinish.
#pragma once

#include <cstdint>

#include "main/globals.h"

// Opens the host's file at its start: a gzip stream (1F 8B) is followed
// into. False when the stream cannot be begun (the error recorded, and a
// message shown unless `quiet`).
bool sourceOpen(PluginGlobals& g, bool quiet = false);
bool sourceIsGzip();

// Reads up to `bytes` at the position, which moves on by the count read;
// `*got` is short only at the end of the FITS file. A read error, a corrupt
// stream or a failed check answers its code (a message shown for a stream).
OSErr sourceRead(PluginGlobals& g, void* buffer, int64_t bytes, int64_t* got);
// Moves to `offset`; in a stream, forward by inflating, back by starting over.
OSErr sourceSeek(PluginGlobals& g, int64_t offset);

// The FITS file's length: the host's file measured. False when it cannot
// be known, as for a stream, whose length only its inflating tells.
bool sourceLength(PluginGlobals& g, int64_t* length);

// A stream inflated from the position to its end, every member's CRC and
// length checked: false (the error recorded, a message shown) when one
// differs or the stream is cut or corrupt. True at once for a plain file.
bool sourceCheckEnd(PluginGlobals& g);

// The position in the FITS file: its length once sourceCheckEnd has run.
int64_t sourcePosition();

void sourceClose();

// The host's code for a failed tile decode (a TileResult) or gzip stream (a
// GzipResult, `fromGzip`): eofErr for data that end early, readErr, memFullErr,
// and formatCannotRead for anything else.
OSErr archiveResultCode(int result, bool fromGzip);

struct TiledImage;
// The description of the tile-compressed image being opened.
TiledImage* tiledImage();

// The image's data array from its first byte: the source from the data's
// offset, or tiles decoded from the table there. False (the error recorded,
// a message shown) when the tiles cannot be begun.
bool dataBegin(PluginGlobals& g);
// The next bytes of the data array, as sourceRead; a broken tile is an
// error with a message, and nothing of its row of tiles is handed out.
OSErr dataRead(PluginGlobals& g, void* buffer, int64_t bytes, int64_t* got);
void dataEnd();
