// The open: a FITS file's image as a GIMP image, or a cube's planes as its
// layers, with the header as a parasite.
#pragma once

#include <libgimp/gimp.h>

#include <string>

#include "plughost/plughost.h"

namespace starvane_gimp {

// What the user or a script chose to open.
struct LoadChoice {
  plughost::OpenChoice open;  // HDU and planes, as the module's descriptor keys
  bool layers = false;        // every plane, as layers
};

// The new image; throws Failure (or plughost::Error) with what went wrong,
// leaving no image behind.
gint32 load(const std::string& path, const LoadChoice& choice);

}  // namespace starvane_gimp
