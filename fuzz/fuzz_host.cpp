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
void checkHostSide(const plughost::Accounting& a) {
  FUZZ_CHECK(a.outstandingBuffers() == 0);
  FUZZ_CHECK(a.foreignHandleCalls == 0);
  FUZZ_CHECK(a.foreignBufferCalls == 0);
  FUZZ_CHECK(a.hostHandleDisposals == 0);
  FUZZ_CHECK(a.rowFailures == 0);
  FUZZ_CHECK(a.unexpectedProcCalls == 0);
  FUZZ_CHECK(a.dataLeftSet == 0);
  for (const auto& entry : a.rowsDelivered) FUZZ_CHECK(entry.second == 1);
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

Opened openFile(plughost::Plugin& plugin, int fd, const std::string& path) {
  const bool legacy = &plugin == &legacyEdition();
  Opened o;
  std::vector<unsigned char> nameBytes = fileSpecOf(path);
  plughost::Host host(plugin);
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
    FUZZ_CHECK(o.filter == noErr);
    FUZZ_CHECK(r.depth == 8 || r.depth == 16);
    FUZZ_CHECK(r.planes == 1 || (!legacy && r.planes == 3));
    FUZZ_CHECK(r.imageMode == (r.planes == 3 ? plugInModeRGBColor : plugInModeGrayScale));
    FUZZ_CHECK(r.imageSize.h >= 1 && r.imageSize.v >= 1);
    int64_t samples = int64_t(r.imageSize.h) * r.imageSize.v * r.planes;
    if (samples > kMostSamples) {
      o.tooLarge = true;
    } else {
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
  // The main edition hands over buffered (16-bit) rows only once all are read.
  if (continued && o.result != noErr && !legacy && o.doc.depth == 16) FUZZ_CHECK(rows == 0);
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
  plughost::Host host(plugin, faults);
  std::remove(path.c_str());
  plughost::Run run = host.save(doc, path);
  const plughost::Accounting& a = host.accounting();
  checkHostSide(a);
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

std::vector<std::string> cardsToEnd(const uint8_t* bytes, size_t size) {
  std::vector<std::string> cards;
  for (size_t at = 0; at + 80 <= size; at += 80) {
    cards.emplace_back(reinterpret_cast<const char*>(bytes + at), 80);
    if (cards.back().compare(0, 8, "END     ") == 0) break;
  }
  return cards;
}

void checkRoundTrip(plughost::Plugin& plugin, const Opened& first,
                    const std::vector<std::string>& cards) {
  if (first.result != noErr || !first.described || first.tooLarge) return;
  plughost::Document doc = first.doc;
  const std::string path = scratchPath("roundtrip.fits");
  FUZZ_CHECK(saveFile(plugin, doc, path).ok());

  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  Opened again = openFile(plugin, fd, path);
  close(fd);
  FUZZ_CHECK(again.result == noErr);
  FUZZ_CHECK(again.doc.imageMode == doc.imageMode && again.doc.planes == doc.planes &&
             again.doc.width == doc.width && again.doc.height == doc.height &&
             again.doc.depth == doc.depth);
  if (bzeroCardsComparable(cards)) FUZZ_CHECK(again.doc.samples == doc.samples);
}

}  // namespace fuzzhost
