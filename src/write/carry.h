// The rest of the source file a save carries: the HDUs before and after the
// edited one, byte for byte, and the planes of a cube the document did not
// open. The plan opens the source the document's record names and checks
// that it is the file the document came from (size, time, the digest of
// the headers the open walked) before a byte is taken from it; a missing or
// changed source carries nothing, and a box says what was not carried.
#pragma once

#include <cstdint>

#include "main/globals.h"
#include "write/save_sink.h"

// Checks the document's record against its source and fills g.carry; the
// source stays open for the copies until carryEnd. `tell`: show the box of
// what cannot be carried. Nothing is recorded as an error but a missing
// memory: a source that cannot be carried leaves the image's save as it
// would be without one.
void planCarry(PluginGlobals& g, bool tell);

// Bytes [from, to) of the source's FITS file, in chunks, into the sink: as
// HDUs as they stand, or (`stored`) as the image's rows in the file's encoding.
OSErr carryCopy(PluginGlobals& g, SaveSink& sink, int64_t from, int64_t to, bool stored);

// Exactly `bytes` of the source's FITS file from `offset`: eofErr when it
// ends first, readErr when it cannot be read.
OSErr carryRead(PluginGlobals& g, int64_t offset, void* buffer, int64_t bytes);

// The HDUs of the source from `from` to `to` (whole HDUs the plan walked),
// each as the walk knows it: its header's cards to END as they stand, END
// clean and blanks after it, its data, the standard's fill.
OSErr carryHdus(PluginGlobals& g, SaveSink& sink, int64_t from, int64_t to);

// Says what the end of the source held that the copies leave out (bytes of
// no HDU, an HDU that cannot be copied whole); nothing when all is carried.
void tellCarryTail(PluginGlobals& g);

// The plan given up because the header kept with the image cannot stand in
// the source's place; `tell`: say so.
void dropCarry(PluginGlobals& g, bool tell);

void carryEnd(PluginGlobals& g);
