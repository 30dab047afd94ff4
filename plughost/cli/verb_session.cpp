// session: several opens and saves with the plug-ins kept loaded.
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "plughost/cli/cli.h"

namespace fs = std::filesystem;

namespace plughost::cli {

// Several opens and saves in one loaded plug-in, as an editor's session:
// "open FILE" keeps the document under the name of the file convert would
// write, without its extension (x.fits.gz and x.fts are both x); "save DOC OUT" saves
// a kept document (or a PNG image) to OUT. The steps are checked before the
// first runs; each failed step is reported and the others still run.
int runSession(Session& s, const std::vector<std::string>& steps) {
  struct Step {
    bool open;
    std::string name, out;  // open: name is the file as given
    Input input;            // open: the file and its choice
  };
  std::vector<Step> plan;
  std::vector<std::string> files;  // what the steps read
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "open" && i + 1 < steps.size()) {
      plan.push_back({true, steps[i + 1], "", parseInput(steps[i + 1])});
      files.push_back(plan.back().input.path);
      i += 1;
    } else if (steps[i] == "save" && i + 2 < steps.size()) {
      if (steps[i + 2].empty()) throw UsageError("session: save " + steps[i + 1] + " needs an output name");
      plan.push_back({false, steps[i + 1], steps[i + 2], {}});
      files.push_back(steps[i + 1]);  // a PNG image when no document has the name
      i += 2;
    } else {
      throw UsageError("session: expected 'open FILE' or 'save DOC OUT' at '" + steps[i] + "'");
    }
  }
  for (const Step& step : plan)
    if (!step.open) refuseOutput(s, step.out, files, true);

  std::map<std::string, Document> docs;
  int status = 0;
  for (const Step& step : plan) {
    if (step.open) {
      std::cout << "== open " << step.name << "\n";
      Document doc;
      // As convert: data of more than 16 bits keep their values, unless mapped is asked.
      OpenChoice choice = choiceOf(s, step.input);
      if (!s.options.sixteenBit) choice.floatModes = kHostFloatModes;
      if (!openInto(s, step.input, choice, doc)) {
        status = kFileFailed;
        continue;
      }
      // The name convert gives the file it writes: x.fits.gz is the document x.
      const std::string name = fs::path(plainName(step.name)).stem().string();
      std::cout << step.name << ": document " << name << ", " << describeOpened(doc) << "\n";
      docs[name] = std::move(doc);  // frees the one it replaces
      continue;
    }
    std::cout << "== save " << step.name << " -> " << step.out << "\n";
    auto it = docs.find(step.name);
    if (it != docs.end()) {
      if (saveDocument(s, it->second, step.out) != 0) status = kFileFailed;
      continue;
    }
    try {
      if (!inputUsable(step.name)) throw Error(step.name + ": no document of that name");
      Document png = readImage(step.name);
      if (saveDocument(s, png, step.out) != 0) status = kFileFailed;
    } catch (const Error& e) {
      std::vector<std::string> held;
      for (const auto& kept : docs) held.push_back(kept.first);
      printError(step.name + ": no document of that name" +
                 (held.empty() ? std::string() : " (the session holds " + joined(held, ", ") + ")") + ", and " +
                 e.what());
      status = kFileFailed;
    }
  }
  return status;
}

}  // namespace plughost::cli
