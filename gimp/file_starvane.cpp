// file-starvane: a GIMP 2.10 file plug-in that opens and saves FITS files
// through the Starvane module, hosted by plughost's library as plughost
// itself hosts it. GIMP sees stored values (integer precision, non-linear,
// so no colour conversion touches them), and the header travels with the
// image as a persistent parasite until the next save.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge.h"
#include "plughost/plughost.h"

namespace {

using plughost::Document;
using plughost::Host;
using plughost::Plugin;
using plughost::Run;

constexpr const char* kLoadProc = "file-starvane-load";
constexpr const char* kSaveProc = "file-starvane-save";
constexpr const char* kBinary = "file-starvane";
constexpr const char* kLoadExtensions = "fits,fit,fts,fz,fits.fz,fits.gz,fit.gz,fts.gz";
// A save writes the layout its name asks: .fz tile-compressed, .gz gzipped.
constexpr const char* kSaveExtensions = "fits,fit,fts,fz,fits.fz,fits.gz,fit.gz,fts.gz";
// Below GIMP's default of 0: once installed, Starvane is the one that opens
// and exports .fits files; GIMP's own loader stays callable by name.
constexpr int kHandlerPriority = -1;

gchar* text(const char* s) { return const_cast<gchar*>(s); }

void query() {
  static const GimpParamDef loadArgs[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_STRING, text("filename"), text("The name of the file to load")},
      {GIMP_PDB_STRING, text("raw-filename"), text("The name entered")}};
  static const GimpParamDef loadReturns[] = {{GIMP_PDB_IMAGE, text("image"), text("Output image")}};
  static const GimpParamDef saveArgs[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_IMAGE, text("image"), text("Input image")},
      {GIMP_PDB_DRAWABLE, text("drawable"), text("Drawable to save")},
      {GIMP_PDB_STRING, text("filename"), text("The name of the file to save the image in")},
      {GIMP_PDB_STRING, text("raw-filename"), text("The name entered")}};

  gimp_install_procedure(
      kLoadProc, "Loads FITS files through the Starvane module",
      "Opens the FITS file's image with the values as stored: 8- or 16-bit integer, gray or RGB "
      "(a cube's first three planes); data of more than 16 bits arrive mapped to 16 bits, with "
      "the header amended to say how. The header cards are kept in the parasite "
      "'starvane-fits-header' and written again by file-starvane-save.",
      "Starvane", "Starvane", "2026", "Starvane FITS", nullptr, GIMP_PLUGIN,
      G_N_ELEMENTS(loadArgs), G_N_ELEMENTS(loadReturns), loadArgs, loadReturns);
  gimp_register_file_handler_mime(kLoadProc, "image/fits");
  gimp_register_magic_load_handler(kLoadProc, kLoadExtensions, "", "0,string,SIMPLE\\040\\040=");
  gimp_register_file_handler_priority(kLoadProc, kHandlerPriority);

  gimp_install_procedure(
      kSaveProc, "Saves FITS files through the Starvane module",
      "Writes a gray or RGB image at 8 or 16 bits (other precisions are saved as 16-bit "
      "integer) with the header cards of the parasite 'starvane-fits-header', brought into "
      "line with the image by the module.",
      "Starvane", "Starvane", "2026", "Starvane FITS", "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN,
      G_N_ELEMENTS(saveArgs), 0, saveArgs, nullptr);
  gimp_register_file_handler_mime(kSaveProc, "image/fits");
  gimp_register_save_handler(kSaveProc, kSaveExtensions, "");
  gimp_register_file_handler_priority(kSaveProc, kHandlerPriority);
}

// A failed run: its text becomes the procedure's error, which GIMP shows.
struct Failure {
  std::string message;
};

