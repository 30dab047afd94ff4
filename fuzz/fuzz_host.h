// What the fuzz targets share: the plug-ins loaded once (as a host keeps
// them), the input as an in-memory file, an open driven step by step with
// a size limit before the host allocates the image, a save into a file in
// memory, and the checks that make a wrong answer a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plughost/testing.h"

namespace fuzzhost {

// The harness refuses images larger than this before the host allocates
// them, so that a few header bytes cannot ask for gigabytes.
constexpr int64_t kMostSamples = int64_t(1) << 22;

// Kept loaded for the whole run, like a host's plug-ins.
plughost::Plugin& mainEdition();
plughost::Plugin& legacyEdition();

// An in-memory file holding `bytes`; `path` names it for the plug-in.
struct MemFile {
  int fd = -1;
  std::string path;
};
const MemFile& memFile(const uint8_t* bytes, size_t size);

// A path in memory for the files a save writes.
std::string scratchPath(const char* name);

struct Opened {
  OSErr filter = noErr;
  OSErr result = noErr;    // first non-zero code of the read steps
  bool described = false;  // ReadStart succeeded
  bool tooLarge = false;   // the harness refused the image
  // What ReadStart described, when it succeeded.
  int32_t columns = 0, rows = 0;
  int16_t depth = 0, planes = 0;
  plughost::Document doc;
  plughost::Accounting acct;
};

// FilterFile, then ReadPrepare, ReadStart, ReadContinue, ReadFinish as a host
// calls them; aborts when the plug-in breaks what a host relies on. With
// `describeOnly` no ReadContinue: the image is described, never read. With
// `floats` the open's descriptor says the host holds 32-bit float documents
// in every mode plughost does.
Opened openFile(plughost::Plugin& plugin, int fd, const std::string& path, bool describeOnly = false,
                bool floats = false);

// Two float32 samples alike: the same bits, or both NaN (a NaN's payload is
// each writer's own).
bool sameFloat(float a, float b);

// Host::save with a write limit (-1 for none); aborts when the plug-in
// leaves anything behind or writes a file that is not whole blocks.
plughost::Run saveFile(plughost::Plugin& plugin, plughost::Document& doc, const std::string& path,
                       int64_t writeLimit = -1);

// An image of any size the host allows, saved without the host holding it:
// the plug-in is told the size, the rows it asks for are served from a short
// repeating pattern, and the file goes into memory with at most `room` bytes.
struct ServedImage {
  int16_t mode = 0, planes = 1, depth = 8;  // 32: float32 samples
  int16_t columns = 1, rows = 1;
  // 0: all zero, 1: all the largest sample (floats: all NaN), else a
  // sequence from this seed (floats: any bits, NaN, infinities and huge
  // values among them)
  int pattern = 0;
};
// Whether a row of samples is the one the host serves at (plane, row).
bool sameAsServed(const ServedImage& image, int plane, int row, const plughost::Document& doc);

struct Saved {
  OSErr result = noErr;     // first non-zero code of the three runs
  bool estimated = false;   // EstimateStart answered 0
  int32_t estimate = 0;     // minDataBytes, the same as maxDataBytes for a plain file
  int32_t estimateMost = 0; // maxDataBytes
  int64_t written = 0;      // bytes of the file when the save ended
  int64_t rowsServed = 0;
  bool advanceRefused = false;  // the failing advanceState call was made
  // Writes the room answered short or refused, and the size the last asked.
  int64_t writesLimited = 0;
  int64_t lastLimitedWrite = 0;
  std::vector<uint8_t> file;    // what was written, when `keep` asked for it
};

// The option, estimate and write runs as Host::save makes them, with the
// `failAdvance`-th advanceState call (0: none) answering userCanceledErr.
// The file is in memory and takes at most `room` bytes, answering a write
// past it as `full` says (the host's fault injection: no kernel's answer).
// Aborts when the plug-in asks for a row twice or outside the image, leaves
// a buffer or handle behind, or a Start step leaves `data` set.
// `suffix` ends the name the plug-in is given (".fz", ".gz": the layout it asks).
Saved saveServed(plughost::Plugin& plugin, plughost::Document& doc, const ServedImage& image,
                 int64_t room, plughost::Faults::WriteFault full, int64_t failAdvance, bool keep,
                 const char* suffix = "");

// The header cards of a file up to its first END (all of them without one).
std::vector<std::string> cardsToEnd(const uint8_t* bytes, size_t size);

// What the plug-in saves of an image it opened must open again as it was:
// same image, same samples. `cards` is the header as read, up to END;
// `floats` as openFile's, for both opens (`first` was opened so).
void checkRoundTrip(plughost::Plugin& plugin, const Opened& first,
                    const std::vector<std::string>& cards, bool floats = false);

[[noreturn]] void fail(const char* what);
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::fuzzhost::fail(#cond); \
  } while (0)

}  // namespace fuzzhost
