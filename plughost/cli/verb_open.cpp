// open (to PNG or TIFF images) and header: a file opened and shown.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "plughost/cli/cli.h"

namespace fs = std::filesystem;

namespace plughost::cli {

namespace {

// One document of several planes as one gray document per plane, each
// with the kept header.
Document planeOf(const Document& doc, int plane) {
  Document one;
  one.allocate(plugInModeGrayScale, doc.width, doc.height, doc.depth, 1);
  const size_t n = size_t(doc.width) * size_t(doc.height);
  if (doc.depth == 32) {
    std::memcpy(one.samples.data(), doc.samples.data() + n * size_t(plane) * 4, n * 4);
  } else {
    std::copy(doc.samples.begin() + long(n * size_t(plane)), doc.samples.begin() + long(n * size_t(plane + 1)),
              one.samples.begin());
  }
  one.resources = doc.resources;
  // One plane of several opened is no longer the image the record names.
  one.resources.erase(kSourceRecordResource);
  return one;
}

std::string planeName(const std::string& pngPath, int plane, int planes) {
  const int width = std::max<int>(2, int(std::to_string(planes).size()));
  std::string number = std::to_string(plane + 1);
  number.insert(0, size_t(width) - std::min(number.size(), size_t(width)), '0');
  const fs::path p(pngPath);
  return (p.parent_path() / (p.stem().string() + "-plane" + number + ".png")).string();
}

// The module's note in the kept header that data of more than 16 bits were
// mapped onto 16 bits for a host without float documents.
bool heldMapped(const Document& doc) {
  for (const std::string& c : headerCards(doc))
    if (c.compare(0, 26, "HISTORY Starvane: BITPIX 3") == 0 || c.compare(0, 26, "HISTORY Starvane: BITPIX 6") == 0 ||
        c.compare(0, 26, "HISTORY Starvane: BITPIX -") == 0)
      if (c.find(" mapped") != std::string::npos) return true;
  return false;
}

constexpr const char* kMappedNote =
    "mapped onto 16 bits (PNG holds no floats; convert keeps the values)";

}  // namespace

int open(Session& s, const std::vector<Input>& inputs, const std::string& out, bool header) {
  std::error_code ec;
  // Every plane goes into one TIFF (its samples), or one PNG per plane into a folder.
  const bool oneTiff = s.options.allPlanes && !out.empty() && !fs::is_directory(out, ec) && out.back() != '/' &&
                       namesTiff(out);
  if (s.options.allPlanes && !oneTiff && !out.empty() && !fs::is_directory(out, ec) && out.back() != '/' &&
      s.namesAnImage(out))
    throw UsageError("--all-planes writes one PNG per plane: give -o a folder (or a .tif name, for one TIFF "
                     "holding every plane), not the file name " + out);
  std::vector<std::string> files;
  for (const Input& in : inputs) files.push_back(argumentOf(in));
  // A folder is asked for by --all-planes even for one input.
  const std::string target =
      s.options.allPlanes && !oneTiff && !out.empty() && out.back() != '/' ? out + "/" : out;
  std::vector<Job> jobs = planOutputs(s, files, filesOf(inputs), false, target, [&](const std::string& f) {
    return stemOf(parseInput(f)) + ".png";
  });
  int status = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    Document doc;
    // TIFF holds floats: data of more than 16 bits keep their values there.
    const bool tiff = namesTiff(job.output);
    OpenChoice choice = choiceOf(s, inputs[i]);
    if (tiff) choice.floatModes = kHostFloatModes;
    if (!openInto(s, inputs[i], choice, doc)) {
      status = kFileFailed;
      continue;
    }
    try {
      if (s.options.allPlanes && !tiff) {
        for (int p = 0; p < doc.planes; ++p) {
          const std::string name = planeName(job.output, p, doc.planes);
          writePng(planeOf(doc, p), name);
          std::cout << job.input << " -> " << name << ": plane " << (p + 1) << " of " << doc.planes << "\n";
        }
      } else if (tiff) {
        writeTiff(doc, job.output);
      } else {
        writePng(doc, job.output);
      }
    } catch (const Error& e) {
      printError(e.what());
      status = kFileFailed;
      continue;
    }
    const bool chose = s.options.allPlanes || s.options.plane > 0;
    std::string said = describeOpened(
        doc, chose ? "" : " (--plane P opens plane P, --all-planes -o DIR or -o X.tif writes every plane)");
    if (heldMapped(doc)) said += ", " + std::string(kMappedNote);
    if (s.options.allPlanes && tiff) said += ", every plane a sample of one TIFF";
    std::cout << job.input << " -> " << (s.options.allPlanes && !tiff ? out : job.output) << ": " << said << "\n";
    if (header) {
      if (jobs.size() > 1) std::cout << "== " << job.input << "\n";
      printCards(doc);
    }
  }
  return status;
}

int header(Session& s, const std::string& file) {
  Document doc;
  if (!openInto(s, parseInput(file), doc)) return kFileFailed;
  printCards(doc);
  return 0;
}

}  // namespace plughost::cli
