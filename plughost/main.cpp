// plughost: the command line of the reference host.
//
// Exit status: 0 when everything asked succeeded, 1 when a file failed (the
// others are still done), 2 for a usage error, found before any file is
// touched.
#include <cctype>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "plughost/fits_info.h"
#include "plughost/info_json.h"
#include "plughost/plughost.h"
#include "plughost/testing.h"

namespace fs = std::filesystem;
using namespace plughost;

namespace {

constexpr int kFileFailed = 1;
constexpr int kUsage = 2;

// A command line that asks for something plughost will not do.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string plugin;      // --plugin: use this library
  std::string pluginsDir;  // --plugins: scan this folder
  bool overwrite = false;  // --overwrite: an output may replace an input
  int plane = 0;           // --plane P (from 1); 0 when not given
  bool allPlanes = false;  // --all-planes
  bool only = false;       // --only: the chosen image alone, not the rest of its file
  bool sixteenBit = false; // --16-bit: data of more than 16 bits mapped, as a host without floats
};

// An input as cfitsio and ds9 users name it: FILE, FILE[N], FILE[EXTNAME]
// or FILE[EXTNAME,VER]. A file whose name really ends in brackets is that
// file when it exists. Every verb that reads a FITS file takes its inputs
// through parseInput.
struct Input {
  std::string path;
  OpenChoice choice;
  std::string selector;  // what stood in the brackets, "" for none
};

