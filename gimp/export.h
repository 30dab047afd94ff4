// The export: a GIMP image as a FITS file through the module, an image
// opened as planes as the planes of one cube.
#pragma once

#include <libgimp/gimp.h>

#include <string>

namespace starvane_gimp {

// Exports the image to PATH: an image opened as planes as the planes of a
// cube, else the drawable (merged first when the run is interactive). Layers
// that no longer match the planes are refused when not interactive, and asked
// about when interactive. False when the user cancels; throws Failure.
bool exportImage(GimpRunMode mode, gint32 image, gint32 drawable, const std::string& path);

}  // namespace starvane_gimp
