// plughost as a test bench: the faults a host can be told to inject, the
// accounting of what the plug-in allocated, freed, showed and delivered, and
// TestHost, the Host that offers both and raw calls.
#pragma once

#include <algorithm>

#include "plughost/plughost.h"

namespace plughost {

// How the host offers one suite.
struct SuiteSetup {
  bool present = true;
  int16_t version = -1;    // -1: the version the host implements
  int16_t procCount = -1;  // -1: every proc of that version
  int nullSlot = -1;       // a proc slot (from 0) left null

  static SuiteSetup absent() { return SuiteSetup{false, -1, -1, -1}; }
  static SuiteSetup withVersion(int16_t v) { return SuiteSetup{true, v, -1, -1}; }
  static SuiteSetup withProcCount(int16_t n) { return SuiteSetup{true, -1, n, -1}; }
  static SuiteSetup withNullSlot(int slot) { return SuiteSetup{true, -1, -1, slot}; }
};

struct DescriptorSetup {
  SuiteSetup parameters;   // PIDescriptorParameters itself (version 0)
  SuiteSetup readProcs;    // version 0, 18 procs
  SuiteSetup writeProcs;   // version 0, 16 procs
  bool withDescriptor = true;             // reading runs pass a descriptor handle
  std::vector<DescriptorItem> keys;       // what getKeyProc yields, in order
  OSErr closeResult = noErr;              // what closeReadDescriptorProc answers
  bool openFails = false;                 // openReadDescriptorProc answers no token
  int16_t playInfo = 0;
};

struct Faults {
  SuiteSetup bufferProcs;
  SuiteSetup handleProcs;
  SuiteSetup resourceProcs;
  DescriptorSetup descriptor;
  bool advanceStateAbsent = false;
  bool progressProcAbsent = false;
  // The n-th allocation (from 1, counted since the accounting was reset)
  // fails; 0 for none. Private ones are the blocks the plug-in takes from the
  // operating system.
  int failHandleAllocation = 0;
  int failBufferAllocation = 0;
  int failPrivateAllocation = 0;
  // The n-th lock of a host handle, and the n-th resource added (from 1,
  // counted since the accounting was reset), fail: the lock answers null,
  // the add memFullErr with nothing kept. 0 for none.
  int64_t failHandleLock = 0;
  int64_t failResourceAdd = 0;
  // The n-th advanceState call (from 1, over the whole run) answers
  // advanceFailCode instead of exchanging the row; later calls work again.
  int64_t advanceFailCall = 0;
  OSErr advanceFailCode = userCanceledErr;
  // The n-th advanceState call (from 1) first raises raiseSignal, as a signal
  // arriving in the middle of a run; 0 for none.
  int64_t raiseSignalCall = 0;
  int raiseSignal = 0;
  // The n-th advanceState call (from 1) of an open first cuts the file being
  // opened to truncateSourceBytes, as another process writing it might; 0
  // for none.
  int64_t truncateSourceCall = 0;
  int64_t truncateSourceBytes = 0;
  // abortProc answers true from its n-th call (from 1, over the whole run)
  // on, as a user's cancel; 0 for never.
  int64_t abortFromCall = 0;
  // The output file takes no byte at or beyond this offset; -1 for no limit.
  int64_t writeLimit = -1;
  // How a write that would cross the limit is answered, as real systems do:
  // cut short (the bytes up to the limit are written and counted, a later
  // write fails: a full disk), or refused whole (nothing of it is written and
  // it fails: a file-size limit, a file that may not grow).
  enum class WriteFault { cutShort, refusedWhole };
  WriteFault writeFault = WriteFault::cutShort;
  // Reads of files the plug-in opened itself (a save's source, never the
  // host's file or the output) fail from the n-th (from 1, counted since the
  // accounting was reset) on; 0 for none.
  int64_t failOwnRead = 0;
};

struct Accounting {
  std::vector<Call> calls;  // every ENTRYPOINT call, in order
  // Handles the plug-in made through newProc and gave back through disposeProc.
  int64_t handlesAllocated = 0;
  int64_t handlesDisposed = 0;
  int64_t handlesTakenByHost = 0;   // imageRsrcData left for the host
  int64_t handleAllocationsRefused = 0;
  // Handle procs given a handle the host never made (a private block reaching
  // the host), and disposals of handles the host still owns.
  int64_t foreignHandleCalls = 0;
  int64_t hostHandleDisposals = 0;
  int64_t buffersAllocated = 0;
  int64_t buffersFreed = 0;
  int64_t bufferAllocationsRefused = 0;
  int64_t foreignBufferCalls = 0;
  int64_t privateAllocations = 0;   // attempts, refused ones included
  int64_t handleLocks = 0;          // of host handles, refused ones included
  int64_t resourceAdds = 0;         // addProc calls, refused ones included
  int64_t privateAllocationsRefused = 0;
  // Writes the write limit answered short or refused, and the size asked by
  // the last of them.
  int64_t writesLimited = 0;
  int64_t lastLimitedWrite = 0;
  // Reads of files the plug-in opened itself, and those that failed.
  int64_t ownReads = 0;
  int64_t ownReadsFailed = 0;
  int64_t advanceCalls = 0;
  int64_t abortCalls = 0;
  int64_t rowFailures = 0;          // rows described outside the image
  int64_t dataLeftSet = 0;          // a step returned with `data` still set
  std::map<std::pair<int, int>, int> rowsDelivered;  // (plane, row) -> times exchanged
  std::vector<std::pair<int32_t, int32_t>> progress;  // (done, total)
  std::vector<MessageBoxRecord> messageBoxes;
  int descriptorOpens = 0;
  int descriptorKeysRead = 0;
  int descriptorCloses = 0;
  int descriptorsDisposed = 0;      // by the plug-in, through disposeProc
  int descriptorsLeft = 0;          // still set when the run ended
  int unexpectedProcCalls = 0;      // procs the plug-in has no business calling

