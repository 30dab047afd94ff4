// The main edition's save of an image of any size the host allows, whose
// 'hist' resources are anything: the header reload and rewrite, the
// estimate, then the write steps into a file in memory. The host serves the
// rows from a short repeating pattern, so no image is held whatever its size,
// and the file gets at most kRoom bytes.
//
// Input: byte 0 picks planes (bits 0-1: 1 to 4), depth (bits 2-5: 8, 16 or
// 32-bit float, one value in four an invalid depth) and mode (bits 6-7); bytes 1-2 and
// 3-4 give columns and rows (little-endian, the low 15 bits, 0 taken as 1);
// byte 5 the file's room (top bit clear: kRoom; else n * n * 5 bytes for
// its low seven bits n, at most kRoom; less for an image of more than
// kMostRows rows); byte 6 the advanceState call that answers
// userCanceledErr (0: none); byte 7 the samples (0: all zero, 1: all the
// largest, floats all NaN, else a sequence from it, floats of any bits). Then the resources, each a length byte
// and that many bytes (a length byte of 255 is followed by a two-byte
// little-endian length, at most 1024).
//
// Each input is saved twice, the room answering a write past it as a full
// disk does (cut short) and as a file that may not grow does (refused
// whole). A save that fits its room must open again as the image saved; one
// that does not must fail with writErr, and a whole header it wrote must
// describe the image. Each input is also saved under a .fz and a .gz name
// (a full disk cutting it short), and must open again as the image saved.
// A float document is opened again as a host holding floats opens it: its
// samples must come back with their bits (any NaN as a NaN).
#include <algorithm>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "fuzz_host.h"

