// Host faults, both editions, through the open and save drivers: suites that
// are missing or of another version, the n-th handle, buffer or private block
// refused, the plug-ins' own allocations refused in turn, advanceState failing
// at the first, a middle and the last row of each plane of images of several
// sizes, and writes cut at their boundaries. Each case states the code, what was shown, what reached
// the document or the file, and that nothing was left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/gzip_write.h"
#include "fits_builder.h"
#include "module_alloc.h"
#include "rig.h"

using namespace testfits;
using plughost::Faults;
using plughost::SuiteSetup;
using rig::Edition;

namespace {

const std::string kNeeds25 = "This plug-in requires Adobe Photoshop\xAE 2.5 or later functionality.";
const std::string kNeeds30 = "This plug-in requires Adobe Photoshop\xAE 3.0 or later functionality.";
const std::string kIncompatible = "This plug-in is incompatible with this version of the host program.";

constexpr Edition kEditions[] = {Edition::Main, Edition::Legacy};

int planesOf(Edition e) { return e == Edition::Main ? 3 : 1; }

// A width x height image of `planes` planes at BITPIX 8, 16, 32 or -32, with
// `extra` cards (an RGB cube for the main edition when planes is 3).
std::string imageFile(int bits, int width, int height, int planes,
                      const std::vector<std::string>& extra = {}) {
  std::vector<long long> axes = {width, height};
  if (planes > 1) axes.push_back(planes);
  std::vector<std::string> list = imageCards(bits, axes);
  if (bits == 16) list.push_back(card("BZERO", "32768.0"));
  list.insert(list.end(), extra.begin(), extra.end());
  const int n = width * height * planes;
  std::string data;
  if (bits == 8) {
    for (int i = 0; i < n; ++i) data += char(i * 7);
  } else if (bits == 16) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i * 997 - 32768);
    data = be16(v);
  } else if (bits == 32) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(int64_t(i) * 123457 - 99999);
    data = be32(v);
  } else {
    std::vector<float> v;
    for (int i = 0; i < n; ++i) v.push_back(float(i % 1000) * 0.5f - 100.0f);
    data = beFloat(v);
  }
  return header(list) + padData(data);
}

plughost::Document imageDoc(int planes, int bits, int width, int height) {
  plughost::Document doc;
  const int16_t mode = planes == 3 ? plugInModeRGBColor : bits == 16 ? plugInModeGray16 : plugInModeGrayScale;
  EXPECT_TRUE(doc.allocate(mode, width, height, int16_t(bits), int16_t(planes)));
  for (size_t i = 0; i < doc.samples.size(); ++i)
    doc.samples[i] = uint16_t(bits == 16 ? i * 4099 : i % 251);
  return doc;
}

plughost::Document imageDoc(Edition e, int bits, int width, int height) {
  return imageDoc(planesOf(e), bits, width, height);
}

std::vector<std::pair<std::string, std::string>> shownOf(const plughost::Accounting& a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& box : a.messageBoxes) out.emplace_back(box.caption.value_or("(none)"), box.text);
  return out;
}

std::set<std::pair<int, int>> deliveredRows(const plughost::Accounting& a) {
  std::set<std::pair<int, int>> rows;
  for (const auto& entry : a.rowsDelivered) rows.insert(entry.first);
  return rows;
}

size_t histCount(const plughost::Document& doc) {
  auto it = doc.resources.find(FourCC("hist"));
  return it == doc.resources.end() ? 0 : it->second.size();
}

Faults with(void (*set)(Faults&, SuiteSetup), SuiteSetup s) {
  Faults f;
  set(f, s);
  return f;
}
void bufferSuite(Faults& f, SuiteSetup s) { f.bufferProcs = s; }
void handleSuite(Faults& f, SuiteSetup s) { f.handleProcs = s; }
void resourceSuite(Faults& f, SuiteSetup s) { f.resourceProcs = s; }

// -- Suites ---------------------------------------------------------------------

constexpr unsigned kWarningOk = 0x30;  // MB_OK | MB_ICONWARNING

Faults noAdvanceState(Faults f = {}) {
  f.advanceStateAbsent = true;
  return f;
}
Faults alsoHandles(Faults f, SuiteSetup s) {
  f.handleProcs = s;
  return f;
}

