// convert: files opened and saved again through the plug-ins.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// One file's convert: open, then save; kFileFailed when either failed.
int convertOne(Session& s, const Input& input, const Job& job, bool several) {
  Document doc;
  if (several) std::cout << "== " << job.input << " -> " << job.output << "\n";
  std::string note;
  const OpenChoice choice = convertChoice(s, input, &note);
  if (!openInto(s, input, choice, doc)) return kFileFailed;
  std::cout << job.input << ": " << describeOpened(doc) << (note.empty() ? "" : " (" + note + ")") << "\n";
  return saveDocument(s, doc, job.output);
}

#if !defined(_WIN32)
// convert -j: each file in a process of its own (the plug-in's state is the
// process's), at most `at once` of them; a line per file as it ends (on a
// terminal, one bar for them all), its errors after it. The status is the
// worst of the files'.
int convertInProcesses(Session& s, const std::vector<Input>& inputs, const std::vector<Job>& jobs, int atOnce) {
  struct Running {
    size_t job;
    FILE* said;  // the child's output, shown when it ends
  };
  std::map<pid_t, Running> running;
  const bool bar = isatty(STDOUT_FILENO) != 0;
  size_t next = 0, ended = 0, failed = 0;
  int status = 0;
  std::cout.flush();
  std::cerr.flush();
  auto showBar = [&]() {
    const size_t width = 30, filled = jobs.empty() ? width : ended * width / jobs.size();
    std::cout << "\r[" << std::string(filled, '#') << std::string(width - filled, ' ') << "] " << ended << "/"
              << jobs.size() << " files" << (failed ? ", " + std::to_string(failed) + " failed" : "") << std::flush;
  };
  if (bar) showBar();
  while (ended < jobs.size()) {
    while (next < jobs.size() && running.size() < size_t(atOnce)) {
      FILE* said = std::tmpfile();
      const pid_t pid = fork();
      if (pid == 0) {
        if (said) {
          dup2(fileno(said), STDOUT_FILENO);
          dup2(fileno(said), STDERR_FILENO);
        }
        int code = kFileFailed;
        try {
          code = convertOne(s, inputs[next], jobs[next], false);
        } catch (const std::exception& e) {
          printError(e.what());
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(code);
      }
      if (pid < 0) {
        if (said) std::fclose(said);
        if (running.empty()) throw Error(std::string("cannot start a process: ") + std::strerror(errno));
        break;  // fewer at once for now
      }
      running[pid] = Running{next++, said};
    }
    int wstatus = 0;
    const pid_t pid = waitpid(-1, &wstatus, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("waiting for a conversion failed: ") + std::strerror(errno));
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    const Running r = it->second;
    running.erase(it);
    const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kFileFailed;
    ++ended;
    if (code != 0) ++failed;
    status = std::max(status, code);
    std::string text;
    if (r.said) {
      std::rewind(r.said);
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, r.said)) > 0;) text.append(buffer, n);
      std::fclose(r.said);
    }
    const Job& job = jobs[r.job];
    if (bar) {
      if (code != 0) std::cout << "\r" << std::string(60, ' ') << "\r" << job.input << ": failed\n" << text;
      showBar();
    } else {
      std::cout << "[" << ended << "/" << jobs.size() << "] " << job.input << " -> " << job.output << ": "
                << (code == 0 ? "ok" : "failed") << "\n";
      // What went wrong, in the child's own words.
      if (code != 0) std::cout << text;
      std::cout.flush();
    }
  }
  if (bar) std::cout << "\n";
  return status;
}
#endif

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
  int atOnce = s.options.jobs == 0 ? int(std::max(1u, std::thread::hardware_concurrency())) : s.options.jobs;
  if (atOnce > int(jobs.size())) atOnce = int(jobs.size());
#if !defined(_WIN32)
  if (atOnce > 1) return convertInProcesses(s, inputs, jobs, atOnce);
#endif
  int status = 0;
  for (size_t i = 0; i < jobs.size(); ++i)
    if (convertOne(s, inputs[i], jobs[i], jobs.size() > 1) != 0) status = kFileFailed;
  return status;
}

}  // namespace plughost::cli
