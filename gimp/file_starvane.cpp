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
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "plughost/fits_info.h"
#include "plughost/plughost.h"

namespace {

using plughost::Document;
using plughost::Host;
using plughost::Plugin;
using plughost::Run;

constexpr const char* kLoadProc = "file-starvane-load";
constexpr const char* kLoadChoiceProc = "file-starvane-load-choice";
// An image opened as planes: each layer one plane, bottom layer first; the
// export writes the layers back as the planes of one cube.
constexpr const char* kPlanesParasite = "starvane-planes";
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
  gimp_install_procedure(
      kLoadChoiceProc, "Loads one image of a FITS file, or chosen planes, through the Starvane module",
      "As file-starvane-load, for the image the HDU number or EXTNAME (and EXTVER) names, and with "
      "the planes asked: one plane as a gray image, or every plane as the layers of one gray image "
      "(\"plane 1\" at the bottom), which file-starvane-save writes back as the planes of a cube. "
      "An image or plane the file lacks is an error that says what the file holds.",
      "Starvane", "Starvane", "2026", nullptr, nullptr, GIMP_PLUGIN,
      G_N_ELEMENTS(choiceArgs), G_N_ELEMENTS(loadReturns), choiceArgs, loadReturns);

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

void attachParasite(gint32 image, const char* name, const std::string& bytes) {
  GimpParasite* parasite = gimp_parasite_new(name, GIMP_PARASITE_PERSISTENT, guint32(bytes.size()), bytes.data());
  gimp_image_attach_parasite(image, parasite);
  gimp_parasite_free(parasite);
}

void attachHeader(gint32 image, const Document& doc) {
  const std::string cards = starvane_gimp::headerParasite(doc);
  if (!cards.empty()) attachParasite(image, starvane_gimp::kHeaderParasite, cards);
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
  attachHeader(image, doc);
}

// What the user or a script chose to open.
struct LoadChoice {
  plughost::OpenChoice open;  // HDU and planes, as the module's descriptor keys
  bool layers = false;        // every plane, as layers
};

gint32 newImage(const Document& doc, bool rgb) {
  gint32 image = gimp_image_new_with_precision(doc.width, doc.height, rgb ? GIMP_RGB : GIMP_GRAY,
                                               doc.depth == 16 ? GIMP_PRECISION_U16_GAMMA
                                                               : GIMP_PRECISION_U8_GAMMA);
  if (image < 0) throw Failure{"GIMP made no image of " + std::to_string(doc.width) + " x " +
                               std::to_string(doc.height)};
  return image;
}

void checkDepth(const Document& doc) {
  if (doc.depth != 8 && doc.depth != 16)
    throw Failure{"the module delivered " + std::to_string(doc.depth) + "-bit samples; GIMP takes 8 or 16"};
}

// One plane of the document as a gray layer "plane N", put on top.
void addPlaneLayer(gint32 image, const Document& doc, int plane, int number) {
  const std::string name = "plane " + std::to_string(number);
  gint32 layer = gimp_layer_new(image, name.c_str(), doc.width, doc.height, GIMP_GRAY_IMAGE, 100.0,
                                GIMP_LAYER_MODE_NORMAL);
  gimp_image_insert_layer(image, layer, -1, 0);
  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  const Babl* format = documentFormat(1, doc.depth, false, nullptr);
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
  plughost::OpenChoice all = choice.open;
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
    attachHeader(image, doc);
    attachParasite(image, kPlanesParasite, std::to_string(planes));
  } catch (...) {
    if (image >= 0) gimp_image_delete(image);  // a failed open leaves no image behind
    throw;
  }
  return image;
}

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
  s.host.scriptKeys = choice.open.keys();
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

// -- The open's dialog ---------------------------------------------------------

struct Dialog {
  std::vector<HduSummary> images;  // the HDUs that open as images
  GtkWidget* list = nullptr;
  GtkWidget* layers = nullptr;
  GtkWidget* rgb = nullptr;
  GtkWidget* one = nullptr;
  GtkWidget* plane = nullptr;
  GtkWidget* planesFrame = nullptr;
};

