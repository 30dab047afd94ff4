// The drivers: a fresh record for each run, ENTRYPOINT called in the host's
// order for about, file test, open and save, and what a host does when a run
// ends.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "plughost/host_impl.h"

namespace plughost {

namespace {

// Takes a plug-in through whole runs and gathers what happened in a Run. Each run resets the
// shared record with setUp, fills in what the selector needs, makes its calls through callActive
// and ends with endRun, which takes back handles and readers. The record, the handle table and the
// accounting live in Impl and outlast a run, so this order matters. The pointer below tells code
// that is handed no host which one is calling.
Host::Impl* gActive = nullptr;  // the host whose call is running

std::vector<unsigned char> fileSpecOf(const std::string& path) {
  // A length byte, the path, a NUL.
  size_t n = std::min<size_t>(path.size(), kFileSpecBytes);
  // Two bytes more than the path, zero-filled, so the NUL is already there: "a.fits" gives 8
  // bytes, the first being 6. A path longer than kFileSpecBytes is cut; save turns such a path
  // away earlier through pathTooLong.
  std::vector<unsigned char> nameBytes(n + 2, 0);
  nameBytes[0] = static_cast<unsigned char>(n);
  std::memcpy(nameBytes.data() + 1, path.data(), n);
  return nameBytes;
}

// Reads errno, so it must be called before anything else can change it.
std::string openFailure(const std::string& path) { return path + ": " + std::strerror(errno); }

}  // namespace

// Of a type a signal handler may write: onInterrupt sets it through requestCancel.
volatile std::sig_atomic_t gCancelRequested = 0;

Host::Impl* activeHost() { return gActive; }

bool Run::called(int16_t selector) const {
  return std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.selector == selector; });
}

// The last call of the selector wins; empty when it was never called, which differs from a call
// that returned noErr.
std::optional<OSErr> Run::resultOf(int16_t selector) const {
  std::optional<OSErr> out;
  for (const Call& c : calls)
    if (c.selector == selector) out = c.result;
  return out;
}

void Host::requestCancel() { gCancelRequested = 1; }

Host::Host(Plugin& plugin) : plugin_(plugin), impl_(std::make_unique<Impl>(*this)) { impl_->setUp(nullptr, false); }

// Another host may be the active one, so the pointer is cleared only when it is this host's.
Host::~Host() {
  if (gActive == impl_.get()) gActive = nullptr;
}

// Starts from an empty record so that nothing a plug-in left in it reaches the next run. The
// faults, the accounting and the script keys are kept.
void Host::Impl::setUp(Document* runDoc, bool runWriting) {
  Impl& s = *this;
  s.doc = runDoc;
  s.writing = runWriting;
  FormatRecord& r = s.record;
  r = FormatRecord{};
  r.dataFork = -1;
  s.fileSpec.assign(2, 0);
  r.fileSpec = s.fileSpec.data();
  if (writing && doc) {
    r.imageMode = doc->imageMode;
    // The record's sizes are 16-bit, so the document must be within 32767 each way; save checks
    // this before it calls here.
    r.imageSize.v = int16_t(doc->height);
    r.imageSize.h = int16_t(doc->width);
    r.depth = doc->depth;
    r.planes = doc->planes;
  }
  r.maxData = kMaxData;
  // A reading run hands the plug-in a descriptor, as a scripted open does.
  if (Handle old = s.descriptorParameters.descriptor; old && s.handles.count(old)) s.releaseHandle(old);
  s.descriptorParameters.descriptor = nullptr;
  s.descriptorItems.clear();
  if (!writing && s.faults.descriptor.withDescriptor) {
    // The fault's keys come first, then the host's script keys; the handle below lists the codes
    // in the same order.
    s.descriptorItems = s.faults.descriptor.keys;
    s.descriptorItems.insert(s.descriptorItems.end(), host.scriptKeys.begin(), host.scriptKeys.end());
    // The handle holds the key codes; the values stay with the host's reader.
    const auto& items = s.descriptorItems;
    Handle h = s.makeHandle(int32_t(items.size() * sizeof(DescriptorKeyID)), Owner::Descriptor);
    for (size_t i = 0; h && i < items.size(); ++i)
      std::memcpy(*h + i * sizeof(DescriptorKeyID), &items[i].key, sizeof(DescriptorKeyID));
    s.descriptorParameters.descriptor = h;
  }
  // Comes after the reset above, which cleared the suite pointers it sets.
  s.offerSuites();
}

