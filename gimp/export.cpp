#include "export.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge.h"
#include "session.h"

namespace starvane_gimp {

namespace {

using plughost::Document;

const char* precisionName(GimpPrecision p) {
  switch (p) {
    case GIMP_PRECISION_U32_LINEAR:
    case GIMP_PRECISION_U32_GAMMA: return "32-bit integer";
    case GIMP_PRECISION_HALF_LINEAR:
    case GIMP_PRECISION_HALF_GAMMA: return "16-bit floating point";
    case GIMP_PRECISION_FLOAT_LINEAR:
    case GIMP_PRECISION_FLOAT_GAMMA: return "32-bit floating point";
    case GIMP_PRECISION_DOUBLE_LINEAR:
    case GIMP_PRECISION_DOUBLE_GAMMA: return "64-bit floating point";
    default: return "this";
  }
}

// 8 or 16 bits, and whether GIMP holds the values linear, from its precision.
int saveDepth(gint32 image, bool* linear) {
  int depth = 16;
  *linear = false;
  GimpPrecision precision = gimp_image_get_precision(image);
  switch (precision) {
    case GIMP_PRECISION_U8_LINEAR: depth = 8; *linear = true; break;
    case GIMP_PRECISION_U8_GAMMA: depth = 8; break;
    case GIMP_PRECISION_U16_LINEAR: *linear = true; break;
    case GIMP_PRECISION_U16_GAMMA: break;
    default: {
      std::string note = std::string("Starvane FITS saves 8- and 16-bit integer images: the ") +
                         precisionName(precision) + " image is saved as 16-bit integer.";
      gimp_message(note.c_str());
    }
  }
  return depth;
}

void takeHeader(gint32 image, Document& doc) {
  if (GimpParasite* parasite = gimp_image_get_parasite(image, starvane_gimp::kHeaderParasite)) {
    starvane_gimp::setHeaderCards(
        doc, std::string(static_cast<const char*>(gimp_parasite_data(parasite)), gimp_parasite_data_size(parasite)));
    gimp_parasite_free(parasite);
  }
}

}  // namespace

std::vector<gint32> planeLayers(gint32 image) {
  std::vector<gint32> out;
  GimpParasite* parasite = gimp_image_get_parasite(image, kPlanesParasite);
  if (!parasite) return out;
  gimp_parasite_free(parasite);
  if (gimp_image_base_type(image) != GIMP_GRAY) return out;
  gint count = 0;
  gint* layers = gimp_image_get_layers(image, &count);
  const gint width = gimp_image_width(image), height = gimp_image_height(image);
  bool whole = count >= 1;
  for (gint i = count - 1; i >= 0 && whole; --i) {
    gint x = 0, y = 0;
    gimp_drawable_offsets(layers[i], &x, &y);
    whole = gimp_drawable_width(layers[i]) == width && gimp_drawable_height(layers[i]) == height && x == 0 &&
            y == 0 && gimp_drawable_is_gray(layers[i]);
    out.push_back(layers[i]);
  }
  g_free(layers);
  if (!whole) out.clear();
  return out;
}

void savePlanes(gint32 image, const std::vector<gint32>& layers, const std::string& path) {
  bool linear = false;
  const int depth = saveDepth(image, &linear);
  const gint width = gimp_image_width(image), height = gimp_image_height(image);
  gchar* shown = g_strdup_printf("Saving '%s'", gimp_filename_to_utf8(path.c_str()));
  Session s(shown);
  g_free(shown);
  Document doc;
  if (layers.size() > 32767 ||
      !doc.allocate(plugInModeMultichannel, width, height, int16_t(depth), int16_t(layers.size())))
    throw Failure{"cannot hold " + std::to_string(layers.size()) + " planes of " + std::to_string(width) +
                  " x " + std::to_string(height)};
  std::vector<uint8_t> pixels;
  for (size_t p = 0; p < layers.size(); ++p) {
    const Babl* own = gimp_drawable_get_format(layers[p]);
    const Babl* format = documentFormat(1, depth, linear, babl_format_get_space(own));
    GeglBuffer* buffer = gimp_drawable_get_buffer(layers[p]);
    for (int32_t row = 0; row < height; row += stripRows()) {
      int32_t rows = std::min(stripRows(), height - row);
      pixels.resize(size_t(width) * size_t(depth / 8) * size_t(rows));
      gegl_buffer_get(buffer, GEGL_RECTANGLE(0, row, width, rows), 1.0, format, pixels.data(),
                      GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      starvane_gimp::setPlaneRows(doc, int(p), row, rows, pixels.data());
    }
    g_object_unref(buffer);
  }
  takeHeader(image, doc);
  s.check(s.host.save(doc, path));
}

void save(gint32 image, gint32 drawable, const std::string& path) {
  bool linear = false;
  const int depth = saveDepth(image, &linear);
  const int planes = gimp_drawable_is_gray(drawable) ? 1 : 3;
  const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);

  gchar* shown = g_strdup_printf("Saving '%s'", gimp_filename_to_utf8(path.c_str()));
  Session s(shown);
  g_free(shown);
  Document doc;
  const int16_t mode = planes == 3 ? plugInModeRGBColor : depth == 16 ? plugInModeGray16 : plugInModeGrayScale;
  if (!doc.allocate(mode, width, height, int16_t(depth), int16_t(planes)))
    throw Failure{"cannot hold an image of " + std::to_string(width) + " x " + std::to_string(height)};

  // Integer data are fetched in their own tone curve and colour space:
  // the numbers saved are the numbers in the image.
  const Babl* own = gimp_drawable_get_format(drawable);
  const Babl* space = gimp_drawable_is_indexed(drawable) ? nullptr : babl_format_get_space(own);
  const Babl* format = documentFormat(planes, depth, linear, space);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const size_t rowBytes = size_t(width) * size_t(planes) * size_t(depth / 8);
  std::vector<uint8_t> pixels;
  for (int32_t row = 0; row < height; row += stripRows()) {
    int32_t rows = std::min(stripRows(), height - row);
    pixels.resize(rowBytes * size_t(rows));
    gegl_buffer_get(buffer, GEGL_RECTANGLE(0, row, width, rows), 1.0, format, pixels.data(),
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    starvane_gimp::setInterleavedRows(doc, row, rows, pixels.data());
  }
  g_object_unref(buffer);
  takeHeader(image, doc);
  s.check(s.host.save(doc, path));
}

}  // namespace starvane_gimp
