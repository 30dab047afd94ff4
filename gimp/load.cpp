#include "load.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "plughost/fits_info.h"
#include "session.h"

namespace starvane_gimp {

namespace {

using plughost::Document;

void attachHeader(gint32 image, const Document& doc) {
  const std::string cards = starvane_gimp::headerParasite(doc);
  if (!cards.empty()) attachParasite(image, starvane_gimp::kHeaderParasite, cards);
  const auto record = doc.resources.find(plughost::kSourceRecordResource);
  if (record != doc.resources.end() && !record->second.empty()) {
    const std::vector<uint8_t>& bytes = record->second.front();
    attachParasite(image, starvane_gimp::kSourceParasite, std::string(bytes.begin(), bytes.end()));
  }
}

void fillImage(gint32 image, const Document& doc, const std::string& path) {
  const bool rgb = doc.planes == 3;
  gimp_image_set_filename(image, path.c_str());
  std::string name = std::filesystem::path(path).filename().string();
  gint32 layer = gimp_layer_new(image, name.c_str(), doc.width, doc.height,
                                rgb ? GIMP_RGB_IMAGE : GIMP_GRAY_IMAGE, 100.0, GIMP_LAYER_MODE_NORMAL);
  gimp_image_insert_layer(image, layer, -1, 0);

  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  const Babl* format = documentFormat(doc.planes, doc.depth, doc.depth == 32, nullptr);
  for (int32_t row = 0; row < doc.height; row += stripRows()) {
    int32_t rows = std::min(stripRows(), doc.height - row);
    std::vector<uint8_t> pixels = starvane_gimp::interleavedRows(doc, row, rows);
    gegl_buffer_set(buffer, GEGL_RECTANGLE(0, row, doc.width, rows), 0, format, pixels.data(),
                    GEGL_AUTO_ROWSTRIDE);
  }
  g_object_unref(buffer);
  attachHeader(image, doc);
}

gint32 newImage(const Document& doc, bool rgb) {
  // Floats are physical values: linear, as GIMP's float precision is meant.
  gint32 image = gimp_image_new_with_precision(doc.width, doc.height, rgb ? GIMP_RGB : GIMP_GRAY,
                                               doc.depth == 32   ? GIMP_PRECISION_FLOAT_LINEAR
                                               : doc.depth == 16 ? GIMP_PRECISION_U16_GAMMA
                                                                 : GIMP_PRECISION_U8_GAMMA);
  if (image < 0) throw Failure{"GIMP made no image of " + std::to_string(doc.width) + " x " +
                               std::to_string(doc.height)};
  return image;
}

void checkDepth(const Document& doc) {
  if (doc.depth != 8 && doc.depth != 16 && doc.depth != 32)
    throw Failure{"the module delivered " + std::to_string(doc.depth) + "-bit samples; GIMP takes 8, 16 or 32"};
}

// GIMP holds floats in every mode an open delivers: data of more than 16
// bits come as their physical values.
plughost::OpenChoice withFloats(plughost::OpenChoice choice) {
  choice.floatModes = plughost::kHostFloatModes;
  return choice;
}

// One plane of the document as a gray layer "plane N", put on top.
void addPlaneLayer(gint32 image, const Document& doc, int plane, int number) {
  const std::string name = "plane " + std::to_string(number);
  gint32 layer = gimp_layer_new(image, name.c_str(), doc.width, doc.height, GIMP_GRAY_IMAGE, 100.0,
                                GIMP_LAYER_MODE_NORMAL);
  gimp_image_insert_layer(image, layer, -1, 0);
  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  const Babl* format = documentFormat(1, doc.depth, doc.depth == 32, nullptr);
  for (int32_t row = 0; row < doc.height; row += stripRows()) {
    int32_t rows = std::min(stripRows(), doc.height - row);
    std::vector<uint8_t> pixels = starvane_gimp::planeRows(doc, plane, row, rows);
    gegl_buffer_set(buffer, GEGL_RECTANGLE(0, row, doc.width, rows), 0, format, pixels.data(),
                    GEGL_AUTO_ROWSTRIDE);
  }
  g_object_unref(buffer);
}

// Every plane as a layer: one open of every plane when a document holds
// them all (the property list's channels), else one open per plane.
gint32 loadLayers(Session& s, const std::string& path, const LoadChoice& choice, int64_t planes) {
  plughost::OpenChoice all = withFloats(choice.open);
  const int64_t most = starvane_gimp::mostChannels(s.plugin, plugInModeMultichannel);
  Document doc;
  gint32 image = -1;
  try {
    if (planes <= most) {
      all.planes = 0;
      s.host.scriptKeys = all.keys();
      s.check(s.host.open(path, doc));
      checkDepth(doc);
      image = newImage(doc, false);
      for (int p = 0; p < doc.planes; ++p) addPlaneLayer(image, doc, p, p + 1);
    } else {
      for (int64_t p = 1; p <= planes; ++p) {
        all.planes = int32_t(p);
        s.host.scriptKeys = all.keys();
        s.check(s.host.open(path, doc));
        checkDepth(doc);
        if (image < 0) image = newImage(doc, false);
        addPlaneLayer(image, doc, 0, int(p));
      }
    }
    gimp_image_set_filename(image, path.c_str());
    // Opened a plane at a time, the last open's record names one plane, not
    // the layers: the export writes the cube alone.
    if (planes > most) doc.resources.erase(plughost::kSourceRecordResource);
    attachHeader(image, doc);
    attachParasite(image, kPlanesParasite, std::to_string(planes));
  } catch (...) {
    if (image >= 0) gimp_image_delete(image);  // a failed open leaves no image behind
    throw;
  }
  return image;
}

}  // namespace

gint32 load(const std::string& path, const LoadChoice& choice) {
  gchar* shown = g_strdup_printf("Opening '%s'", gimp_filename_to_utf8(path.c_str()));
  Session s(shown);
  g_free(shown);
  Document doc;
  s.check(s.host.filterFile(path));
  if (choice.layers) {
    // The planes the chosen image holds, from its header.
    int64_t planes = 0;
    try {
      const ImageRequest request = plughost::requestOf(choice.open);
      const plughost::FileListing listing = plughost::listHdus(path, &request);
      const int64_t index = plughost::chosenHdu(listing, request);
      if (index >= 0) planes = listing.hdus[size_t(index)].planes;
    } catch (const plughost::Error&) {
    }
    // An image the file lacks: the module's open says so.
    if (planes >= 1) return loadLayers(s, path, choice, planes);
  }
  s.host.scriptKeys = withFloats(choice.open).keys();
  s.check(s.host.open(path, doc));
  // A file of more planes than the image holds says so, as plughost's open
  // line does, so that nobody saves over a cube without knowing.
  if (std::optional<int64_t> inFile = plughost::planesInFile(doc); inFile && *inFile != doc.planes) {
    const std::string said = std::to_string(*inFile) + " planes in the file, " + std::to_string(doc.planes) + " opened";
    gimp_message(said.c_str());
  }
  if (doc.planes != 1 && doc.planes != 3)
    throw Failure{"the module delivered " + std::to_string(doc.planes) + " planes; GIMP takes 1 or 3"};
  checkDepth(doc);

  gint32 image = newImage(doc, doc.planes == 3);
  try {
    fillImage(image, doc, path);
  } catch (...) {
    gimp_image_delete(image);  // a failed open leaves no image behind
    throw;
  }
  return image;
}

}  // namespace starvane_gimp