// Saves and restores the active host and run, so a call made from within another leaves the outer
// one in place. With a null run the result goes only to the caller and, if records are kept, to
// the accounting.
OSErr Host::callActive(int16_t selector, void* block, Run* run) {
  Impl* previous = gActive;
  Run* previousRun = impl_->run;
  gActive = impl_.get();
  impl_->run = run;
  OSErr r;
  {
#if defined(_WIN32)
    BoxHook hook;
#endif
    r = plugin_.call(selector, block);
  }
  impl_->run = previousRun;
  gActive = previous;
  if (impl_->keepRecords) impl_->acct.calls.push_back({selector, r});
  if (run) {
    run->calls.push_back({selector, r});
    // The first failure stays: results of noErr, -1, noErr leave run.result at -1.
    if (r != noErr && run->result == noErr) run->result = r;
  }
  return r;
}


// What a host does after the last call of a run: takes what the plug-in
// left for it and drops what it lent.
void Host::endRun(Run&) {
  Impl& s = *impl_;
  FormatRecord& r = s.record;
  if (Handle h = r.imageRsrcData) {
    auto it = s.handles.find(h);
    if (it == s.handles.end()) {
      // A handle the host did not make has no known size, so it is counted and never read.
      ++s.acct.foreignHandleCalls;
    } else {
      // Copied before the release below frees the bytes.
      if (s.doc) s.doc->imageResources.assign(*h, *h + it->second.size);
      if (it->second.owner == Owner::Plugin) ++s.acct.handlesTakenByHost;
      s.releaseHandle(h);
    }
    r.imageRsrcData = nullptr;
    r.imageRsrcSize = 0;
  }
  if (Handle h = s.descriptorParameters.descriptor) {
    ++s.acct.descriptorsLeft;
    // The plug-in may have disposed of the handle and left the pointer set, so the table is asked
    // first.
    if (s.handles.count(h)) s.releaseHandle(h);
    s.descriptorParameters.descriptor = nullptr;
  }
  for (Handle h : s.hostOwned)
    if (s.handles.count(h)) s.releaseHandle(h);
  s.hostOwned.clear();
  s.readers.clear();
  if (s.progressDrawn) {
    std::fputc('\n', stderr);
    s.progressDrawn = false;
  }
  s.progressPercent = -1;
}

Run Host::about() {
  impl_->setUp(nullptr, false);
#if defined(_WIN32)
  PlatformData platform{mainWindow()};
#else
  PlatformData platform{kHostWindow};
#endif
  AboutRecord about{&platform};
  Run run;
  callActive(formatSelectorAbout, &about, &run);
  endRun(run);
  return run;
}

Run Host::filterFile(const std::string& path) {
  int fd = openForRead(path);
  impl_->setUp(nullptr, false);
  Impl& s = *impl_;
  s.fileSpec = fileSpecOf(path);
  s.record.fileSpec = s.fileSpec.data();
  s.record.dataFork = dataForkOf(fd);
  Run run;
  callActive(formatSelectorFilterFile, &s.record, &run);
  endRun(run);
  closeFile(fd);
  s.record.dataFork = -1;
  return run;
}

Run Host::open(const std::string& path, Document& doc) {
  // Opened first: if this throws, the caller's document is still untouched.
  int fd = openForRead(path);
  doc = Document{};
  impl_->setUp(&doc, false);
  Impl& s = *impl_;
  FormatRecord& r = s.record;
  s.fileSpec = fileSpecOf(path);
  r.fileSpec = s.fileSpec.data();
  r.dataFork = dataForkOf(fd);
  s.openPath = path;
  Run run;
  auto step = [&](int16_t selector) { return callActive(selector, &r, &run) == noErr; };
  if (step(formatSelectorReadPrepare) && step(formatSelectorReadStart)) {
    // The plug-in has set mode, size, depth and planes by now, so memory can be made before the
    // continue call delivers pixels. A refusal sets only hostError; run.result may still be noErr,
    // so callers must look at both.
    if (!doc.allocate(r.imageMode, r.imageSize.h, r.imageSize.v, r.depth, r.planes)) {
      run.hostError = "the host cannot hold an image of mode " + std::to_string(r.imageMode) + ", " +
                      std::to_string(r.imageSize.h) + " x " + std::to_string(r.imageSize.v) +
                      ", depth " + std::to_string(r.depth) + ", " + std::to_string(r.planes) + " planes";
    } else {
      step(formatSelectorReadContinue);
      if (r.data) ++s.acct.dataLeftSet;
    }
  }
  // Called even when an earlier step failed: a failing prepare gives the calls prepare, finish.
  callActive(formatSelectorReadFinish, &r, &run);
  endRun(run);
  closeFile(fd);
  r.dataFork = -1;
  s.openPath.clear();
  return run;
}