// The check that opens reading, options, estimating and writing: the first
// unusable suite (buffers, then advanceState, then handles) is named once in
// a warning without caption or owner, and the run is cancelled before a row
// or a byte; a save ends at its options step. Buffer slots: allocate, lock,
// unlock, free, space. Handle slots: new, dispose, getSize, setSize, lock,
// unlock, two more.
TEST(HostFaults, TheFirstUnusableSuiteIsNamedOnceAndCancelsOpenAndSave) {
  const struct {
    const char* name;
    Faults faults;
    OSErr code;
    std::string shown;  // empty for none
  } cases[] = {
      {"all_usable", {}, noErr, ""},
      {"buffer_absent", with(bufferSuite, SuiteSetup::absent()), userCanceledErr, kNeeds25},
      {"buffer_version_1", with(bufferSuite, SuiteSetup::withVersion(1)), userCanceledErr, kNeeds25},
      {"buffer_version_3", with(bufferSuite, SuiteSetup::withVersion(3)), userCanceledErr, kIncompatible},
      {"buffer_4_procs", with(bufferSuite, SuiteSetup::withProcCount(4)), userCanceledErr, kNeeds25},
      {"buffer_no_allocate", with(bufferSuite, SuiteSetup::withNullSlot(0)), userCanceledErr, kNeeds25},
      {"buffer_no_unlock", with(bufferSuite, SuiteSetup::withNullSlot(2)), userCanceledErr, kNeeds25},
      {"buffer_no_space", with(bufferSuite, SuiteSetup::withNullSlot(4)), userCanceledErr, kNeeds25},
      {"advance_state_absent", noAdvanceState(), userCanceledErr, kNeeds30},
      {"handle_absent", with(handleSuite, SuiteSetup::absent()), userCanceledErr, kNeeds30},
      {"handle_version_0", with(handleSuite, SuiteSetup::withVersion(0)), userCanceledErr, kNeeds30},
      {"handle_version_2", with(handleSuite, SuiteSetup::withVersion(2)), userCanceledErr, kIncompatible},
      {"handle_6_procs", with(handleSuite, SuiteSetup::withProcCount(6)), userCanceledErr, kNeeds30},
      {"handle_7_procs", with(handleSuite, SuiteSetup::withProcCount(7)), noErr, ""},
      {"handle_no_set_size", with(handleSuite, SuiteSetup::withNullSlot(3)), userCanceledErr, kNeeds30},
      // The module calls lock and unlock: a suite without them is not usable.
      {"handle_no_lock", with(handleSuite, SuiteSetup::withNullSlot(4)), userCanceledErr, kNeeds30},
      {"handle_no_unlock", with(handleSuite, SuiteSetup::withNullSlot(5)), userCanceledErr, kNeeds30},
      {"buffer_and_handle_absent", alsoHandles(with(bufferSuite, SuiteSetup::absent()), SuiteSetup::absent()),
       userCanceledErr, kNeeds25},
      {"buffer_newer_and_handle_newer",
       alsoHandles(with(bufferSuite, SuiteSetup::withVersion(3)), SuiteSetup::withVersion(2)), userCanceledErr,
       kIncompatible},
      {"advance_state_before_handle", alsoHandles(noAdvanceState(), SuiteSetup::withVersion(2)),
       userCanceledErr, kNeeds30},
      {"resource_suite_not_checked", with(resourceSuite, SuiteSetup::absent()), noErr, ""},
  };
  const std::string dir = rig::scratch("suites");
  const std::string in = writeFile(dir + "/in.fits", imageFile(8, 4, 3, 1));
  const std::string outDir = dir + "/out";
  std::filesystem::create_directories(outDir);
  const std::string out = outDir + "/out.fits";
  for (const auto& c : cases)
    for (Edition e : kEditions) {
      SCOPED_TRACE(std::string(c.name) + " (" + rig::nameOf(e) + ")");
      const bool usable = c.code == noErr;
      const std::vector<std::pair<std::string, std::string>> shown =
          usable ? std::vector<std::pair<std::string, std::string>>{}
                 : std::vector<std::pair<std::string, std::string>>{{"(none)", c.shown}};
      std::filesystem::remove(out);
      rig::Session s(e);

      rig::Outcome opened = s.open(in, c.faults);
      EXPECT_EQ(opened.run.result, c.code);
      EXPECT_EQ(shownOf(opened.acct), shown);
      for (const auto& box : opened.acct.messageBoxes) {
        EXPECT_EQ(box.type, kWarningOk);
        EXPECT_EQ(box.owner, 0);
      }
      EXPECT_EQ(opened.doc.hasImage(), usable);
      EXPECT_EQ(opened.rows, usable ? 3 : 0);
      if (!usable) {
        EXPECT_EQ(histCount(opened.doc), 0u);
      }
      rig::expectNothingLeft(opened);

      plughost::Document doc = imageDoc(e, 8, 4, 3);
      rig::Outcome saved = s.save(doc, out, c.faults);
      EXPECT_EQ(saved.run.result, c.code);
      EXPECT_EQ(saved.run.resultOf(formatSelectorOptionsStart), std::optional<OSErr>(c.code));
      EXPECT_EQ(saved.run.called(formatSelectorEstimateStart), usable);
      EXPECT_EQ(shownOf(saved.acct), shown);
      for (const auto& box : saved.acct.messageBoxes) {
        EXPECT_EQ(box.type, kWarningOk);
        EXPECT_EQ(box.owner, 0);
      }
      EXPECT_EQ(saved.run.bytesWritten, usable ? int64_t(2 * kBlock) : 0);  // header, data and fill
      // A cancelled save leaves neither the file nor a temporary.
      EXPECT_EQ(std::filesystem::exists(out), usable);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outDir), std::filesystem::directory_iterator()),
                usable ? 1 : 0);
      rig::expectNothingLeft(saved);
    }
}

// Without document resources the main edition keeps no header with the
// document, and a save builds a new one; the legacy edition needs none.
TEST(HostFaults, AnUnusableResourceSuiteKeepsNoHeaderWithTheDocument) {
  const SuiteSetup setups[] = {SuiteSetup::absent(), SuiteSetup::withVersion(2),
                               SuiteSetup::withVersion(4), SuiteSetup::withProcCount(3)};
  const std::string dir = rig::scratch("resources");
  const std::string in = writeFile(dir + "/in.fits",
                                   imageFile(8, 4, 3, 1, {card("OBJECT", "'kept card'")}));
  for (const SuiteSetup& setup : setups)
    for (Edition e : kEditions) {
      SCOPED_TRACE(::testing::Message() << rig::nameOf(e) << " present " << setup.present << " version "
                                        << setup.version << " procs " << setup.procCount);
      const Faults faults = with(resourceSuite, setup);
      rig::Session s(e);
      rig::Outcome opened = s.open(in, faults);
      EXPECT_EQ(opened.run.result, noErr);
      EXPECT_EQ(opened.rows, 3);
      EXPECT_EQ(histCount(opened.doc), 0u);
      EXPECT_TRUE(opened.acct.messageBoxes.empty());
      rig::expectNothingLeft(opened);

      // A document that does carry the header: only the suite decides.
      plughost::Document doc = opened.doc;
      if (e == Edition::Main) {
        rig::Session other(e);
        doc = other.open(in).doc;
        ASSERT_EQ(histCount(doc), 36u);
      }
      rig::Outcome saved = s.save(doc, dir + "/out.fits", faults);
      EXPECT_EQ(saved.run.result, noErr);
      const std::string file = readFile(dir + "/out.fits");
      // The legacy edition writes the header it holds; the main edition, told
      // of no resources, a new one.
      EXPECT_EQ(file.find("'kept card'") != std::string::npos, e == Edition::Legacy);
      EXPECT_EQ(file.substr(0, 30), card("SIMPLE", "T").substr(0, 30));
      rig::expectNothingLeft(saved);
    }
}

