// Saves in the layout the file name asks: `.fz` (any case) a tile-compressed
// image, `.gz` the FITS file gzipped, any other name plain FITS. A name
// whose last two suffixes both compress (`.fz.gz`, `.gz.fz`, `.gz.gz` ...)
// is refused: one file cannot be both, and neither reading of such a name
// is what all tools take it for.
#pragma once

#include <cstdint>

#include "main/globals.h"

enum class SaveLayout { plain, gzip, tiled, doubled };

SaveLayout saveLayoutOf(const FormatRecord* fr);

// A doubled compression suffix refused with a message (userCanceledErr);
// false when the name can be saved.
bool refuseSaveName(PluginGlobals& g);

// The bytes the save writes in the layout: `plainBytes` the plain file's
// headers and data without the last block's fill. Tile-compressed:
// an upper bound and the least it can take; gzip: deflate's upper bound and
// the gzip wrapper's bytes; plain: the exact size both.
void estimateLayout(PluginGlobals& g, SaveLayout layout, int64_t plainBytes, int64_t* least,
                    int64_t* most);

// The output of a plain or gzip save: every byte goes through outputWrite.
bool outputBegin(PluginGlobals& g, SaveLayout layout);
OSErr outputWrite(const void* bytes, int64_t count);
// The gzip trailer written; the state freed (also after an error).
void outputFinish(PluginGlobals& g);

// The tile-compressed save: the headers in the store (a primary one before
// the image's, or the image's alone) and the rows the host hands over.
void writeTiledFile(PluginGlobals& g, bool topDown);
