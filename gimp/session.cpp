/*
 * Ties a loaded module to GIMP for the length of one Session: its message boxes collect in a list,
 * its progress moves GIMP's bar, and check turns each run's result into messages or a thrown
 * Failure. The free functions supply strip height, pixel format, parasites and locale to the code
 * that moves images.
 */
#include "session.h"

#include <libgimp/gimpui.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "bridge.h"

namespace starvane_gimp {

namespace {

std::string executablePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

}  // namespace

// The host is built from plugin, so plugin has to be declared first in Session. The callback below
// captures this, so the Session must stay at one address.
Session::Session(const char* progressText)
    : plugin(mainEditionPath(moduleFolder(std::getenv("STARVANE_PLUGINS"), executablePath()))), host(plugin) {
  gimp_progress_init(progressText);
  host.onMessageBox = [this](const plughost::MessageBoxRecord& box) {
    boxes.push_back(plughost::ansiToUtf8(box.text));
  };
  host.onProgress = [](int32_t done, int32_t total) {
    // A total of 0 is skipped before the division; 3 of 4 gives 0.75.
    if (total > 0) gimp_progress_update(std::clamp(double(done) / double(total), 0.0, 1.0));
  };
}

Session::~Session() { gimp_progress_end(); }

void Session::check(const plughost::Run& run) {
  if (!run.ok()) throw Failure{failureText(run, boxes)};
  for (const std::string& box : boxes) gimp_message(box.c_str());
  // Emptied so that a session with several opens, one per plane, does not show a box again after
  // the next run.
  boxes.clear();
}

// Tiles 64 high give strips of 256 rows; at least 1, or loops stepping by it would never end.
int32_t stripRows() { return std::max<int32_t>(1, int32_t(gimp_tile_height()) * 4); }

// Primed names are the gamma-encoded forms. Any depth but 16 or 32 falls to u8, and any plane
// count but 1 to RGB, so callers check both beforehand.
const Babl* documentFormat(int planes, int depth, bool linear, const Babl* space) {
  const char* name =
      depth == 32   ? (planes == 1 ? (linear ? "Y float" : "Y' float") : (linear ? "RGB float" : "R'G'B' float"))
      : planes == 1 ? (depth == 16 ? (linear ? "Y u16" : "Y' u16") : (linear ? "Y u8" : "Y' u8"))
                    : (depth == 16 ? (linear ? "RGB u16" : "R'G'B' u16") : (linear ? "RGB u8" : "R'G'B' u8"));
  return space ? babl_format_with_space(name, space) : babl_format(name);
}

void attachParasite(gint32 image, const char* name, const std::string& bytes) {
  GimpParasite* parasite = gimp_parasite_new(name, GIMP_PARASITE_PERSISTENT, guint32(bytes.size()), bytes.data());
  gimp_image_attach_parasite(image, parasite);
  gimp_parasite_free(parasite);
}

void numbersInC() { std::setlocale(LC_NUMERIC, "C"); }

void uiInit() {
  gimp_ui_init(kBinary, FALSE);  // sets the user's locale again
  numbersInC();
}

}  // namespace starvane_gimp