namespace {

// Every sample written is converted, traced and read back: room for the
// widest row of float samples, and little more.
constexpr int64_t kRoom = 136 << 10;
// Rows cost the time of a call each: an image of more rows (all planes
// counted) gets room for its header and this many, so a save is cut off
// there.
constexpr int64_t kMostRows = 1024;
constexpr int64_t kBlock = 2880;
constexpr size_t kPrefix = 8;
constexpr size_t kMostResourceBytes = 1024;
// The largest header a save writes: 32767 kept cards and the inserted ones.
constexpr int64_t kMostHeaderBytes = int64_t(1) << 22;

// 32: float documents. The last four have no FITS form.
constexpr int16_t kDepths[16] = {8, 16, 8, 16, 8, 16, 8, 16, 8, 16, 32, 32, 0, 1, 24, -16};

int16_t modeOf(int planes, int depth, int variant) {
  switch (planes) {
    case 1:
      if (variant == 0) return depth == 16 ? plugInModeGray16 : plugInModeGrayScale;
      if (variant == 1) return plugInModeGrayScale;
      if (variant == 2) return plugInModeMultichannel;
      return depth == 1 ? plugInModeBitmap : plugInModeIndexedColor;
    case 3:
      return variant == 2 ? plugInModeMultichannel : plugInModeRGBColor;
    case 4:
      return variant == 1 ? plugInModeRGBColor : variant == 2 ? plugInModeMultichannel
                                                              : plugInModeCMYKColor;
    default:
      return plugInModeMultichannel;
  }
}

int16_t sizeOf(const uint8_t* p) { return int16_t(std::max(1, (p[0] | p[1] << 8) & 0x7FFF)); }

// The planes and mode a reader gives back for what was saved.
int16_t planesRead(int16_t planes) { return planes >= 3 ? 3 : 1; }

int64_t roundUpToBlock(int64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// Bytes of the header: up to the block that holds the first END; 0 when the
// bytes hold no whole header.
int64_t headerBytesOf(const std::vector<uint8_t>& file) {
  for (size_t at = 0; at + 80 <= file.size(); at += 80)
    if (std::memcmp(file.data() + at, "END     ", 8) == 0) {
      int64_t bytes = roundUpToBlock(int64_t(at) + 80);
      return bytes <= int64_t(file.size()) ? bytes : 0;
    }
  return 0;
}

// 16-bit samples compare only without a card before END whose keyword
// merely begins with BZERO: the writer offsets the samples for it, a reader
// looks for BZERO itself.
bool samplesComparable(const std::vector<std::vector<uint8_t>>& hist, int depth) {
  if (depth != 16) return true;
  for (const auto& r : hist) {
    const std::string card = plughost::histCard(r);
    if (card.compare(0, 8, "END     ") == 0) break;
    if (card.compare(0, 5, "BZERO") == 0 && card.compare(0, 8, "BZERO   ") != 0) return false;
  }
  return true;
}


using WriteFault = plughost::Faults::WriteFault;

// The room ended the save: the write that met it was cut there, or refused
// whole, leaving the file short of the room by less than that write (the
// rows go out gathered, so by up to one gathered chunk).
bool endedByRoom(const fuzzhost::Saved& saved, int64_t room, WriteFault full) {
  if (saved.writesLimited == 0) return false;
  if (full == WriteFault::cutShort) return saved.written == room;
  return saved.written <= room && saved.written + saved.lastLimitedWrite > room;
}

// A whole saved file opens again as the image served: its size, and its
// samples where the document's histogram lets them be compared.
void checkOpensAsServed(plughost::Plugin& plugin, const fuzzhost::Saved& saved,
                        const fuzzhost::ServedImage& image, const std::vector<std::vector<uint8_t>>& hist) {
  const fuzzhost::MemFile& file = fuzzhost::memFile(saved.file.data(), saved.file.size());
  fuzzhost::Opened again = fuzzhost::openFile(plugin, file.fd, file.path, false, image.depth == 32);
  FUZZ_CHECK(again.result == noErr && !again.tooLarge);
  const int16_t planes = planesRead(image.planes);
  FUZZ_CHECK(again.doc.width == image.columns && again.doc.height == image.rows &&
             again.doc.depth == image.depth && again.doc.planes == planes);
  if (!samplesComparable(hist, image.depth)) return;
  for (int p = 0; p < planes; ++p)
    for (int row = 0; row < image.rows; ++row)
      FUZZ_CHECK(fuzzhost::sameAsServed(image, p, row, again.doc));
}

void checkSave(plughost::Plugin& plugin, plughost::Document& doc, const fuzzhost::ServedImage& image,
               int64_t room, WriteFault full, int64_t failAdvance) {
  const auto& hist = doc.resources[FourCC("hist")];
  fuzzhost::Saved saved = fuzzhost::saveServed(plugin, doc, image, room, full, failAdvance, true);

  if (image.depth != 8 && image.depth != 16 && image.depth != 32) {
    // Refused before anything is written.
    FUZZ_CHECK(saved.result != noErr && saved.written == 0);
    return;
  }
  const int64_t sampleBytes = image.depth / 8;
  const int64_t dataBytes = int64_t(image.columns) * image.rows * image.planes * sampleBytes;
  if (saved.estimated) {
    // The header as whole blocks and the data; a larger file saturates.
    if (saved.estimate < INT32_MAX)
      FUZZ_CHECK(saved.estimate - dataBytes >= kBlock && (saved.estimate - dataBytes) % kBlock == 0);
    else
      FUZZ_CHECK(dataBytes + kMostHeaderBytes >= INT32_MAX);
  }

  if (saved.advanceRefused) {
    // The rows gathered before the refusal are written first; when the room
    // ends that write, the save answers as a row-by-row one would have.
    FUZZ_CHECK(saved.result == userCanceledErr ||
               (saved.result == writErr && endedByRoom(saved, room, full)));
    return;
  }
  const int64_t header = headerBytesOf(saved.file);
  if (saved.result == writErr) {
    // Only the room ends a save that the host let go on.
    FUZZ_CHECK(endedByRoom(saved, room, full));
    if (header == 0) return;
    // The header written, with the rest of the file as a hole: it must
    // describe the image saved.
    const fuzzhost::MemFile& file = fuzzhost::memFile(saved.file.data(), size_t(header));
    FUZZ_CHECK(ftruncate(file.fd, off_t(header + roundUpToBlock(dataBytes))) == 0);
    fuzzhost::Opened again = fuzzhost::openFile(plugin, file.fd, file.path, true, image.depth == 32);
    FUZZ_CHECK(again.described);
    FUZZ_CHECK(again.columns == image.columns && again.rows == image.rows &&
               again.depth == image.depth && again.planes == planesRead(image.planes));
    return;
  }
  FUZZ_CHECK(saved.result == noErr);

  // Header, every row once, and zero fill to a whole block.
  FUZZ_CHECK(header > 0);
  FUZZ_CHECK(std::memcmp(saved.file.data(), "SIMPLE  =", 9) == 0);
  FUZZ_CHECK(saved.rowsServed == int64_t(image.rows) * image.planes);
  FUZZ_CHECK(saved.written == header + roundUpToBlock(dataBytes));
  FUZZ_CHECK(std::all_of(saved.file.begin() + header + dataBytes, saved.file.end(),
                         [](uint8_t b) { return b == 0; }));

  checkOpensAsServed(plugin, saved, image, hist);
}

// A save to a compressed name: it fits its room and opens again as the
// image saved, within the estimate's bounds, or the room or the cancel ended it.
void checkCompressedSave(plughost::Plugin& plugin, plughost::Document& doc,
                         const fuzzhost::ServedImage& image, int64_t room, int64_t failAdvance,
                         const char* suffix) {
  const auto& hist = doc.resources[FourCC("hist")];
  fuzzhost::Saved saved =
      fuzzhost::saveServed(plugin, doc, image, room, WriteFault::cutShort, failAdvance, true, suffix);
  if (image.depth != 8 && image.depth != 16 && image.depth != 32) {
    FUZZ_CHECK(saved.result != noErr && saved.written == 0);
    return;
  }
  if (saved.advanceRefused) {
    FUZZ_CHECK(saved.result == userCanceledErr || (saved.result == writErr && saved.writesLimited > 0));
    return;
  }
  if (saved.result == writErr) {
    FUZZ_CHECK(saved.writesLimited > 0);
    return;
  }
  FUZZ_CHECK(saved.result == noErr);
  FUZZ_CHECK(saved.rowsServed == int64_t(image.rows) * image.planes);
  if (saved.estimated && saved.estimateMost < INT32_MAX)
    FUZZ_CHECK(saved.estimate <= saved.written && saved.written <= roundUpToBlock(saved.estimateMost));
  checkOpensAsServed(plugin, saved, image, hist);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kPrefix) return 0;
  fuzzhost::ServedImage image;
  image.planes = int16_t((data[0] & 3) + 1);
  image.depth = kDepths[(data[0] >> 2) & 15];
  image.mode = modeOf(image.planes, image.depth, data[0] >> 6);
  image.columns = sizeOf(data + 1);
  image.rows = sizeOf(data + 3);
  const int n = data[5] & 0x7F;
  const int64_t askedRoom = (data[5] & 0x80) ? std::min(kRoom, int64_t(n) * n * 5) : kRoom;
  const int64_t failAdvance = data[6];
  image.pattern = data[7];

  plughost::Document doc;
  auto& hist = doc.resources[FourCC("hist")];
  for (size_t at = kPrefix; at < size;) {
    size_t len = data[at++];
    if (len == 255) {
      if (at + 2 > size) break;
      len = std::min<size_t>(size_t(data[at]) | size_t(data[at + 1]) << 8, kMostResourceBytes);
      at += 2;
    }
    len = std::min(len, size - at);
    hist.emplace_back(data + at, data + at + len);
    at += len;
  }

  int64_t room = askedRoom;
  if (int64_t(image.rows) * image.planes > kMostRows) {
    const int64_t header = roundUpToBlock(80 * (int64_t(hist.size()) + 4));
    room = std::min(room, header + kMostRows * image.columns * std::max(1, image.depth / 8));
  }

  plughost::Plugin& plugin = fuzzhost::mainEdition();
  checkSave(plugin, doc, image, room, WriteFault::cutShort, failAdvance);
  checkSave(plugin, doc, image, room, WriteFault::refusedWhole, failAdvance);
  // The compressed layouts, of images the harness reopens whole.
  if (int64_t(image.columns) * image.rows * image.planes <= fuzzhost::kMostSamples) {
    checkCompressedSave(plugin, doc, image, room, failAdvance, ".fz");
    checkCompressedSave(plugin, doc, image, room, failAdvance, ".gz");
  }
  return 0;
}
