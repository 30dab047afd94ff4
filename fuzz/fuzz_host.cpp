#include "fuzz_host.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace fuzzhost {

void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

namespace {

plughost::Plugin& loaded(const char* file) {
  // Never unloaded: the module's state lives on from input to input, as in a host.
  static std::vector<std::unique_ptr<plughost::Plugin>>* plugins =
      new std::vector<std::unique_ptr<plughost::Plugin>>();
  std::string path = plughost::defaultPluginDir() + "/" + file;
  for (auto& p : *plugins)
    if (p->path() == path) return *p;
  plugins->push_back(std::make_unique<plughost::Plugin>(path));
  return *plugins->back();
}

std::vector<unsigned char> fileSpecOf(const std::string& path) {
  size_t n = path.size() < 255 ? path.size() : 255;
  std::vector<unsigned char> nameBytes(n + 2, 0);
  nameBytes[0] = static_cast<unsigned char>(n);
  std::memcpy(nameBytes.data() + 1, path.data(), n);
  return nameBytes;
}

int64_t rowsHandedOver(const plughost::Accounting& a) {
  int64_t n = 0;
  for (const auto& entry : a.rowsDelivered) n += entry.second;
  return n;
}

// What every run must leave: nothing of the host's held, nothing foreign
// handed to the host, no row outside the image, no proc it has no business with.
// Rows go over once each; a save that keeps its source's encoding asks for
// every row twice (`passes` 2 allows that, every row alike).
void checkHostSide(const plughost::Accounting& a, int passes = 1) {
  FUZZ_CHECK(a.outstandingBuffers() == 0);
  FUZZ_CHECK(a.foreignHandleCalls == 0);
  FUZZ_CHECK(a.foreignBufferCalls == 0);
  FUZZ_CHECK(a.hostHandleDisposals == 0);
  FUZZ_CHECK(a.rowFailures == 0);
  FUZZ_CHECK(a.unexpectedProcCalls == 0);
  FUZZ_CHECK(a.dataLeftSet == 0);
  const int times = a.rowsDelivered.empty() ? 1 : a.rowsDelivered.begin()->second;
  FUZZ_CHECK(times >= 1 && times <= passes);
  for (const auto& entry : a.rowsDelivered) FUZZ_CHECK(entry.second == times);
  for (const auto& box : a.messageBoxes) FUZZ_CHECK(!box.text.empty());
}

// Both editions take every card before END whose keyword begins with BZERO
// for BZERO when saving, and readers take only BZERO itself: with such a
// card the samples are not comparable.
bool bzeroCardsComparable(const std::vector<std::string>& header) {
  for (const std::string& card : header) {
    if (card.compare(0, 8, "END     ") == 0) break;
    if (card.compare(0, 5, "BZERO") == 0 && card.compare(0, 8, "BZERO   ") != 0) return false;
  }
  return true;
}

std::vector<std::string> fileCards(const std::string& path, size_t most) {
  std::vector<std::string> cards;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return cards;
  char card[80];
  while (cards.size() < most && std::fread(card, 1, 80, f) == 80) cards.emplace_back(card, 80);
  std::fclose(f);
  return cards;
}

// NAXISn's n, 0 for any other keyword.
int axisOf(const std::string& card) {
  if (card.compare(0, 5, "NAXIS") != 0) return 0;
  int n = 0;
  size_t i = 5;
  for (; i < 8 && card[i] >= '0' && card[i] <= '9'; ++i) n = n * 10 + (card[i] - '0');
  for (size_t j = i; j < 8; ++j)
    if (card[j] != ' ') return 0;
  return i > 5 ? n : 0;
}

// The first header's END, clean, and blank cards to its block's end: what
// every save writes, a primary carried from the source included.
size_t checkSavedEnd(const std::vector<std::string>& cards) {
  size_t end = 0;
  while (end < cards.size() && cards[end].compare(0, 8, "END     ") != 0) ++end;
  FUZZ_CHECK(end < cards.size());
  const size_t blockEnd = (end / 36 + 1) * 36;
  FUZZ_CHECK(cards.size() >= blockEnd);
  FUZZ_CHECK(cards[end] == std::string("END") + std::string(77, ' '));
  for (size_t i = end + 1; i < blockEnd; ++i) FUZZ_CHECK(cards[i] == std::string(80, ' '));
  return end;
}

// What a save must write whatever header it kept, as fitsverify asks of the
// first header: 80 printable bytes a card, SIMPLE, BITPIX, NAXIS and its
// NAXISn first and once each, a clean END and blank cards to its block's end.
void checkSavedHeader(const std::string& path) {
  const std::vector<std::string> cards = fileCards(path, 32767 + 36);
  const size_t end = checkSavedEnd(cards);
  const size_t blockEnd = (end / 36 + 1) * 36;
  for (size_t i = 0; i < blockEnd; ++i)
    for (char c : cards[i]) FUZZ_CHECK(c >= ' ' && c <= '~');
  FUZZ_CHECK(end >= 3 && cards[0].compare(0, 8, "SIMPLE  ") == 0 &&
             cards[1].compare(0, 8, "BITPIX  ") == 0 && cards[2].compare(0, 8, "NAXIS   ") == 0);
  const long naxis = std::strtol(cards[2].substr(10, 20).c_str(), nullptr, 10);
  FUZZ_CHECK(naxis >= 0 && naxis <= 999 && size_t(3 + naxis) <= end);
  for (long n = 1; n <= naxis; ++n) FUZZ_CHECK(axisOf(cards[size_t(2 + n)]) == n);
  for (size_t i = size_t(3 + naxis); i < end; ++i) {
    const std::string key = cards[i].substr(0, 8);
    FUZZ_CHECK(axisOf(cards[i]) == 0 && key != "SIMPLE  " && key != "BITPIX  " && key != "NAXIS   " &&
               key != "XTENSION");
  }
}

}  // namespace

