// The host's own mechanics, driven by a scripted entry inside the test: the
// order of the drivers, the row exchange, the accounting and the faults.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fits_builder.h"
#include "hostapi/posix_platform.h"
#include "plughost/testing.h"

namespace fs = std::filesystem;

namespace {

using Script = std::function<OSErr(int16_t selector, FormatRecord* fr)>;
// The entry is a plain function pointer with no room for a closure, so the current script lives in
// this global. A second Scripted alive at the same time would replace the first one's script, so a
// test keeps one at a time.
Script gScript;

// Passes the selector and the record to gScript and hands its answer back through result. With no
// script set it answers noErr, so a call outside a Scripted's lifetime does not invoke an empty
// std::function, which would throw.
void HOSTAPI scriptedEntry(int16_t selector, void* block, intptr_t* data, int16_t* result) {
  *data = 1;
  *result = gScript ? gScript(selector, static_cast<FormatRecord*>(block)) : OSErr(noErr);
}

// A scripted plug-in with its host.
struct Scripted {
  // The host is built from the plugin member, so plugin has to stay declared before host: members
  // are initialised in declaration order, whatever the order of this list.
  explicit Scripted(Script script, const plughost::Faults& faults = {})
      : plugin(&scriptedEntry, "scripted"), host(plugin, faults) {
    gScript = std::move(script);
  }
  // Scripts capture locals of the test by reference. Dropping the script here, before host and
  // plugin are destroyed, keeps a late call from reaching those captures.
  ~Scripted() { gScript = nullptr; }
  plughost::Plugin plugin;
  plughost::TestHost host;
};

// Stands in for what a reader learns from the file header. Scripts call it at ReadStart, since the
// host judges the described size, depth and planes before it goes on to ReadContinue. The fields
// are given as columns, then rows, the same order as Document::allocate.
void describe(FormatRecord* fr, int16_t mode, int16_t columns, int16_t rows, int16_t depth, int16_t planes) {
  fr->imageMode = mode;
  fr->imageSize.h = columns;
  fr->imageSize.v = rows;
  fr->depth = depth;
  fr->planes = planes;
}

// The content need not be FITS: the script makes up the image and the host only has to open the
// file.
std::string anyFile(const std::string& dir) { return testfits::writeFile(dir + "/in.fits", "some bytes"); }

// A one-plane document of 4 columns by 3 rows. The check is an EXPECT because an ASSERT returns
// without a value and does not compile in a function that returns one.
plughost::Document grayDocument(int16_t depth) {
  plughost::Document doc;
  EXPECT_TRUE(doc.allocate(depth == 16 ? plugInModeGray16 : plugInModeGrayScale, 4, 3, depth, 1));
  return doc;
}

// Reduces a run to its selector numbers, so that a whole call sequence can be compared with one
// list.
std::vector<int16_t> selectors(const plughost::Run& run) {
  std::vector<int16_t> out;
  for (const plughost::Call& c : run.calls) out.push_back(c.selector);
  return out;
}

// Selectors come in groups of four (prepare, start, continue, finish): 1-4 read, 5-8 options, 9-12
// estimate, 13-16 write. A failure in one of the first three steps skips to that group's finish
// and ends the run there, so a failing 1 gives 1, 4 and a failing 14 gives 14, 16 without 15. A
// failing finish is not called again, but its code still becomes the result and no later group
// starts.
TEST(HostDrivers, CallInTheHostsOrderAndStopAtTheFirstError) {
  struct Case {
    const char* name;
    bool save;
    int16_t failing;  // the selector that fails, -1 for none
    OSErr code;
    std::vector<int16_t> calls;
  } cases[] = {
      {"open", false, -1, noErr, {1, 2, 3, 4}},
      {"read_prepare_fails", false, 1, memFullErr, {1, 4}},
      {"read_start_fails", false, 2, formatCannotRead, {1, 2, 4}},
      {"read_continue_fails", false, 3, eofErr, {1, 2, 3, 4}},
      {"read_finish_fails", false, 4, memFullErr, {1, 2, 3, 4}},
      {"save", true, -1, noErr, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"options_prepare_fails", true, 5, memFullErr, {5, 8}},
      {"options_start_fails", true, 6, userCanceledErr, {5, 6, 8}},
      {"options_finish_fails", true, 8, memFullErr, {5, 6, 7, 8}},
      {"estimate_continue_fails", true, 11, memFullErr, {5, 6, 7, 8, 9, 10, 11, 12}},
      {"write_start_fails", true, 14, writErr, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16}},
      {"write_finish_fails", true, 16, memFullErr, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s([&](int16_t selector, FormatRecord* fr) {
      if (selector == formatSelectorReadStart) describe(fr, plugInModeGrayScale, 2, 2, 8, 1);
      // The bytes are written before the script answers, even in the case where WriteStart itself
      // fails. That case therefore leaves a partly written output for the host to clear away.
      if (selector == formatSelectorWriteStart) {
        EXPECT_EQ(::write(int(fr->dataFork), "0123456789", 10), 10);
      }
      return selector == c.failing ? c.code : OSErr(noErr);
    });
    // Each case gets a directory named after it, because the save branch counts the directory's
    // entries and another case's output would upset the count.
    const std::string dir = testfits::tempDir(std::string("order_") + c.name);
    plughost::Run run;
    if (c.save) {
      plughost::Document doc = grayDocument(8);
      run = s.host.save(doc, dir + "/out.fits");
      const bool written = c.code == noErr;
      EXPECT_EQ(fs::exists(dir + "/out.fits"), written);
      // Counting entries also catches a leftover temporary file, which the check on out.fits alone
      // would miss: one entry after success, none after a failure.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), written ? 1 : 0);
      // bytesWritten follows what went through the data fork, not what survived. When WriteStart
      // fails it is still 10 although no file remains; when the run ends in the options or
      // estimate group it is 0.
      EXPECT_EQ(run.bytesWritten, run.called(formatSelectorWriteStart) ? 10 : 0);
    } else {
      plughost::Document doc;
      run = s.host.open(anyFile(dir), doc);
    }
    EXPECT_EQ(selectors(run), c.calls);
    EXPECT_EQ(run.result, c.code);
    // An error answered by the plug-in shows up in result alone. hostError is for refusals by the
    // host itself, as the next test provokes.
    EXPECT_TRUE(run.hostError.empty());
  }
}

// Here the plug-in answers noErr throughout and the host is the one that objects. It checks the
// description after ReadStart, skips ReadContinue, still calls ReadFinish so that the plug-in can
// clean up, and leaves the document without an image.
TEST(HostDrivers, AnImageTheHostCannotHoldEndsTheOpen) {
  struct Case {
    const char* name;
    int16_t columns, rows, depth, planes;
  } cases[] = {{"depth_7", 2, 2, 7, 1},   {"depth_24", 2, 2, 24, 1}, {"no_planes", 2, 2, 8, 0},
               {"no_columns", 0, 2, 8, 1}, {"rows_negative", 2, -1, 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s([&](int16_t selector, FormatRecord* fr) {
      if (selector == formatSelectorReadStart) describe(fr, plugInModeGrayScale, c.columns, c.rows, c.depth, c.planes);
      return OSErr(noErr);
    });
    plughost::Document doc;
    plughost::Run run = s.host.open(anyFile(testfits::tempDir("cannot_hold")), doc);
    EXPECT_FALSE(run.hostError.empty());
    EXPECT_EQ(selectors(run), (std::vector<int16_t>{1, 2, 4}));
    EXPECT_FALSE(doc.hasImage());
  }
}

TEST(HostDrivers, FileSpecAndDataForkAreTheHostsFile) {
  const std::string dir = testfits::tempDir("filespec");
  const std::string in = anyFile(dir), out = dir + "/out.fits";
  std::string names[2];
  bool readable[2] = {}, writable[2] = {};
  Scripted s([&](int16_t selector, FormatRecord* fr) {
    if (selector != formatSelectorReadStart && selector != formatSelectorWriteStart) return OSErr(noErr);
    // Index 0 holds what was seen while reading, index 1 what was seen while writing.
    const int i = selector == formatSelectorWriteStart;
    const unsigned char* nameBytes = fr->fileSpec;
    // fileSpec is a Pascal string: the first byte is the length and the characters follow it. The
    // host also puts a zero after the last character, which the next check relies on.
    names[i] = std::string(reinterpret_cast<const char*>(nameBytes + 1), nameBytes[0]);
    EXPECT_EQ(nameBytes[nameBytes[0] + 1], 0);
    char byte;
    readable[i] = ::read(int(fr->dataFork), &byte, 1) == 1;
    // Tried on the input as well, where it has to fail. If the descriptor allowed writing, the "x"
    // would also show in the comparison of the input's content at the end.
    writable[i] = ::write(int(fr->dataFork), "x", 1) == 1;
    // Only the open describes an image. The 1 x 1 document it produces is the one saved
    // afterwards.
    if (!i) describe(fr, plugInModeGrayScale, 1, 1, 8, 1);
    return OSErr(noErr);
  });
  plughost::Document doc;
  ASSERT_TRUE(s.host.open(in, doc).ok());
  ASSERT_TRUE(s.host.save(doc, out).ok());
  EXPECT_EQ(names[0], in);
  EXPECT_TRUE(readable[0]);
  EXPECT_FALSE(writable[0]);
  EXPECT_EQ(names[1], out);  // the output's name, though written under a temporary one
  EXPECT_FALSE(readable[1]);
  EXPECT_TRUE(writable[1]);
  EXPECT_EQ(testfits::readFile(in), "some bytes");
  EXPECT_EQ(testfits::readFile(out), "x");
}

// A sample that a case expects in the document: plane, row, column, value.
using Sample = std::tuple<int, int, int, uint16_t>;

// A sample is found at data + (row - top) * rowBytes + (column - left) * colBytes + (plane -
// loPlane) * planeBytes. In interleaved_planes, plane 2 of column 1 is at 1 * 3 + 2 * 1 = 5, the
// sixth byte, value 6. Bottom and right are exclusive, planes are inclusive. The image is 4
// columns by 3 rows with planes 0 to 2, so a bottom of 4, a right of 5 or a plane 3 is refused.
TEST(HostRows, ReadingTakesTheDescribedRowIntoTheDocument) {
  struct Case {
    const char* name;
    int16_t depth;
    Rect rect;  // top, left, bottom, right
    int16_t loPlane, hiPlane, colBytes;
    int32_t rowBytes, planeBytes;
    OSErr result;
    std::vector<Sample> samples;  // the buffer holds 1, 2, 3, ... (times 257 at 16 bits)
  } cases[] = {
      {"one_plane_one_row", 8, {1, 0, 2, 4}, 1, 1, 1, 4, 0, noErr,
       {{1, 1, 0, 1}, {1, 1, 1, 2}, {1, 1, 2, 3}, {1, 1, 3, 4}}},
      {"interleaved_planes", 8, {0, 0, 1, 2}, 0, 2, 3, 6, 1, noErr,
       {{0, 0, 0, 1}, {1, 0, 0, 2}, {2, 0, 0, 3}, {0, 0, 1, 4}, {1, 0, 1, 5}, {2, 0, 1, 6}}},
      {"two_rows_of_a_window", 8, {1, 1, 3, 3}, 0, 0, 1, 2, 0, noErr,
       {{0, 1, 1, 1}, {0, 1, 2, 2}, {0, 2, 1, 3}, {0, 2, 2, 4}}},
      {"sixteen_bit", 16, {2, 2, 3, 4}, 2, 2, 2, 4, 0, noErr, {{2, 2, 2, 257}, {2, 2, 3, 514}}},
      {"below_the_image", 8, {3, 0, 4, 4}, 0, 0, 1, 4, 0, plughost::kRowRejected, {}},
      {"right_of_the_image", 8, {0, 1, 1, 5}, 0, 0, 1, 4, 0, plughost::kRowRejected, {}},
      {"left_of_column_0", 8, {0, -1, 1, 3}, 0, 0, 1, 4, 0, plughost::kRowRejected, {}},
      {"plane_beyond_the_last", 8, {0, 0, 1, 4}, 3, 3, 1, 4, 0, plughost::kRowRejected, {}},
      {"planes_reversed", 8, {0, 0, 1, 4}, 2, 1, 1, 4, 0, plughost::kRowRejected, {}},
      {"empty_rect", 8, {1, 0, 1, 4}, 0, 0, 1, 4, 0, plughost::kRowRejected, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> wide(64);
    std::vector<uint8_t> narrow(64);
    for (size_t i = 0; i < wide.size(); ++i) {
      // Multiplying by 257 puts the same number in both bytes, so the expected values do not
      // depend on the machine's byte order. The largest, 64 * 257 = 16448, fits in 16 bits.
      wide[i] = uint16_t((i + 1) * 257);
      narrow[i] = uint8_t(i + 1);
    }
    // Starts at a value other than noErr, so a ReadContinue that never ran cannot pass for an
    // accepted row.
    OSErr answered = 1;
    Scripted s([&](int16_t selector, FormatRecord* fr) {
      if (selector == formatSelectorReadStart) describe(fr, plugInModeRGBColor, 4, 3, c.depth, 3);
      if (selector != formatSelectorReadContinue) return OSErr(noErr);
      fr->theRect = c.rect;
      fr->loPlane = c.loPlane;
      fr->hiPlane = c.hiPlane;
      fr->colBytes = c.colBytes;
      fr->rowBytes = c.rowBytes;
      fr->planeBytes = c.planeBytes;
      fr->data = c.depth == 16 ? static_cast<void*>(wide.data()) : narrow.data();
      // The answer is kept aside and the script returns noErr regardless. A refused row thus
      // leaves the open successful, and the document can still be inspected.
      answered = fr->advanceState();
      fr->data = nullptr;
      return OSErr(noErr);
    });
    plughost::Document doc;
    ASSERT_TRUE(s.host.open(anyFile(testfits::tempDir("rows")), doc).ok());
    EXPECT_EQ(answered, c.result);
    EXPECT_EQ(s.host.accounting().rowFailures, c.result == noErr ? 0 : 1);
    // Comparing the whole sample array, zero except for the listed samples, shows that a row
    // touches nothing outside its rectangle and planes, and that a refused row changes nothing.
    std::vector<uint16_t> expected(doc.samples.size(), 0);
    // Keyed by plane and row, with the number of deliveries as the value. Several samples of one
    // row set the same key, so interleaved_planes expects three entries, one for each plane of row
    // 0, all 1.
    std::map<std::pair<int, int>, int> delivered;
    for (const auto& [plane, row, col, value] : c.samples) {
      expected[doc.index(plane, row, col)] = value;
      delivered[{plane, row}] = 1;
    }
    EXPECT_EQ(doc.samples, expected);
    EXPECT_EQ(s.host.accounting().rowsDelivered, delivered);
  }
}

TEST(HostRows, WritingFillsTheDescribedRowFromTheDocument) {
  for (int16_t depth : {int16_t(8), int16_t(16)}) {
    SCOPED_TRACE(depth);
    plughost::Document doc;
    ASSERT_TRUE(doc.allocate(plugInModeRGBColor, 2, 2, depth, 3));
    for (size_t i = 0; i < doc.samples.size(); ++i) doc.samples[i] = uint16_t(depth == 16 ? 1000 * i + 7 : i + 7);
    // Twelve bytes hold 2 columns of 3 planes at 16 bits. At 8 bits only the first six are filled,
    // and the 0xEE filler shows whether the host wrote past them.
    std::vector<uint8_t> row(12, 0xEE);
    Scripted s([&](int16_t selector, FormatRecord* fr) {
      if (selector != formatSelectorWriteStart) return OSErr(noErr);
      const int16_t bytes = int16_t(depth / 8);
      fr->theRect = Rect{1, 0, 2, 2};  // row 1, interleaved
      fr->loPlane = 0;
      fr->hiPlane = 2;
      fr->colBytes = int16_t(3 * bytes);
      fr->rowBytes = 6 * bytes;
      fr->planeBytes = bytes;
      fr->data = row.data();
      OSErr r = fr->advanceState();
      fr->data = nullptr;
      // Returned this time, so a refused row fails the save and stops the test at the ASSERT
      // below.
      return r;
    });
    ASSERT_TRUE(s.host.save(doc, testfits::tempDir("write_rows") + "/out.fits").ok());
    std::vector<uint8_t> expected;
    for (int col = 0; col < 2; ++col) {
      for (int plane = 0; plane < 3; ++plane) {
        uint16_t v = doc.at(plane, 1, col);
        if (depth == 16) {
          uint8_t b[2];
          // Copied as it lies in memory: 16-bit samples are exchanged in the machine's own byte
          // order.
          std::memcpy(b, &v, 2);
          expected.insert(expected.end(), b, b + 2);
        } else {
          expected.push_back(uint8_t(v));
        }
      }
    }
    expected.resize(12, 0xEE);
    EXPECT_EQ(row, expected);
  }
}

// Fault positions count from 1 and hit a single call: with advanceFailCall = 2 the three answers
// are 0, userCanceledErr, 0. Later calls work again, and the script hides the failure from the
// host by answering noErr.
TEST(HostFaults, AdvanceStateAndAllocationsFailWhereAsked) {
  struct Case {
    const char* name;
    plughost::Faults faults;
    std::vector<int> answers;  // three calls: 0 or the code; for allocations 0 ok, 1 refused
    int which;                 // 0 advanceState, 1 newProc, 2 allocateProc
  };
  // Lets a table row name only the fields it changes, the rest keeping their defaults. The first
  // case depends on that: it sets no code and expects userCanceledErr.
  auto faults = [](auto set) {
    plughost::Faults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"cancel_at_call_2", faults([](auto& f) { f.advanceFailCall = 2; }), {0, userCanceledErr, 0}, 0},
      {"read_error_at_call_1", faults([](auto& f) {
         f.advanceFailCall = 1;
         f.advanceFailCode = readErr;
       }),
       {readErr, 0, 0}, 0},
      {"second_handle", faults([](auto& f) { f.failHandleAllocation = 2; }), {0, 1, 0}, 1},
      {"third_handle", faults([](auto& f) { f.failHandleAllocation = 3; }), {0, 0, 1}, 1},
      {"first_buffer", faults([](auto& f) { f.failBufferAllocation = 1; }), {1, 0, 0}, 2},
      {"second_buffer", faults([](auto& f) { f.failBufferAllocation = 2; }), {0, 1, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> answers;
    Scripted s(
        [&](int16_t selector, FormatRecord* fr) {
          if (selector == formatSelectorReadStart) describe(fr, plugInModeGrayScale, 1, 1, 8, 1);
          if (selector != formatSelectorReadContinue) return OSErr(noErr);
          for (int i = 0; i < 3; ++i) {
            if (c.which == 0) {
              // The script describes no row here, and the calls that are not made to fail still
              // answer noErr.
              answers.push_back(fr->advanceState());
            } else if (c.which == 1) {
              Handle h = fr->handleProcs->newProc(4);
              answers.push_back(h == nullptr);
              if (h) fr->handleProcs->disposeProc(h);
            } else {
              // Preset to a nonzero value so the check below can tell that a refused allocation
              // sets the id to 0, rather than leaving it as it was.
              BufferID id = 99;
              OSErr r = fr->bufferProcs->allocateProc(8, &id);
              answers.push_back(r != noErr);
              EXPECT_EQ(r == noErr, id != 0);
              if (id) fr->bufferProcs->freeProc(id);
            }
          }
          return OSErr(noErr);
        },
        c.faults);
    plughost::Document doc;
    ASSERT_TRUE(s.host.open(anyFile(testfits::tempDir("faults")), doc).ok());
    EXPECT_EQ(answers, c.answers);
    // Allocations that were refused must not be counted as outstanding, and those that succeeded
    // were given back by the script.
    EXPECT_EQ(s.host.accounting().outstandingHandles(), 0);
    EXPECT_EQ(s.host.accounting().outstandingBuffers(), 0);
  }
}

TEST(HostAccounting, CountsWhatThePluginLeavesAndWhatItShouldNotTouch) {
  // Expected totals after one save: handles and buffers never given back, calls made with a handle
  // the host did not create, disposals of handles the host owns, and handles whose ownership
  // passed to the host.
  struct Counts {
    int64_t handles, buffers, foreign, hostDisposals, taken;
  };
  struct Case {
    const char* name;
    std::function<void(FormatRecord*)> act;
    Counts counts;
  };
  // Static, so the lambdas in the table can use the handle without capturing it.
  static char* privateData = nullptr;
  static Handle privateHandle = &privateData;  // a block the host never made
  const Case cases[] = {
      {"balanced",
       [](FormatRecord* fr) {
         Handle h = fr->handleProcs->newProc(3);
         fr->handleProcs->setSizeProc(h, 5);
         EXPECT_EQ(fr->handleProcs->getSizeProc(h), 5);
         fr->handleProcs->disposeProc(h);
         BufferID id = 0;
         fr->bufferProcs->allocateProc(16, &id);
         EXPECT_NE(fr->bufferProcs->lockProc(id, 0), nullptr);
         fr->bufferProcs->unlockProc(id);
         fr->bufferProcs->freeProc(id);
       },
       {0, 0, 0, 0, 0}},
      {"handle_left", [](FormatRecord* fr) { fr->handleProcs->newProc(1); }, {1, 0, 0, 0, 0}},
      {"buffer_left",
       [](FormatRecord* fr) {
         BufferID id = 0;
         fr->bufferProcs->allocateProc(16, &id);
       },
       {0, 1, 0, 0, 0}},
      {"image_resources_taken_by_the_host",
       [](FormatRecord* fr) {
         Handle h = fr->handleProcs->newProc(3);
         std::memcpy(*h, "abc", 3);
         // Leaving the handle in the record hands it over: it counts as taken and not as
         // outstanding, and its 3 bytes end up in the document's imageResources.
         fr->imageRsrcData = h;
         fr->imageRsrcSize = 3;
       },
       {0, 0, 0, 0, 1}},
      {"private_handle_given_to_the_host",
       [](FormatRecord* fr) {
         EXPECT_EQ(fr->handleProcs->getSizeProc(privateHandle), 0);
         EXPECT_EQ(fr->handleProcs->lockProc(privateHandle, 0), nullptr);
         fr->handleProcs->unlockProc(privateHandle);
         fr->handleProcs->disposeProc(privateHandle);
         // The fifth and last call with the private handle, after getSize, lock, unlock and
         // dispose, which makes foreign 5. Each must be refused without following the handle,
         // whose inner pointer is null.
         EXPECT_EQ(fr->resourceProcs->addProc(FourCC("hist"), privateHandle), memFullErr);
       },
       {0, 0, 5, 0, 0}},
      {"host_resource_disposed",
       [](FormatRecord* fr) {
         Handle h = fr->resourceProcs->getProc(FourCC("hist"), 1);
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(std::string(*h, 2), "ok");
         // The handle came from getProc, so it belongs to the host. The disposal is counted on its
         // own, and the document must still hold "ok" afterwards.
         fr->handleProcs->disposeProc(h);
       },
       {0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The action runs at OptionsStart, which a save calls once, so the expected counts are those
    // of a single pass.
    Scripted s([&](int16_t selector, FormatRecord* fr) {
      if (selector == formatSelectorOptionsStart) c.act(fr);
      return OSErr(noErr);
    });
    plughost::Document doc = grayDocument(8);
    doc.resources[FourCC("hist")] = {{'o', 'k'}};
    ASSERT_TRUE(s.host.save(doc, testfits::tempDir("accounting") + "/out.fits").ok());
    const plughost::Accounting& a = s.host.accounting();
    EXPECT_EQ(a.outstandingHandles(), c.counts.handles);
    EXPECT_EQ(a.outstandingBuffers(), c.counts.buffers);
    EXPECT_EQ(a.foreignHandleCalls, c.counts.foreign);
    EXPECT_EQ(a.hostHandleDisposals, c.counts.hostDisposals);
    EXPECT_EQ(a.handlesTakenByHost, c.counts.taken);
    EXPECT_EQ(doc.imageResources, (c.counts.taken ? std::vector<uint8_t>{'a', 'b', 'c'} : std::vector<uint8_t>{}));
    EXPECT_EQ(doc.resources[FourCC("hist")], (std::vector<std::vector<uint8_t>>{{'o', 'k'}}));
  }
}

// What a program hears of a run (callbacks, the run's own boxes) against
// what the accounting keeps, with the records on and off.
TEST(HostRecords, CallbacksHearEveryBoxAndStepAndRecordsStopWhenAsked) {
  // RTLD_DEFAULT searches the symbols visible across the whole process, so the lookup succeeds
  // only if the host's function is exported to the dynamic linker.
  auto services = reinterpret_cast<PlatformHostFn>(dlsym(RTLD_DEFAULT, STARVANE_PLATFORM_HOST_SYMBOL));
  ASSERT_NE(services, nullptr) << "the host's platform services are found as the plug-in finds them";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "records kept" : "records off");
    Scripted s([&](int16_t selector, FormatRecord* fr) {
      if (selector == formatSelectorReadStart) describe(fr, plugInModeGrayScale, 2, 3, 8, 1);
      if (selector != formatSelectorReadContinue) return OSErr(noErr);
      services()->messageBox(0, "first", "Caption", 0);
      uint8_t row[2] = {1, 2};
      for (int16_t r = 0; r < 3; ++r) {
        // The cast is needed because r + 1 is an int, and braces do not allow narrowing it to a
        // 16-bit field.
        fr->theRect = Rect{r, 0, int16_t(r + 1), 2};
        fr->loPlane = fr->hiPlane = 0;
        fr->colBytes = 1;
        fr->rowBytes = 2;
        fr->planeBytes = 0;
        fr->data = row;
        EXPECT_EQ(fr->advanceState(), noErr);
        fr->progressProc(r + 1, 3);
      }
      fr->data = nullptr;
      services()->messageBox(0, "second", nullptr, 0);
      return OSErr(noErr);
    });
    s.host.setKeepRecords(keep);
    std::vector<std::string> heard;
    std::vector<std::pair<int32_t, int32_t>> steps;
    s.host.onMessageBox = [&](const plughost::MessageBoxRecord& box) { heard.push_back(box.text); };
    s.host.onProgress = [&](int32_t done, int32_t total) { steps.emplace_back(done, total); };
    const std::string file = anyFile(testfits::tempDir("records"));
    // Two runs on one host separate the two kinds of record: a Run holds only its own two boxes
    // and four calls, while the accounting adds up over both runs.
    for (int i = 0; i < 2; ++i) {
      plughost::Document doc;
      plughost::Run run = s.host.open(file, doc);
      ASSERT_TRUE(run.ok());
      ASSERT_EQ(run.messageBoxes.size(), 2u);
      EXPECT_EQ(run.messageBoxes[0].caption, std::optional<std::string>("Caption"));
      EXPECT_EQ(run.messageBoxes[1].caption, std::nullopt);
      EXPECT_EQ(run.calls.size(), 4u);
      // The same two bytes are delivered for each of the three rows, so the last row's second
      // column must be 2 whether records are kept or not.
      EXPECT_EQ(doc.at(0, 2, 1), 2);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "first", "second"}));
    using Steps = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(steps, (Steps{{1, 3}, {2, 3}, {3, 3}, {1, 3}, {2, 3}, {3, 3}}));
    const plughost::Accounting& a = s.host.accounting();
    EXPECT_EQ(a.advanceCalls, 6);  // counters count either way
    EXPECT_EQ(a.messageBoxes.size(), keep ? 4u : 0u);
    EXPECT_EQ(a.progress.size(), keep ? 6u : 0u);
    EXPECT_EQ(a.calls.size(), keep ? 8u : 0u);
    // Two runs of three rows give 6. Unlike advanceCalls, this figure comes from the kept records,
    // so it is 0 when they are off.
    EXPECT_EQ(a.rowsExchanged(), keep ? 6 : 0);
  }
}

// The same userCanceledErr can come from either side. hostCancelled is true only when the host's
// own advanceState gave that code; another host error, or a cancel the plug-in decided on after a
// successful call, leaves it false.
TEST(HostRecords, ARunSaysWhetherTheHostCancelledIt) {
  struct Case {
    const char* name;
    OSErr advanceFails;  // noErr: advanceState works
    OSErr pluginAnswers;
    bool hostCancelled;
  } cases[] = {
      {"host_cancels_a_row", userCanceledErr, userCanceledErr, true},
      {"host_fails_a_row", readErr, readErr, false},
      {"plugin_cancels_on_its_own", noErr, userCanceledErr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plughost::Faults faults;
    if (c.advanceFails != noErr) {
      faults.advanceFailCall = 1;
      faults.advanceFailCode = c.advanceFails;
    }
    Scripted s(
        [&](int16_t selector, FormatRecord* fr) {
          if (selector == formatSelectorReadStart) describe(fr, plugInModeGrayScale, 1, 1, 8, 1);
          if (selector != formatSelectorReadContinue) return OSErr(noErr);
          OSErr r = fr->advanceState();
          // A host error goes straight back as the result, as a plug-in would do; the table's own
          // answer is used only when advanceState worked.
          return r != noErr ? r : c.pluginAnswers;
        },
        faults);
    plughost::Document doc;
    plughost::Run run = s.host.open(anyFile(testfits::tempDir("cancelled")), doc);
    EXPECT_EQ(run.result, c.pluginAnswers);
    EXPECT_EQ(run.hostCancelled, c.hostCancelled);
  }
}

// The record's sizes are 16-bit: a plug-in without a property list still
// gets no image it cannot be told the size of.
TEST(HostDrivers, SaveRefusesWhatTheRecordCannotDescribe) {
  Scripted s([](int16_t, FormatRecord*) { return OSErr(noErr); });
  // 32767 is the largest 16-bit signed value. 32768 rows is the first size beyond it, and 40000
  // checks the columns. The document itself can hold both, so the refusal comes from the save.
  for (auto [columns, rows] : {std::pair<int32_t, int32_t>{1, 32768}, {40000, 1}}) {
    plughost::Document doc;
    ASSERT_TRUE(doc.allocate(plugInModeGrayScale, columns, rows, 8, 1));
    plughost::Run run = s.host.save(doc, testfits::tempDir("record_sizes") + "/out.fits");
    // The host refuses before the first selector, so the plug-in never sees a truncated size.
    EXPECT_TRUE(run.calls.empty());
    EXPECT_EQ(run.hostError, "the image is " + std::to_string(columns) + " x " + std::to_string(rows) +
                                 " pixels; the plug-in scripted takes at most 32767 x 32767");
  }
}

// Resource numbers start at 1 within a type and close up after a deletion. Adding one, two, three
// and deleting number 2 makes "three" the new number 2, while numbers 0 and 3 answer null.
TEST(HostSuites, ResourcesAreKeptByTypeInTheOrderAdded) {
  Scripted s([](int16_t selector, FormatRecord* fr) {
    if (selector != formatSelectorOptionsStart) return OSErr(noErr);
    const ResourceProcs* r = fr->resourceProcs;
    const HandleProcs* h = fr->handleProcs;
    for (const char* text : {"one", "two", "three"}) {
      // The handle is exactly as long as the text, with no terminating zero, so readers must take
      // the length from getSizeProc.
      Handle data = h->newProc(int32_t(std::strlen(text)));
      std::memcpy(*data, text, std::strlen(text));
      EXPECT_EQ(r->addProc(FourCC("hist"), data), noErr);
      h->disposeProc(data);  // the host keeps its own copy
    }
    Handle other = h->newProc(1);
    **other = 'x';
    r->addProc(FourCC("othr"), other);
    h->disposeProc(other);
    r->deleteProc(FourCC("hist"), 2);
    EXPECT_EQ(r->countProc(FourCC("hist")), 2);
    EXPECT_EQ(r->countProc(FourCC("none")), 0);
    EXPECT_EQ(r->getProc(FourCC("hist"), 3), nullptr);
    EXPECT_EQ(r->getProc(FourCC("hist"), 0), nullptr);
    Handle second = r->getProc(FourCC("hist"), 2);
    EXPECT_EQ(std::string(*second, size_t(h->getSizeProc(second))), "three");
    return OSErr(noErr);
  });
  plughost::Document doc = grayDocument(8);
  ASSERT_TRUE(s.host.save(doc, testfits::tempDir("resources") + "/out.fits").ok());
  using List = std::vector<std::vector<uint8_t>>;
  EXPECT_EQ(doc.resources[FourCC("hist")], (List{{'o', 'n', 'e'}, {'t', 'h', 'r', 'e', 'e'}}));
  EXPECT_EQ(doc.resources[FourCC("othr")], (List{{'x'}}));
  // The handle from getProc was not disposed of by the script, and it must not count as something
  // the plug-in left behind.
  EXPECT_EQ(s.host.accounting().outstandingHandles(), 0);
}

}  // namespace
