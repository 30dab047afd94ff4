// save: a PNG or TIFF image written through a plug-in.
#include <filesystem>
#include <string>
#include <vector>

#include "plughost/cli/cli.h"

namespace fs = std::filesystem;

namespace plughost::cli {

// Plans the output before reading, outside the try, so an Error from planOutputs reaches the
// caller; by default photo.png becomes photo.fits. An unusable or unreadable input returns
// kFileFailed, otherwise saveDocument's result is returned.
int save(Session& s, const std::string& in, const std::string& out) {
  const std::vector<Job> jobs = planOutputs(s, {in}, {in}, true, out, [](const std::string& name) {
    return fs::path(name).stem().string() + ".fits";
  });
  Document doc;
  try {
    if (!inputUsable(in)) return kFileFailed;
    doc = readImage(in);
  } catch (const Error& e) {
    printError(e.what());
    return kFileFailed;
  }
  return saveDocument(s, doc, jobs[0].output);
}

}  // namespace plughost::cli