std::string executablePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// The module loaded, and a host whose boxes and progress reach GIMP.
struct Session {
  explicit Session(const char* progressText)
      : plugin(starvane_gimp::mainEditionPath(
            starvane_gimp::moduleFolder(std::getenv("STARVANE_PLUGINS"), executablePath()))),
        host(plugin) {
    gimp_progress_init(progressText);
    host.onMessageBox = [this](const plughost::MessageBoxRecord& box) {
      boxes.push_back(plughost::ansiToUtf8(box.text));
    };
    host.onProgress = [](int32_t done, int32_t total) {
      if (total > 0) gimp_progress_update(std::clamp(double(done) / double(total), 0.0, 1.0));
    };
  }
  ~Session() { gimp_progress_end(); }

  // Boxes of a run that worked are GIMP messages; those of a failed run are
  // its error text (one report, not a message and then the same as error).
  void check(const Run& run) {
    if (!run.ok()) throw Failure{starvane_gimp::failureText(run, boxes)};
    for (const std::string& box : boxes) gimp_message(box.c_str());
    boxes.clear();
  }

  Plugin plugin;
  Host host;
  std::vector<std::string> boxes;
};

// Rows go to and from GIMP in strips of tiles, so no second copy of the
// whole image is held.
int32_t stripRows() { return std::max<int32_t>(1, int32_t(gimp_tile_height()) * 4); }

const Babl* documentFormat(int planes, int depth, bool linear, const Babl* space) {
  const char* name = planes == 1 ? (depth == 16 ? (linear ? "Y u16" : "Y' u16") : (linear ? "Y u8" : "Y' u8"))
                                 : (depth == 16 ? (linear ? "RGB u16" : "R'G'B' u16")
                                                : (linear ? "RGB u8" : "R'G'B' u8"));
  return space ? babl_format_with_space(name, space) : babl_format(name);
}

void fillImage(gint32 image, const Document& doc, const std::string& path) {
  const bool rgb = doc.planes == 3;
  gimp_image_set_filename(image, path.c_str());
  std::string name = std::filesystem::path(path).filename().string();
  gint32 layer = gimp_layer_new(image, name.c_str(), doc.width, doc.height,
                                rgb ? GIMP_RGB_IMAGE : GIMP_GRAY_IMAGE, 100.0, GIMP_LAYER_MODE_NORMAL);
  gimp_image_insert_layer(image, layer, -1, 0);

  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  const Babl* format = documentFormat(doc.planes, doc.depth, false, nullptr);
  for (int32_t row = 0; row < doc.height; row += stripRows()) {
    int32_t rows = std::min(stripRows(), doc.height - row);
    std::vector<uint8_t> pixels = starvane_gimp::interleavedRows(doc, row, rows);
    gegl_buffer_set(buffer, GEGL_RECTANGLE(0, row, doc.width, rows), 0, format, pixels.data(),
                    GEGL_AUTO_ROWSTRIDE);
  }
  g_object_unref(buffer);

  std::string cards = starvane_gimp::headerParasite(doc);
  if (!cards.empty()) {
    GimpParasite* parasite = gimp_parasite_new(starvane_gimp::kHeaderParasite, GIMP_PARASITE_PERSISTENT,
                                               guint32(cards.size()), cards.data());
    gimp_image_attach_parasite(image, parasite);
    gimp_parasite_free(parasite);
  }
}

gint32 load(const std::string& path) {
  gchar* shown = g_strdup_printf("Opening '%s'", gimp_filename_to_utf8(path.c_str()));
  Session s(shown);
  g_free(shown);
  Document doc;
  s.check(s.host.filterFile(path));
  s.check(s.host.open(path, doc));
  if (doc.planes != 1 && doc.planes != 3)
    throw Failure{"the module delivered " + std::to_string(doc.planes) + " planes; GIMP takes 1 or 3"};
  if (doc.depth != 8 && doc.depth != 16)
    throw Failure{"the module delivered " + std::to_string(doc.depth) + "-bit samples; GIMP takes 8 or 16"};

  const bool rgb = doc.planes == 3;
  gint32 image = gimp_image_new_with_precision(doc.width, doc.height, rgb ? GIMP_RGB : GIMP_GRAY,
                                               doc.depth == 16 ? GIMP_PRECISION_U16_GAMMA
                                                               : GIMP_PRECISION_U8_GAMMA);
  if (image < 0) throw Failure{"GIMP made no image of " + std::to_string(doc.width) + " x " +
                               std::to_string(doc.height)};
  try {
    fillImage(image, doc, path);
  } catch (...) {
    gimp_image_delete(image);  // a failed open leaves no image behind
    throw;
  }
  return image;
}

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

