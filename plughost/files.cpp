// The host's files: inputs opened for the plug-in (regular files only), and
// outputs written whole before they take the output's name: through an
// unnamed file where the system has one, so that even SIGKILL leaves nothing
// behind, else under a temporary name that a signal handler can remove.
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

namespace {

// What a file that is not regular is, for a message; null for a regular file
// or a folder.
const char* specialKind(
#if defined(_WIN32)
    unsigned short mode
#else
    mode_t mode
#endif
) {
#if defined(_WIN32)
  if ((mode & _S_IFMT) == _S_IFCHR) return "a character device";
  return (mode & _S_IFMT) == _S_IFREG || (mode & _S_IFMT) == _S_IFDIR ? nullptr : "a special file";
#else
  if (S_ISREG(mode) || S_ISDIR(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
#endif
}

}  // namespace

int openForRead(const std::string& path) {
#if defined(_WIN32)
  const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) throw Error(path + ": " + std::strerror(errno));
  struct _stat64 st;
  const char* kind = _fstat64(fd, &st) == 0 ? specialKind(st.st_mode) : nullptr;
#else
  // Not blocking: a pipe without a writer, or a terminal, would wait forever
  // in the open or in the first read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Error(path + ": " + std::strerror(errno));
  struct stat st;
  const char* kind = fstat(fd, &st) == 0 ? specialKind(st.st_mode) : nullptr;
  if (!kind) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
#endif
  if (kind) {
    closeFile(fd);
    throw Error(path + ": is " + std::string(kind) + ", not a regular file; only files are read");
  }
  return fd;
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

// The fallback forced, as on a file system that refuses unnamed files.
bool gUnnamedRefused = false;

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

// The data on the disk before the file takes the output's name: a rename
// that reaches the disk before the data would leave an empty file under the
// old name after a power cut.
bool syncData(int fd) {
#if defined(_WIN32)
  return _commit(fd) == 0;
#elif defined(__linux__)
  return fdatasync(fd) == 0;
#else
  return fsync(fd) == 0;
#endif
}

// The rename on the disk. Best effort: the output is in place by now, and
// some file systems cannot sync a folder.
void syncFolder(const std::string& dir) {
#if !defined(_WIN32)
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
#else
  (void)dir;
#endif
}

// An unnamed file in `dir` (Linux O_TMPFILE), or -1 where the system or the
// file system has none; the named fallback then says what else is wrong.
int createUnnamed(const std::string& dir) {
#if defined(O_TMPFILE)
  // The file is given its name through /proc once it is whole.
  static const bool linkable = access("/proc/self/fd", X_OK) == 0;
  if (gUnnamedRefused || !linkable) return -1;
  return ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  (void)dir;
  return -1;
#endif
}

// Gives the unnamed file `fd` the name `path`; errno as link(2) sets it.
bool linkUnnamed(int fd, const std::string& path) {
#if defined(O_TMPFILE)
  char from[64];
  std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, from, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
#else
  (void)fd;
  (void)path;
  errno = ENOSYS;
  return false;
#endif
}

// No signal is taken while a temporary name is made and listed: one in
// between would leave the file behind.
class SignalsHeld {
 public:
  SignalsHeld() {
#if !defined(_WIN32)
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before_);
#endif
  }
  ~SignalsHeld() {
#if !defined(_WIN32)
    sigprocmask(SIG_SETMASK, &before_, nullptr);
#endif
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
#if !defined(_WIN32)
  sigset_t before_;
#endif
};

bool isLinkLoop(const std::error_code& ec) { return ec == std::errc::too_many_symbolic_link_levels; }

}  // namespace

void refuseUnnamedTemporaries(bool refused) { gUnnamedRefused = refused; }

bool unnamedTemporariesIn(const std::string& dir) {
  const int fd = createUnnamed(dir.empty() || dir.back() == '/' ? dir : dir + "/");
  if (fd < 0) return false;
  closeFile(fd);
  return true;
}

std::optional<std::string> refusedOutput(const std::string& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // As cp refuses it: the links lead nowhere a file could be written.
  if (isLinkLoop(ec)) return path + ": " + ec.message();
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

std::optional<std::string> pathTooLong(const std::string& path) {
  if (path.size() <= kFileSpecBytes) return std::nullopt;
  return path + ": the path is " + std::to_string(path.size()) + " bytes, more than the " +
         std::to_string(kFileSpecBytes) +
         " a plug-in is told, which chooses the layout by the name's end; give a shorter path (a relative one)";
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

// A file the user may not write is not replaced, as cp does not (the rename
// would need only the folder's permission). Judged as cp judges it, by the
// effective user: root may.
bool mayReplace(const std::string& target) {
#if defined(_WIN32)
  return _access(target.c_str(), 2) == 0 || errno != EACCES;
#else
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  return faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES;
#endif
}

}  // namespace

TemporaryFile::TemporaryFile(const std::string& output) : target_(followLinks(output)) {
  if (std::optional<std::string> why = refusedOutput(output)) throw Error(*why);
  std::error_code ec;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target_, ec)))
    throw Error(output + ": " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
  if (!mayReplace(target_)) throw Error(output + ": cannot replace: " + std::strerror(EACCES));
  const std::string& target = target_;
  const size_t slash = target.find_last_of(
#if defined(_WIN32)
      "/\\"
#else
      "/"
#endif
  );
  dir_ = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  name_ = slash == std::string::npos ? target : target.substr(slash + 1);
  fd_ = createUnnamed(dir_);
  unnamed_ = fd_ >= 0;
  if (!unnamed_ && !takeName(false)) throw Error(target + ": cannot create: " + std::strerror(errno));
#if !defined(_WIN32)
  // The file it replaces keeps its mode; a new one takes the umask's.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd_, st.st_mode & 07777);
#endif
}

bool TemporaryFile::takeName(bool link) {
  const std::string tag = ".plughost-" + std::to_string(processId()) + "-";
  const size_t room = longestName(dir_.empty() ? "." : dir_);
  SignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = tag + std::to_string(attempt);
    const std::string path = dir_ + (name_.size() + suffix.size() <= room ? name_ : std::string()) + suffix;
    if (link ? linkUnnamed(fd_, path) : (fd_ = createExclusive(path)) >= 0) {
      path_ = path;
      slot_ = listTemporary(path_);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;  // errno is EEXIST
}

TemporaryFile::~TemporaryFile() {
  if (done_) return;
  if (fd_ >= 0) closeFile(fd_);
  if (!path_.empty()) removeFile(path_.c_str());
  unlistTemporary(slot_);
}

bool TemporaryFile::close() {
  if (fd_ < 0) return true;
  bool ok = syncData(fd_);
  // Named only once whole: a kill before this leaves nothing behind.
  if (ok && unnamed_) ok = takeName(true);
  const int failure = errno;
  const bool closed = closeFile(fd_) == 0;
  fd_ = -1;
  if (!ok) errno = failure;
  return ok && closed;
}

bool TemporaryFile::commit() {
  if (!close()) return false;  // the destructor removes it
#if defined(_WIN32)
  bool ok =
      MoveFileExA(path_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) errno = EACCES;
#else
  bool ok = std::rename(path_.c_str(), target_.c_str()) == 0;
#endif
  if (!ok) return false;
  done_ = true;
  unlistTemporary(slot_);
  syncFolder(dir_);
  return true;
}

}  // namespace plughost