Run Host::save(Document& doc, const std::string& path) {
  if (!doc.hasImage()) throw Error("the document has no image to save");
  Run run;
  // The record's sizes are 16-bit; the property list may say less.
  int32_t mostRows = 32767, mostColumns = 32767;
  const PropertyList* pl = plugin_.properties();
  // The property list can only narrow the limit: maxRows 30000 gives 30000, while 0 or less leaves
  // 32767.
  if (pl && pl->maxRows > 0) mostRows = std::min<int32_t>(mostRows, pl->maxRows);
  if (pl && pl->maxColumns > 0) mostColumns = std::min<int32_t>(mostColumns, pl->maxColumns);
  if (doc.width > mostColumns || doc.height > mostRows) {
    run.hostError = "the image is " + std::to_string(doc.width) + " x " + std::to_string(doc.height) +
                    " pixels; the plug-in " + (pl ? pl->name : plugin_.path()) + " takes at most " +
                    std::to_string(mostColumns) + " x " + std::to_string(mostRows);
    return run;
  }
  if (std::optional<std::string> why = refusedOutput(path)) {
    run.hostError = *why;
    return run;
  }
  if (std::optional<std::string> why = pathTooLong(path)) {
    run.hostError = *why;
    return run;
  }
  impl_->setUp(&doc, true);
  Impl& s = *impl_;
  FormatRecord& r = s.record;
  s.fileSpec = fileSpecOf(path);
  r.fileSpec = s.fileSpec.data();
  // One run: prepare, start, continue, then finish whatever happened.
  auto phase = [&](int16_t prepare) {
    // Relies on the four selectors of a phase being consecutive numbers: prepare, start, continue,
    // and finish at prepare + 3.
    for (int16_t selector = prepare; selector < prepare + 3; ++selector) {
      if (callActive(selector, &r, &run) != noErr) break;
      if (selector == formatSelectorWriteStart && r.data) ++s.acct.dataLeftSet;
    }
    callActive(int16_t(prepare + 3), &r, &run);
    // Looks at the whole run, so a failing finish also stops the phases after it.
    return run.result == noErr;
  };
  // No file is made until both phases pass, so a cancel in the options leaves the output alone.
  if (phase(formatSelectorOptionsPrepare) && phase(formatSelectorEstimatePrepare)) {
    run.minDataBytes = r.minDataBytes;
    run.maxDataBytes = r.maxDataBytes;
    std::optional<TemporaryFile> made;
    try {
      made.emplace(path);
    } catch (const Error& e) {
      run.hostError = e.what();
      // setUp has run by now, so this early return must end the run too.
      endRun(run);
      return run;
    }
    TemporaryFile& temp = *made;
    r.dataFork = dataForkOf(temp.fd());
    s.outputFd = temp.fd();
    bool ok = phase(formatSelectorWritePrepare);
    // Measured while the descriptor is still open; close ends it.
    run.bytesWritten = fileSize(temp.fd());
    s.outputFd = -1;
    r.dataFork = -1;
    // When the plug-in itself failed, its result stands and no host error is added.
    if (!temp.close() && ok) {
      ok = false;
      run.hostError = openFailure(path);
    }
    // Without a commit the old output stays, and the destructor of temp removes what was written.
    if (ok && !temp.commit()) run.hostError = path + ": cannot replace: " + std::strerror(errno);
  } else if (run.called(formatSelectorEstimateStart)) {
    // An estimate that failed after its start call still reports the sizes in the record.
    run.minDataBytes = r.minDataBytes;
    run.maxDataBytes = r.maxDataBytes;
  }
  endRun(run);
  return run;
}

}  // namespace plughost
