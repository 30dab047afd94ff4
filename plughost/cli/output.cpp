// What the verbs print, and where their outputs go.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "fits/card.h"
#include "plughost/cli/cli.h"

namespace fs = std::filesystem;

namespace plughost::cli {

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : separator) + s;
  return out.empty() ? "(none)" : out;
}

std::string describeImage(const Document& doc) {
  const char* kind = doc.imageMode == plugInModeMultichannel ? "multichannel"
                     : doc.planes == 1                       ? "gray"
                     : doc.planes == 3                       ? "RGB"
                                                             : "planes";
  return std::to_string(doc.width) + " x " + std::to_string(doc.height) + " " + kind + " (" +
         std::to_string(doc.planes) + (doc.planes == 1 ? " plane" : " planes") + "), " +
         std::to_string(doc.depth) + (doc.depth == 32 ? "-bit float" : "-bit");
}

// The kept cards of each header up to its END, without the blank cards
// that fill END's block (the kept header holds them as the file did).
std::vector<std::string> shownCards(const Document& doc) {
  std::vector<std::string> shown;
  bool afterEnd = false;
  for (const std::string& c : headerCards(doc)) {
    const bool blank = c.find_first_not_of(' ') == std::string::npos;
    if (afterEnd && blank) continue;
    afterEnd = c.compare(0, 8, "END     ") == 0;
    shown.push_back(c);
  }
  return shown;
}

// The image as opened, saying so when the file held planes the document
// could not, so that nobody saves over a cube without knowing.
std::string describeOpened(const Document& doc, const std::string& whenDropped) {
  std::string text = describeImage(doc);
  if (std::optional<int64_t> inFile = planesInFile(doc); inFile && *inFile != doc.planes)
    text += ", " + std::to_string(*inFile) + " planes in the file, " + std::to_string(doc.planes) + " opened" +
            whenDropped;
  return text + ", " + std::to_string(shownCards(doc).size()) + " header cards";
}

void printError(const std::string& what) { std::cerr << "plughost: " << what << "\n"; }

// An input as the user gave it that no plug-in can read: missing or a folder.
bool inputUsable(const std::string& file) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) {
    printError(file + ": is a folder, not a file");
    return false;
  }
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

void refuseOutput(const Session& s, const std::string& target, const std::vector<std::string>& files,
                  bool byPlugin) {
  if (std::optional<std::string> why = refusedOutput(target)) throw UsageError(*why + "; name a regular file");
  if (byPlugin)
    if (std::optional<std::string> why = pathTooLong(target)) throw UsageError(*why);
  for (const std::string& file : files)
    if (!s.options.overwrite && sameFile(file, target))
      throw UsageError("the output " + target + " is the input " + file + "; give --overwrite to replace it");
}

std::vector<Job> planOutputs(Session& s, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& files, bool byPlugin, const std::string& out,
                             const std::function<std::string(const std::string&)>& nameInFolder) {
  if (out.empty()) throw UsageError("-o needs a file or folder name");
  std::error_code ec;
  const bool isFolder = fs::is_directory(out, ec);
  const bool toFolder = inputs.size() > 1 || isFolder || out.back() == '/';
  if (inputs.size() > 1 && !isFolder && out.back() != '/' && s.namesAnImage(out))
    throw UsageError(std::to_string(inputs.size()) + " inputs need -o FOLDER (a folder, or a name " +
                     "without an image extension), not the file name " + out);
  std::vector<Job> jobs;
  std::map<std::string, std::string> writers;  // output -> the input written there
  for (const std::string& in : inputs) {
    const std::string target = toFolder ? (fs::path(out) / nameInFolder(in)).string() : out;
    const std::string key = fs::weakly_canonical(fs::absolute(target, ec), ec).string();
    auto [at, fresh] = writers.emplace(key.empty() ? target : key, in);
    if (!fresh)
      throw UsageError(at->second + " and " + in + " would both be written to " + target +
                       "; give them separate -o folders");
    refuseOutput(s, target, files, byPlugin);
    jobs.push_back({in, target});
  }
  if (toFolder && !isFolder) {
    fs::create_directories(out, ec);
    if (ec) throw Error(out + ": cannot create the folder: " + ec.message());
  }
#if !defined(_WIN32)
  if (toFolder && access(out.c_str(), W_OK) != 0)
    throw Error(out + ": cannot write into the folder: " + std::strerror(errno));
#endif
  return jobs;
}

void printCards(const Document& doc) {
  for (const std::string& c : shownCards(doc)) std::cout << c << "\n";
}

bool endsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() &&
         equalIgnoringCase(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size());
}

bool compressedName(const std::string& name) {
  return endsWithIgnoringCase(name, ".gz") || endsWithIgnoringCase(name, ".fz");
}

// A file's name without its compression suffixes, as a plain FITS file's.
std::string plainName(const std::string& in) {
  std::string name = fs::path(in).filename().string();
  if (endsWithIgnoringCase(name, ".gz")) name.resize(name.size() - 3);
  if (endsWithIgnoringCase(name, ".fz")) name.resize(name.size() - 3);
  if (fs::path(name).extension().empty()) name += ".fits";
  return name;
}

// What a converted file is called in an output folder: its own name, as a
// save writes the layout the name asks (.fz tile-compressed, .gz gzipped).
// Of two compression suffixes, which no save writes, the outer one goes.
std::string convertedName(const std::string& in) {
  std::string name = fs::path(in).filename().string();
  if (compressedName(name) && compressedName(name.substr(0, name.size() - 3))) name.resize(name.size() - 3);
  if (fs::path(compressedName(name) ? name.substr(0, name.size() - 3) : name).extension().empty())
    name.insert(compressedName(name) ? name.size() - 3 : name.size(), ".fits");
  return name;
}

}  // namespace plughost::cli