int selectedImage(Dialog& d) {
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(d.list));
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  gint row = 0;
  if (!gtk_tree_selection_get_selected(sel, &model, &iter)) return 0;
  gtk_tree_model_get(model, &iter, 4, &row, -1);
  return row;
}

// The planes part follows the image chosen: a cube offers its planes.
void imageChanged(GtkTreeSelection*, gpointer data) {
  auto& d = *static_cast<Dialog*>(data);
  const HduSummary& h = d.images[size_t(selectedImage(d))];
  const bool cube = h.planes > 1;
  gtk_widget_set_sensitive(d.planesFrame, cube);
  gtk_spin_button_set_range(GTK_SPIN_BUTTON(d.plane), 1, double(std::max<int64_t>(1, std::min<int64_t>(h.planes, 1 << 30))));
  gtk_widget_set_sensitive(d.rgb, h.planes >= 3);
  // Each image offers today's open first: the first three planes as RGB.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(h.planes >= 3 ? d.rgb : d.layers), TRUE);
}

std::string axesText(const HduSummary& h) {
  std::string t;
  for (int64_t n = 1; n <= h.naxis && n <= kHduMostAxes; ++n) t += (n > 1 ? " x " : "") + std::to_string(h.axes[n - 1]);
  return t;
}

// Asks which image and which planes when the file offers a choice: more
// than one image, or a cube whose planes are neither 1 nor 3. False when the
// user cancels.
bool askChoice(const std::string& path, LoadChoice* choice) {
  Dialog d;
  int64_t opens = -1;
  try {
    const plughost::FileListing listing = plughost::listHdus(path);
    opens = plughost::defaultHdu(listing);
    for (const HduSummary& h : listing.hdus)
      if (opensAsImage(h, false)) d.images.push_back(h);
  } catch (const plughost::Error&) {
    return true;  // the open says what is wrong with the file
  }
  const bool oddCube = d.images.size() == 1 && d.images[0].planes != 1 && d.images[0].planes != 3;
  if (d.images.size() < 2 && !oddCube) return true;

  gimp_ui_init(kBinary, FALSE);
  GtkWidget* dialog = gimp_dialog_new("Open FITS image", "file-starvane", nullptr, GtkDialogFlags(0),
                                      gimp_standard_help_func, kLoadProc, "_Cancel", GTK_RESPONSE_CANCEL,
                                      "_Open", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* box = gtk_vbox_new(FALSE, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box, TRUE, TRUE, 0);

  const std::string title = std::filesystem::path(path).filename().string() + ": " +
                            std::to_string(d.images.size()) + (d.images.size() == 1 ? " image" : " images");
  GtkWidget* label = gtk_label_new(title.c_str());
  gtk_misc_set_alignment(GTK_MISC(label), 0.0, 0.5);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);

  GtkListStore* store = gtk_list_store_new(5, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_INT);
  GtkTreeIter chosen{};
  bool haveChosen = false;
  for (size_t i = 0; i < d.images.size(); ++i) {
    const HduSummary& h = d.images[i];
    char name[96];
    starvane_gimp::nameOf(h, name, sizeof name);
    std::string kind = std::to_string(h.bitpix) + (h.kind == HduKind::compressed ? std::string(" ") + h.algorithm : "");
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, 0, std::to_string(h.index).c_str(), 1, name, 2, axesText(h).c_str(), 3,
                       kind.c_str(), 4, gint(i), -1);
    if (h.index == opens || !haveChosen) chosen = iter, haveChosen = true;
  }
  d.list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  g_object_unref(store);
  // The chosen row stays legible while the dialog is not the active window
  // (themes draw its text light on light there).
  GdkColor dark;
  gdk_color_parse("#202020", &dark);
  gtk_widget_modify_text(d.list, GTK_STATE_ACTIVE, &dark);
  gtk_widget_modify_text(d.list, GTK_STATE_SELECTED, &dark);
  const char* headings[] = {"HDU", "EXTNAME", "Size", "BITPIX"};
  for (int c = 0; c < 4; ++c)
    gtk_tree_view_append_column(GTK_TREE_VIEW(d.list),
                                gtk_tree_view_column_new_with_attributes(headings[c], gtk_cell_renderer_text_new(),
                                                                         "text", c, nullptr));
  gtk_box_pack_start(GTK_BOX(box), d.list, TRUE, TRUE, 0);

  d.planesFrame = gimp_frame_new("Planes of a cube");
  gtk_box_pack_start(GTK_BOX(box), d.planesFrame, FALSE, FALSE, 0);
  GtkWidget* planes = gtk_vbox_new(FALSE, 6);
  gtk_container_add(GTK_CONTAINER(d.planesFrame), planes);
  d.layers = gtk_radio_button_new_with_mnemonic(nullptr, "Every plane as a _layer (plane 1 at the bottom)");
  d.rgb = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(d.layers), "The first three as _RGB");
  GtkWidget* oneRow = gtk_hbox_new(FALSE, 6);
  d.one = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(d.layers), "_One plane:");
  d.plane = gtk_spin_button_new_with_range(1, 1, 1);
  gtk_box_pack_start(GTK_BOX(oneRow), d.one, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(oneRow), d.plane, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(planes), d.layers, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(planes), d.rgb, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(planes), oneRow, FALSE, FALSE, 0);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(d.rgb), TRUE);

  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(d.list));
  g_signal_connect(sel, "changed", G_CALLBACK(imageChanged), &d);
  gtk_tree_selection_select_iter(sel, &chosen);
  imageChanged(sel, &d);
  gtk_widget_show_all(dialog);
  // The list has the keys: arrows choose the image.
  gtk_widget_grab_focus(d.list);

  const bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  if (ok) {
    const HduSummary& h = d.images[size_t(selectedImage(d))];
    if (h.index != opens) choice->open.hdu = int32_t(h.index);
    if (h.planes > 1 && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.layers))) choice->layers = true;
    if (h.planes > 1 && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.one)))
      choice->open.planes = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(d.plane));
  }
  gtk_widget_destroy(dialog);
  return ok;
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

