/*
 * Turns a GIMP image into a plughost Document and has the module write it to a path. An image that
 * carries the planes parasite is first compared with its present layers; if they match, or the
 * user agrees, each layer becomes one plane. Otherwise a single drawable, merged first in an
 * interactive run, becomes the picture. Both ways take the depth from the image's precision, copy
 * pixels strip by strip out of GEGL buffers, and attach the header and source record before
 * saving. A cancel comes back as false, a failure as an exception.
 */
#include "export.h"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge.h"
#include "session.h"

namespace starvane_gimp {

namespace {

using plughost::Document;

// The words go into the middle of saveDepth's message, as in "the 32-bit integer image is saved as
// 16-bit integer", so they carry no article.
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

// 8 or 16 bits, or 32 for floats (BITPIX -32), and whether GIMP holds the
// values linear, from its precision.
int saveDepth(gint32 image, bool* linear) {
  // The 16-bit cases and the default rely on this starting value and do not set a depth
  // themselves.
  int depth = 16;
  *linear = false;
  GimpPrecision precision = gimp_image_get_precision(image);
  switch (precision) {
    case GIMP_PRECISION_U8_LINEAR: depth = 8; *linear = true; break;
    case GIMP_PRECISION_U8_GAMMA: depth = 8; break;
    case GIMP_PRECISION_U16_LINEAR: *linear = true; break;
    case GIMP_PRECISION_U16_GAMMA: break;
    // Float images at any float precision: float32 values as GIMP holds them.
    case GIMP_PRECISION_HALF_LINEAR:
    case GIMP_PRECISION_FLOAT_LINEAR:
    case GIMP_PRECISION_DOUBLE_LINEAR: depth = 32; *linear = true; break;
    case GIMP_PRECISION_HALF_GAMMA:
    case GIMP_PRECISION_FLOAT_GAMMA:
    case GIMP_PRECISION_DOUBLE_GAMMA: depth = 32; break;
    default: {
      std::string note = std::string("Starvane FITS saves 8- and 16-bit integer and float images: the ") +
                         precisionName(precision) + " image is saved as 16-bit integer.";
      // This only informs: the save goes on at 16 bits.
      gimp_message(note.c_str());
    }
  }
  return depth;
}

// Call this on a document already allocated and before the save. An image without either parasite
// adds nothing. Each parasite fetched belongs to the caller and is freed once its bytes are
// copied; the size is passed along because the data need not end in a zero byte.
void takeHeader(gint32 image, Document& doc) {
  if (GimpParasite* parasite = gimp_image_get_parasite(image, starvane_gimp::kHeaderParasite)) {
    starvane_gimp::setHeaderCards(
        doc, std::string(static_cast<const char*>(gimp_parasite_data(parasite)), gimp_parasite_data_size(parasite)));
    gimp_parasite_free(parasite);
  }
  if (GimpParasite* parasite = gimp_image_get_parasite(image, starvane_gimp::kSourceParasite)) {
    const auto* bytes = static_cast<const uint8_t*>(gimp_parasite_data(parasite));
    // The record is carried over byte for byte as the single resource under this key, replacing
    // what stood there.
    doc.resources[plughost::kSourceRecordResource] = {
        std::vector<uint8_t>(bytes, bytes + gimp_parasite_data_size(parasite))};
    gimp_parasite_free(parasite);
  }
}

// An image opened as planes, as its layers stand now.
struct PlaneLayers {
  int64_t planes = 0;                // as opened; 0 for an image not opened as planes
  std::vector<gint32> layers;        // bottom layer first
  std::vector<std::string> changes;  // what no longer matches the planes; none when they match
  bool asPlanes = false;             // gray, no layer groups: the layers can be written as planes
};

// The name is a fresh string from GIMP, so it is copied before being freed.
std::string layerName(gint32 layer) {
  gchar* name = gimp_item_get_name(layer);
  std::string out = std::string("layer '") + (name ? name : "") + "'";
  g_free(name);
  return out;
}

// Collects every mismatch instead of stopping at the first, so the user sees them all at once. Two
// results are kept apart: changes says that something differs, asPlanes whether writing planes is
// still possible. A moved, resized or masked layer adds a change but leaves asPlanes true; a
// group, a non-gray image or an image without layers rules planes out.
PlaneLayers planeLayers(gint32 image) {
  PlaneLayers out;
  GimpParasite* parasite = gimp_image_get_parasite(image, kPlanesParasite);
  // The planes count stays 0, which sends exportImage on to the ordinary one-picture save.
  if (!parasite) return out;
  const std::string said(static_cast<const char*>(gimp_parasite_data(parasite)), gimp_parasite_data_size(parasite));
  gimp_parasite_free(parasite);
  // Text that is no number reads as 0, and 0 would mean "not opened as planes", so the count is
  // raised to at least 1.
  out.planes = std::max<int64_t>(1, std::atoll(said.c_str()));
  out.asPlanes = gimp_image_base_type(image) == GIMP_GRAY;
  if (!out.asPlanes) out.changes.push_back("the image is no longer gray");
  gint count = 0;
  gint* layers = gimp_image_get_layers(image, &count);
  // GIMP lists the top layer first. Walking backwards puts the bottom layer at index 0, which
  // savePlanes writes as the first plane.
  for (gint i = count - 1; i >= 0; --i) out.layers.push_back(layers[i]);
  g_free(layers);
  if (out.layers.empty()) out.asPlanes = false;
  if (int64_t(out.layers.size()) != out.planes)
    out.changes.push_back(std::to_string(out.layers.size()) + (out.layers.size() == 1 ? " layer" : " layers") +
                          " for " + std::to_string(out.planes) + " planes");
  const gint width = gimp_image_width(image), height = gimp_image_height(image);
  for (gint32 layer : out.layers) {
    const std::string name = layerName(layer);
    if (gimp_item_is_group(layer)) {
      out.changes.push_back(name + " is a layer group");
      out.asPlanes = false;
      // One finding is enough for a group: its size, offsets and mask are not looked at.
      continue;
    }
    const gint w = gimp_drawable_width(layer), h = gimp_drawable_height(layer);
    if (w != width || h != height)
      out.changes.push_back(name + " is " + std::to_string(w) + " x " + std::to_string(h) + ", the image " +
                            std::to_string(width) + " x " + std::to_string(height));
    gint x = 0, y = 0;
    gimp_drawable_offsets(layer, &x, &y);
    if (x != 0 || y != 0)
      out.changes.push_back(name + " moved to (" + std::to_string(x) + ", " + std::to_string(y) + ")");
    if (gimp_drawable_has_alpha(layer)) out.changes.push_back(name + " has an alpha channel");
    // GIMP answers -1 for a layer without a mask.
    if (gimp_layer_get_mask(layer) != -1) out.changes.push_back(name + " has a mask");
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, const char* between) {
  std::string out;
  // The separator goes in only once there is text before it, so a single part comes back bare. The
  // dialog joins with line breaks, the error message with semicolons.
  for (const std::string& part : parts) out += (out.empty() ? "" : between) + part;
  return out;
}

// The layers as the planes of one cube, through the module's multichannel
// save; each layer where it lies on the canvas, 0 where it does not cover it.
void savePlanes(gint32 image, const std::vector<gint32>& layers, const std::string& path) {
  bool linear = false;
  const int depth = saveDepth(image, &linear);
  const gint width = gimp_image_width(image), height = gimp_image_height(image);
  gchar* shown = g_strdup_printf("Saving '%s'", gimp_filename_to_utf8(path.c_str()));
  Session s(shown);
  g_free(shown);
  Document doc;
  // The count is tested before it is narrowed: 32767 is the largest int16_t, and 32768 layers
  // would turn into -32768. The test comes first in the condition, so allocate never sees such a
  // number.
  if (layers.size() > 32767 ||
      !doc.allocate(plugInModeMultichannel, width, height, int16_t(depth), int16_t(layers.size())))
    throw Failure{"cannot hold " + std::to_string(layers.size()) + " planes of " + std::to_string(width) +
                  " x " + std::to_string(height)};
  std::vector<uint8_t> pixels;
  for (size_t p = 0; p < layers.size(); ++p) {
    const Babl* own = gimp_drawable_get_format(layers[p]);
    // Built anew for each layer from that layer's own colour space, as the layers need not share
    // one.
    const Babl* format = documentFormat(1, depth, linear, babl_format_get_space(own));
    gint x = 0, y = 0;
    gimp_drawable_offsets(layers[p], &x, &y);
    GeglBuffer* buffer = gimp_drawable_get_buffer(layers[p]);
    // The last strip takes only what is left. With strips of 256 rows, a height of 1000 gives
    // strips at 0, 256, 512 and 768, the last of 232 rows. The step must be positive or the loop
    // would not end.
    for (int32_t row = 0; row < height; row += stripRows()) {
      int32_t rows = std::min(stripRows(), height - row);
      pixels.resize(size_t(width) * size_t(depth / 8) * size_t(rows));
      // The rectangle is in the layer's coordinates while the loop counts canvas rows, so the
      // offsets are subtracted. For a layer at (10, 20), canvas column 0 is layer column -10 and
      // canvas row 0 is layer row -20. GEGL_ABYSS_NONE fills whatever lies outside the layer with
      // zeros, and the automatic stride packs the rows without gaps, as setPlaneRows reads them.
      gegl_buffer_get(buffer, GEGL_RECTANGLE(-x, row - y, width, rows), 1.0, format, pixels.data(),
                      GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      starvane_gimp::setPlaneRows(doc, int(p), row, rows, pixels.data());
    }
    // The buffer came with a reference of its own, which has to be given back for each layer.
    g_object_unref(buffer);
  }
  takeHeader(image, doc);
  s.check(s.host.save(doc, path));
}

// One drawable, gray or RGB, as the image.
void save(gint32 image, gint32 drawable, const std::string& path) {
  bool linear = false;
  const int depth = saveDepth(image, &linear);
  // Anything not gray is fetched as three planes, indexed drawables included.
  const int planes = gimp_drawable_is_gray(drawable) ? 1 : 3;
  // The size is the drawable's, not the canvas's: a smaller layer saved without merging gives a
  // smaller picture.
  const gint width = gimp_drawable_width(drawable), height = gimp_drawable_height(drawable);

  gchar* shown = g_strdup_printf("Saving '%s'", gimp_filename_to_utf8(path.c_str()));
  Session s(shown);
  g_free(shown);
  Document doc;
  // Only 16-bit gray has a mode of its own here. Gray at 8 or 32 bits uses plugInModeGrayScale,
  // and RGB keeps one mode at every depth.
  const int16_t mode = planes == 3 ? plugInModeRGBColor : depth == 16 ? plugInModeGray16 : plugInModeGrayScale;
  if (!doc.allocate(mode, width, height, int16_t(depth), int16_t(planes)))
    throw Failure{"cannot hold an image of " + std::to_string(width) + " x " + std::to_string(height)};

  // Data are fetched in their own tone curve and colour space (floats as
  // float32): the numbers saved are the numbers in the image.
  const Babl* own = gimp_drawable_get_format(drawable);
  // An indexed drawable hands on no space of its own.
  const Babl* space = gimp_drawable_is_indexed(drawable) ? nullptr : babl_format_get_space(own);
  const Babl* format = documentFormat(planes, depth, linear, space);
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  // An RGB row 100 pixels wide at 32 bits takes 100 * 3 * 4 = 1200 bytes.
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

}  // namespace

// What the user chose when the layers no longer match the planes.
enum class PlanesAnswer { cancel, planes, picture };

PlanesAnswer askPlanes(const PlaneLayers& p, gint32 image, const std::string& path) {
  // GTK has to be running before a dialog is built.
  uiInit();
  const gint width = gimp_image_width(image), height = gimp_image_height(image);
  const std::string text =
      std::filesystem::path(path).filename().string() + ": this image was opened as " + std::to_string(p.planes) +
      " planes, and its layers no longer match them:\n\n" + joined(p.changes, "\n") + "\n\n" +
      (p.asPlanes ? "As planes, the export writes " + std::to_string(p.layers.size()) + " planes of " +
                        std::to_string(width) + " x " + std::to_string(height) +
                        ", one a layer, bottom layer first: each layer where it lies on the canvas, 0 where it "
                        "does not cover it; alpha and masks are not written.\n"
                  : std::string()) +
      "As one picture, the export writes the visible image, merged, as one image.";
  GtkWidget* dialog = gimp_dialog_new("Export FITS planes", "file-starvane", nullptr, GtkDialogFlags(0),
                                      gimp_standard_help_func, kSaveProc, "_Cancel", GTK_RESPONSE_CANCEL,
                                      "As one _picture", GTK_RESPONSE_APPLY, nullptr);
  // The button exists only when the layers can be written as planes, so the planes answer cannot
  // come back for layer groups or colour images.
  if (p.asPlanes) gimp_dialog_add_button(GIMP_DIALOG(dialog), "As _planes", GTK_RESPONSE_OK);
  // Pressing Enter at once writes nothing.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.0);
  gtk_container_set_border_width(GTK_CONTAINER(label), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), label, TRUE, TRUE, 0);
  gtk_widget_show_all(dialog);
  const gint response = gimp_dialog_run(GIMP_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Any other response, such as closing the window, counts as cancel.
  return response == GTK_RESPONSE_OK ? PlanesAnswer::planes
         : response == GTK_RESPONSE_APPLY ? PlanesAnswer::picture
                                          : PlanesAnswer::cancel;
}

bool exportImage(GimpRunMode mode, gint32 image, gint32 drawable, const std::string& path) {
  // A run with the last values counts as interactive too, so it may show dialogs.
  const bool interactive = mode == GIMP_RUN_INTERACTIVE || mode == GIMP_RUN_WITH_LAST_VALS;
  // An image opened as planes goes back as the planes of a cube, unmerged;
  // layers that no longer match them are never written as planes unasked.
  const PlaneLayers planes = planeLayers(image);
  if (planes.planes > 0) {
    // Matching layers need no question; otherwise the answer starts at cancel and only the dialog
    // can change it.
    PlanesAnswer answer = planes.changes.empty() ? PlanesAnswer::planes : PlanesAnswer::cancel;
    if (!planes.changes.empty()) {
      if (!interactive)
        throw Failure{"this image was opened as " + std::to_string(planes.planes) +
                      " planes, and its layers no longer match them: " + joined(planes.changes, "; ") +
                      "; nothing was written. Put the layers back as they were opened, or detach the parasite '" +
                      kPlanesParasite + "' to export the image as one picture"};
      answer = askPlanes(planes, image, path);
      if (answer == PlanesAnswer::cancel) return false;
    }
    if (answer == PlanesAnswer::planes) {
      savePlanes(image, planes.layers, path);
      return true;
    }
  }
  // A non-interactive run keeps this value, so the deletions below never touch the caller's own
  // image.
  GimpExportReturn exported = GIMP_EXPORT_IGNORE;
  if (interactive) {
    // Layers merged, alpha flattened, indexed colour made RGB: what
    // GIMP's exporters ask for a format without them.
    uiInit();
    // May point image and drawable at a temporary copy; GIMP_EXPORT_EXPORT says that it did, and
    // the copy is then ours to delete. The "as one picture" answer also arrives here.
    exported = gimp_export_image(&image, &drawable, "FITS",
                                 GimpExportCapabilities(GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_GRAY));
    if (exported == GIMP_EXPORT_CANCEL) return false;
  }
  try {
    save(image, drawable, path);
  } catch (...) {
    // The copy goes on failure as well as on success, but only after save, which still reads
    // pixels and parasites from it. The bare throw keeps the exception's type for run().
    if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
    throw;
  }
  if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
  return true;
}

}  // namespace starvane_gimp