// A scripting descriptor suite the main edition cannot use is left alone:
// the open goes on, the host's descriptor untouched (the legacy edition
// reads no descriptor at all).
TEST(HostFaults, AnUnusableDescriptorSuiteIsLeftAlone) {
  const std::string dir = rig::scratch("descriptor");
  const std::string in = writeFile(dir + "/in.fits", imageFile(8, 4, 3, 1));
  const struct {
    const char* name;
    void (*set)(plughost::DescriptorSetup&);
  } cases[] = {
      {"parameters_absent", [](plughost::DescriptorSetup& d) { d.parameters = SuiteSetup::absent(); }},
      {"read_procs_absent", [](plughost::DescriptorSetup& d) { d.readProcs = SuiteSetup::absent(); }},
      {"read_procs_newer", [](plughost::DescriptorSetup& d) { d.readProcs = SuiteSetup::withVersion(1); }},
      {"read_procs_short", [](plughost::DescriptorSetup& d) { d.readProcs = SuiteSetup::withProcCount(17); }},
      {"get_key_missing", [](plughost::DescriptorSetup& d) { d.readProcs = SuiteSetup::withNullSlot(2); }},
      {"write_procs_absent", [](plughost::DescriptorSetup& d) { d.writeProcs = SuiteSetup::absent(); }},
      {"write_procs_short", [](plughost::DescriptorSetup& d) { d.writeProcs = SuiteSetup::withProcCount(15); }},
  };
  for (const auto& c : cases)
    for (Edition e : kEditions) {
      SCOPED_TRACE(std::string(c.name) + " (" + rig::nameOf(e) + ")");
      Faults f;
      f.descriptor.keys = {FourCC("fooB")};
      c.set(f.descriptor);
      rig::Session s(e);
      rig::Outcome o = s.open(in, f);
      EXPECT_EQ(o.run.result, noErr);
      EXPECT_EQ(o.rows, 3);
      EXPECT_EQ(o.acct.descriptorOpens, 0);
      EXPECT_EQ(o.acct.descriptorsDisposed, 0);
      EXPECT_TRUE(o.acct.messageBoxes.empty());
      rig::expectNothingLeft(o);
    }
}

// -- The n-th allocation refused ------------------------------------------------

// Handles serve the main edition's image-resources handle (the first), the
// header cards handed to the document (one each), and the record of the
// source file (the last): a card without a handle
// leaves the document no header, with a message that names it, and the open
// goes on. The legacy edition and the save take none.
std::string headerNotKept(int64_t card, int64_t cards) {
  return "The FITS header could not be kept with this image: card " + std::to_string(card) + " of " +
         std::to_string(cards) + " could not be handed to the host. A save writes a new header.";
}

TEST(HostFaults, TheNthHandleRefused) {
  const std::string dir = rig::scratch("handles");
  const std::string in = writeFile(dir + "/in.fits", imageFile(8, 4, 3, 1));
  rig::Session reference(Edition::Main);
  const std::vector<std::string> all = plughost::headerCards(reference.open(in).doc);
  ASSERT_EQ(all.size(), 36u);
  for (int n : {1, 2, 20, 37, 38, 39}) {
    SCOPED_TRACE(n);
    Faults f;
    f.failHandleAllocation = n;
    rig::Session s(Edition::Main);
    rig::Outcome o = s.open(in, f);
    EXPECT_EQ(o.run.result, noErr);
    EXPECT_EQ(o.rows, 3);
    // Handle 38 serves the record of the source file: the header is kept
    // and nothing is said.
    EXPECT_EQ(o.acct.handleAllocationsRefused, n <= 38 ? 1 : 0);
    // Handle n holds card n - 1, counted from 1.
    const bool cardLost = n >= 2 && n <= 37;
    EXPECT_EQ(plughost::headerCards(o.doc), cardLost ? std::vector<std::string>{} : all);
    if (cardLost) {
      ASSERT_EQ(o.acct.messageBoxes.size(), 1u);
      EXPECT_EQ(o.acct.messageBoxes[0].text, headerNotKept(n - 1, 36));
    } else {
      EXPECT_TRUE(o.acct.messageBoxes.empty());
    }
    rig::expectNothingLeft(o);
  }
  for (Edition e : kEditions) {
    SCOPED_TRACE(rig::nameOf(e));
    Faults f;
    f.failHandleAllocation = 1;
    rig::Session s(e);
    if (e == Edition::Legacy) {
      rig::Outcome o = s.open(in, f);
      EXPECT_EQ(o.run.result, noErr);
      EXPECT_EQ(o.acct.handlesAllocated + o.acct.handleAllocationsRefused, 0);
      rig::expectNothingLeft(o);
    }
    plughost::Document doc = imageDoc(e, 16, 4, 3);
    rig::Outcome saved = s.save(doc, dir + "/out.fits", f);
    EXPECT_EQ(saved.run.result, noErr);
    EXPECT_EQ(saved.acct.handlesAllocated + saved.acct.handleAllocationsRefused, 0);
    rig::expectNothingLeft(saved);
  }
}