plughost::Plugin& mainEdition() { return loaded("Starvane.8bi"); }
plughost::Plugin& legacyEdition() { return loaded("StarvaneLegacy.8bi"); }

const MemFile& memFile(const uint8_t* bytes, size_t size) {
  static MemFile file;
  if (file.fd < 0) {
    file.fd = memfd_create("starvane-fuzz-input", MFD_CLOEXEC);
    if (file.fd < 0) fail("memfd_create");
    file.path = "/proc/self/fd/" + std::to_string(file.fd);
  }
  if (ftruncate(file.fd, 0) != 0) fail("ftruncate");
  size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(file.fd, bytes + done, size - done, off_t(done));
    if (n <= 0) fail("pwrite");
    done += size_t(n);
  }
  lseek(file.fd, 0, SEEK_SET);
  return file;
}

std::string scratchPath(const char* name) {
  static const std::string* dir = [] {
    auto* d = new std::string("/dev/shm/starvane-fuzz-" + std::to_string(getpid()));
    mkdir(d->c_str(), 0700);
    // Kept after a crash, for a look at what was written.
    std::atexit([] { std::filesystem::remove_all(*dir); });
    return d;
  }();
  return *dir + "/" + name;
}

bool sameFloat(float a, float b) {
  if (a != a || b != b) return a != a && b != b;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

Opened openFile(plughost::Plugin& plugin, int fd, const std::string& path, bool describeOnly, bool floats) {
  const bool legacy = &plugin == &legacyEdition();
  Opened o;
  std::vector<unsigned char> nameBytes = fileSpecOf(path);
  plughost::TestHost host(plugin);
  if (floats) {
    plughost::OpenChoice choice;
    choice.floatModes = plughost::kHostFloatModes;
    host.scriptKeys = choice.keys();
  }
  auto setUp = [&](plughost::Document* doc) {
    host.setUp(doc, false);
    host.record().dataFork = fd;
    host.record().fileSpec = nameBytes.data();
  };
  setUp(nullptr);
  o.filter = host.call(formatSelectorFilterFile);
  FUZZ_CHECK(o.filter == noErr || o.filter == eofErr || o.filter == formatCannotRead);

  setUp(&o.doc);
  FormatRecord& r = host.record();
  auto step = [&](int16_t selector) {
    OSErr code = host.call(selector);
    if (code != noErr && o.result == noErr) o.result = code;
    return code == noErr;
  };
  bool continued = false;
  if (step(formatSelectorReadPrepare) && step(formatSelectorReadStart)) {
    o.described = true;
    o.columns = r.imageSize.h;
    o.rows = r.imageSize.v;
    o.depth = r.depth;
    o.planes = r.planes;
    FUZZ_CHECK(o.filter == noErr);
    FUZZ_CHECK(r.depth == 8 || r.depth == 16 || (floats && !legacy && r.depth == 32));
    FUZZ_CHECK(r.planes == 1 || (!legacy && r.planes == 3));
    FUZZ_CHECK(r.imageMode == (r.planes == 3 ? plugInModeRGBColor : plugInModeGrayScale));
    FUZZ_CHECK(r.imageSize.h >= 1 && r.imageSize.v >= 1);
    int64_t samples = int64_t(r.imageSize.h) * r.imageSize.v * r.planes;
    if (samples > kMostSamples) {
      o.tooLarge = true;
    } else if (!describeOnly) {
      FUZZ_CHECK(o.doc.allocate(r.imageMode, r.imageSize.h, r.imageSize.v, r.depth, r.planes));
      continued = true;
      step(formatSelectorReadContinue);
      FUZZ_CHECK(r.data == nullptr);
    }
  }
  OSErr finish = host.call(formatSelectorReadFinish);
  FUZZ_CHECK(finish == noErr);

  o.acct = host.accounting();
  checkHostSide(o.acct);
  // The image-resources handle is the host's once the plug-in leaves it there.
  FUZZ_CHECK(o.acct.handlesAllocated - o.acct.handlesDisposed == (r.imageRsrcData ? 1 : 0));
  const int64_t rows = rowsHandedOver(o.acct);
  if (!continued) FUZZ_CHECK(rows == 0);
  if (continued && o.result == noErr)
    FUZZ_CHECK(rows == int64_t(o.doc.height) * o.doc.planes);
  // The main edition hands over 16-bit rows only once the file's length
  // covers them; a gzip stream goes over as it is inflated, its check at
  // the end failing the open (and the host discarding the document).
  unsigned char magic[2] = {0, 0};
  const bool gzip = pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
  if (continued && o.result != noErr && !legacy && o.doc.depth == 16 && !gzip) FUZZ_CHECK(rows == 0);
  if (continued && !legacy) {
    auto hist = o.doc.resources.find(FourCC("hist"));
    FUZZ_CHECK(hist != o.doc.resources.end() && !hist->second.empty() &&
               hist->second.size() % 36 == 0);
  }
  return o;
}

plughost::Run saveFile(plughost::Plugin& plugin, plughost::Document& doc, const std::string& path,
                       int64_t writeLimit) {
  plughost::Faults faults;
  faults.writeLimit = writeLimit;
  plughost::TestHost host(plugin, faults);
  std::remove(path.c_str());
  plughost::Run run = host.save(doc, path);
  const plughost::Accounting& a = host.accounting();
  checkHostSide(a, 2);
  FUZZ_CHECK(a.outstandingHandles() == 0);
  FUZZ_CHECK(run.hostError.empty());
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  FUZZ_CHECK(exists == run.ok());
  if (run.ok()) {
    FUZZ_CHECK(st.st_size == run.bytesWritten);
    FUZZ_CHECK(st.st_size % 2880 == 0);
    std::vector<std::string> first = fileCards(path, 1);
    FUZZ_CHECK(!first.empty() && first[0].compare(0, 9, "SIMPLE  =") == 0);
  }
  return run;
}

namespace {

// The served rows: each is a window into one sequence a row longer than the
// widest image, starting where its plane and row put it.
constexpr int kWindowStarts = 8191;
constexpr size_t kPatternLength = 32767 + kWindowStarts;

struct Pattern {
  int seed = -1;
  uint16_t wide[kPatternLength];
  uint8_t narrow[kPatternLength];
  float floats[kPatternLength];
};

// Values a float document's saves must keep, each a float32 edge: undefined
// (NaN, and one of another payload and sign), infinities, the largest and
// smallest magnitudes, negative zero.
const uint32_t kFloatEdges[] = {0x7FC00000u, 0xFFA00001u, 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu,
                                0xFF7FFFFFu, 0x00000001u, 0x80000000u, 0x00800000u, 0x7149F2CAu};

const Pattern& patternOf(const ServedImage& image) {
  // 8-bit samples are the low bytes of the 16-bit ones.
  static Pattern* p = new Pattern;
  if (p->seed == image.pattern) return *p;
  p->seed = image.pattern;
  for (size_t i = 0; i < kPatternLength; ++i) {
    const uint32_t mixed = uint32_t((i + size_t(image.pattern) * 40503u) * 2654435761u);
    uint32_t v = image.pattern == 0 ? 0 : image.pattern == 1 ? 0xFFFF : (mixed >> 9) & 0xFFFF;
    p->wide[i] = uint16_t(v);
    p->narrow[i] = uint8_t(v);
    // Floats: any bits (every exponent, NaN payloads), one in eight an edge.
    uint32_t bits = image.pattern == 0   ? 0
                    : image.pattern == 1 ? kFloatEdges[0]
                    : (mixed & 7) == 0   ? kFloatEdges[(mixed >> 3) % (sizeof kFloatEdges / 4)]
                                         : mixed ^ uint32_t(i * 0x9E3779B9u);
    std::memcpy(&p->floats[i], &bits, 4);
  }
  return *p;
}

size_t windowStart(int plane, int row) {
  return (size_t(plane) * 7919u + size_t(row) * 104729u) % kWindowStarts;
}

// The save in progress: the host's row exchange stands in for one that
// would copy out of a document the size of the image.
struct Serving {
  plughost::TestHost* host = nullptr;
  const ServedImage* image = nullptr;
  const Pattern* pattern = nullptr;
  int64_t calls = 0;
  int64_t failAt = 0;
  bool refused = false;
  int64_t rows = 0;
  std::vector<uint8_t> delivered;  // by plane * rows + row
};
Serving* gServing = nullptr;

OSErr HOSTAPI serveRows() {
  Serving& s = *gServing;
  if (++s.calls == s.failAt) {
    s.refused = true;
    return userCanceledErr;
  }
  const FormatRecord& r = s.host->record();
  if (!r.data) return noErr;
  const ServedImage& im = *s.image;
  const Rect& rect = r.theRect;
  FUZZ_CHECK(rect.top >= 0 && rect.left >= 0 && rect.top < rect.bottom && rect.left < rect.right &&
             rect.bottom <= im.rows && rect.right <= im.columns && r.loPlane >= 0 &&
             r.loPlane <= r.hiPlane && r.hiPlane < im.planes);
  const bool wide = im.depth == 16;
  const size_t bytes = size_t(im.depth == 32 ? 4 : wide ? 2 : 1);
  const size_t columns = size_t(rect.right - rect.left);
  auto* base = static_cast<uint8_t*>(r.data);
  for (int row = rect.top; row < rect.bottom; ++row)
    for (int plane = r.loPlane; plane <= r.hiPlane; ++plane) {
      uint8_t& times = s.delivered[size_t(plane) * size_t(im.rows) + size_t(row)];
      FUZZ_CHECK(times == 0);  // each row once
      times = 1;
      ++s.rows;
      uint8_t* p = base + ptrdiff_t(row - rect.top) * r.rowBytes +
                   ptrdiff_t(plane - r.loPlane) * r.planeBytes;
      const size_t from = windowStart(plane, row) + size_t(rect.left);
      if (bytes == 4) {
        // Host floats, in host order.
        for (size_t c = 0; c < columns; ++c)
          std::memcpy(p + ptrdiff_t(c) * r.colBytes, s.pattern->floats + from + c, 4);
        continue;
      }
      if (r.colBytes == int32_t(bytes)) {
        if (wide)
          std::memcpy(p, s.pattern->wide + from, columns * 2);
        else
          std::memcpy(p, s.pattern->narrow + from, columns);
        continue;
      }
      for (size_t c = 0; c < columns; ++c) {
        uint8_t* q = p + ptrdiff_t(c) * r.colBytes;
        if (wide)
          std::memcpy(q, s.pattern->wide + from + c, 2);
        else
          *q = s.pattern->narrow[from + c];
      }
    }
  return noErr;
}

}  // namespace

bool sameAsServed(const ServedImage& image, int plane, int row, const plughost::Document& doc) {
  const Pattern& p = patternOf(image);
  const size_t from = windowStart(plane, row);
  const size_t columns = size_t(image.columns);
  if (image.depth == 32) {
    for (size_t c = 0; c < columns; ++c)
      if (!sameFloat(doc.samples.floatAt(doc.index(plane, row, int(c))), p.floats[from + c])) return false;
    return true;
  }
  for (size_t c = 0; c < columns; ++c) {
    const uint16_t want = image.depth == 16 ? p.wide[from + c] : p.narrow[from + c];
    if (doc.at(plane, row, int(c)) != want) return false;
  }
  return true;
}

Saved saveServed(plughost::Plugin& plugin, plughost::Document& doc, const ServedImage& image,
                 int64_t room, plughost::Faults::WriteFault full, int64_t failAdvance, bool keep,
                 const char* suffix) {
  // The output: a file in memory that the host's write limit keeps within
  // `room`, so that a large image costs no more than that.
  int fd = memfd_create("starvane-fuzz-save", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<unsigned char> nameBytes = fileSpecOf(path + suffix);

  plughost::Faults faults;
  faults.writeLimit = room;
  faults.writeFault = full;
  plughost::TestHost host(plugin, faults);
  host.setUp(&doc, true);
  FormatRecord& r = host.record();
  r.imageMode = image.mode;
  r.imageSize.h = image.columns;
  r.imageSize.v = image.rows;
  r.depth = image.depth;
  r.planes = image.planes;
  r.fileSpec = nameBytes.data();
  r.advanceState = &serveRows;

  Serving serving;
  serving.host = &host;
  serving.image = &image;
  serving.pattern = &patternOf(image);
  serving.failAt = failAdvance;
  serving.delivered.assign(size_t(image.planes) * size_t(image.rows), 0);
  gServing = &serving;

  Saved out;
  // One run: prepare, start, continue, then finish whatever happened.
  auto phase = [&](int16_t prepare, bool* started) {
    for (int16_t step = prepare; step < prepare + 3; ++step) {
      OSErr code = host.call(step);
      if (code != noErr && out.result == noErr) out.result = code;
      if (code != noErr) break;
      if (step == prepare + 1) {
        FUZZ_CHECK(r.data == nullptr);
        if (started) *started = true;
      }
    }
    OSErr code = host.call(int16_t(prepare + 3));
    if (code != noErr && out.result == noErr) out.result = code;
    return out.result == noErr;
  };
  if (phase(formatSelectorOptionsPrepare, nullptr)) {
    const bool ok = phase(formatSelectorEstimatePrepare, &out.estimated);
    if (out.estimated) {
      out.estimate = r.minDataBytes;
      out.estimateMost = r.maxDataBytes;
      FUZZ_CHECK(r.minDataBytes <= r.maxDataBytes);
      if (!*suffix) FUZZ_CHECK(r.minDataBytes == r.maxDataBytes);
    }
    if (ok) {
      r.dataFork = fd;
      phase(formatSelectorWritePrepare, nullptr);
      r.dataFork = -1;
      off_t at = lseek(fd, 0, SEEK_CUR);
      FUZZ_CHECK(at >= 0 && at <= room);
      out.written = int64_t(at);
    }
  }
  gServing = nullptr;
  out.rowsServed = serving.rows;
  out.advanceRefused = serving.refused;

  const plughost::Accounting& a = host.accounting();
  checkHostSide(a);
  FUZZ_CHECK(a.outstandingHandles() == 0);
  FUZZ_CHECK(r.imageRsrcData == nullptr);
  out.writesLimited = a.writesLimited;
  out.lastLimitedWrite = a.lastLimitedWrite;
  if (keep && out.written > 0) {
    out.file.resize(size_t(out.written));
    FUZZ_CHECK(pread(fd, out.file.data(), out.file.size(), 0) == ssize_t(out.file.size()));
  }
  close(fd);
  return out;
}

std::vector<std::string> cardsToEnd(const uint8_t* bytes, size_t size) {
  std::vector<std::string> cards;
  for (size_t at = 0; at + 80 <= size; at += 80) {
    cards.emplace_back(reinterpret_cast<const char*>(bytes + at), 80);
    if (cards.back().compare(0, 8, "END     ") == 0) break;
  }
  return cards;
}

void checkRoundTrip(plughost::Plugin& plugin, const Opened& first,
                    const std::vector<std::string>& cards, bool floats) {
  if (first.result != noErr || !first.described || first.tooLarge) return;
  plughost::Document doc = first.doc;
  const std::string path = scratchPath("roundtrip.fits");
  FUZZ_CHECK(saveFile(plugin, doc, path).ok());
  // The main edition carries the cards of a source's primary as they stand:
  // only the legacy edition's header is its own whole.
  if (&plugin == &legacyEdition())
    checkSavedHeader(path);
  else
    checkSavedEnd(fileCards(path, 32767 + 36));

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  Opened again = openFile(plugin, fd, path, false, floats);
  close(fd);
  // A held header of four full blocks that needed a card grows a fifth: a
  // valid file, past what the legacy open reads.
  if (&plugin == &legacyEdition() && again.result == formatCannotRead) {
    const std::vector<std::string> saved = fileCards(path, 5 * 36);
    size_t end = 0;
    while (end < saved.size() && saved[end].compare(0, 8, "END     ") != 0) ++end;
    if (end >= 4 * 36 && end < saved.size()) return;
  }
  FUZZ_CHECK(again.result == noErr);
  FUZZ_CHECK(again.doc.imageMode == doc.imageMode && again.doc.planes == doc.planes &&
             again.doc.width == doc.width && again.doc.height == doc.height &&
             again.doc.depth == doc.depth);
  if (doc.depth == 32) {
    // The saved BITPIX -32 file holds the document's values.
    for (size_t i = 0; i < doc.samples.size(); ++i)
      FUZZ_CHECK(sameFloat(again.doc.samples.floatAt(i), doc.samples.floatAt(i)));
    return;
  }
  if (bzeroCardsComparable(cards)) FUZZ_CHECK(again.doc.samples == doc.samples);
}

}  // namespace fuzzhost