void save(gint32 image, gint32 drawable, const std::string& path) {
  int depth = 16;
  bool linear = false;
  GimpPrecision precision = gimp_image_get_precision(image);
  switch (precision) {
    case GIMP_PRECISION_U8_LINEAR: depth = 8; linear = true; break;
    case GIMP_PRECISION_U8_GAMMA: depth = 8; break;
    case GIMP_PRECISION_U16_LINEAR: linear = true; break;
    case GIMP_PRECISION_U16_GAMMA: break;
    default: {
      std::string note = std::string("Starvane FITS saves 8- and 16-bit integer images: the ") +
                         precisionName(precision) + " image is saved as 16-bit integer.";
      gimp_message(note.c_str());
    }
  }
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

  if (GimpParasite* parasite = gimp_image_get_parasite(image, starvane_gimp::kHeaderParasite)) {
    starvane_gimp::setHeaderCards(
        doc, std::string(static_cast<const char*>(gimp_parasite_data(parasite)), gimp_parasite_data_size(parasite)));
    gimp_parasite_free(parasite);
  }
  s.check(s.host.save(doc, path));
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn, GimpParam** returns) {
  static GimpParam values[2];
  static std::string error;
  *nreturn = 1;
  *returns = values;
  values[0].type = GIMP_PDB_STATUS;
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  auto fail = [&](GimpPDBStatusType status, const std::string& why) {
    error = why;
    values[0].data.d_status = status;
    *nreturn = 2;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(error.c_str());
  };

  gegl_init(nullptr, nullptr);
  try {
    if (std::strcmp(name, kLoadProc) == 0 && nparams >= 2) {
      gint32 image = load(param[1].data.d_string);
      *nreturn = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    } else if (std::strcmp(name, kSaveProc) == 0 && nparams >= 4) {
      const auto mode = GimpRunMode(param[0].data.d_int32);
      gint32 image = param[1].data.d_int32, drawable = param[2].data.d_int32;
      GimpExportReturn exported = GIMP_EXPORT_IGNORE;
      if (mode == GIMP_RUN_INTERACTIVE || mode == GIMP_RUN_WITH_LAST_VALS) {
        // Layers merged, alpha flattened, indexed colour made RGB: what
        // GIMP's exporters ask for a format without them.
        gimp_ui_init(kBinary, FALSE);
        exported = gimp_export_image(&image, &drawable, "FITS",
                                     GimpExportCapabilities(GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_GRAY));
        if (exported == GIMP_EXPORT_CANCEL) {
          values[0].data.d_status = GIMP_PDB_CANCEL;
          return;
        }
      }
      try {
        save(image, drawable, param[3].data.d_string);
      } catch (...) {
        if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
        throw;
      }
      if (exported == GIMP_EXPORT_EXPORT) gimp_image_delete(image);
    } else {
      fail(GIMP_PDB_CALLING_ERROR, std::string("unknown procedure or arguments: ") + name);
    }
  } catch (const Failure& f) {
    fail(GIMP_PDB_EXECUTION_ERROR, f.message);
  } catch (const std::exception& e) {
    fail(GIMP_PDB_EXECUTION_ERROR, e.what());
  }
}

const GimpPlugInInfo kPlugIn = {nullptr, nullptr, query, run};

}  // namespace

int main(int argc, char** argv) { return gimp_main(&kPlugIn, argc, argv); }