// A handle the host makes but cannot lock, or a card the host does not take,
// at every point of the hand-over: the document keeps the whole header or
// none, never one with a card blank or missing, and a lost card is named.
TEST(HostFaults, HeaderCardTheHostCannotTakeLeavesNoHeaderAndSaysSo) {
  const std::string dir = rig::scratch("hand-over");
  const std::string in = writeFile(dir + "/in.fits", imageFile(8, 4, 3, 1));
  rig::Session reference(Edition::Main);
  const rig::Outcome clean = reference.open(in);
  const std::vector<std::string> all = plughost::headerCards(clean.doc);
  ASSERT_EQ(all.size(), 36u);
  ASSERT_GT(clean.acct.handleLocks, 36);
  // A card each, then the record of the source file.
  ASSERT_EQ(clean.acct.resourceAdds, 37);
  struct Fault {
    const char* name;
    int64_t Faults::*field;
    int64_t calls;
  };
  const Fault kinds[] = {{"lock", &Faults::failHandleLock, clean.acct.handleLocks},
                         {"add", &Faults::failResourceAdd, clean.acct.resourceAdds}};
  for (const Fault& k : kinds) {
    int lost = 0;
    for (int64_t n = 1; n <= k.calls; ++n) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(n));
      Faults f;
      f.*k.field = n;
      rig::Session s(Edition::Main);
      rig::Outcome o = s.open(in, f);
      EXPECT_EQ(o.run.result, noErr);
      EXPECT_EQ(o.rows, 3);
      const std::vector<std::string> kept = plughost::headerCards(o.doc);
      if (kept.empty()) {
        ++lost;
        ASSERT_EQ(o.acct.messageBoxes.size(), 1u);
        EXPECT_EQ(o.acct.messageBoxes[0].text.rfind("The FITS header could not be kept with this image: card ", 0),
                  0u)
            << o.acct.messageBoxes[0].text;
      } else {
        EXPECT_EQ(kept, all);
        EXPECT_TRUE(o.acct.messageBoxes.empty());
      }
      rig::expectNothingLeft(o);
    }
    // Every add, and the copy's lock of every card, loses that card.
    EXPECT_EQ(lost, 36) << k.name;
  }
  {
    SCOPED_TRACE("the 5th card not taken is named");
    Faults f;
    f.failResourceAdd = 5;
    rig::Session s(Edition::Main);
    rig::Outcome o = s.open(in, f);
    ASSERT_EQ(o.acct.messageBoxes.size(), 1u);
    EXPECT_EQ(o.acct.messageBoxes[0].text, headerNotKept(5, 36));
    EXPECT_EQ(o.acct.messageBoxes[0].caption.value_or(""), "Starvane");
  }
}

// The one row buffer of an open or a save: memFullErr, no row. The main
// edition still hands the header to the document; a save has written its
// header and stops there (the host then removes the file, no temporary stays).
// There is no second buffer to refuse.
TEST(HostFaults, TheRowBufferRefused) {
  const std::string dir = rig::scratch("buffers");
  const std::string outDir = dir + "/out";
  std::filesystem::create_directories(outDir);
  for (Edition e : kEditions)
    for (int bits : {8, 16, 32, -32}) {
      const bool saved = bits == 8 || bits == 16;
      if (!saved && e == Edition::Legacy) continue;
      SCOPED_TRACE(::testing::Message() << rig::nameOf(e) << " " << bits << "-bit");
      const std::string in =
          writeFile(dir + "/in" + std::to_string(bits) + ".fits", imageFile(bits, 4, 3, planesOf(e)));
      Faults f;
      f.failBufferAllocation = 1;
      rig::Session s(e);
      rig::Outcome opened = s.open(in, f);
      EXPECT_EQ(opened.run.result, memFullErr);
      EXPECT_EQ(opened.rows, 0);
      EXPECT_EQ(opened.acct.advanceCalls, 0);
      EXPECT_EQ(opened.acct.bufferAllocationsRefused, 1);
      EXPECT_EQ(histCount(opened.doc), e == Edition::Main ? 36u : 0u);
      EXPECT_TRUE(opened.acct.messageBoxes.empty());
      rig::expectNothingLeft(opened);

      if (saved) {
        plughost::Document doc = imageDoc(e, bits, 4, 3);
        rig::Outcome o = s.save(doc, outDir + "/out.fits", f);
        EXPECT_EQ(o.run.result, memFullErr);
        EXPECT_EQ(o.run.bytesWritten, int64_t(kBlock));
        EXPECT_EQ(o.acct.advanceCalls, 0);
        EXPECT_EQ(o.acct.bufferAllocationsRefused, 1);
        EXPECT_TRUE(o.acct.messageBoxes.empty());
        EXPECT_TRUE(std::filesystem::is_empty(outDir));
        rig::expectNothingLeft(o);
      }

      f.failBufferAllocation = 2;
      EXPECT_EQ(s.open(in, f).run.result, noErr);
    }
}

// Private blocks: the record itself (the first call fails with memFullErr
// and the next call makes it), and the handles that stand in for the host's
// when its handle suite is unusable (the open is cancelled, the block freed).
TEST(HostFaults, TheNthPrivateBlockRefused) {
  const std::string dir = rig::scratch("private");
  const std::string in = writeFile(dir + "/in.fits", imageFile(8, 4, 3, 1));
  for (Edition e : kEditions) {
    SCOPED_TRACE(rig::nameOf(e));
    {
      Faults f;
      f.failPrivateAllocation = 1;
      rig::Session s(e, /*withRecord=*/false);
      rig::Outcome o = s.open(in, f);
      EXPECT_EQ(o.run.result, memFullErr);
      EXPECT_EQ(o.run.resultOf(formatSelectorReadPrepare), memFullErr);
      EXPECT_FALSE(o.run.called(formatSelectorReadStart));
      EXPECT_EQ(o.run.resultOf(formatSelectorReadFinish), noErr);  // the record made then
      EXPECT_EQ(o.rows, 0);
      EXPECT_EQ(o.acct.outstandingHandles(), 0);
      EXPECT_EQ(o.acct.outstandingBuffers(), 0);
      rig::Outcome again = s.open(in);
      EXPECT_EQ(again.run.result, noErr);
      EXPECT_EQ(again.rows, 3);
      rig::expectNothingLeft(again);
    }
    for (int n : {0, 1}) {
      SCOPED_TRACE(n);
      Faults f;
      f.handleProcs = SuiteSetup::absent();
      f.failPrivateAllocation = n;
      rig::Session s(e);
      rig::Outcome o = s.open(in, f);
      EXPECT_EQ(o.run.result, userCanceledErr);
      EXPECT_EQ(shownOf(o.acct), (std::vector<std::pair<std::string, std::string>>{{"(none)", kNeeds30}}));
      EXPECT_EQ(o.acct.privateAllocationsRefused, n == 0 ? 0 : e == Edition::Main ? 1 : 0);
      rig::expectNothingLeft(o);
    }
  }
}

