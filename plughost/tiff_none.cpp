// The Windows build's TIFF: none. Debian's mingw has no libtiff, and the
// Windows Imaging Component's TIFF codec would carry the document's
// resources only through its metadata writers, which this build lacks.
#include "plughost/plughost.h"

namespace plughost {

void writeTiff(const Document&, const std::string& path) {
  throw Error(path + ": this plughost has no TIFF (the Windows build reads and writes PNG only)");
}

Document readTiff(const std::string& path) {
  throw Error(path + ": this plughost has no TIFF (the Windows build reads and writes PNG only)");
}

}  // namespace plughost
