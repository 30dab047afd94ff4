// plughost: the command line of the reference host.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plughost.h"

namespace fs = std::filesystem;
using namespace plughost;

namespace {

struct Options {
  std::string plugin;      // --plugin: use this library
  std::string pluginsDir;  // --plugins: scan this folder
};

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

  const ScanResult& scanned() {
    if (!scan) {
      scan = scanPlugins(options.pluginsDir.empty() ? defaultPluginDir() : options.pluginsDir);
      for (const auto& [path, why] : scan->failures)
        std::cerr << "plughost: " << path << ": " << why << "\n";
    }
    return *scan;
  }

  // The library for a file: --plugin, or the preferred of those claiming it.
  std::string pluginFor(const std::string& file, bool writing) {
    if (!options.plugin.empty()) return options.plugin;
    const PluginFile* p = preferredPlugin(claimingPlugins(scanned().plugins, file, writing));
    if (!p)
      throw Error(file + ": no plug-in " + (writing ? "writes" : "reads") + " files named like this");
    return p->path;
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

void onInterrupt(int) {
  Host::requestCancel();
  std::signal(SIGINT, SIG_DFL);  // a second ^C ends the program
}

std::string failure(const Run& run) {
  if (!run.hostError.empty()) return run.hostError;
  return describeResult(run.result) + " (" + std::to_string(run.result) + ")";
}

std::string joined(const std::vector<std::string>& items, const char* separator = " ") {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : separator) + s;
  return out.empty() ? "(none)" : out;
}

std::string describeImage(const Document& doc) {
  const char* kind = doc.planes == 1 ? "gray" : doc.planes == 3 ? "RGB" : "planes";
  return std::to_string(doc.width) + " x " + std::to_string(doc.height) + " " + kind + " (" +
         std::to_string(doc.planes) + (doc.planes == 1 ? " plane" : " planes") + "), " +
         std::to_string(doc.depth) + "-bit";
}

int listPlugins(Session& s, const std::string& dirArg) {
  if (!dirArg.empty()) s.options.pluginsDir = dirArg;
  std::vector<PluginFile> files;
  if (!s.options.plugin.empty()) {
    files.push_back(readPluginFile(s.options.plugin));
  } else {
    files = s.scanned().plugins;
    if (files.empty())
      std::cout << "no plug-ins in " << (s.options.pluginsDir.empty() ? defaultPluginDir() : s.options.pluginsDir)
                << "\n";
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
  return files.empty() ? 1 : 0;
}

int about(Session& s) {
  std::vector<std::string> paths;
  if (!s.options.plugin.empty())
    paths.push_back(s.options.plugin);
  else
    for (const PluginFile& f : s.scanned().plugins) paths.push_back(f.path);
  if (paths.empty()) throw Error("no plug-ins to ask");
  int status = 0;
  for (const std::string& path : paths) {
    Host& host = s.host(path);
    host.echoMessageBoxes = false;
    size_t before = host.accounting().messageBoxes.size();
    Run run = host.about();
    host.echoMessageBoxes = true;
    std::cout << fs::path(path).filename().string() << ": about box\n";
    const auto& boxes = host.accounting().messageBoxes;
    for (size_t i = before; i < boxes.size(); ++i)
      std::cout << "caption: " << ansiToUtf8(boxes[i].caption.value_or("(none)")) << "\n"
                << ansiToUtf8(boxes[i].text)
                << (boxes[i].text.empty() || boxes[i].text.back() != '\n' ? "\n" : "");
    if (boxes.size() == before) std::cout << "(no box shown)\n";
    if (!run.ok()) {
      std::cerr << "plughost: " << path << ": about: " << failure(run) << "\n";
      status = 1;
    }
  }
  return status;
}

int probe(Session& s, const std::vector<std::string>& files) {
  int status = 0;
  for (const std::string& file : files) {
    std::vector<std::string> paths;
    if (!s.options.plugin.empty())
      paths.push_back(s.options.plugin);
    else
      for (const PluginFile* p : claimingPlugins(s.scanned().plugins, file, false)) paths.push_back(p->path);
    if (paths.empty()) {
      std::cout << file << ": no plug-in reads files named like this\n";
      status = 1;
      continue;
    }
    bool accepted = false;
    for (const std::string& path : paths) {
      Run run = s.host(path).filterFile(file);
      std::cout << file << ": " << fs::path(path).filename().string()
                << (run.ok() ? " accepts it" : " refuses it: " + failure(run)) << "\n";
      accepted = accepted || run.ok();
    }
    if (!accepted) status = 1;
  }
  return status;
}

void printCards(const Document& doc) {
  for (const std::string& c : headerCards(doc)) std::cout << c << "\n";
}

// Opens one file into `doc`; prints the failure and answers false.
bool openInto(Session& s, const std::string& file, Document& doc) {
  try {
    Run run = s.host(s.pluginFor(file, false)).open(file, doc);
    if (run.ok()) return true;
    std::cerr << "plughost: " << file << ": cannot open: " << failure(run) << "\n";
  } catch (const Error& e) {
    std::cerr << "plughost: " << e.what() << "\n";
  }
  return false;
}

int open(Session& s, const std::vector<std::string>& files, const std::string& out, bool header) {
  const bool toDir = files.size() > 1 || fs::is_directory(out) || out.back() == '/';
  if (toDir) fs::create_directories(out);
  int status = 0;
  for (const std::string& file : files) {
    Document doc;
    if (!openInto(s, file, doc)) {
      status = 1;
      continue;
    }
    std::string target = toDir ? (fs::path(out) / fs::path(file).stem()).string() + ".png" : out;
    try {
      writePng(doc, target);
    } catch (const Error& e) {
      std::cerr << "plughost: " << e.what() << "\n";
      status = 1;
      continue;
    }
    std::cout << file << " -> " << target << ": " << describeImage(doc) << ", "
              << headerCards(doc).size() << " header cards\n";
    if (header) {
      if (files.size() > 1) std::cout << "== " << file << "\n";
      printCards(doc);
    }
  }
  return status;
}

int saveDocument(Session& s, Document& doc, const std::string& out) {
  Run run = s.host(s.pluginFor(out, true)).save(doc, out);
  if (run.called(formatSelectorEstimateStart))
    std::cout << "estimate: " << run.minDataBytes << " to " << run.maxDataBytes << " bytes\n";
  if (!run.ok()) {
    std::cerr << "plughost: " << out << ": cannot save: " << failure(run) << "\n";
    return 1;
  }
  std::cout << "wrote " << run.bytesWritten << " bytes to " << out << " (" << describeImage(doc) << ")\n";
  return 0;
}

int save(Session& s, const std::string& in, const std::string& out) {
  Document doc = readPng(in);
  return saveDocument(s, doc, out);
}

int convert(Session& s, const std::string& in, const std::string& out) {
  Document doc;
  if (!openInto(s, in, doc)) return 1;
  return saveDocument(s, doc, out);
}

int header(Session& s, const std::string& file) {
  Document doc;
  if (!openInto(s, file, doc)) return 1;
  printCards(doc);
  return 0;
}

// Several opens and saves in one loaded plug-in, as an editor's session:
// "open FILE" keeps the document under the file's stem; "save DOC OUT" saves
// a kept document (or a PNG image) to OUT.
int runSession(Session& s, const std::vector<std::string>& steps) {
  std::map<std::string, Document> docs;
  int status = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& verb = steps[i];
    if (verb == "open" && i + 1 < steps.size()) {
      const std::string& file = steps[++i];
      Document doc;
      std::cout << "== open " << file << "\n";
      if (!openInto(s, file, doc)) {
        status = 1;
        continue;
      }
      std::cout << file << ": " << describeImage(doc) << ", " << headerCards(doc).size()
                << " header cards\n";
      docs[fs::path(file).stem().string()] = std::move(doc);
    } else if (verb == "save" && i + 2 < steps.size()) {
      const std::string& name = steps[++i];
      const std::string& out = steps[++i];
      std::cout << "== save " << name << " -> " << out << "\n";
      auto it = docs.find(name);
      Document png;
      if (it == docs.end()) {
        try {
          png = readPng(name);
        } catch (const Error& e) {
          std::cerr << "plughost: " << name << ": no document of that name, and " << e.what() << "\n";
          status = 1;
          continue;
        }
      }
      if (saveDocument(s, it == docs.end() ? png : it->second, out) != 0) status = 1;
    } else {
      std::cerr << "plughost: session: expected 'open FILE' or 'save DOC OUT' at '" << verb << "'\n";
      return 2;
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
  Session session;
  auto pluginOptions = [&](CLI::App* sub) {
    sub->add_option("--plugin", session.options.plugin, "the plug-in library to use");
    sub->add_option("--plugins", session.options.pluginsDir,
                    "the folder to scan for plug-ins (default: $STARVANE_PLUGINS or " +
                        std::string(PLUGHOST_DEFAULT_PLUGIN_DIR) + ")");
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

  CLI::App* openCmd = app.add_subcommand("open", "open files into PNG images");
  openCmd->add_option("files", files, "files to open")->required();
  openCmd->add_option("-o,--output", out, "the PNG file, or a folder for several")->required();
  openCmd->add_flag("--header", withHeader, "print the header cards kept with the document");
  pluginOptions(openCmd);

  CLI::App* saveCmd = app.add_subcommand("save", "save a PNG image through a plug-in");
  saveCmd->add_option("input", in, "the PNG image")->required();
  saveCmd->add_option("-o,--output", out, "the file to write")->required();
  pluginOptions(saveCmd);

  CLI::App* convertCmd = app.add_subcommand("convert", "open a file and save it again");
  convertCmd->add_option("input", in, "the file to open")->required();
  convertCmd->add_option("-o,--output", out, "the file to write")->required();
  pluginOptions(convertCmd);

  CLI::App* headerCmd = app.add_subcommand("header", "open a file and print its header cards");
  headerCmd->add_option("file", in, "the file to open")->required();
  pluginOptions(headerCmd);

  std::vector<std::string> steps;
  CLI::App* sessionCmd = app.add_subcommand(
      "session", "several opens and saves with the plug-ins kept loaded: open FILE, save DOC OUT");
  sessionCmd->add_option("steps", steps, "open FILE | save DOC|IN.png OUT, in order")->required();
  pluginOptions(sessionCmd);

  CLI11_PARSE(app, argc, argv);
  std::signal(SIGINT, onInterrupt);
  try {
    if (plugins->parsed()) return listPlugins(session, dir);
    if (aboutCmd->parsed()) return about(session);
    if (probeCmd->parsed()) return probe(session, files);
    if (openCmd->parsed()) return open(session, files, out, withHeader);
    if (saveCmd->parsed()) return save(session, in, out);
    if (convertCmd->parsed()) return convert(session, in, out);
    if (headerCmd->parsed()) return header(session, in);
    if (sessionCmd->parsed()) return runSession(session, steps);
  } catch (const std::exception& e) {
    std::cerr << "plughost: " << e.what() << "\n";
    return 1;
  }
  return 2;
}