// Every allocation the main edition makes of its own (header store, its
// growth while reading and for the header of mapped data, the sample buffer
// of 16-bit data of unknown length, the row work buffer) refused in turn:
// each gives memFullErr, no row, and frees what was taken; only the work
// buffer of a read is reported in a message box.
TEST(HostFaults, EachOwnAllocationOfTheMainEditionRefusedInTurn) {
  const std::string dir = rig::scratch("own");
  std::string longDir = dir;  // longer than the host's file name field: no length measured
  while (longDir.size() < 300) longDir += "/" + std::string(40, 'd');
  std::filesystem::create_directories(longDir);
  std::vector<std::string> filler;
  for (int i = 0; i < 40; ++i) filler.push_back(rawCard("COMMENT two blocks " + std::to_string(i)));
  struct Read {
    const char* name;
    std::string bytes;
    bool lengthUnknown;
    size_t sampleBuffer;  // bytes of the sample buffer, 0 for none
    size_t headerGrowth;  // bytes of the store grown for the mapped header, 0 for none
  };
  const Read reads[] = {
      {"8bit_two_block_header", imageFile(8, 5, 4, 3, filler), false, 0, 0},
      {"16bit_cube", imageFile(16, 5, 4, 3), false, 0, 0},
      {"16bit_cube_length_unknown", imageFile(16, 5, 4, 3), true, 5 * 4 * 3 * 2, 0},
      {"32bit", header(imageCards(32, {5, 4})) + padData(be32(std::vector<int64_t>(20, 7))), false,
       0, 2 * kBlock},
      {"64bit_float_two_block_header",
       header([&] {
         std::vector<std::string> l = imageCards(-64, {5, 4});
         l.insert(l.end(), filler.begin(), filler.end());
         return l;
       }()) + padData(std::string(8 * 20, '\x3f')),
       false, 0, 3 * kBlock},
  };
  const std::pair<std::string, std::string> noMemory{"Please report to starvane@example.org",
                                                     "Failed to allocate memory"};
  for (const Read& r : reads) {
    SCOPED_TRACE(r.name);
    const std::string in = writeFile((r.lengthUnknown ? longDir : dir) + "/" + r.name + ".fits", r.bytes);
    rig::Session s(Edition::Main);
    modulealloc::failNth(0);
    ASSERT_EQ(s.open(in).run.result, noErr);
    const int64_t count = modulealloc::calls();
    std::vector<size_t> sizes;
    for (int64_t n = 1; n <= count; ++n) sizes.push_back(modulealloc::sizeAsked(n));
    // At least the header store (8- and 16-bit rows are read into the host's
    // buffer, whose refusal TheRowBufferRefused covers).
    ASSERT_GE(count, 1);
    bool sampleBufferSeen = r.sampleBuffer == 0, headerGrowthSeen = r.headerGrowth == 0;
    for (int64_t n = 1; n <= count; ++n) {
      SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << count << ", "
                                        << sizes[size_t(n - 1)] << " bytes");
      modulealloc::failNth(n);
      rig::Outcome o = s.open(in);
      modulealloc::failNth(0);
      EXPECT_EQ(o.run.result, memFullErr);
      EXPECT_EQ(o.rows, 0);
      const auto shown = shownOf(o.acct);
      EXPECT_TRUE(shown.empty() || shown == (std::vector<std::pair<std::string, std::string>>{noMemory}));
      const bool inRead = o.run.resultOf(formatSelectorReadContinue) == memFullErr;
      const size_t size = sizes[size_t(n - 1)];
      if (inRead && size != r.sampleBuffer && size != r.headerGrowth) {  // the row work buffer
        EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{noMemory}));
      }
      if (size == r.sampleBuffer) {
        // Refused in ReadContinue: the header still reaches the document.
        sampleBufferSeen = true;
        EXPECT_TRUE(inRead);
        EXPECT_TRUE(shown.empty());
        EXPECT_EQ(histCount(o.doc), 36u);
      }
      if (size == r.headerGrowth) {
        // Refused after the range is known, before any row goes over.
        headerGrowthSeen = true;
        EXPECT_TRUE(inRead);
        EXPECT_TRUE(shown.empty());
      }
      rig::expectNothingLeft(o);
    }
    EXPECT_TRUE(sampleBufferSeen);
    EXPECT_TRUE(headerGrowthSeen);
  }

  // A save of a full one-block header that grows by a block as NAXIS3 goes in
  // for an RGB image: the store taken and grown in the estimate, and again in
  // WritePrepare.
  rig::Session reader(Edition::Main);
  std::vector<std::string> full;
  for (int i = 0; i < 30; ++i) full.push_back(rawCard("COMMENT fills the first block " + std::to_string(i)));
  plughost::Document doc = reader.open(writeFile(dir + "/gray.fits", imageFile(8, 4, 3, 1, full))).doc;
  ASSERT_EQ(histCount(doc), 36u);
  doc.allocate(plugInModeRGBColor, 4, 3, 8, 3);
  rig::Session s(Edition::Main);
  modulealloc::failNth(0);
  ASSERT_EQ(s.save(doc, dir + "/rgb.fits").run.result, noErr);
  ASSERT_EQ(readFile(dir + "/rgb.fits").find("NAXIS3  ="), 5 * kCard);
  ASSERT_EQ(readFile(dir + "/rgb.fits").size(), 3 * kBlock);
  const int64_t count = modulealloc::calls();
  ASSERT_GE(count, 2);
  for (int64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(::testing::Message() << "save allocation " << n << " of " << count);
    modulealloc::failNth(n);
    rig::Outcome o = s.save(doc, dir + "/rgb.fits");
    modulealloc::failNth(0);
    EXPECT_EQ(o.run.result, memFullErr);
    // The estimate plans the header as the save will write it, then the save
    // plans it again: either step may be the one refused.
    const auto estimate = o.run.resultOf(formatSelectorEstimateStart);
    EXPECT_TRUE(estimate == memFullErr ||
                (estimate == noErr && o.run.resultOf(formatSelectorWritePrepare) == memFullErr));
    EXPECT_FALSE(o.run.called(formatSelectorWriteStart));
    EXPECT_EQ(o.run.bytesWritten, 0);
    EXPECT_TRUE(o.acct.messageBoxes.empty());
    rig::expectNothingLeft(o);
  }
}

