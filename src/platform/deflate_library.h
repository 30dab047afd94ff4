// The fastest deflate coders the system offers: ISA-L (libisal.so.2, loaded
// at run time where it is installed, every function checked), else none and
// the module's own zlib stands in. STARVANE_NO_ISAL set to anything but
// empty or 0 keeps to zlib. Windows builds always keep to zlib.
#pragma once

#include "codec/deflate_coders.h"

// ISA-L's coders, or null where they cannot be had (or are turned off).
// Loaded once, at the first call; safe from any thread.
const DeflateCoders* systemDeflateCoders();

// One line on which coders the gzip streams use and, when not ISA-L, why:
// "gzip: ISA-L (libisal.so.2.0.30)", "gzip: zlib 1.2.13 (ISA-L not found: ...)".
const char* deflateCodersNote();