// The text without its trailing blanks: in a FITS string leading blanks are
// part of the value and trailing ones are not.
std::string withoutTrailingBlanks(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// A whole number in `t` (blanks around it allowed): digits, with a minus
// sign for a negative one; its digits in `digits`, without leading zeros.
bool numberText(const std::string& t, bool* negative, std::string* digits) {
  const size_t first = t.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  const size_t last = t.find_last_not_of(' ');
  std::string n = t.substr(first, last - first + 1);
  *negative = n[0] == '-';
  if (*negative) n.erase(0, 1);
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return false;
  n.erase(0, std::min(n.find_first_not_of('0'), n.size() - 1));
  *digits = n;
  return true;
}

// The value of digits that numberText gave, when it is at most INT32_MAX.
std::optional<int32_t> int32Of(const std::string& digits) {
  const std::string most = std::to_string(INT32_MAX);
  if (digits.size() > most.size() || (digits.size() == most.size() && digits > most)) return std::nullopt;
  return int32_t(std::stol(digits));
}

Input parseInput(const std::string& arg) {
  Input in{arg, {}, ""};
  std::error_code ec;
  if (arg.empty() || arg.back() != ']' || fs::exists(arg, ec)) return in;
  const size_t open = arg.rfind('[');
  if (open == std::string::npos || open == 0) return in;
  const std::string inside = arg.substr(open + 1, arg.size() - open - 2);
  const std::string most = std::to_string(INT32_MAX);
  const size_t comma = inside.find(',');
  bool negative = false;
  std::string digits;
  if (comma == std::string::npos) {
    const std::string name = withoutTrailingBlanks(inside);
    if (name.empty())
      throw UsageError(arg + ": nothing between the brackets; FILE[N], FILE[EXTNAME] or FILE[EXTNAME,VER]");
    if (numberText(name, &negative, &digits)) {
      // A number is an HDU number, whatever its length.
      if (negative) throw UsageError(arg + ": HDU -" + digits + ": HDU numbers start at 0, the primary");
      const std::optional<int32_t> hdu = int32Of(digits);
      if (!hdu) throw UsageError(arg + ": HDU " + digits + " is out of range: HDU numbers go from 0 to " + most);
      in.choice.hdu = *hdu;
    } else {
      in.choice.extname = name;
    }
  } else {
    const std::string name = withoutTrailingBlanks(inside.substr(0, comma));
    if (name.empty()) throw UsageError(arg + ": the EXTNAME before the comma is missing: FILE[EXTNAME,VER]");
    in.choice.extname = name;
    const std::optional<int32_t> version =
        numberText(inside.substr(comma + 1), &negative, &digits) && !negative ? int32Of(digits) : std::nullopt;
    if (!version)
      throw UsageError(arg + ": the version after the comma must be a number from 0 to " + most +
                       ": FILE[EXTNAME,VER]");
    in.choice.extver = *version;
  }
  in.path = arg.substr(0, open);
  in.selector = inside;
  return in;
}

// The files the inputs read, brackets taken off.
std::vector<std::string> filesOf(const std::vector<Input>& inputs) {
  std::vector<std::string> files;
  for (const Input& in : inputs) files.push_back(in.path);
  return files;
}

// The input as it was named: FILE, or FILE[SELECTOR].
std::string argumentOf(const Input& in) {
  return in.selector.empty() ? in.path : in.path + "[" + in.selector + "]";
}

// The input's name in an output folder: its stem, and what chose the HDU
// ("cube-SCI-2"), so that two images of one file go to two files.
std::string stemOf(const Input& in) {
  std::string stem = fs::path(in.path).stem().string();
  if (in.selector.empty()) return stem;
  std::string tag;
  for (char c : in.selector) tag += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '-';
  return stem + "-" + tag;
}

// Loaded plug-ins, each with the host that drives it for the whole session,
// so that a plug-in's data word lives from one file to the next.
struct Session {
  struct Loaded {
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<Host> host;
  };
  Options options;
  std::map<std::string, Loaded> loaded;
  std::optional<ScanResult> scan;
  std::optional<PluginFile> chosen;  // --plugin's property list

  std::string pluginDir() const {
    return options.pluginsDir.empty() ? defaultPluginDir() : options.pluginsDir;
  }

  const ScanResult& scanned() {
    if (!scan) {
      scan = scanPlugins(pluginDir());
      for (const auto& [path, why] : scan->failures) std::cerr << "plughost: " << path << ": " << why << "\n";
    }
    return *scan;
  }

  // The library for a file: --plugin, or the preferred of those claiming it.
  std::string pluginFor(const std::string& file, bool writing) {
    if (!options.plugin.empty()) return options.plugin;
    const PluginFile* p = preferredPlugin(claimingPlugins(scanned().plugins, file, writing));
    if (!p) throw Error(file + ": no plug-in " + (writing ? "writes" : "reads") + " files named like this");
    return p->path;
  }

  // Whether a name ends in an extension of an image: PNG or TIFF, or one a plug-in claims.
  bool namesAnImage(const std::string& name) {
    const std::vector<std::string> images{"PNG", "TIF", "TIFF"};
    if (extensionMatches(images, name)) return true;
    if (!options.plugin.empty()) {
      try {
        if (!chosen) chosen = readPluginFile(options.plugin);
      } catch (const Error&) {
        return false;  // the run itself says what is wrong with it
      }
      return extensionMatches(chosen->pipl.readExtensions, name) ||
             extensionMatches(chosen->pipl.writeExtensions, name);
    }
    return !claimingPlugins(scanned().plugins, name, false).empty() ||
           !claimingPlugins(scanned().plugins, name, true).empty();
  }

  Host& host(const std::string& path) {
    Loaded& l = loaded[path];
    if (!l.host) {
      l.plugin = std::make_unique<Plugin>(path);
      l.host = std::make_unique<Host>(*l.plugin);
      l.host->echoMessageBoxes = true;
      l.host->progressBar = true;
      l.host->keepRecords = false;  // a long batch holds no more than one file's worth
    }
    return *l.host;
  }
};

std::string joined(const std::vector<std::string>& items, const char* separator = " ") {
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
std::string describeOpened(const Document& doc, const std::string& whenDropped = "") {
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

// The output of each input: OUT itself for one input, OUT/<name> for several
// (or when OUT is a folder). Refuses, before anything is written, an empty
// OUT, several inputs into a file name, two inputs written to one output, an
// output that exists and is not a regular file (a pipe or a device would be
// replaced by the file renamed into place), a plug-in's output whose path it
// would be told cut short, and an output that is an input unless
// --overwrite: the file an input reads (`files`, FILE of FILE[...]), by
// device and inode.
struct Job {
  std::string input, output;
};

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

int listPlugins(Session& s, const std::string& dirArg) {
  if (!dirArg.empty()) s.options.pluginsDir = dirArg;
  std::vector<PluginFile> files;
  if (!s.options.plugin.empty()) {
    files.push_back(readPluginFile(s.options.plugin));
  } else {
    files = s.scanned().plugins;
    if (files.empty()) std::cout << "no plug-ins in " << s.pluginDir() << "\n";
  }
  for (const PluginFile& f : files) {
    const PropertyList& p = f.pipl;
    std::vector<std::string> flags;
    if (p.savesImageResources) flags.push_back("saves image resources");
    if (p.canRead) flags.push_back("can read");
    if (p.canWrite) flags.push_back("can write");
    if (p.canWriteIfRead) flags.push_back("can write if read");
    std::vector<std::string> types, channels;
    for (const FileTypePair& t : p.fileTypes)
      types.push_back(codeText(t.type) + "/" + (t.creator == FourCC("    ") ? "any" : codeText(t.creator)));
    for (int16_t n : p.maxChannels) channels.push_back(std::to_string(n));
    std::cout << p.name << "  " << f.path << "\n"
              << "  kind         " << codeText(p.kind) << (p.kind == FourCC("8BIF") ? " (file format)" : "") << "\n"
              << "  version      " << (p.version >> 16) << "." << (p.version & 0xFFFF) << "\n"
              << "  entry        " << p.entryName << "\n"
              << "  reads        " << joined(p.readExtensions) << "\n"
              << "  writes       " << joined(p.writeExtensions) << "\n"
              << "  file types   " << joined(types) << (p.fileTypesKey ? " (" + codeText(p.fileTypesKey) + ")" : "") << "\n"
              << "  modes        " << joined(p.modes) << "\n"
              << "  flags        " << joined(flags, ", ") << "\n"
              << "  max size     " << p.maxRows << " rows x " << p.maxColumns << " columns\n"
              << "  channels     " << joined(channels) << " (by mode)\n";
    if (p.terminology)
      std::cout << "  terminology  AETE " << p.terminology->resourceId << ", class '"
                << codeText(p.terminology->classCode) << "', event '" << codeText(p.terminology->eventCode)
                << "', scope \"" << p.terminology->scope << "\", " << f.aeteBytes.size() << " bytes\n";
  }
  return files.empty() ? kFileFailed : 0;
}

int about(Session& s) {
  std::vector<std::string> paths;
  if (!s.options.plugin.empty())
    paths.push_back(s.options.plugin);
  else
    for (const PluginFile& f : s.scanned().plugins) paths.push_back(f.path);
  if (paths.empty()) throw Error("no plug-ins in " + s.pluginDir());
  int status = 0;
  for (const std::string& path : paths) {
    try {
      Host& host = s.host(path);
      host.echoMessageBoxes = false;
      Run run = host.about();
      host.echoMessageBoxes = true;
      std::cout << fs::path(path).filename().string() << ": about box\n";
      for (const MessageBoxRecord& box : run.messageBoxes)
        std::cout << "caption: " << ansiToUtf8(box.caption.value_or("(none)")) << "\n"
                  << ansiToUtf8(box.text) << (box.text.empty() || box.text.back() != '\n' ? "\n" : "");
      if (run.messageBoxes.empty()) std::cout << "(no box shown)\n";
      if (!run.ok()) {
        printError(path + ": about: " + describeFailure(run));
        status = kFileFailed;
      }
    } catch (const Error& e) {
      printError(e.what());
      status = kFileFailed;
    }
  }
  return status;
}

int probe(Session& s, const std::vector<std::string>& files) {
  int status = 0;
  for (const std::string& file : files) {
    try {
      if (!inputUsable(file)) {
        status = kFileFailed;
        continue;
      }
      std::vector<std::string> paths;
      if (!s.options.plugin.empty())
        paths.push_back(s.options.plugin);
      else
        for (const PluginFile* p : claimingPlugins(s.scanned().plugins, file, false)) paths.push_back(p->path);
      if (paths.empty()) {
        std::cout << file << ": no plug-in reads files named like this\n";
        status = kFileFailed;
        continue;
      }
      bool accepted = false;
      for (const std::string& path : paths) {
        Run run = s.host(path).filterFile(file);
        std::cout << file << ": " << fs::path(path).filename().string()
                  << (run.ok() ? " accepts it" : " refuses it: " + describeFailure(run)) << "\n";
        accepted = accepted || run.ok();
      }
      if (!accepted) status = kFileFailed;
    } catch (const Error& e) {
      printError(e.what());
      status = kFileFailed;
    }
  }
  return status;
}

void printCards(const Document& doc) {
  for (const std::string& c : shownCards(doc)) std::cout << c << "\n";
}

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

bool endsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - suffix.size() + i])) != suffix[i])
      return false;
  return true;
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