// -- advanceState ---------------------------------------------------------------

// A folder under `dir` whose paths are longer than the host's file name
// field: the module cannot measure the length of a file in it.
std::string unmeasuredFolder(const std::string& dir) {
  std::string folder = dir;
  while (folder.size() < 300) folder += "/" + std::string(40, 'd');
  std::filesystem::create_directories(folder);
  return folder;
}

// The data array a save writes for the document: file row 0 (the bottom host
// row) first, plane after plane; 16-bit samples as u - 32768, big-endian.
std::string encodedRows(const plughost::Document& doc) {
  std::string out;
  for (int p = 0; p < doc.planes; ++p)
    for (int f = 0; f < doc.height; ++f)
      for (int c = 0; c < doc.width; ++c) {
        const uint16_t u = doc.at(p, doc.height - 1 - f, c);
        if (doc.depth == 8) {
          out += char(u);
        } else {
          out += char((u ^ 0x8000) >> 8);
          out += char(u & 0xFF);
        }
      }
  return out;
}

// advanceState failing (a cancel, or a code of the host's own at the middle
// row of the last plane) at the first, a middle and the last row of each
// plane as the file holds them (rows go over in file order, file row r
// being host row height - 1 - r), for images of a few sizes: rows from one
// read of the file, from many reads, and mapped data (more than 16 bits),
// whose rows go over in a second reading; the main edition's 16-bit save of
// 8000 x 40 x 3 gathers its rows into more than one write. Opens run with the
// file's length measured and not. That code is the result; the rows before it
// went over (opening) or into the file (saving, the rows gathered before the
// failure written first) and no row follows; progress counts the failing row
// too; nothing is left. Saves run twice: through the host, which removes the
// failed file, and through the write steps alone, whose file must be the
// header and the rows before the failing one, no fill.
TEST(HostFaults, AdvanceStateFailingAtFirstMiddleAndLastRowOfEachPlane) {
  const struct {
    const char* name;
    int width, height;
    int mainPlanes;             // the legacy edition takes one
    std::vector<int> bits;      // BITPIX opened; 8 and 16 are saved too
    std::vector<int> fileRows;  // where advanceState fails in each plane
  } sizes[] = {
      {"6x5", 6, 5, 3, {8, 16, 32, -32}, {0, 2, 4}},
      {"3000x50", 3000, 50, 1, {8, 16}, {0, 24, 49}},
      {"5000x12", 5000, 12, 1, {-32}, {0, 8, 11}},
      {"8000x40", 8000, 40, 3, {16}, {0, 20, 39}},
  };
  const std::string dir = rig::scratch("advance");
  const std::string longDir = unmeasuredFolder(dir + "/long");
  const std::string outDir = dir + "/out";
  std::filesystem::create_directories(outDir);
  const std::string out = outDir + "/out.fits", kept = dir + "/kept.fits";
  for (const auto& z : sizes)
    for (Edition e : kEditions)
      for (int bits : z.bits) {
        const bool saved = bits == 8 || bits == 16;
        if (!saved && e == Edition::Legacy) continue;
        const int planes = e == Edition::Main ? z.mainPlanes : 1;
        const int h = z.height;
        const int total = planes * h;
        const std::string file = imageFile(bits, z.width, h, planes);
        const std::string in = writeFile(dir + "/in.fits", file);
        const std::string unmeasured = writeFile(longDir + "/in.fits", file);
        plughost::Document doc;
        std::string headerBlock, data;
        if (saved) {
          doc = imageDoc(planes, bits, z.width, h);
          // The legacy edition writes the header its last open held.
          rig::Session reference(e);
          ASSERT_EQ(reference.open(in).run.result, noErr);
          ASSERT_EQ(reference.save(doc, out).run.result, noErr);
          headerBlock = readFile(out).substr(0, kBlock);
          std::filesystem::remove(out);
          data = encodedRows(doc);
        }
        const int64_t rowBytes = int64_t(z.width) * (bits == 8 ? 1 : 2);
        for (int p = 0; p < planes; ++p)
          for (int r : z.fileRows) {
            const int64_t call = int64_t(p) * h + r + 1;
            const OSErr code =
                p == planes - 1 && r == z.fileRows[1] ? OSErr(-36) : OSErr(userCanceledErr);
            SCOPED_TRACE(::testing::Message() << z.name << " " << rig::nameOf(e) << " " << bits
                                              << "-bit plane " << p << " file row " << r << " code " << code);
            // The rows exchanged before the failing call, as (plane, host row).
            std::set<std::pair<int, int>> before;
            for (int64_t k = 0; k < call - 1; ++k) before.insert({int(k / h), h - 1 - int(k % h)});
            std::vector<std::pair<int32_t, int32_t>> progress;
            for (int32_t i = 1; i <= int32_t(call); ++i) progress.emplace_back(i, total);
            Faults f;
            f.advanceFailCall = call;
            f.advanceFailCode = code;
            // A session each: the legacy edition warns of a header it holds.
            for (const std::string& path : {in, unmeasured}) {
              SCOPED_TRACE(path == in ? "length measured" : "length unknown");
              rig::Outcome opened = rig::Session(e).open(path, f);
              EXPECT_EQ(opened.run.result, code);
              EXPECT_EQ(opened.run.resultOf(formatSelectorReadFinish), std::optional<OSErr>(noErr));
              EXPECT_EQ(opened.acct.advanceCalls, call);
              EXPECT_EQ(opened.rows, call - 1);
              EXPECT_EQ(deliveredRows(opened.acct), before);
              EXPECT_EQ(opened.acct.progress, progress);
              EXPECT_EQ(histCount(opened.doc), e == Edition::Main ? 36u : 0u);
              EXPECT_TRUE(opened.acct.messageBoxes.empty());
              rig::expectNothingLeft(opened);
            }
            if (!saved) continue;

            rig::Session s(e);
            ASSERT_EQ(s.open(in).run.result, noErr);  // as the reference did
            rig::Outcome through = s.save(doc, out, f);
            EXPECT_EQ(through.run.result, code);
            EXPECT_EQ(through.acct.advanceCalls, call);
            EXPECT_EQ(through.run.bytesWritten, int64_t(kBlock) + (call - 1) * rowBytes);
            EXPECT_EQ(deliveredRows(through.acct), before);
            EXPECT_EQ(through.acct.progress, progress);
            EXPECT_TRUE(through.acct.messageBoxes.empty());
            EXPECT_TRUE(std::filesystem::is_empty(outDir));
            rig::expectNothingLeft(through);

            rig::Outcome alone = s.write(doc, kept, f);
            EXPECT_EQ(alone.run.result, code);
            EXPECT_EQ(alone.acct.progress, progress);
            rig::expectNothingLeft(alone);
            const std::string written = readFile(kept);
            EXPECT_EQ(alone.run.bytesWritten, int64_t(kBlock) + (call - 1) * rowBytes);
            if (int64_t(written.size()) == int64_t(kBlock) + (call - 1) * rowBytes) {
              EXPECT_TRUE(written.compare(0, kBlock, headerBlock) == 0) << "the header differs";
              EXPECT_TRUE(written.compare(kBlock, std::string::npos, data, 0, size_t((call - 1) * rowBytes)) == 0)
                  << "the rows differ";
            }
          }
      }
}

