// convert: files opened and saved again through the plug-ins.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "plughost/cli/cli.h"

namespace fs = std::filesystem;

namespace plughost::cli {

namespace {

// What convert asks of a file: the options' planes, else every plane when
// the image has planes other than 1 or 3 and a document of the plug-in holds
// them all (its property list's channels for multichannel images), so that
// a cube converted keeps its planes.
OpenChoice convertChoice(Session& s, const Input& in, std::string* note) {
  OpenChoice choice = choiceOf(s, in);
  // Data of more than 16 bits keep their values, unless mapped is asked.
  if (!s.options.sixteenBit) choice.floatModes = kHostFloatModes;
  if (choice.planes) return choice;
  try {
    const ImageRequest request = requestOf(in.choice);
    const FileListing listing = listHdus(in.path, &request);
    const int64_t index = chosenHdu(listing, request);
    if (index < 0 || !opensAsImage(listing.hdus[size_t(index)], false)) return choice;
    const int64_t planes = listing.hdus[size_t(index)].planes;
    if (planes == 1 || planes == 3) return choice;
    int64_t most = 0;
    // The plug-in the open then runs, loaded once for both.
    const PropertyList* pipl = s.host(s.pluginFor(in.path, false)).plugin().properties();
    if (pipl && pipl->maxChannels.size() > size_t(plugInModeMultichannel))
      most = pipl->maxChannels[size_t(plugInModeMultichannel)];
    if (planes <= most) {
      choice.planes = 0;
    } else {
      *note = std::to_string(planes) + " planes, more than the " + std::to_string(most) +
              " channels of a document: the default planes are converted (--plane P for one plane)";
    }
  } catch (const Error&) {
    // The open says what is wrong with the file.
  }
  return choice;
}

}  // namespace

int convert(Session& s, const std::vector<Input>& inputs, const std::string& out) {
  std::vector<std::string> files;
  for (const Input& in : inputs) files.push_back(argumentOf(in));
  const std::vector<Job> jobs = planOutputs(s, files, filesOf(inputs), true, out, [](const std::string& f) {
    const Input in = parseInput(f);
    std::string name = convertedName(in.path);
    if (in.selector.empty()) return name;
    const fs::path p(name);
    return stemOf(Input{p.string(), {}, in.selector}) + p.extension().string();
  });
  int status = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    Document doc;
    if (jobs.size() > 1) std::cout << "== " << job.input << " -> " << job.output << "\n";
    std::string note;
    const OpenChoice choice = convertChoice(s, inputs[i], &note);
    if (!openInto(s, inputs[i], choice, doc)) {
      status = kFileFailed;
      continue;
    }
    std::cout << job.input << ": " << describeOpened(doc) << (note.empty() ? "" : " (" + note + ")") << "\n";
    if (saveDocument(s, doc, job.output) != 0) status = kFileFailed;
  }
  return status;
}

}  // namespace plughost::cli
