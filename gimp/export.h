// The export: a GIMP image as a FITS file through the module, an image
// opened as planes as the planes of one cube.
#pragma once

#include <libgimp/gimp.h>

#include <string>
#include <vector>

namespace starvane_gimp {

// The layers of an image opened as planes, when it still is one: gray, and
// every layer the image's size where it stands; bottom layer first.
std::vector<gint32> planeLayers(gint32 image);

// The layers as the planes of one cube, through the module's multichannel save.
void savePlanes(gint32 image, const std::vector<gint32>& layers, const std::string& path);

// One drawable, gray or RGB, as the image.
void save(gint32 image, gint32 drawable, const std::string& path);

}  // namespace starvane_gimp