int header(Session& s, const std::string& file) {
  Document doc;
  if (!openInto(s, parseInput(file), doc)) return kFileFailed;
  printCards(doc);
  return 0;
}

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

// One line per HDU, as astropy.io.fits.info prints them: number, name and
// version, kind, BITPIX, axes (NAXIS1 first, as FITS counts them), and
// which HDU an open without a choice takes. Headers only: no data are read.
// FILE[...] lists the HDU it names alone, the walk going no further.
int info(const std::vector<Input>& inputs) {
  int status = 0;
  for (const Input& in : inputs) {
    const std::string& file = in.path;
    FileListing listing;
    const ImageRequest request = requestOf(in.choice);
    const bool asked = request.namesImage();
    try {
      if (!inputUsable(file)) {
        status = kFileFailed;
        continue;
      }
      listing = listHdus(file, asked ? &request : nullptr);
    } catch (const Error& e) {
      printError(e.what());
      status = kFileFailed;
      continue;
    }
    const int64_t opens = defaultHdu(listing);
    const int64_t chosen = asked ? chosenHdu(listing, request) : -1;
    if (asked && chosen < 0) {
      char what[128];
      describeRequest(request, what, sizeof what);
      const size_t n = listing.hdus.size();
      printError(argumentOf(in) + ": " + what + " asked; the file has " + std::to_string(n) +
                 (n == 1 ? " HDU" : " HDUs") + (n > 1 ? " (0 to " + std::to_string(n - 1) + ")" : ""));
      if (!listing.problem.empty()) printError(file + ": " + listing.problem);
      status = kFileFailed;
      continue;
    }
    std::cout << "Filename: " << argumentOf(in) << (listing.gzip ? " (gzip)" : "") << "\n";
    std::printf("No.  Name      Ver  Kind                        BITPIX  Axes\n");
    for (const HduSummary& h : listing.hdus) {
      if (asked && h.index != chosen) continue;
      std::string kind;
      switch (h.kind) {
        case HduKind::empty: kind = "empty"; break;
        case HduKind::image: kind = "image"; break;
        case HduKind::compressed:
          kind = std::string("compressed image ") + (h.algorithm[0] ? h.algorithm : "?");
          break;
        case HduKind::table: kind = std::strcmp(h.xtension, "TABLE") == 0 ? "ASCII table" : "table"; break;
        case HduKind::other: kind = h.xtension[0] ? std::string(h.xtension) : "other"; break;
      }
      std::string axes;
      for (int64_t n = 1; n <= h.naxis; ++n) {
        axes += (n > 1 ? " x " : "");
        axes += n <= kHduMostAxes ? std::to_string(h.axes[n - 1]) : "...";
        if (n > kHduMostAxes) break;
      }
      if (axes.empty()) axes = "()";
      const std::string name = h.extname[0] ? h.extname : (h.index == 0 ? "PRIMARY" : "");
      std::printf("%3lld  %-8s %4lld  %-26s %7lld  %s%s\n", static_cast<long long>(h.index), name.c_str(),
                  static_cast<long long>(h.extver), kind.c_str(), static_cast<long long>(h.bitpix),
                  axes.c_str(), h.index == opens ? "  (opens by default)" : "");
    }
    std::fflush(stdout);
    if (opens < 0 && !asked) std::cout << "no HDU opens by default: the file holds no image\n";
    if (!listing.problem.empty()) {
      printError(file + ": " + listing.problem);
      status = kFileFailed;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines in the order they happen, message boxes (stderr) among them.
  std::cout.setf(std::ios::unitbuf);
  CLI::App app{"plughost: loads format plug-ins the way an image editor does"};
  app.require_subcommand(1);
  // Options are --long on every system; under wine "/work/x.fits" is a path.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", versionText());
  app.footer(
      "Plug-ins: --plugin LIBRARY, else the *.8bi files of --plugins FOLDER, of $STARVANE_PLUGINS,\n"
      "or of the folder beside plughost (" + defaultPluginDir() + ").\n"
      "Exit status: 0 when everything succeeded, 1 when a file failed (the others are still\n"
      "done), 2 for a usage error (nothing is done).\n");
  Session session;
  auto pluginOptions = [&](CLI::App* sub) {
    sub->add_option("--plugin", session.options.plugin, "the plug-in library to use");
    sub->add_option("--plugins", session.options.pluginsDir, "the folder to scan for plug-ins");
  };
  auto overwriteOption = [&](CLI::App* sub) {
    sub->add_flag("--overwrite", session.options.overwrite, "let an output replace an input file");
  };
  auto onlyOption = [&](CLI::App* sub) {
    sub->add_flag("--only", session.options.only,
                  "write the chosen image (or plane) alone, not the rest of the file it came from");
  };
  auto planeOptions = [&](CLI::App* sub) {
    CLI::Option* plane = sub->add_option("--plane", session.options.plane, "open plane P of a cube (from 1)")
                             ->check(CLI::Range(1, 2147483647));
    CLI::Option* all = sub->add_flag("--all-planes", session.options.allPlanes,
                                     "open every plane of a cube as one document");
    plane->excludes(all);
  };

  std::string dir, in, out;
  std::vector<std::string> files;
  bool withHeader = false;

  CLI::App* plugins = app.add_subcommand("plugins", "what each plug-in's property list says");
  plugins->add_option("dir", dir, "the folder to scan");
  pluginOptions(plugins);

  CLI::App* aboutCmd = app.add_subcommand("about", "show each plug-in's about box");
  pluginOptions(aboutCmd);

  CLI::App* probeCmd = app.add_subcommand("probe", "the file test, by each plug-in claiming the file");
  probeCmd->add_option("files", files, "files to test")->required();
  pluginOptions(probeCmd);

  CLI::App* openCmd = app.add_subcommand("open", "open files into PNG images (or TIFF: -o X.tif)");
  openCmd->add_option("files", files, "files to open")->required();
  openCmd->add_option("-o,--output", out, "the PNG or TIFF file, or a folder for several")->required();
  openCmd->add_flag("--header", withHeader, "print the header cards kept with the document");
  pluginOptions(openCmd);
  planeOptions(openCmd);
  overwriteOption(openCmd);

  CLI::App* saveCmd = app.add_subcommand("save", "save a PNG or TIFF image through a plug-in");
  saveCmd->add_option("input", in, "the PNG or TIFF image")->required();
  saveCmd->add_option("-o,--output", out, "the file to write")->required();
  pluginOptions(saveCmd);
  overwriteOption(saveCmd);
  onlyOption(saveCmd);

  CLI::App* convertCmd = app.add_subcommand("convert", "open files and save them again");
  convertCmd->add_option("files", files, "the files to open")->required();
  convertCmd->add_option("-o,--output", out, "the file to write, or a folder for several")->required();
  pluginOptions(convertCmd);
  planeOptions(convertCmd);
  convertCmd->add_flag("--16-bit", session.options.sixteenBit,
                       "map data of more than 16 bits onto 16 bits, as a host without float documents");
  overwriteOption(convertCmd);
  onlyOption(convertCmd);

  CLI::App* headerCmd = app.add_subcommand("header", "open a file and print its header cards");
  headerCmd->add_option("file", in, "the file to open")->required();
  pluginOptions(headerCmd);
  planeOptions(headerCmd);

  CLI::App* infoCmd = app.add_subcommand("info", "list each file's HDUs from their headers (no plug-in)");
  infoCmd->add_option("files", files, "the FITS files, plain or gzipped; FILE[N] or FILE[EXTNAME,VER] lists that HDU")
      ->required();
  bool infoAsJson = false;
  infoCmd->add_flag("--json", infoAsJson, "one JSON document for all the files (schema in plughost(1))");

  std::vector<std::string> steps;
  CLI::App* sessionCmd = app.add_subcommand(
      "session", "several opens and saves with the plug-ins kept loaded: open FILE, save DOC OUT");
  sessionCmd->add_option("steps", steps, "open FILE | save DOC|IN.png OUT, in order")->required();
  pluginOptions(sessionCmd);
  sessionCmd->add_flag("--16-bit", session.options.sixteenBit,
                       "map data of more than 16 bits onto 16 bits, as a host without float documents");
  overwriteOption(sessionCmd);
  onlyOption(sessionCmd);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : kUsage;
  }
  installSignalHandlers();
  // For tests that watch the temporary name: outputs written as on a file
  // system without unnamed files.
  if (const char* named = std::getenv("PLUGHOST_NAMED_TEMPORARIES"); named && std::strcmp(named, "1") == 0)
    refuseUnnamedTemporaries(true);
  try {
    if (plugins->parsed()) return listPlugins(session, dir);
    if (aboutCmd->parsed()) return about(session);
    if (probeCmd->parsed()) return probe(session, files);
    if (infoCmd->parsed() && infoAsJson) {
      // Even a refused selector is a JSON document, with the usage error's status.
      std::vector<InfoInput> listed;
      try {
        for (const std::string& f : files) {
          const Input input = parseInput(f);
          listed.push_back({argumentOf(input), input.path, requestOf(input.choice)});
        }
      } catch (const UsageError& e) {
        infoJsonRefused(e.what());
        return kUsage;
      }
      return infoJson(listed);
    }
    std::vector<Input> inputs;
    for (const std::string& f : files) inputs.push_back(parseInput(f));
    if (openCmd->parsed()) return open(session, inputs, out, withHeader);
    if (saveCmd->parsed()) return save(session, in, out);
    if (convertCmd->parsed()) return convert(session, inputs, out);
    if (infoCmd->parsed()) return info(inputs);
    if (headerCmd->parsed()) return header(session, in);
    if (sessionCmd->parsed()) return runSession(session, steps);
  } catch (const UsageError& e) {
    printError(e.what());
    return kUsage;
  } catch (const std::exception& e) {
    printError(e.what());
    return kFileFailed;
  }
  return kUsage;
}
