// The host's files: inputs opened for the plug-in, and outputs written under
// a temporary name that a signal handler can remove.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "plughost/host_impl.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plughost {

int openForRead(const std::string& path) {
#if defined(_WIN32)
  return _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

int closeFile(int fd) {
#if defined(_WIN32)
  return _close(fd);
#else
  return ::close(fd);
#endif
}

int64_t fileSize(int fd) {
#if defined(_WIN32)
  struct _stat64 st;
  return _fstat64(fd, &st) == 0 ? int64_t(st.st_size) : -1;
#else
  struct stat st;
  return fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
#endif
}

intptr_t dataForkOf(int fd) {
#if defined(_WIN32)
  return intptr_t(HFILE(_get_osfhandle(fd)));
#else
  return fd;
#endif
}

// Asked once: the progress bar asks at every row.
bool stderrIsTerminal() {
#if defined(_WIN32)
  static const bool terminal = _isatty(2) != 0;
#else
  static const bool terminal = isatty(2) != 0;
#endif
  return terminal;
}

namespace {

// The temporary files in progress, for removeTemporaryFiles: fixed slots, as
// a signal handler may walk them at any moment.
constexpr int kSlots = 16;
constexpr size_t kPathBytes = 4096;
char gTempPaths[kSlots][kPathBytes];
volatile std::sig_atomic_t gTempUsed[kSlots];

int listTemporary(const std::string& path) {
  if (path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (gTempUsed[i]) continue;
    std::memcpy(gTempPaths[i], path.c_str(), path.size() + 1);
    gTempUsed[i] = 1;
    return i;
  }
  return -1;
}

void unlistTemporary(int slot) {
  if (slot >= 0) gTempUsed[slot] = 0;
}

int processId() {
#if defined(_WIN32)
  return _getpid();
#else
  return int(getpid());
#endif
}

// The longest file name the folder takes.
size_t longestName(const std::string& dir) {
#if defined(_WIN32)
  (void)dir;
  return 255;
#else
  long n = pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? size_t(n) : 255;
#endif
}

int createExclusive(const std::string& path) {
#if defined(_WIN32)
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
#endif
}

bool removeFile(const char* path) {
#if defined(_WIN32)
  return _unlink(path) == 0;
#else
  return ::unlink(path) == 0;
#endif
}

}  // namespace

std::optional<std::string> refusedOutput(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  const char* kind = nullptr;
  switch (st.type()) {
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::regular: return std::nullopt;
    case std::filesystem::file_type::none: return std::nullopt;  // not known: the write says what is wrong
    case std::filesystem::file_type::directory: kind = "a folder"; break;
    case std::filesystem::file_type::fifo: kind = "a named pipe (FIFO)"; break;
    case std::filesystem::file_type::character: kind = "a character device"; break;
    case std::filesystem::file_type::block: kind = "a block device"; break;
    case std::filesystem::file_type::socket: kind = "a socket"; break;
    default: kind = "a special file"; break;
  }
  return path + ": is " + kind +
         ", not a regular file; outputs are written whole and renamed into place, which would replace it";
}

void removeTemporaryFiles() {
  for (int i = 0; i < kSlots; ++i)
    if (gTempUsed[i]) {
      removeFile(gTempPaths[i]);
      gTempUsed[i] = 0;
    }
}

namespace {

void onFatalSignal(int sig) {
  removeTemporaryFiles();
  std::signal(sig, SIG_DFL);
  std::raise(sig);  // delivered, by its default action, once the handler returns
}

void onInterrupt(int) {
  Host::requestCancel();
  std::signal(SIGINT, onFatalSignal);
}

// Installs `handler` for `sig` unless the program was started with it ignored.
void handle(int sig, void (*handler)(int)) {
#if defined(_WIN32)
  if (std::signal(sig, handler) == SIG_IGN) std::signal(sig, SIG_IGN);
#else
  struct sigaction now {};
  if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) return;
  struct sigaction with {};
  with.sa_handler = handler;
  sigfillset(&with.sa_mask);  // no second handler runs inside this one
  with.sa_flags = SA_RESTART;
  sigaction(sig, &with, nullptr);
#endif
}

}  // namespace

void installSignalHandlers() {
  handle(SIGINT, onInterrupt);
  // Every signal whose default action ends the process, but those that
  // report a fault of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
  // SIGABRT, SIGSYS), after which its state is not to be trusted.
  for (int sig : {SIGTERM,
#if !defined(_WIN32)
                  SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGQUIT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#endif
#if defined(SIGBREAK)
                  SIGBREAK,
#endif
       })
    handle(sig, onFatalSignal);
}

namespace {

// An output named through symbolic links is written where they lead, as cp
// writes through a link: renaming over the link itself would leave its file
// as it was and, for a link such as /dev/stdout, replace a system link.
std::string followLinks(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path at(path);
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(at, ec)); ++hops) {
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) break;
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return at.string();
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& output) : target_(followLinks(output)) {
  if (std::optional<std::string> why = refusedOutput(output)) throw Error(*why);
  const std::string& target = target_;
  const size_t slash = target.find_last_of(
#if defined(_WIN32)
      "/\\"
#else
      "/"
#endif
  );
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string tag = ".plughost-" + std::to_string(processId()) + "-";
  const size_t room = longestName(dir.empty() ? "." : dir);
#if !defined(_WIN32)
  // A signal between the file's creation and its listing would leave it
  // behind: none is taken until it is listed.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
#endif
  for (int attempt = 0; fd_ < 0 && attempt < 100; ++attempt) {
    std::string suffix = tag + std::to_string(attempt);
    path_ = dir + (name.size() + suffix.size() <= room ? name : std::string()) + suffix;
    fd_ = createExclusive(path_);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  const int created = errno;
  if (fd_ >= 0) slot_ = listTemporary(path_);
#if !defined(_WIN32)
  sigprocmask(SIG_SETMASK, &before, nullptr);
#endif
  if (fd_ < 0) throw Error(target + ": cannot create: " + std::strerror(created));
#if !defined(_WIN32)
  // The file it replaces keeps its mode; a new one takes the umask's.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd_, st.st_mode & 07777);
#endif
}

TemporaryFile::~TemporaryFile() {
  if (done_) return;
  if (fd_ >= 0) closeFile(fd_);
  removeFile(path_.c_str());
  unlistTemporary(slot_);
}

bool TemporaryFile::close() {
  if (fd_ < 0) return true;
  int r = closeFile(fd_);
  fd_ = -1;
  return r == 0;
}

bool TemporaryFile::commit() {
  if (!close()) return false;  // the destructor removes it
#if defined(_WIN32)
  bool ok = MoveFileExA(path_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
  if (!ok) errno = EACCES;
#else
  bool ok = std::rename(path_.c_str(), target_.c_str()) == 0;
#endif
  if (!ok) return false;
  done_ = true;
  unlistTemporary(slot_);
  return true;
}

}  // namespace plughost
