// The plug-in DLLs under wine, driven by the cross-built plughost library.
// Usage: wine_checks CASE PLUGIN INPUTS WORK [RESOURCES]
// One case per run, so that each is its own ctest test. The inputs are the
// files of make_inputs.py, each with a one-block header; the pixels a test
// expects are decoded here from the file's own data array.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "plughost/testing.h"

using namespace plughost;

namespace {

constexpr size_t kBlock = 2880;
constexpr size_t kCard = 80;

int gFailures = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  ++gFailures;
  std::printf("FAILED: %s\n", what.c_str());
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Args {
  std::string plugin, inputs, work, resources;
  std::string input(const std::string& name) const { return inputs + "/" + name; }
  std::string output(const std::string& name) const { return work + "/" + name; }
};

// A keyword's integer value among the cards of the first block.
long cardValue(const std::vector<uint8_t>& file, const std::string& key) {
  for (size_t at = 0; at + kCard <= kBlock && at + kCard <= file.size(); at += kCard) {
    std::string c(file.begin() + long(at), file.begin() + long(at + kCard));
    if (c.compare(0, 8, (key + "        ").substr(0, 8)) == 0 && c[8] == '=')
      return std::stol(c.substr(10, 20));
  }
  return 0;
}

// Where the data array starts: after the block that holds END.
size_t dataStart(const std::vector<uint8_t>& file) {
  for (size_t at = 0; at + kCard <= file.size(); at += kCard)
    if (std::memcmp(&file[at], "END     ", 8) == 0) return (at / kBlock + 1) * kBlock;
  return file.size();
}

// The host samples of an input: 8-bit as stored, 16-bit as the stored signed
// value + 32768; FITS row 0 is the bottom host row.
struct Expected {
  int width = 0, height = 0, planes = 1, depth = 0;
  std::vector<uint16_t> samples;  // plane-major, like Document
};

Expected decode(const std::string& path) {
  std::vector<uint8_t> f = readBytes(path);
  Expected e;
  e.depth = int(cardValue(f, "BITPIX"));
  e.width = int(cardValue(f, "NAXIS1"));
  e.height = int(cardValue(f, "NAXIS2"));
  if (cardValue(f, "NAXIS") == 3) e.planes = int(cardValue(f, "NAXIS3"));
  const size_t w = size_t(e.width), h = size_t(e.height);
  e.samples.resize(w * h * size_t(e.planes));
  const uint8_t* d = f.data() + kBlock;
  for (size_t p = 0; p < size_t(e.planes); ++p)
    for (size_t row = 0; row < h; ++row)
      for (size_t c = 0; c < w; ++c) {
        const size_t i = (p * h + row) * w + c;
        const size_t at = (p * h + (h - 1 - row)) * w + c;
        e.samples[at] = e.depth == 8 ? d[i] : uint16_t(uint16_t(d[2 * i] << 8 | d[2 * i + 1]) ^ 0x8000u);
      }
  return e;
}

void expectImage(const Document& doc, const Expected& e, const std::string& what) {
  expect(doc.width == e.width && doc.height == e.height && doc.planes == e.planes &&
             doc.depth == e.depth,
         what + ": " + std::to_string(doc.width) + " x " + std::to_string(doc.height) + " x " +
             std::to_string(doc.planes) + " at " + std::to_string(doc.depth) + " bits, expected " +
             std::to_string(e.width) + " x " + std::to_string(e.height) + " x " +
             std::to_string(e.planes) + " at " + std::to_string(e.depth));
  size_t differ = 0;
  for (size_t i = 0; i < e.samples.size() && i < doc.samples.size(); ++i)
    differ += doc.samples[i] != e.samples[i];
  expect(doc.samples.size() == e.samples.size() && differ == 0,
         what + ": " + std::to_string(differ) + " of " + std::to_string(e.samples.size()) +
             " samples differ");
  expect(doc.imageMode == (e.planes == 3 ? plugInModeRGBColor : plugInModeGrayScale),
         what + ": image mode " + std::to_string(doc.imageMode));
}

std::wstring fromCodePage1252(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  int n = MultiByteToWideChar(1252, 0, s.data(), int(s.size()), w.data(), int(w.size()));
  w.resize(size_t(std::max(n, 0)));
  return w;
}

// A string of the module's table as the resource holds it (UTF-16).
std::wstring moduleString(const std::string& plugin, UINT id) {
  HMODULE lib = LoadLibraryExA(plugin.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  wchar_t text[512] = L"";
  int n = lib ? LoadStringW(lib, id, text, 512) : 0;
  if (lib) FreeLibrary(lib);
  return std::wstring(text, size_t(std::max(n, 0)));
}

void resources(const Args& a) {
  PluginFile f = readPluginFile(a.plugin);
  std::vector<uint8_t> pipl = readBytes(a.resources + "/pipl.bin");
  std::vector<uint8_t> aete = readBytes(a.resources + "/aete.bin");
  expect(!pipl.empty() && f.piplBytes == pipl,
         "PIPL 16000 through FindResource: " + std::to_string(f.piplBytes.size()) +
             " bytes, the layout has " + std::to_string(pipl.size()));
  expect(!aete.empty() && f.aeteBytes == aete,
         "AETE through FindResource: " + std::to_string(f.aeteBytes.size()) +
             " bytes, the layout has " + std::to_string(aete.size()));
  expect(f.pipl.entryName == "ENTRYPOINT", "entry named " + f.pipl.entryName);
}

void about(const Args& a) {
  Plugin plugin(a.plugin);
  TestHost host(plugin);
  Run run = host.about();
  const auto& boxes = host.accounting().messageBoxes;
  expect(run.ok(), "about: " + describeResult(run.result));
  expect(boxes.size() == 1, "about: " + std::to_string(boxes.size()) + " boxes shown");
  if (boxes.empty()) return;
  const MessageBoxRecord& box = boxes[0];
  std::string name = readPluginFile(a.plugin).pipl.name;
  expect(box.caption == name && fromCodePage1252(name) == moduleString(a.plugin, 16001),
         "about caption [" + box.caption.value_or("(none)") + "], the list names " + name);
  expect(box.text.rfind(name + "\n\n", 0) == 0, "about text [" + box.text + "]");
  expect(box.owner == kHostWindow, "about box owned by " + std::to_string(box.owner));
  expect((box.type & 0xF0) == MB_ICONINFORMATION && (box.type & 0x0F) == MB_OK,
         "about box type " + std::to_string(box.type));
  // The module loads its strings in the ANSI code page: the box must show
  // exactly what the table holds, which only 1252 carries through.
  expect(GetACP() == 1252, "ANSI code page " + std::to_string(GetACP()));
  // The main edition adds a line on its gzip coders: zlib, on Windows.
  const std::wstring table = moduleString(a.plugin, 16000);
  const std::wstring added = box.shownText.size() >= table.size() ? box.shownText.substr(table.size()) : L"";
  expect(box.shownText.compare(0, table.size(), table) == 0 && box.shownText == fromCodePage1252(box.text) &&
             (name == "FITS" ? added.empty() : added.rfind(L"\ngzip: zlib ", 0) == 0),
         "the about box shows other text than the string table's (and the gzip line)");
  if (name == "FITS")  // the legacy text names Photoshop with the registered sign
    expect(box.text.find("Photoshop\xAE") != std::string::npos &&
               box.shownText.find(L"Photoshop\u00AE") != std::wstring::npos,
           "the byte 0xAE is shown as U+00AE");
}

void warning(const Args& a) {
  Plugin plugin(a.plugin);
  Faults faults;
  faults.bufferProcs = SuiteSetup::withVersion(1);
  TestHost host(plugin, faults);
  Document doc;
  Run run = host.open(a.input("gray8.fits"), doc);
  expect(run.result == userCanceledErr, "old buffer suite: " + std::to_string(run.result));
  const auto& boxes = host.accounting().messageBoxes;
  std::string shown;
  for (const MessageBoxRecord& b : boxes) shown += " [" + b.text + "]";
  expect(boxes.size() == 1, "old buffer suite: " + std::to_string(boxes.size()) + " boxes:" + shown);
  if (boxes.empty()) return;
  expect(boxes[0].text == "This plug-in requires Adobe Photoshop\xAE 2.5 or later functionality.",
         "warning text [" + boxes[0].text + "]");
  expect(boxes[0].shownText ==
             L"This plug-in requires Adobe Photoshop\u00AE 2.5 or later functionality.",
         "the warning shows U+00AE");
  expect((boxes[0].type & 0xF0) == MB_ICONWARNING && boxes[0].owner == 0,
         "warning type " + std::to_string(boxes[0].type) + ", owner " +
             std::to_string(boxes[0].owner));
}

void openCase(const Args& a, const std::string& name) {
  Plugin plugin(a.plugin);
  TestHost host(plugin);
  Document doc;
  Run run = host.open(a.input(name), doc);
  expect(run.ok(), name + ": " + describeResult(run.result) + " " + run.hostError);
  expectImage(doc, decode(a.input(name)), name);
  expect(host.accounting().outstandingBuffers() == 0 && host.accounting().outstandingHandles() == 0,
         name + ": buffers or handles left");
}

// Open, save, and the data array comes back bit for bit; reopened, the same pixels.
void roundTrip(const Args& a, const std::string& name) {
  Plugin plugin(a.plugin);
  TestHost host(plugin);
  Document doc;
  Run run = host.open(a.input(name), doc);
  expect(run.ok(), name + ": open " + describeResult(run.result));
  std::string out = a.output("saved-" + name);
  run = host.save(doc, out);
  expect(run.ok(), name + ": save " + describeResult(run.result) + " " + run.hostError);
  std::vector<uint8_t> in = readBytes(a.input(name)), written = readBytes(out);
  expect(written.size() % kBlock == 0, name + ": written size " + std::to_string(written.size()));
  std::vector<uint8_t> inData(in.begin() + long(dataStart(in)), in.end());
  std::vector<uint8_t> outData(written.begin() + long(dataStart(written)), written.end());
  expect(!inData.empty() && inData == outData, name + ": data array changed on the round trip");
  Document again;
  run = host.open(out, again);
  expect(run.ok(), name + ": reopen " + describeResult(run.result));
  expectImage(again, decode(a.input(name)), name + " reopened");
}

// A document that came from no file: a new header, then the same pixels back.
void saveNew(const Args& a) {
  Plugin plugin(a.plugin);
  TestHost host(plugin);
  Document doc;
  expect(doc.allocate(plugInModeGray16, 13, 7, 16, 1), "document allocation");
  for (size_t i = 0; i < doc.samples.size(); ++i) doc.samples[i] = uint16_t(i * 997 % 65536);
  doc.samples.back() = 65535;
  std::string out = a.output("new.fits");
  Run run = host.save(doc, out);
  expect(run.ok(), "save: " + describeResult(run.result) + " " + run.hostError);
  std::vector<uint8_t> written = readBytes(out);
  expect(written.size() == 2 * kBlock && std::memcmp(written.data(), "SIMPLE  =", 9) == 0,
         "new file of " + std::to_string(written.size()) + " bytes");
  Document again;
  run = host.open(out, again);
  expect(run.ok() && again.samples == doc.samples, "new file reopened with other samples");
}

void cancel(const Args& a) {
  Plugin plugin(a.plugin);
  Faults faults;
  faults.advanceFailCall = 5;
  TestHost host(plugin, faults);
  Document doc;
  Run run = host.open(a.input("gray8.fits"), doc);
  const Accounting& acct = host.accounting();
  expect(run.result == userCanceledErr, "cancel at row 5: " + std::to_string(run.result));
  expect(acct.advanceCalls == 5, "rows offered: " + std::to_string(acct.advanceCalls));
  expect(acct.rowsDelivered.size() == 4, "rows taken: " + std::to_string(acct.rowsDelivered.size()));
  expect(run.resultOf(formatSelectorReadFinish) == noErr, "ReadFinish after the cancel");
  expect(acct.outstandingBuffers() == 0 && acct.outstandingHandles() == 0,
         "buffers or handles left after the cancel");
  expect(acct.messageBoxes.empty(), "a cancel shows no box");
}

// PNG through WIC: a document written and read back whole; its save to FITS
// cancelled at a row, or failed there (the host's row answered with a full
// disk: the Windows build writes through the real file calls, which have no
// injected limit), leaves no file, and a PNG that cannot be put in place (a
// folder has its name) leaves nothing either.
void pngFaults(const Args& a) {
  namespace fs = std::filesystem;
  fs::remove_all(a.work);  // what an earlier run left
  fs::create_directories(a.work);
  Plugin plugin(a.plugin);
  Document doc;
  {
    TestHost host(plugin);
    Run run = host.open(a.input("gray16.fits"), doc);
    expect(run.ok(), "open gray16.fits: " + describeFailure(run));
  }
  const std::string png = a.output("doc.png");
  writePng(doc, png);
  Document back = readPng(png);
  expect(back.width == doc.width && back.height == doc.height && back.depth == 16 && back.planes == 1,
         "PNG read back in another shape");
  expect(back.samples == doc.samples, "PNG read back with other samples");
  expect(back.resources == doc.resources, "PNG read back with other resources");
  // The main edition keeps the header with the document.
  if (plugin.properties()->name == "Starvane") expect(!back.resources.empty(), "no kept header");

  struct Fault {
    const char* name;
    std::function<void(Faults&)> set;
    OSErr result;
  };

  const Fault faults[] = {
      {"cancelled", [](Faults& f) { f.advanceFailCall = 3; }, userCanceledErr},
      {"failed", [](Faults& f) {
         f.advanceFailCall = 3;
         f.advanceFailCode = dskFulErr;
       }, dskFulErr},
  };
  for (const Fault& fault : faults) {
    Faults f;
    fault.set(f);
    TestHost host(plugin, f);
    const std::string out = a.output("saved.fits");
    Run run = host.save(back, out);
    expect(!run.ok(), std::string(fault.name) + ": the save succeeded");
    expect(run.result == fault.result, std::string(fault.name) + ": " + std::to_string(run.result));
    expect(!fs::exists(out), std::string(fault.name) + ": saved.fits left behind");
  }

  const std::string taken = a.output("taken.png");
  fs::create_directory(taken);
  bool threw = false;
  try {
    writePng(doc, taken);
  } catch (const Error&) {
    threw = true;
  }
  expect(threw, "a PNG written over a folder");
  expect(fs::is_directory(taken) && fs::is_empty(taken), "the folder in the PNG's place was changed");

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(a.work)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::string names;
  for (const std::string& n : left) names += n + " ";
  expect(left == std::vector<std::string>{"doc.png", "taken.png"}, "files left: " + names);
}

void filter(const Args& a) {
  Plugin plugin(a.plugin);
  TestHost host(plugin);
  Run run = host.filterFile(a.input("notfits.txt"));
  expect(run.result == formatCannotRead, "FilterFile on text: " + std::to_string(run.result));
  run = host.filterFile(a.input("gray8.fits"));
  expect(run.result == noErr, "FilterFile on FITS: " + std::to_string(run.result));
  expect(host.accounting().messageBoxes.empty(), "the file test shows no box");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: wine_checks CASE PLUGIN INPUTS WORK [RESOURCES]\n");
    return 2;
  }
  Args a{argv[2], argv[3], argv[4], argc > 5 ? argv[5] : ""};
  std::filesystem::create_directories(a.work);
  const std::map<std::string, std::function<void()>> cases = {
      {"resources", [&] { resources(a); }},
      {"about", [&] { about(a); }},
      {"warning", [&] { warning(a); }},
      {"open8", [&] { openCase(a, "gray8.fits"); }},
      {"open16", [&] { openCase(a, "gray16.fits"); }},
      {"cube", [&] { openCase(a, "cube.fits"); }},
      {"roundtrip8", [&] { roundTrip(a, "gray8.fits"); }},
      {"roundtrip16", [&] { roundTrip(a, "gray16.fits"); }},
      {"save", [&] { saveNew(a); }},
      {"cancel", [&] { cancel(a); }},
      {"filter", [&] { filter(a); }},
      {"png_faults", [&] { pngFaults(a); }},
  };
  auto it = cases.find(argv[1]);
  if (it == cases.end()) {
    std::fprintf(stderr, "wine_checks: no case %s\n", argv[1]);
    return 2;
  }
  try {
    it->second();
  } catch (const std::exception& e) {
    expect(false, std::string("exception: ") + e.what());
  }
  std::printf("%s: %s\n", argv[1], gFailures ? "failed" : "passed");
  return gFailures ? 1 : 0;
}
