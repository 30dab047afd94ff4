// The whole-file save: SCI of a four-image 16-bit MEF, each image 4096 x
// 4096, opened and saved over the file itself (the other three images copied
// from it), against a plain copy of the file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <chrono>

#include "bench.h"
#include "plughost/plughost.h"

namespace bench {

namespace {

// FITS headers are built from 80-character cards. Short text is padded with spaces, and text
// longer than 80 would be cut without notice.
std::string card(const std::string& text) {
  std::string c = text;
  c.resize(80, ' ');
  return c;
}

// The ten cards take 800 bytes, and spaces fill the rest of the block, so the data array starts on
// a block boundary. BZERO 32768 is the FITS way to keep unsigned 16-bit pixels in signed storage.
std::string extensionHeader(const char* extname) {
  std::string h = card("XTENSION= 'IMAGE   '") + card("BITPIX  =                   16") +
                  card("NAXIS   =                    2") + card("NAXIS1  =                 4096") +
                  card("NAXIS2  =                 4096") + card("PCOUNT  =                    0") +
                  card("GCOUNT  =                    1") + card("BZERO   =                32768") +
                  card(std::string("EXTNAME = '") + extname + "'") + card("END");
  h.resize(size_t(kBlock), ' ');
  return h;
}

double secondsOf(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: for four samples, index 2, the third smallest. No samples give 0.0.
double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The MEF from the flat 16-bit file's data, four times, behind an empty primary;
// each data array zero-filled to a whole block, as FITS wants before the next header.
std::string makeMef(const std::string& dir) {
  Case flat{"16-bit BZERO 4096x4096", 16, 4096, 4096, 1, true, 2, ""};
  makeInput(flat, dir);
  const std::string path = dir + "/mef-4x4096x4096.fits";
  // Rounds up to whole blocks. With the 2880-byte FITS block, 4096 x 4096 x 2 = 33554432 bytes
  // become 11651 blocks, 33554880 bytes, so 448 bytes of fill follow each image.
  const int64_t padded = (flat.dataBytes() + kBlock - 1) / kBlock * kBlock;
  const int64_t size = kBlock + 4 * (kBlock + padded);
  std::error_code ec;
  // An earlier run's file is reused on its size alone, so delete it after changing cards or pixels
  // here. For a missing file file_size returns the largest uintmax_t, which never matches.
  if (std::filesystem::file_size(path, ec) == uint64_t(size)) return path;
  Bytes data = readWholeFile(flat.path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string primary = card("SIMPLE  =                    T") + card("BITPIX  =                    8") +
                        card("NAXIS   =                    0") + card("EXTEND  =                    T") + card("END");
  primary.resize(size_t(kBlock), ' ');
  out.write(primary.data(), std::streamsize(primary.size()));
  const std::string fill(size_t(padded - flat.dataBytes()), '\0');
  for (const char* name : {"SCI", "ERR", "DQ", "VAR"}) {
    const std::string h = extensionHeader(name);
    out.write(h.data(), std::streamsize(h.size()));
    // Skips the flat file's own header, taken to be exactly one block.
    out.write(reinterpret_cast<const char*>(data.data.get()) + kBlock, std::streamsize(flat.dataBytes()));
    out.write(fill.data(), std::streamsize(fill.size()));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// The key must include its colon. atoll skips the blanks after it and stops at the unit, so
// "VmHWM:    2048 kB" gives 2097152. Returns -1 where the file or the key is absent.
int64_t statusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
  return -1;
}

}  // namespace

void runWholeFile(plughost::Plugin& plugin, const std::string& dir, int reps) {
  const std::string source = makeMef(dir);
  const std::string work = dir + "/mef-work.fits", copy = dir + "/mef-copy.fits";
  // Saves go to a working copy, so the source stays unchanged for the size check and for later
  // runs.
  std::filesystem::copy_file(source, work, std::filesystem::copy_options::overwrite_existing);
  std::vector<double> save, cp;
  plughost::OpenChoice sci;
  sci.extname = "SCI";
  // Pass 0 is the warm-up: reps = 5 runs six saves and keeps five. reps must be at least 1, or
  // both medians are 0.0 and the ratio is not a number.
  for (int rep = 0; rep <= reps; ++rep) {
    plughost::Host host(plugin);
    host.scriptKeys = sci.keys();
    plughost::Document doc;
    if (!host.open(work, doc).ok()) throw std::runtime_error("plug-in cannot open " + work + "[SCI]");
    // The keys select SCI for the open only, and the save must run without them.
    host.scriptKeys.clear();
    plughost::Run run;
    // Only the save is timed; the host's setup and the open stay outside.
    const double s = secondsOf([&] { run = host.save(doc, work); });
    if (!run.ok() || !run.messageBoxes.empty()) throw std::runtime_error("whole-file save failed");
    if (std::filesystem::file_size(work) != std::filesystem::file_size(source))
      throw std::runtime_error("the whole-file save wrote another size");
    // Copies the file just saved, so both timings cover the same number of bytes.
    const double c = secondsOf([&] {
      std::filesystem::copy_file(work, copy, std::filesystem::copy_options::overwrite_existing);
    });
    if (rep > 0) {
      save.push_back(s);
      cp.push_back(c);
    }
  }
  std::filesystem::remove(copy);
  // One more save: the resident peak during it above the document resident
  // before it, the plug-in's buffers and plughost's row buffer together
  // (the kernel's counters, good to about 0.25 MiB).
  double heldMiB = -1;
  {
    plughost::Host host(plugin);
    host.scriptKeys = sci.keys();
    plughost::Document doc;
    if (host.open(work, doc).ok()) {
      host.scriptKeys.clear();
      // Writing 5 resets the kernel's peak to the current resident size. The temporary stream
      // closes at the end of this statement, which flushes the write before the counter is read.
      std::ofstream("/proc/self/clear_refs") << "5";
      const int64_t before = statusBytes("VmHWM:");
      const bool ok = host.save(doc, work).ok();
      const int64_t peak = statusBytes("VmHWM:");
      // Any failed step leaves -1, reported below as not measured.
      if (ok && before > 0 && peak > 0) heldMiB = double(peak - before) / (1 << 20);
    }
  }
  const double ratio = medianOf(save) / medianOf(cp);
  std::printf("\nWhole-file save: SCI of a 4 x 4096 x 4096 16-bit MEF saved over itself, median ms of %d "
              "after a warm-up: save %.1f, copy of the file %.1f\n",
              reps, medianOf(save) * 1e3, medianOf(cp) * 1e3);
  std::printf("  %-54s %8.3fx (<= 1.2x) %s\n", "whole-file save / copy of the file", ratio,
              ratio <= 1.2 ? "met" : "NOT met");
  // The counters' 0.25 MiB tolerance extends the 1.5 limit to 1.75, so 1.6 is met within
  // resolution and 1.8 is not met.
  if (heldMiB >= 0)
    std::printf("  %-54s %8.3f MiB (<= 1.5 MiB: a 1 MiB row buffer, a 512 KiB copy buffer) %s\n",
                "memory peak of the whole-file save", heldMiB,
                heldMiB <= 1.5 ? "met" : heldMiB <= 1.75 ? "met within the counters' resolution" : "NOT met");
  else
    std::printf("  memory peak of the whole-file save: not measured\n");
}

}  // namespace bench
