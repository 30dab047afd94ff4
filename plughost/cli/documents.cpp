// A document opened or saved through the plug-in a file's name chooses.
#include <iostream>
#include <string>

#include "plughost/cli/cli.h"

namespace plughost::cli {

// The choice of the input with the planes the options ask.
OpenChoice choiceOf(const Session& s, const Input& in) {
  OpenChoice choice = in.choice;
  if (s.options.plane > 0) choice.planes = s.options.plane;
  if (s.options.allPlanes) choice.planes = 0;
  return choice;
}

// Opens one file into `doc`, passing the choice in the open's descriptor as
// an editor's script does; prints the failure and answers false.
bool openInto(Session& s, const Input& in, const OpenChoice& choice, Document& doc) {
  try {
    if (!inputUsable(in.path)) return false;
    Host& host = s.host(s.pluginFor(in.path, false));
    host.scriptKeys = choice.keys();
    Run run = host.open(in.path, doc);
    host.scriptKeys.clear();
    if (run.ok()) return true;
    printError(argumentOf(in) + ": cannot open: " + describeFailure(run));
  } catch (const Error& e) {
    printError(e.what());
  }
  return false;
}

bool openInto(Session& s, const Input& in, Document& doc) { return openInto(s, in, choiceOf(s, in), doc); }

// A TIFF output or input, by its name.
bool namesTiff(const std::string& name) { return extensionMatches({"TIF", "TIFF"}, name); }

// An image file of the host's own: TIFF by its name, PNG otherwise.
Document readImage(const std::string& path) { return namesTiff(path) ? readTiff(path) : readPng(path); }

int saveDocument(Session& s, Document& doc, const std::string& out) {
  try {
    // Without the record of its source, a save writes the image alone.
    if (s.options.only) doc.resources.erase(kSourceRecordResource);
    Run run = s.host(s.pluginFor(out, true)).save(doc, out);
    if (run.called(formatSelectorEstimateStart))
      std::cout << "estimate: " << run.minDataBytes << " to " << run.maxDataBytes << " bytes\n";
    if (!run.ok()) {
      printError(out + ": cannot save: " + describeFailure(run));
      return kFileFailed;
    }
    std::cout << "wrote " << run.bytesWritten << " bytes to " << out << " (" << describeImage(doc) << ")\n";
    return 0;
  } catch (const Error& e) {
    printError(e.what());
    return kFileFailed;
  }
}

}  // namespace plughost::cli
