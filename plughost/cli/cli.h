// The command line's shared parts: its options, the input parse, the
// session of loaded plug-ins and the outputs' plan, used by every verb.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "plughost/fits_info.h"
#include "plughost/plughost.h"
#include "plughost/testing.h"

namespace plughost::cli {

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
  int jobs = 1;            // convert -j: files converted at once (0: one per core)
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

Input parseInput(const std::string& arg);
// The files the inputs read, brackets taken off.
std::vector<std::string> filesOf(const std::vector<Input>& inputs);
// The input as it was named: FILE, or FILE[SELECTOR].
std::string argumentOf(const Input& in);
// The input's name in an output folder: its stem, and what chose the HDU
// ("cube-SCI-2"), so that two images of one file go to two files.
std::string stemOf(const Input& in);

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
    }
    return *l.host;
  }
};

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

// Output of the verbs (output.cpp).
std::string joined(const std::vector<std::string>& items, const char* separator = " ");
std::string describeImage(const Document& doc);
std::vector<std::string> shownCards(const Document& doc);
std::string describeOpened(const Document& doc, const std::string& whenDropped = "");
void printError(const std::string& what);
void printCards(const Document& doc);
bool inputUsable(const std::string& file);
void refuseOutput(const Session& s, const std::string& target, const std::vector<std::string>& files,
                  bool byPlugin);
std::vector<Job> planOutputs(Session& s, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& files, bool byPlugin, const std::string& out,
                             const std::function<std::string(const std::string&)>& nameInFolder);
std::string plainName(const std::string& in);
std::string convertedName(const std::string& in);

// Documents opened and saved through the plug-ins (documents.cpp).
OpenChoice choiceOf(const Session& s, const Input& in);
bool openInto(Session& s, const Input& in, const OpenChoice& choice, Document& doc);
bool openInto(Session& s, const Input& in, Document& doc);
bool namesTiff(const std::string& name);
Document readImage(const std::string& path);
int saveDocument(Session& s, Document& doc, const std::string& out);

// The verbs, each answering the exit status.
int listPlugins(Session& s, const std::string& dirArg);
int about(Session& s);
int probe(Session& s, const std::vector<std::string>& files);
int open(Session& s, const std::vector<Input>& inputs, const std::string& out, bool header);
int header(Session& s, const std::string& file);
int save(Session& s, const std::string& in, const std::string& out);
int convert(Session& s, const std::vector<Input>& inputs, const std::string& out);
int runSession(Session& s, const std::vector<std::string>& steps);
int info(const std::vector<Input>& inputs);
int infoJsonOfFiles(const std::vector<std::string>& files);

}  // namespace plughost::cli
