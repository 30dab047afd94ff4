// The layout a save writes, from the file name: `.fz` (any case) a
// tile-compressed image, `.gz` the FITS file gzipped, any other name plain
// FITS. A name whose last two suffixes both compress (`.fz.gz`, `.gz.fz`,
// `.gz.gz` ...) is refused: one file cannot be both, and neither reading of
// such a name is what all tools take it for.
#pragma once

#include "main/globals.h"

enum class SaveLayout { plain, gzip, tiled, doubled };

SaveLayout saveLayoutOf(const FormatRecord* fr);

// A doubled compression suffix refused with a message (userCanceledErr);
// false when the name can be saved.
bool refuseSaveName(PluginGlobals& g);