// -- Writes cut short --------------------------------------------------------------

// A file another process cuts short while it is opened (a download, a
// camera writing, a network share): the main edition's open of every depth
// answers eofErr at the first row it cannot read, as for a file short from
// the start, with the rows before it handed over and nothing left; it never
// faults. The cut comes at the second row handed over, for data of more than
// 16 bits in their second reading, and leaves a few rows of the data.
TEST(HostFaults, FileCutShortWhileOpenedEndsTheOpenEarly) {
  constexpr int kWidth = 1024, kHeight = 256;  // more than one read of rows at every depth
  const std::string dir = rig::scratch("cut-while-open");
  for (int bits : {8, 16, 32, -32, 64, -64}) {
    SCOPED_TRACE(::testing::Message() << "BITPIX " << bits);
    const int sampleBytes = (bits < 0 ? -bits : bits) / 8;
    std::string data;
    for (int i = 0; i < kWidth * kHeight; ++i) {
      uint64_t bitsOf = 0;
      if (bits == -32) {
        const float v = float(i % 1000) * 0.25f - 50.0f;
        uint32_t u;
        std::memcpy(&u, &v, 4);
        bitsOf = u;
      } else if (bits == -64) {
        const double v = double(i % 1000) * 0.25 - 50.0;
        std::memcpy(&bitsOf, &v, 8);
      } else {
        bitsOf = uint64_t(int64_t(i) * 7919 - 100000);
      }
      for (int b = sampleBytes - 1; b >= 0; --b) data += char((bitsOf >> (8 * b)) & 0xFF);
    }
    const std::string file = header(imageCards(bits, {kWidth, kHeight})) + padData(data);
    const std::string in = writeFile(dir + "/in" + std::to_string(bits) + ".fits", file);
    Faults f;
    f.truncateSourceCall = 2;
    f.truncateSourceBytes = kBlock + 4 * kWidth * sampleBytes;
    rig::Outcome opened = rig::Session(Edition::Main).open(in, f);
    EXPECT_EQ(opened.run.resultOf(formatSelectorReadContinue), std::optional<OSErr>(eofErr));
    EXPECT_EQ(plughost::describeResult(opened.run.result), "file ends early");
    EXPECT_EQ(opened.run.resultOf(formatSelectorReadFinish), std::optional<OSErr>(noErr));
    EXPECT_GE(opened.rows, 2);
    EXPECT_LT(opened.rows, kHeight);
    EXPECT_TRUE(opened.acct.messageBoxes.empty());
    rig::expectNothingLeft(opened);
    EXPECT_EQ(std::filesystem::file_size(in), uint64_t(f.truncateSourceBytes));
  }
}

