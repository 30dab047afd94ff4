/*
 * Finds the HDUs of a FITS file that open as images and, when there is something to choose, runs a
 * modal GTK dialog that writes the answers into the caller's LoadChoice. One Dialog struct on
 * askChoice's stack carries the widgets and the image list, and imageChanged receives its address
 * as signal data. Each list row carries its position in that image list, which is how a selection
 * leads back to an HduSummary. The choice is written only after OK, and the widgets are read
 * before the dialog is destroyed.
 */
#include "open_dialog.h"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge.h"
#include "plughost/fits_info.h"
#include "session.h"

namespace starvane_gimp {

namespace {

struct Dialog {
  // Never empty once the dialog is built, because askChoice returns earlier without images; index
  // 0 is therefore a valid fallback.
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
  // With no row selected the first image stands in, so callers can index images without a check.
  if (!gtk_tree_selection_get_selected(sel, &model, &iter)) return 0;
  // Column 4 is in the store but gets no view column: it holds the row's index in images, which
  // differs from the HDU number when some HDUs are not images.
  gtk_tree_model_get(model, &iter, 4, &row, -1);
  return row;
}

// The planes part follows the image chosen: a cube offers its planes.
void imageChanged(GtkTreeSelection*, gpointer data) {
  auto& d = *static_cast<Dialog*>(data);
  const HduSummary& h = d.images[size_t(selectedImage(d))];
  const bool cube = h.planes > 1;
  gtk_widget_set_sensitive(d.planesFrame, cube);
  // A cube of 5 planes gives 1 to 5, and a count below 1 still gives the valid range 1 to 1. The
  // upper cap keeps the value within the int that askChoice reads back.
  gtk_spin_button_set_range(GTK_SPIN_BUTTON(d.plane), 1, double(std::max<int64_t>(1, std::min<int64_t>(h.planes, 1 << 30))));
  // Two planes cannot make RGB, so there the layers button becomes the active one. It does so for
  // a single plane too, where askChoice ignores it by testing planes > 1.
  gtk_widget_set_sensitive(d.rgb, h.planes >= 3);
  // Each image offers today's open first: the first three planes as RGB.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(h.planes >= 3 ? d.rgb : d.layers), TRUE);
}

std::string axesText(const HduSummary& h) {
  std::string t;
  // Axes 100, 200 and 3 give "100 x 200 x 3"; those past kHduMostAxes are left out, and naxis 0
  // gives an empty text.
  for (int64_t n = 1; n <= h.naxis && n <= kHduMostAxes; ++n) t += (n > 1 ? " x " : "") + std::to_string(h.axes[n - 1]);
  return t;
}

}  // namespace

// True means go on with the open, also when nothing was asked; choice then stays as the caller set
// it, as it does on a cancel.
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
  // A lone image of 4 planes asks, one of 3 opens without a dialog. The size test comes first, so
  // images[0] is not touched when the list is empty.
  const bool oddCube = d.images.size() == 1 && d.images[0].planes != 1 && d.images[0].planes != 3;
  if (d.images.size() < 2 && !oddCube) return true;

  uiInit();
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
    // The first row is taken provisionally and gives way to the default HDU's row: with HDUs 1, 2,
    // 3 and a default of 2, chosen ends on the second. The iterator stays valid while later rows
    // are appended, as GtkListStore iterators persist.
    if (h.index == opens || !haveChosen) chosen = iter, haveChosen = true;
  }
  d.list = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  // The view holds its own reference, so the store now lives as long as the view.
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
  // Only a placeholder range; imageChanged sets the real one for the selected image.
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
  // Called directly as well, so that the planes part matches the initial row even if selecting it
  // emitted no signal.
  imageChanged(sel, &d);
  gtk_widget_show_all(dialog);
  // The list has the keys: arrows choose the image.
  gtk_widget_grab_focus(d.list);

  const bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  if (ok) {
    const HduSummary& h = d.images[size_t(selectedImage(d))];
    // Set only when it differs from the default, so accepting the default row leaves the caller's
    // hdu alone.
    if (h.index != opens) choice->open.hdu = int32_t(h.index);
    // RGB writes nothing here: neither layers nor planes changes. "One plane" with 4 in the spin
    // button gives planes = 4 and layers unchanged.
    if (h.planes > 1 && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.layers))) choice->layers = true;
    if (h.planes > 1 && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(d.one)))
      choice->open.planes = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(d.plane));
  }
  gtk_widget_destroy(dialog);
  return ok;
}

}  // namespace starvane_gimp
