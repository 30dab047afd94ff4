// The platform services a host gives the plug-in's platform layer: message
// boxes, the operating system's movable memory, the room left on the
// output's disk, and reads that fail. Elsewhere than Windows the plug-in's stand-in layer finds
// them by name in the host process (StarvanePlatformHost); on Windows the
// real calls run and win32_boxes.cpp catches the boxes.
#include <algorithm>
#include <cstdio>

#include "plughost/host_impl.h"

#if !defined(_WIN32)
#include <unistd.h>

#include "hostapi/posix_platform.h"
#endif

namespace plughost {

int Host::Impl::showMessageBox(MessageBoxRecord box) {
  if (host.echoMessageBoxes)
    std::fprintf(stderr, "%s: %s\n", ansiToUtf8(box.caption.value_or("Error")).c_str(),
                 ansiToUtf8(box.text).c_str());
  if (host.onMessageBox) host.onMessageBox(box);
  if (run) run->messageBoxes.push_back(box);
  if (keepRecords) acct.messageBoxes.push_back(std::move(box));
  return host.messageBoxAnswer;
}

namespace {

int messageBox(intptr_t owner, const char* text, const char* caption, unsigned type) {
  MessageBoxRecord box{text ? text : "", caption ? std::optional<std::string>(caption) : std::nullopt,
                       type, owner, {}};
  Host::Impl* s = activeHost();
  if (s) return s->showMessageBox(std::move(box));
  // A box outside any call still reaches the person at the terminal.
  std::fprintf(stderr, "%s: %s\n", ansiToUtf8(box.caption.value_or("Error")).c_str(),
               ansiToUtf8(box.text).c_str());
  return 1;
}

#if !defined(_WIN32)
int allowAlloc(size_t) {
  Host::Impl* s = activeHost();
  if (!s) return 1;
  Accounting& a = s->acct;
  if (++a.privateAllocations == s->faults.failPrivateAllocation) {
    ++a.privateAllocationsRefused;
    return 0;
  }
  return 1;
}

// The output is the file a save driver opened, or the data fork of a
// writing run a bench drives step by step.
unsigned writeRoom(int fd, unsigned requested) {
  Host::Impl* s = activeHost();
  if (!s || s->faults.writeLimit < 0) return requested;
  if (fd != s->outputFd && !(s->writing && intptr_t(fd) == s->record.dataFork)) return requested;
  int64_t at = int64_t(::lseek(fd, 0, SEEK_CUR));
  if (at < 0) return requested;
  const int64_t left = std::max<int64_t>(s->faults.writeLimit - at, 0);
  if (left >= int64_t(requested)) return requested;
  ++s->acct.writesLimited;
  s->acct.lastLimitedWrite = requested;
  return s->faults.writeFault == Faults::WriteFault::refusedWhole ? 0 : unsigned(left);
}

// Reads of a file the plug-in opened itself (not the host's file, not the
// output) are counted, and fail from the n-th on when the faults say so.
int readFails(int fd) {
  Host::Impl* s = activeHost();
  if (!s || fd == s->outputFd || intptr_t(fd) == s->record.dataFork) return 0;
  ++s->acct.ownReads;
  if (s->faults.failOwnRead <= 0 || s->acct.ownReads < s->faults.failOwnRead) return 0;
  ++s->acct.ownReadsFailed;
  return 1;
}
#endif

}  // namespace

#if defined(_WIN32)
// win32_boxes.cpp hands the boxes it catches to the same handler.
int platformMessageBox(intptr_t owner, const char* text, const char* caption, unsigned type,
                       const std::wstring& shownText) {
  Host::Impl* s = activeHost();
  if (!s) return messageBox(owner, text, caption, type);
  MessageBoxRecord box{text ? text : "", caption ? std::optional<std::string>(caption) : std::nullopt,
                       type, owner, shownText};
  return s->showMessageBox(std::move(box));
}
#endif

}  // namespace plughost

#if !defined(_WIN32)
// Found by name in the host process by the plug-in's stand-in platform layer.
extern "C" __attribute__((visibility("default"))) const PlatformHostServices* StarvanePlatformHost() {
  static const PlatformHostServices services = {2, &plughost::messageBox, &plughost::allowAlloc,
                                                &plughost::writeRoom, &plughost::readFails};
  return &services;
}
#endif