// A gzipped file whose stream goes on long after the image (here 64 MiB of
// zeros in the stream, some 64 KiB of file): the check of its CRC and length
// inflates the rest in steps, asking the host between them whether the user
// cancelled, and shows its progress by the file's bytes once it takes more
// than a step. A cancel fails the open (the host discards the document); no
// cancel, and it opens.
TEST(HostFaults, GzipStreamGoingOnAfterTheImageHearsACancel) {
  const std::string image = header(imageCards(8, {16, 16})) + padData(std::string(256, '\5'));
  std::string gz;
  GzipWriter w{};
  auto push = [](void* context, const void* bytes, int64_t count) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size_t(count));
    return true;
  };
  ASSERT_TRUE(gzipWriteBegin(w, 6, push, &gz));
  ASSERT_TRUE(gzipWrite(w, image.data(), int64_t(image.size())));
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(gzipWrite(w, zeros.data(), int64_t(zeros.size())));
  ASSERT_TRUE(gzipWriteFinish(w));
  gzipWriteEnd(w);
  const std::string in = writeFile(rig::scratch("gzip-tail") + "/tail.fits.gz", gz);
  const int32_t fileBytes = int32_t(gz.size());
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "not cancelled");
    Faults f;
    f.abortFromCall = cancel ? 1 : 0;
    rig::Outcome opened = rig::Session(Edition::Main).open(in, f);
    EXPECT_EQ(opened.run.resultOf(formatSelectorReadContinue),
              std::optional<OSErr>(cancel ? userCanceledErr : noErr));
    EXPECT_EQ(opened.run.hostCancelled, cancel);
    EXPECT_EQ(opened.rows, 16);
    // The rows' progress, then the check's: by the file's bytes, to its end.
    ASSERT_GT(opened.acct.progress.size(), 16u);
    EXPECT_EQ(opened.acct.progress[15], std::make_pair(16, 16));
    for (size_t i = 17; i < opened.acct.progress.size(); ++i)
      EXPECT_GE(opened.acct.progress[i].first, opened.acct.progress[i - 1].first);
    for (size_t i = 16; i < opened.acct.progress.size(); ++i) EXPECT_EQ(opened.acct.progress[i].second, fileBytes);
    if (cancel) {
      EXPECT_EQ(opened.acct.abortCalls, 1);
      EXPECT_EQ(opened.acct.progress.size(), 17u);
      EXPECT_LE(opened.acct.progress.back().first, fileBytes);
    } else {
      EXPECT_GE(opened.acct.abortCalls, 3);
      EXPECT_EQ(opened.acct.progress.back(), std::make_pair(fileBytes, fileBytes));
    }
    EXPECT_TRUE(opened.acct.messageBoxes.empty());
    rig::expectNothingLeft(opened);
  }
}

// Cut where one write ends and the next begins: nothing at all, after the
// header, after the last row (the fill), and inside a two-block header at its
// block boundary; each cut short and refused whole. Both editions answer
// writErr, wherever the write was.
TEST(HostFaults, WritesCutAtTheirBoundaries) {
  constexpr int kWidth = 10, kHeight = 4;
  const std::string dir = rig::scratch("writes");
  std::vector<std::string> filler;
  for (int i = 0; i < 40; ++i) filler.push_back(rawCard("COMMENT two blocks " + std::to_string(i)));
  for (Edition e : kEditions) {
    const int planes = planesOf(e);
    const int64_t rows = int64_t(kWidth) * 2 * kHeight * planes;
    const OSErr header = writErr;
    const OSErr after = writErr;
    const struct {
      const char* name;
      bool twoBlocks;
      int64_t limit;
      OSErr code;
      int64_t advanceCalls;
      int64_t refusedWritten;  // bytes left when the crossing write is refused whole
    } cases[] = {
        {"nothing", false, 0, header, 0, 0},
        // The main edition gathers rows before it writes them: how many it
        // asked for before the cut write is not the point, the file is.
        {"after_the_header", false, 2880, after, e == Edition::Main ? -1 : 1, 2880},
        {"after_the_rows", false, 2880 + rows, after, kHeight * planes, 2880 + rows},
        // The header goes out in one write: refused, none of it stays.
        {"header_block_boundary", true, 2880, header, 0, 0},
    };
    // Limits at the ends of writes: a cut and a refused write end the same.
    for (const auto& c : cases)
    for (Faults::WriteFault fault : {Faults::WriteFault::cutShort, Faults::WriteFault::refusedWhole}) {
      SCOPED_TRACE(std::string(rig::nameOf(e)) + " " + c.name +
                   (fault == Faults::WriteFault::cutShort ? " cut" : " refused"));
      rig::Session s(e);
      plughost::Document doc = imageDoc(e, 16, kWidth, kHeight);
      if (c.twoBlocks) {
        // The header of a file just opened: kept with the document (main)
        // or held (legacy).
        plughost::Document opened =
            s.open(writeFile(dir + "/two.fits", imageFile(16, kWidth, kHeight, planes, filler))).doc;
        ASSERT_TRUE(opened.hasImage());
        opened.samples = doc.samples;
        doc = opened;
      }
      Faults f;
      f.writeLimit = c.limit;
      f.writeFault = fault;
      rig::Outcome o = s.save(doc, dir + "/out.fits", f);
      EXPECT_EQ(o.run.result, c.code);
      EXPECT_EQ(o.run.bytesWritten, fault == Faults::WriteFault::cutShort ? c.limit : c.refusedWritten);
      if (c.advanceCalls >= 0) {
        EXPECT_EQ(o.acct.advanceCalls, c.advanceCalls);
      }
      EXPECT_TRUE(o.acct.messageBoxes.empty());
      EXPECT_FALSE(std::filesystem::exists(dir + "/out.fits"));
      rig::expectNothingLeft(o);
    }
  }
}

// With a handle suite the module cannot use, the host's descriptor is walked
// and closed but stays with the host, where it can still be freed.
TEST(HostFaults, DescriptorThatCannotBeFreedStaysWithTheHost) {
  const std::string dir = rig::scratch("descriptor_kept");
  Faults f;
  f.descriptor.keys = {FourCC("fooB")};
  f.handleProcs = plughost::SuiteSetup::withNullSlot(4);  // no lock proc
  rig::Session s(Edition::Main);
  const rig::Outcome o =
      s.open(writeFile(dir + "/a.fits", header(imageCards(8, {2, 1})) + padData("ab")), f);
  EXPECT_EQ(o.run.result, userCanceledErr);
  EXPECT_EQ(o.acct.descriptorCloses, 1);
  EXPECT_EQ(o.acct.descriptorsDisposed, 0);
  EXPECT_EQ(o.acct.descriptorsLeft, 1);
}

}  // namespace
