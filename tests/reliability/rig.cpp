#include "rig.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "fits_builder.h"
#include "module_alloc.h"

namespace rig {

namespace {

const char* fileOf(Edition e) { return e == Edition::Main ? "Starvane.8bi" : "StarvaneLegacy.8bi"; }

std::string pathOf(Edition e) { return plughost::defaultPluginDir() + "/" + fileOf(e); }

// One handle on each library for the whole run keeps it loaded.
void pin() {
  static plughost::Plugin* pins[2] = {nullptr, nullptr};
  if (pins[0]) return;
  pins[0] = new plughost::Plugin(pathOf(Edition::Main));
  pins[1] = new plughost::Plugin(pathOf(Edition::Legacy));
  static const char* const names[] = {"Starvane.8bi", "StarvaneLegacy.8bi"};
  modulealloc::watch(names, 2);
}

}  // namespace

const char* nameOf(Edition e) { return e == Edition::Main ? "main" : "legacy"; }

Session::Session(Edition e, bool withRecord) {
  pin();
  plugin_ = std::make_unique<plughost::Plugin>(pathOf(e));
  if (withRecord) {
    plughost::TestHost host(*plugin_);
    host.call(formatSelectorCount);  // outside the table: makes the record, does nothing
  }
}

Session::~Session() = default;

Outcome Session::open(const std::string& path, const plughost::Faults& faults) {
  plughost::TestHost host(*plugin_, faults);
  const int64_t before = modulealloc::held();
  Outcome o;
  o.run = host.open(path, o.doc);
  o.acct = host.accounting();
  o.rows = o.acct.rowsExchanged();
  o.moduleBlocksKept = modulealloc::held() - before;
  return o;
}

Outcome Session::save(plughost::Document& doc, const std::string& path,
                      const plughost::Faults& faults) {
  plughost::TestHost host(*plugin_, faults);
  const int64_t before = modulealloc::held();
  Outcome o;
  o.run = host.save(doc, path);
  o.acct = host.accounting();
  o.rows = o.acct.rowsExchanged();
  o.moduleBlocksKept = modulealloc::held() - before;
  return o;
}

Outcome Session::write(plughost::Document& doc, const std::string& path,
                       const plughost::Faults& faults) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error(path + ": cannot create");
  plughost::TestHost host(*plugin_, faults);
  const int64_t before = modulealloc::held();
  Outcome o;
  host.setUp(&doc, true);
  host.record().dataFork = fd;
  int64_t dataLeft = 0;
  for (int16_t s = formatSelectorWritePrepare; s <= formatSelectorWriteContinue; ++s) {
    o.run.result = host.call(s);
    if (s == formatSelectorWriteStart && host.record().data) ++dataLeft;
    if (o.run.result != noErr) break;
  }
  const OSErr finish = host.call(formatSelectorWriteFinish);
  if (o.run.result == noErr) o.run.result = finish;
  o.run.bytesWritten = int64_t(::lseek(fd, 0, SEEK_END));
  ::close(fd);
  o.acct = host.accounting();
  o.acct.dataLeftSet += dataLeft;
  o.rows = o.acct.rowsExchanged();
  o.moduleBlocksKept = modulealloc::held() - before;
  return o;
}

std::string scratch(const std::string& name) { return testfits::tempDir("reliability-" + name); }

void expectNothingLeft(const Outcome& o) {
  EXPECT_EQ(o.acct.outstandingHandles(), 0);
  EXPECT_EQ(o.acct.outstandingBuffers(), 0);
  EXPECT_EQ(o.acct.foreignHandleCalls, 0);
  EXPECT_EQ(o.acct.foreignBufferCalls, 0);
  EXPECT_EQ(o.acct.hostHandleDisposals, 0);
  EXPECT_EQ(o.acct.rowFailures, 0);
  EXPECT_EQ(o.acct.dataLeftSet, 0);
  EXPECT_EQ(o.acct.unexpectedProcCalls, 0);
  for (const auto& entry : o.acct.rowsDelivered)
    EXPECT_EQ(entry.second, 1) << "plane " << entry.first.first << " row " << entry.first.second;
  EXPECT_EQ(o.moduleBlocksKept, 0);
}

}  // namespace rig
