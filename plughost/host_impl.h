// What the parts of a Host share: the state of its record (suites, handles,
// buffers, the document of the run) and the host whose call is running. The
// suite procs have no context argument, so they find their host here.
#pragma once

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plughost/testing.h"

namespace plughost {

constexpr int32_t kMaxData = 64 << 20;     // memory the host offers the plug-in
constexpr int32_t kBufferSpace = 256 << 20;

enum class Owner { Plugin, Host, Descriptor };

struct HandleInfo {
  int32_t size;
  int locks;
  Owner owner;
};

struct Reader {  // a descriptor being read
  std::vector<DescriptorItem> items;  // what the descriptor holds
  size_t next = 0;                    // the key getKeyProc answers next
};

struct Host::Impl {
  explicit Impl(Host& h) : host(h) {}
  ~Impl();

  Host& host;
  Faults faults;
  Accounting acct;
  // Every call, progress step, row and box of every run kept in `acct`, as
  // the bench reads it (TestHost); a plain Host keeps only the counters.
  bool keepRecords = false;
  FormatRecord record{};
  Document* doc = nullptr;
  bool writing = false;
  Run* run = nullptr;  // the driver run in progress; null for raw calls

  std::map<Handle, HandleInfo> handles;
  std::map<BufferID, std::vector<char>> buffers;
  BufferID nextBuffer = 1;
  std::vector<Handle> hostOwned;  // handed to the plug-in for one run
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<DescriptorItem> descriptorItems;  // what this run's descriptor holds
  // The suites as this record offers them.
  BufferProcs bufferProcs{};
  HandleProcs handleProcs{};
  ResourceProcs resourceProcs{};
  PIDescriptorParameters descriptorParameters{};
  ReadDescriptorProcs readProcs{};
  WriteDescriptorProcs writeProcs{};
  std::vector<unsigned char> fileSpec;
  std::string openPath;  // the file an open reads, for the faults that change it
  int outputFd = -1;
  bool progressDrawn = false;
  int progressPercent = -1;

  Handle makeHandle(int32_t size, Owner owner);
  void releaseHandle(Handle h);
  // The host's record of a handle; null (and counted) for one it never made.
  HandleInfo* known(Handle h);
  std::vector<char>* buffer(BufferID id);
  Reader* reader(PIReadDescriptor token);

  // faults.cpp: the suites as the faults say, into the record.
  void offerSuites();
  // A fresh record: suites per the faults, the document described when
  // writing, no file.
  void setUp(Document* runDoc, bool runWriting);
  // platform.cpp: a box the plug-in shows, recorded, passed on and answered.
  int showMessageBox(MessageBoxRecord box);
};

// The host whose call is running; null between calls.
Host::Impl* activeHost();
// Host::requestCancel was called.
extern volatile std::sig_atomic_t gCancelRequested;

#if defined(_WIN32)
// platform.cpp: a box caught on Windows, with the text as it showed it.
int platformMessageBox(intptr_t owner, const char* text, const char* caption, unsigned type,
                       const std::wstring& shownText);

// win32_boxes.cpp: catches and answers the boxes shown on this thread while
// it lives (the outermost one of nested calls).
class BoxHook {
 public:
  BoxHook();
  ~BoxHook();
  BoxHook(const BoxHook&) = delete;
  BoxHook& operator=(const BoxHook&) = delete;

 private:
  bool installed_ = false;
};
// The hidden window the about box is owned by; a box's owner must be a real window.
intptr_t mainWindow();
#endif

// suites.cpp: every suite as the host implements it, each proc set.
BufferProcs hostBufferProcs();
HandleProcs hostHandleProcs();
ResourceProcs hostResourceProcs();
ReadDescriptorProcs hostReadDescriptorProcs();
WriteDescriptorProcs hostWriteDescriptorProcs();
OSErr HOSTAPI hostAdvanceState();
void HOSTAPI hostProgress(int32_t done, int32_t total);
Boolean HOSTAPI hostAbort();

// files.cpp: the host's files.
// Opens a regular file (or a folder, whose reads tell the plug-in what it
// is) for reading; throws Error naming the path otherwise, a pipe or a
// device among them, without waiting for a writer.
int openForRead(const std::string& path);
int closeFile(int fd);
int64_t fileSize(int fd);
// What the plug-in's file calls take: an HFILE (the system handle narrowed,
// as _lread expects) on Windows, the descriptor elsewhere.
intptr_t dataForkOf(int fd);
bool stderrIsTerminal();

// A file written in its target's folder and given the target's name only
// when whole. Where the system has unnamed files (Linux O_TMPFILE) it has no
// name while it is written, so that nothing is left even by SIGKILL; else,
// and where the file system refuses them, it is created under a temporary
// name with O_CREAT|O_EXCL (never through a planted link). Either way it has
// the mode of the file it replaces, its data are synced before it takes a
// name, and a temporary name is listed for removeTemporaryFiles until the
// rename. A target name too long for the suffix gets a shorter one.
class TemporaryFile {
 public:
  // Throws Error naming `target`, not the temporary: an output that is not
  // a regular file, a loop of links, a file the user may not write (as cp
  // refuses it), a folder where nothing can be created.
  explicit TemporaryFile(const std::string& target);
  ~TemporaryFile();  // drops it unless committed
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  // The temporary name; empty while an unnamed file is written.
  const std::string& path() const { return path_; }
  bool unnamed() const { return unnamed_; }
  // Syncs the data, names an unnamed file, and closes it; false (errno set)
  // when the last writes failed.
  bool close();
  // Renames it over the target and syncs the folder; false (errno set) on
  // failure, then dropped.
  bool commit();

 private:
  // Takes the first free temporary name: links the unnamed file there, or
  // creates the file there. False (errno set) on failure.
  bool takeName(bool link);

  std::string target_, dir_, name_, path_;
  int fd_ = -1;
  int slot_ = -1;  // in the list removeTemporaryFiles walks
  bool unnamed_ = false;
  bool done_ = false;
};

}  // namespace plughost
