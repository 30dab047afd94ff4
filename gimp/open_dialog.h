// The open's dialog: which image of a file and which planes of a cube.
#pragma once

#include <string>

#include "load.h"

namespace starvane_gimp {

// Asks which image and which planes when the file offers a choice: more
// than one image, or a cube whose planes are neither 1 nor 3. False when the
// user cancels.
bool askChoice(const std::string& path, LoadChoice* choice);

}  // namespace starvane_gimp