  int64_t outstandingHandles() const {
    return handlesAllocated - handlesDisposed - handlesTakenByHost;
  }
  int64_t outstandingBuffers() const { return buffersAllocated - buffersFreed; }
  // Rows exchanged with the plug-in, every (plane, row) counted as often as it came.
  int64_t rowsExchanged() const {
    int64_t n = 0;
    for (const auto& entry : rowsDelivered) n += entry.second;
    return n;
  }
};

// A Host whose suites follow the faults, which keeps the accounting of every
// run, and which tests may drive call by call.
class TestHost : public Host {
 public:
  explicit TestHost(Plugin& plugin, const Faults& faults = Faults{});

  const Faults& faults() const;
  // Takes effect at once on the current record, and for later runs.
  void setFaults(const Faults& faults);
  Accounting& accounting();
  const Accounting& accounting() const;
  // Clears the accounting and the allocation counters of the faults.
  void resetAccounting();

  // Keep every call, progress step, row and box of every run in the
  // accounting (the default here; a plain Host keeps only the counters).
  void setKeepRecords(bool keep);

  // Raw calls: setUp(doc, writing) makes a fresh record (suites per the
  // faults, the document described when writing, no file), call(selector)
  // makes one call with it (or with another block).
  void setUp(Document* doc, bool writing);
  OSErr call(int16_t selector, void* block = nullptr);
  FormatRecord& record();
  Document* document();
};

// Outputs are written as where the file system refuses unnamed files
// (O_TMPFILE): under a temporary name from the start. For every later save
// and PNG write of the process.
void refuseUnnamedTemporaries(bool refused);
// Whether outputs in `dir` are written through unnamed files: the system and
// the file system have them, and they are not refused.
bool unnamedTemporariesIn(const std::string& dir);

// A document's samples compare with plain ones through Samples' own
// operators (plughost/samples.h).

}  // namespace plughost
