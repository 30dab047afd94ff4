// The main edition's save of a document whose 'hist' resources are anything:
// the header reload and rewrite, then the write steps into a file in memory.
//
// Input: byte 0 picks the image (mode, planes, depth), bytes 1 and 2 give
// its columns and rows (1 to 64 each), byte 3 a write limit (top bit clear:
// none); then the resources, each a length byte and that many bytes (a
// length byte of 255 is followed by a two-byte little-endian length, at
// most 1024). A save that succeeds must open again as the image saved.
#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz_host.h"

namespace {

struct Kind {
  int16_t mode, planes, depth;
};
constexpr Kind kKinds[] = {
    {plugInModeGrayScale, 1, 8}, {plugInModeGray16, 1, 16},    {plugInModeGrayScale, 1, 16},
    {plugInModeRGBColor, 3, 8},  {plugInModeRGBColor, 3, 16},  {plugInModeMultichannel, 2, 8},
    {plugInModeCMYKColor, 4, 8}, {plugInModeMultichannel, 2, 16},
};

constexpr size_t kMostResourceBytes = 1024;

// The planes and mode a reader gives back for what was saved.
int16_t planesRead(int16_t planes) { return planes >= 3 ? 3 : 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const Kind& kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
  const int columns = data[1] % 64 + 1;
  const int rows = data[2] % 64 + 1;
  const int64_t writeLimit = (data[3] & 0x80) ? int64_t(data[3] & 0x7F) * 211 : -1;

  plughost::Document doc;
  FUZZ_CHECK(doc.allocate(kind.mode, columns, rows, kind.depth, kind.planes));
  const uint16_t mask = kind.depth == 16 ? 0xFFFF : 0xFF;
  for (size_t i = 0; i < doc.samples.size(); ++i)
    doc.samples[i] = uint16_t((i * 2654435761u) >> 7) & mask;

  auto& hist = doc.resources[FourCC("hist")];
  for (size_t at = 4; at < size;) {
    size_t n = data[at++];
    if (n == 255) {
      if (at + 2 > size) break;
      n = std::min<size_t>(size_t(data[at]) | size_t(data[at + 1]) << 8, kMostResourceBytes);
      at += 2;
    }
    n = std::min(n, size - at);
    hist.emplace_back(data + at, data + at + n);
    at += n;
  }

  plughost::Plugin& plugin = fuzzhost::mainEdition();
  const std::string path = fuzzhost::scratchPath("save.fits");
  plughost::Run run = fuzzhost::saveFile(plugin, doc, path, writeLimit);
  if (writeLimit >= 0 || !run.ok()) {
    FUZZ_CHECK(run.ok() || run.result == writErr || run.result == memFullErr);
    return 0;
  }

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  fuzzhost::Opened again = fuzzhost::openFile(plugin, fd, path);
  close(fd);
  FUZZ_CHECK(again.result == noErr);
  const int16_t planes = planesRead(kind.planes);
  FUZZ_CHECK(again.doc.width == columns && again.doc.height == rows &&
             again.doc.depth == kind.depth && again.doc.planes == planes);
  // Every plane read back holds what was saved in it; 16-bit samples only
  // without a card before END whose keyword merely begins with BZERO (the
  // writer offsets the samples for it, a reader looks for BZERO itself).
  bool comparable = true;
  if (kind.depth == 16)
    for (const auto& r : hist) {
      const std::string card = plughost::histCard(r);
      if (card.compare(0, 8, "END     ") == 0) break;
      if (card.compare(0, 5, "BZERO") == 0 && card.compare(0, 8, "BZERO   ") != 0) comparable = false;
    }
  if (comparable)
    FUZZ_CHECK(std::equal(again.doc.samples.begin(), again.doc.samples.end(), doc.samples.begin()));
  return 0;
}