// The layers of an image opened as planes, when it still is one: gray, and
// every layer the image's size where it stands; bottom layer first.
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

// The layers as the planes of one cube, through the module's multichannel save.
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
    if (std::strcmp(name, kLoadChoiceProc) == 0 && nparams >= 7) {
      LoadChoice choice;
      if (param[3].data.d_int32 >= 0) choice.open.hdu = param[3].data.d_int32;
      if (param[4].data.d_string && *param[4].data.d_string) choice.open.extname = param[4].data.d_string;
      if (param[5].data.d_int32 > 0) choice.open.extver = param[5].data.d_int32;
      if (param[6].data.d_int32 >= 1) choice.open.planes = param[6].data.d_int32;
      choice.layers = param[6].data.d_int32 == 0;
      gint32 image = load(param[1].data.d_string, choice);
      *nreturn = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    } else if (std::strcmp(name, kLoadProc) == 0 && nparams >= 2) {
      LoadChoice choice;
      if (GimpRunMode(param[0].data.d_int32) == GIMP_RUN_INTERACTIVE && !askChoice(param[1].data.d_string, &choice)) {
        values[0].data.d_status = GIMP_PDB_CANCEL;
        return;
      }
      gint32 image = load(param[1].data.d_string, choice);
      *nreturn = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    } else if (std::strcmp(name, kSaveProc) == 0 && nparams >= 4) {
      const auto mode = GimpRunMode(param[0].data.d_int32);
      gint32 image = param[1].data.d_int32, drawable = param[2].data.d_int32;
      GimpExportReturn exported = GIMP_EXPORT_IGNORE;
      // An image opened as planes goes back as the planes of a cube, unmerged.
      const std::vector<gint32> layers = planeLayers(image);
      if (!layers.empty()) {
        savePlanes(image, layers, param[3].data.d_string);
        return;
      }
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
