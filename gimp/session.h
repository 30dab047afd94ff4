// What the GIMP plug-in's open, dialog and export share: the procedures'
// names, the module loaded in a session whose boxes and progress reach GIMP,
// and the pixel formats rows travel in.
#pragma once

#include <libgimp/gimp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plughost/plughost.h"

namespace starvane_gimp {

inline constexpr const char* kLoadProc = "file-starvane-load";
inline constexpr const char* kLoadChoiceProc = "file-starvane-load-choice";
// An image opened as planes: each layer one plane, bottom layer first; the
// export writes the layers back as the planes of one cube.
inline constexpr const char* kPlanesParasite = "starvane-planes";
inline constexpr const char* kSaveProc = "file-starvane-save";
inline constexpr const char* kBinary = "file-starvane";

// A failed run: its text becomes the procedure's error, which GIMP shows.
struct Failure {
  std::string message;
};

// The module loaded, and a host whose boxes and progress reach GIMP.
struct Session {
  explicit Session(const char* progressText);
  ~Session();

  // Boxes of a run that worked are GIMP messages; those of a failed run are
  // its error text (one report, not a message and then the same as error).
  void check(const plughost::Run& run);

  plughost::Plugin plugin;
  plughost::Host host;
  std::vector<std::string> boxes;
};

// Rows go to and from GIMP in strips of tiles, so no second copy of the
// whole image is held.
int32_t stripRows();

const Babl* documentFormat(int planes, int depth, bool linear, const Babl* space);

void attachParasite(gint32 image, const char* name, const std::string& bytes);

// GIMP starts a plug-in in the user's locale: numbers the module and the
// host format or parse (header cards) must not take its decimal comma.
void numbersInC();

// GIMP's user interface, before a dialog; numbers stay in the C locale.
void uiInit();

}  // namespace starvane_gimp
