// Fault injection: the suites offered as the faults say (absent, another
// version or proc count, a proc left null). The faults that strike during a
// run (the n-th allocation, the n-th advanceState, a write limit) are checked
// where the suites and the platform services answer.
#include "plughost/host_impl.h"

namespace plughost {

namespace {

// Builds the suites a plug-in sees, bent as the faults ask. offerSuites copies the host's own
// tables into Impl, overrides version and proc count, nulls one slot and points the record at each
// table or at null. Because the tables are copied afresh, an earlier fault does not linger. A
// negative version or count keeps the host's own, so 0 can be asked for. Impl::setUp ends with
// offerSuites, and TestHost stores new faults before either is called.
int16_t versionOf(const SuiteSetup& setup, int16_t own) { return setup.version >= 0 ? setup.version : own; }
// Only the claimed number changes; the procs in the table stay filled whatever it says.
int16_t countOf(const SuiteSetup& setup, int16_t own) { return setup.procCount >= 0 ? setup.procCount : own; }

// A slot outside 0 to 4 leaves the table whole. The other overloads treat a slot outside their
// range the same way.
void clearSlot(BufferProcs& p, int slot) {
  switch (slot) {
    case 0: p.allocateProc = nullptr; break;
    case 1: p.lockProc = nullptr; break;
    case 2: p.unlockProc = nullptr; break;
    case 3: p.freeProc = nullptr; break;
    case 4: p.spaceProc = nullptr; break;
    default: break;
  }
}

void clearSlot(HandleProcs& p, int slot) {
  switch (slot) {
    case 0: p.newProc = nullptr; break;
    case 1: p.disposeProc = nullptr; break;
    case 2: p.getSizeProc = nullptr; break;
    case 3: p.setSizeProc = nullptr; break;
    case 4: p.lockProc = nullptr; break;
    case 5: p.unlockProc = nullptr; break;
    case 6:
    // Slots 6 and 7 are spareProcs[0] and spareProcs[1].
    case 7: p.spareProcs[slot - 6] = nullptr; break;
    default: break;
  }
}

void clearSlot(ResourceProcs& p, int slot) {
  switch (slot) {
    case 0: p.countProc = nullptr; break;
    case 1: p.getProc = nullptr; break;
    case 2: p.deleteProc = nullptr; break;
    case 3: p.addProc = nullptr; break;
    default: break;
  }
}

void clearSlot(ReadDescriptorProcs& p, int slot) {
  switch (slot) {
    case 0: p.openReadDescriptorProc = nullptr; break;
    case 1: p.closeReadDescriptorProc = nullptr; break;
    case 2: p.getKeyProc = nullptr; break;
    case 3: p.getIntegerProc = nullptr; break;
    // Handled apart from the list below, as it is not among the procs of type DescriptorValueProc;
    // this is why the list's index shifts after it.
    case 14: p.getStringProc = nullptr; break;
    default: {
      // Slots 4 to 13, then 15 to 17, in the published order.
      DescriptorValueProc* others[] = {&p.getFloatProc,      &p.getUnitFloatProc,
                                       &p.getBooleanProc,    &p.getTextProc,
                                       &p.getAliasProc,      &p.getEnumeratedProc,
                                       &p.getClassProc,      &p.getSimpleReferenceProc,
                                       &p.getObjectProc,     &p.getCountProc,
                                       &p.getPinnedIntegerProc, &p.getPinnedFloatProc,
                                       &p.getPinnedUnitFloatProc};
      // Slot 4 is index 0 and slot 13 is index 9, getCountProc.
      if (slot >= 4 && slot <= 13) *others[slot - 4] = nullptr;
      // One less again for the gap at 14: slot 15 is index 10, getPinnedIntegerProc, and slot 17
      // is index 12, the last.
      if (slot >= 15 && slot < kReadDescriptorProcCount) *others[slot - 5] = nullptr;
      break;
    }
  }
}

void clearSlot(WriteDescriptorProcs& p, int slot) {
  if (slot >= 0 && slot < kWriteDescriptorProcCount) p.procs[slot] = nullptr;
}

}  // namespace

// The record holds pointers into Impl, not copies, so the tables must live as long as the record
// is in use. It leaves the descriptor handle and its items alone; those belong to setUp.
void Host::Impl::offerSuites() {
  bufferProcs = hostBufferProcs();
  bufferProcs.bufferProcsVersion = versionOf(faults.bufferProcs, bufferProcs.bufferProcsVersion);
  bufferProcs.numBufferProcs = countOf(faults.bufferProcs, bufferProcs.numBufferProcs);
  clearSlot(bufferProcs, faults.bufferProcs.nullSlot);
  // An absent suite is still built, but the plug-in gets a null pointer in its place.
  record.bufferProcs = faults.bufferProcs.present ? &bufferProcs : nullptr;

  handleProcs = hostHandleProcs();
  handleProcs.handleProcsVersion = versionOf(faults.handleProcs, handleProcs.handleProcsVersion);
  handleProcs.numHandleProcs = countOf(faults.handleProcs, handleProcs.numHandleProcs);
  clearSlot(handleProcs, faults.handleProcs.nullSlot);
  record.handleProcs = faults.handleProcs.present ? &handleProcs : nullptr;

  resourceProcs = hostResourceProcs();
  resourceProcs.resourceProcsVersion = versionOf(faults.resourceProcs, resourceProcs.resourceProcsVersion);
  resourceProcs.numResourceProcs = countOf(faults.resourceProcs, resourceProcs.numResourceProcs);
  clearSlot(resourceProcs, faults.resourceProcs.nullSlot);
  record.resourceProcs = faults.resourceProcs.present ? &resourceProcs : nullptr;

  const DescriptorSetup& d = faults.descriptor;
  readProcs = hostReadDescriptorProcs();
  readProcs.readDescriptorProcsVersion = versionOf(d.readProcs, readProcs.readDescriptorProcsVersion);
  readProcs.numReadDescriptorProcs = countOf(d.readProcs, readProcs.numReadDescriptorProcs);
  clearSlot(readProcs, d.readProcs.nullSlot);
  writeProcs = hostWriteDescriptorProcs();
  writeProcs.writeDescriptorProcsVersion = versionOf(d.writeProcs, writeProcs.writeDescriptorProcsVersion);
  writeProcs.numWriteDescriptorProcs = countOf(d.writeProcs, writeProcs.numWriteDescriptorProcs);
  clearSlot(writeProcs, d.writeProcs.nullSlot);
  // The host's own version here is 0, used when the fault gives a negative one.
  descriptorParameters.descriptorParametersVersion = versionOf(d.parameters, 0);
  descriptorParameters.playInfo = d.playInfo;
  descriptorParameters.recordInfo = 0;
  descriptorParameters.readDescriptorProcs = d.readProcs.present ? &readProcs : nullptr;
  descriptorParameters.writeDescriptorProcs = d.writeProcs.present ? &writeProcs : nullptr;
  // Both descriptor suites are reached through this pointer, so leaving it null hides them even
  // when they are marked present.
  record.descriptorParameters = d.parameters.present ? &descriptorParameters : nullptr;

  record.advanceState = faults.advanceStateAbsent ? nullptr : &hostAdvanceState;
  record.progressProc = faults.progressProcAbsent ? nullptr : &hostProgress;
  // No fault takes this one away.
  record.abortProc = &hostAbort;
}

// The plain host's first record is made again with the faults (its
// descriptor handle given back), as if they had been there from the start.
TestHost::TestHost(Plugin& plugin, const Faults& faults) : Host(plugin) {
  impl().faults = faults;
  // TestHost::call passes no Run, so the accounting is where its calls are logged.
  impl().keepRecords = true;
  // Must follow the two lines above: setUp reads the faults to make the descriptor and the suites.
  impl().setUp(nullptr, false);
}

void TestHost::setKeepRecords(bool keep) { impl().keepRecords = keep; }

void TestHost::setUp(Document* doc, bool writing) { impl().setUp(doc, writing); }

OSErr TestHost::call(int16_t selector, void* block) {
  // A null block sends the host's own record; another block, such as an AboutRecord, is passed as
  // it is. No endRun follows, so what the plug-in left stays for the test to inspect.
  return callActive(selector, block ? block : &impl().record, nullptr);
}

// setUp overwrites the record in place, so a reference held from here stays valid but its contents
// change.
FormatRecord& TestHost::record() { return impl().record; }
Document* TestHost::document() { return impl().doc; }

const Faults& TestHost::faults() const { return impl().faults; }

// Takes effect on the current record at once for suites and callbacks. Changed descriptor keys, or
// withDescriptor, wait for the next setUp, which alone makes the handle.
void TestHost::setFaults(const Faults& faults) {
  impl().faults = faults;
  impl().offerSuites();
}

Accounting& TestHost::accounting() { return impl().acct; }
const Accounting& TestHost::accounting() const { return impl().acct; }
// Clears the counts and the logged calls only; live handles stay in the host's table.
void TestHost::resetAccounting() { impl().acct = Accounting{}; }

}  // namespace plughost
