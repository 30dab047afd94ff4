// file-starvane: a GIMP 2.10 file plug-in that opens and saves FITS files
// through the Starvane module, hosted by plughost's library as plughost
// itself hosts it. GIMP sees stored values (integer precision, non-linear,
// so no colour conversion touches them), and the header travels with the
// image as a persistent parasite until the next save.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <cstring>
#include <exception>
#include <string>

#include "export.h"
#include "load.h"
#include "open_dialog.h"
#include "session.h"

namespace {

using namespace starvane_gimp;

// A bare "gz" is not listed, so a gzipped file is claimed only when a FITS ending stands before
// the .gz.
constexpr const char* kLoadExtensions = "fits,fit,fts,fz,fits.fz,fits.gz,fit.gz,fts.gz";
// A save writes the layout its name asks: .fz tile-compressed, .gz gzipped.
constexpr const char* kSaveExtensions = "fits,fit,fts,fz,fits.fz,fits.gz,fit.gz,fts.gz";
// Below GIMP's default of 0: once installed, Starvane is the one that opens
// and exports .fits files; GIMP's own loader stays callable by name.
constexpr int kHandlerPriority = -1;

// GIMP's parameter structs want non-const strings. The cast only satisfies the type: the literals
// behind it must not be written to.
gchar* text(const char* s) { return const_cast<gchar*>(s); }

// GIMP calls this to learn which procedures the plug-in offers; no file is opened here. Each
// procedure is installed before its handlers are registered, because the handlers refer to it by
// name. The argument order declared here is the order in which run() indexes its parameters, so
// the two must change together.
void query() {
  static const GimpParamDef loadArgs[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_STRING, text("filename"), text("The name of the file to load")},
      {GIMP_PDB_STRING, text("raw-filename"), text("The name entered")}};
  // Shared by both loading procedures. The status value that comes before the image is implied by
  // GIMP and not declared.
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
  // Matches files whose first bytes are "SIMPLE", two spaces and "=". The doubled backslashes let
  // the octal escape for a space reach GIMP unchanged. Compressed files begin otherwise and are
  // recognised by their extension.
  gimp_register_magic_load_handler(kLoadProc, kLoadExtensions, "", "0,string,SIMPLE\\040\\040=");
  gimp_register_file_handler_priority(kLoadProc, kHandlerPriority);

  // run() reads hdu at index 3, extname at 4, extver at 5 and planes at 6.
  static const GimpParamDef choiceArgs[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
      {GIMP_PDB_STRING, text("filename"), text("The name of the file to load")},
      {GIMP_PDB_STRING, text("raw-filename"), text("The name entered")},
      {GIMP_PDB_INT32, text("hdu"), text("The HDU to open: 0 the primary, n the n-th extension; -1 the default")},
      {GIMP_PDB_STRING, text("extname"), text("EXTNAME of the image to open (ignoring case); \"\" for any")},
      {GIMP_PDB_INT32, text("extver"), text("EXTVER of the named image; 0 for any")},
      {GIMP_PDB_INT32, text("planes"),
       text("-1 as file-starvane-load (a cube's first three planes as RGB), 0 every plane as a layer, "
            "P plane P alone")}};
  // No menu label and no file handler are given, so this one is called by name, while opening a
  // file the usual way goes to kLoadProc.
  gimp_install_procedure(
      kLoadChoiceProc, "Loads one image of a FITS file, or chosen planes, through the Starvane module",
      "As file-starvane-load, for the image the HDU number or EXTNAME (and EXTVER) names, and with "
      "the planes asked: one plane as a gray image, or every plane as the layers of one gray image "
      "(\"plane 1\" at the bottom), which file-starvane-save writes back as the planes of a cube. "
      "An image or plane the file lacks is an error that says what the file holds.",
      "Starvane", "Starvane", "2026", nullptr, nullptr, GIMP_PLUGIN,
      G_N_ELEMENTS(choiceArgs), G_N_ELEMENTS(loadReturns), choiceArgs, loadReturns);

