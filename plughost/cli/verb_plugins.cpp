// plugins, about and probe: what the plug-ins say of themselves and of files.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "plughost/cli/cli.h"

namespace fs = std::filesystem;

namespace plughost::cli {

// Prints what plug-ins report about themselves and whether they take given files. Each verb works
// on the one plug-in the options name or, without one, on those the session's scan found, and gets
// a host for a plug-in by its path. The listing comes from the property list read out of the
// plug-in's file, and runs the plug-in only for its gzip line; the other two verbs print the
// results of runs. An Error from one plug-in's run does not stop the loop over the plug-ins or
// files, and the about and probe verbs then return kFileFailed.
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
    // A creator code of four blanks stands for no particular creator and prints as "any".
    for (const FileTypePair& t : p.fileTypes)
      types.push_back(codeText(t.type) + "/" + (t.creator == FourCC("    ") ? "any" : codeText(t.creator)));
    // The position in maxChannels is the image mode, so zeros stay in the list: dropping one would
    // shift the modes after it.
    for (int16_t n : p.maxChannels) channels.push_back(std::to_string(n));
    // The version holds two numbers, the high 16 bits before the dot and the low 16 after it:
    // 0x00010002 prints as 1.2.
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
    // Which inflate the plug-in runs, in its own words: the about box's "gzip:" line.
    if (p.canRead) {
      try {
        Host& host = s.host(f.path);
        // The box texts are taken from run.messageBoxes below, so the host need not echo them into
        // the middle of the listing.
        host.echoMessageBoxes = false;
        const Run run = host.about();
        host.echoMessageBoxes = true;
        for (const MessageBoxRecord& box : run.messageBoxes) {
          // The 6 is the length of "gzip: ", and the value ends at the newline: in "x\ngzip:
          // zlib\n" the match is at 2 and the newline at 12, so 12 - 2 - 6 = 4 characters are
          // printed. Without a newline the count is huge and substr stops at the end of the text.
          const size_t at = box.text.find("gzip: ");
          if (at != std::string::npos)
            std::cout << "  gzip         " << box.text.substr(at + 6, box.text.find('\n', at) - at - 6) << "\n";
        }
      } catch (const Error&) {
        // A plug-in that cannot be loaded is still listed from its file.
      }
    }
    if (p.terminology)
      std::cout << "  terminology  AETE " << p.terminology->resourceId << ", class '"
                << codeText(p.terminology->classCode) << "', event '" << codeText(p.terminology->eventCode)
                << "', scope \"" << p.terminology->scope << "\", " << f.aeteBytes.size() << " bytes\n";
  }
  // Only an empty list fails; a plug-in whose about box could not be had leaves the status at 0.
  return files.empty() ? kFileFailed : 0;
}

int about(Session& s) {
  std::vector<std::string> paths;
  if (!s.options.plugin.empty())
    paths.push_back(s.options.plugin);
  else
    for (const PluginFile& f : s.scanned().plugins) paths.push_back(f.path);
  // With nothing to ask, this throws to the caller instead of returning a status.
  if (paths.empty()) throw Error("no plug-ins in " + s.pluginDir());
  int status = 0;
  for (const std::string& path : paths) {
    try {
      Host& host = s.host(path);
      host.echoMessageBoxes = false;
      Run run = host.about();
      host.echoMessageBoxes = true;
      std::cout << fs::path(path).filename().string() << ": about box\n";
      // A text without a final newline gets one, so that the next caption starts on its own line.
      for (const MessageBoxRecord& box : run.messageBoxes)
        std::cout << "caption: " << ansiToUtf8(box.caption.value_or("(none)")) << "\n"
                  << ansiToUtf8(box.text) << (box.text.empty() || box.text.back() != '\n' ? "\n" : "");
      if (run.messageBoxes.empty()) std::cout << "(no box shown)\n";
      // Checked after the boxes are printed, so a failed run still shows those it recorded.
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
      // A plug-in named in the options is asked whatever the file is called; otherwise the file's
      // name picks the candidates.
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
        // One acceptance is enough, yet the loop goes on so that each candidate's answer is
        // printed: a refusal followed by an acceptance leaves the status as it was.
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

}  // namespace plughost::cli