  // The stars in the image types admit drawables with alpha as well.
  gimp_install_procedure(
      kSaveProc, "Saves FITS files through the Starvane module",
      "Writes a gray or RGB image at 8 or 16 bits (other precisions are saved as 16-bit "
      "integer) with the header cards of the parasite 'starvane-fits-header', brought into "
      "line with the image by the module. An image opened as planes (file-starvane-load-choice) is "
      "written as the planes of a cube; when its layers no longer match the planes, a non-interactive "
      "save is refused with what changed, and an interactive one asks.",
      "Starvane", "Starvane", "2026", "Starvane FITS", "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN,
      G_N_ELEMENTS(saveArgs), 0, saveArgs, nullptr);
  gimp_register_file_handler_mime(kSaveProc, "image/fits");
  gimp_register_save_handler(kSaveProc, kSaveExtensions, "");
  gimp_register_file_handler_priority(kSaveProc, kHandlerPriority);
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn, GimpParam** returns) {
  // GIMP reads the returned values after run() has ended, so they and the error text behind them
  // must outlive the call; hence static.
  static GimpParam values[2];
  static std::string error;
  *nreturn = 1;
  *returns = values;
  values[0].type = GIMP_PDB_STATUS;
  // Success is set beforehand, with one value returned. The branches below change it only for an
  // image, a cancel or a failure.
  values[0].data.d_status = GIMP_PDB_SUCCESS;
  auto fail = [&](GimpPDBStatusType status, const std::string& why) {
    // Copied into the static string first: the reason may be a temporary or belong to an exception
    // about to be destroyed.
    error = why;
    values[0].data.d_status = status;
    *nreturn = 2;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = const_cast<gchar*>(error.c_str());
  };

  // GEGL must be started before any buffer or pixel format is used.
  gegl_init(nullptr, nullptr);
  numbersInC();
  try {
    // The count is checked before indexing: the highest index read is 6, so seven parameters are
    // needed. The run mode is not consulted, and no choice is asked for here.
    if (std::strcmp(name, kLoadChoiceProc) == 0 && nparams >= 7) {
      LoadChoice choice;
      // Values that mean "default" or "any" are not copied, so those fields keep the state
      // LoadChoice starts with.
      if (param[3].data.d_int32 >= 0) choice.open.hdu = param[3].data.d_int32;
      if (param[4].data.d_string && *param[4].data.d_string) choice.open.extname = param[4].data.d_string;
      if (param[5].data.d_int32 > 0) choice.open.extver = param[5].data.d_int32;
      // Planes 2 sets open.planes to 2 and leaves layers false; 0 sets only layers; -1 sets
      // neither.
      if (param[6].data.d_int32 >= 1) choice.open.planes = param[6].data.d_int32;
      choice.layers = param[6].data.d_int32 == 0;
      gint32 image = load(param[1].data.d_string, choice);
      *nreturn = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    } else if (std::strcmp(name, kLoadProc) == 0 && nparams >= 2) {
      LoadChoice choice;
      // The question is asked only in an interactive run. Cancelling it returns the status alone,
      // with no image.
      if (GimpRunMode(param[0].data.d_int32) == GIMP_RUN_INTERACTIVE && !askChoice(param[1].data.d_string, &choice)) {
        values[0].data.d_status = GIMP_PDB_CANCEL;
        return;
      }
      gint32 image = load(param[1].data.d_string, choice);
      *nreturn = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    } else if (std::strcmp(name, kSaveProc) == 0 && nparams >= 4) {
      // False means that the user cancelled, which is reported as such and not as an error. A save
      // returns no value beyond the status.
      if (!exportImage(GimpRunMode(param[0].data.d_int32), param[1].data.d_int32, param[2].data.d_int32,
                       param[3].data.d_string))
        values[0].data.d_status = GIMP_PDB_CANCEL;
    } else {
      // Reached for an unknown name and also for a known one with too few parameters.
      fail(GIMP_PDB_CALLING_ERROR, std::string("unknown procedure or arguments: ") + name);
    }
  } catch (const Failure& f) {
    // Exceptions are turned into a status here because they must not pass into GIMP's C code,
    // which calls run(). Failure has its own handler, as its text is in a field.
    fail(GIMP_PDB_EXECUTION_ERROR, f.message);
  } catch (const std::exception& e) {
    fail(GIMP_PDB_EXECUTION_ERROR, e.what());
  }
}

// The two null entries are the optional init and quit hooks.
const GimpPlugInInfo kPlugIn = {nullptr, nullptr, query, run};

}  // namespace

// gimp_main talks to the GIMP process that started this program and calls query or run as it asks.
int main(int argc, char** argv) { return gimp_main(&kPlugIn, argc, argv); }
