// make bench: the main edition's open and save through plughost, timed in
// one run against cfitsio and the plain read/write floor on the same files,
// interleaved, with the memory an open and a save hold beyond the host's
// image, and `plughost convert` against a cfitsio copy program as whole
// processes.
//
// Usage: starvane-bench [--data DIR] [--reps N] [--case TEXT]... [--times]
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "hcompress_case.h"
#include "plughost/testing.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
  Clock::time_point start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

// Resident bytes, from the kernel's counters (good to about 0.25 MiB).
struct Memory {
  int64_t baseline = 0;  // before the open
  int64_t peak = 0;      // the highest during it
  int64_t after = 0;     // after it, the document still held
  int64_t image = 0;     // the host's image
  // File pages the plug-in mapped read-only (the page cache's, shared): the
  // most resident above the baseline at any row handed over, less those
  // still resident after the open.
  int64_t mapped = 0;
  bool ok = false;
  // What the open or save held and gave back: the plug-in's buffers, the
  // mapped file pages apart.
  int64_t transient() const { return peak - after - mapped; }
  // What stays beside the image: the document's header, plughost's records.
  int64_t kept() const { return after - baseline - image; }
};
constexpr double kMemoryResolution = 0.25 * (1 << 20);

struct Result {
  Case c;
  std::vector<double> open[6];  // plug-in, cfitsio, read, read + swap, read + image, rows
  std::vector<double> save[4];  // plug-in, cfitsio, swap + write, the same a row a write
  Memory memory;      // of an open
  Memory saveMemory;  // of a save of the opened document
  double openMs(int i) const { return median(open[i]) * 1e3; }
  double saveMs(int i) const { return median(save[i]) * 1e3; }
};

int64_t statusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key)) * 1024;
  return -1;
}

// `measure` run in a child, so that the peak it reads is its own; its
// record comes back through a pipe.
template <class Measure>
Memory inChild(Measure measure) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    Memory m = measure();
    ssize_t n = write(fds[1], &m, sizeof m);
    _exit(n == ssize_t(sizeof m) ? 0 : 1);
  }
  close(fds[1]);
  Memory m;
  ssize_t n = read(fds[0], &m, sizeof m);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (n != ssize_t(sizeof m)) m.ok = false;
  return m;
}

// A small open of the same kind first brings in the code and data pages the
// child shares with the harness (a fork maps them afresh); clear_refs then
// resets the high-water mark to what is resident.
Memory measureOpen(plughost::Plugin& plugin, const Case& c, const std::string& small) {
  return inChild([&] {
    Memory m;
    {
      plughost::Document warm;
      plughost::Host(plugin).open(small, warm);
    }
    plughost::Host host(plugin);
    plughost::Document doc;
    const int64_t fileBaseline = statusBytes("RssFile:");
    host.onProgress = [&](int32_t done, int32_t) {
      if (done % 64 == 1) m.mapped = std::max(m.mapped, statusBytes("RssFile:") - fileBaseline);
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    m.baseline = statusBytes("VmHWM:");
    plughost::Run run = host.open(c.path, doc);
    // File pages still resident after the open (code and libraries the open
    // touched) were not the view, which is gone by then.
    m.mapped = std::max<int64_t>(0, m.mapped - (statusBytes("RssFile:") - fileBaseline));
    m.peak = statusBytes("VmHWM:");
    m.after = statusBytes("VmRSS:");
    m.image = int64_t(doc.samples.storageBytes());
    m.ok = run.ok() && m.baseline > 0 && m.peak > 0;
    return m;
  });
}

// The same for a save of `doc`, already resident in the child (a fork keeps
// it mapped); a small save first brings in the save's code.
Memory measureSave(plughost::Plugin& plugin, plughost::Document& doc,
                   const std::string& small, const std::string& dir) {
  return inChild([&] {
    Memory m;
    const std::string out = dir + "/save-memory.fits";
    {
      plughost::Document warm;
      plughost::Host host(plugin);
      m.ok = host.open(small, warm).ok() && host.save(warm, out).ok();
    }
    plughost::Host host(plugin);
    std::ofstream("/proc/self/clear_refs") << "5";
    m.baseline = statusBytes("VmHWM:");
    plughost::Run run = host.save(doc, out);
    m.peak = statusBytes("VmHWM:");
    m.after = statusBytes("VmRSS:");
    m.ok = m.ok && run.ok() && m.baseline > 0 && m.peak > 0;
    unlink(out.c_str());
    return m;
  });
}

// One run of a program, its output thrown away: wall time from fork to
// the end of wait4, and the child's resident peak.
struct ProcessRun {
  double seconds = 0.0;
  int64_t peakBytes = 0;
};
ProcessRun runProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProcessRun r;
  Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 " + args[0]);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed on " + args[args.size() - 2]);
  r.peakBytes = int64_t(usage.ru_maxrss) * 1024;
  return r;
}

// plughost convert and the cfitsio copy of one file, interleaved.
struct ProcessResult {
  Case c;
  std::vector<double> wall[2];  // plughost convert, fitscopy
  std::vector<double> peak[2];  // bytes
  double wallMs(int i) const { return median(wall[i]) * 1e3; }
  double peakMiB(int i) const { return median(peak[i]) / (1 << 20); }
};

// The hash of a document's samples as 16-bit values, whatever their storage.
uint64_t hashDocument(const plughost::Samples& samples) {
  if (samples.sampleBytes() == 2) return hashBytes(samples.data(), samples.storageBytes());
  const std::vector<uint16_t> values(samples.begin(), samples.end());
  return hashSamples(values.data(), values.size());
}

void agree(const char* who, const Case& c, uint64_t got, uint64_t expected) {
  if (got == expected) return;
  throw std::runtime_error(std::string(who) + " disagrees on the samples of " + c.name);
}

// What a save of `samples` (file row order) must put in the data array:
// 8-bit as they are, 16-bit u - 32768 big-endian.
std::vector<unsigned char> encoded(const std::vector<uint16_t>& samples, int depth) {
  std::vector<unsigned char> out;
  out.reserve(samples.size() * size_t(depth / 8));
  for (uint16_t u : samples) {
    if (depth == 8) {
      out.push_back(static_cast<unsigned char>(u));
    } else {
      uint16_t v = uint16_t(u ^ 0x8000);
      out.push_back(static_cast<unsigned char>(v >> 8));
      out.push_back(static_cast<unsigned char>(v));
    }
  }
  return out;
}

Result runCase(plughost::Plugin& plugin, Case c, const std::string& dir, int reps) {
  Result r;
  r.c = c;
  const size_t n = size_t(c.samples());

  // The samples every reader must deliver, worked out from the file's bytes:
  // in file row order as cfitsio and read() have them, and the host's way up
  // as the plug-in hands them over.
  uint64_t expected, expectedHost;
  {
    Bytes file = readWholeFile(c.path);
    std::vector<uint16_t> s = samplesFromBigEndian(c, file.data.get() + kBlock);
    expected = hashSamples(s.data(), n);
    flipRows(s.data(), size_t(c.width) * 2, c.height, c.planes);
    expectedHost = hashSamples(s.data(), n);
  }

  // The document every writer saves: the plug-in's own open of the file.
  plughost::Document source;
  {
    plughost::Host host(plugin);
    if (!host.open(c.path, source).ok()) throw std::runtime_error("plug-in cannot open " + c.name);
    agree("plug-in", c, hashDocument(source.samples), expectedHost);
  }
  const int depth = source.depth;
  // A 16-bit save keeps the file's BZERO; mapped data are saved as signed
  // 16-bit samples under their own scaling.
  const bool offset = c.bitpix == 16 && c.offset;
  const int64_t savedBytes = int64_t(n) * (depth / 8);
  const std::vector<uint16_t> sourceValues(source.samples.begin(), source.samples.end());
  const Bytes cfitsioData =
      cfitsioSource(depth, offset, source.width, source.height, source.planes, sourceValues.data());
  const uint64_t expectedSave = [&] {
    std::vector<uint16_t> fileOrder = sourceValues;
    flipRows(fileOrder.data(), size_t(source.width) * 2, source.height, source.planes);
    std::vector<unsigned char> e = encoded(fileOrder, depth);
    return hashBytes(e.data(), e.size());
  }();
  const std::string outPlugin = dir + "/save-plugin.fits";
  const std::string outCfitsio = dir + "/save-cfitsio.fits";
  const std::string outPlain = dir + "/save-plain.fits";

  Case small = c;
  small.width = small.height = 64;
  makeInput(small, dir);
  r.memory = measureOpen(plugin, c, small.path);
  r.saveMemory = measureSave(plugin, source, small.path, dir);

  // Round 0 warms up; every round runs each reader and writer once, in turn.
  for (int rep = 0; rep <= reps; ++rep) {
    const bool timed = rep > 0;
    auto keep = [&](std::vector<double>& v, double t) {
      if (timed) v.push_back(t);
    };
    {
      // As plughost convert runs it: a plain Host keeps no records of every row.
      plughost::Host host(plugin);
      plughost::Document doc;
      plughost::Run run;
      plughost::Run test;
      keep(r.open[0], seconds([&] {
             test = host.filterFile(c.path);
             run = host.open(c.path, doc);
           }));
      if (!test.ok() || !run.ok()) throw std::runtime_error("plug-in cannot open " + c.name);
      agree("plug-in open", c, hashDocument(doc.samples), expectedHost);
    }
    {
      Bytes b;
      keep(r.open[1], seconds([&] { b = cfitsioRead(c); }));
      agree("cfitsio", c, hashSamples(samplesFromCfitsio(c, b).data(), n), expected);
    }
    {
      Bytes b;
      keep(r.open[2], seconds([&] { b = readWholeFile(c.path); }));
      agree("read()", c, hashSamples(samplesFromBigEndian(c, b.data.get() + kBlock).data(), n),
            expected);
    }
    {
      Bytes b;
      keep(r.open[3], seconds([&] {
             b = readWholeFile(c.path);
             swapInPlace(b.data.get() + kBlock, size_t(c.dataBytes()), c.fileSampleBytes());
           }));
      // Swapped back, so the same decoding applies.
      swapInPlace(b.data.get() + kBlock, size_t(c.dataBytes()), c.fileSampleBytes());
      agree("read() + swap", c,
            hashSamples(samplesFromBigEndian(c, b.data.get() + kBlock).data(), n), expected);
    }
    {
      Bytes b;
      keep(r.open[4], seconds([&] { b = readIntoImage(c); }));
      if (c.bitpix == 8) {
        const std::vector<uint16_t> values(b.data.get(), b.data.get() + n);
        agree("read() + image", c, hashSamples(values.data(), n), expectedHost);
      } else if (c.bitpix != -32) {
        agree("read() + image", c, hashSamples(reinterpret_cast<const uint16_t*>(b.data.get()), n),
              expectedHost);
      }
    }
    if (c.bitpix == 8 || c.bitpix == 16) {
      Bytes b;
      keep(r.open[5], seconds([&] { b = readRowsIntoImage(c); }));
      if (c.bitpix == 8) {
        const std::vector<uint16_t> values(b.data.get(), b.data.get() + n);
        agree("rows", c, hashSamples(values.data(), n), expectedHost);
      } else {
        agree("rows", c, hashSamples(reinterpret_cast<const uint16_t*>(b.data.get()), n), expectedHost);
      }
    }
    {
      plughost::Host host(plugin);
      plughost::Run run;
      keep(r.save[0], seconds([&] { run = host.save(source, outPlugin); }));
      if (!run.ok()) throw std::runtime_error("plug-in cannot save " + c.name);
      agree("plug-in save", c, hashWrittenData(outPlugin, savedBytes), expectedSave);
      unlink(outPlugin.c_str());
    }
    {
      keep(r.save[1], seconds([&] {
             cfitsioWrite(outCfitsio, depth, offset, source.width, source.height, source.planes,
                          cfitsioData);
           }));
      agree("fits_write_pix", c, hashWrittenData(outCfitsio, savedBytes), expectedSave);
      unlink(outCfitsio.c_str());
    }
    {
      keep(r.save[2], seconds([&] {
             plainWrite(outPlain, depth, source.width, source.height, source.planes, offset,
                        source.samples.data(), source.samples.sampleBytes(), 0);
           }));
      agree("swap + write()", c, hashWrittenData(outPlain, savedBytes), expectedSave);
      unlink(outPlain.c_str());
    }
    {
      keep(r.save[3], seconds([&] {
             plainWrite(outPlain, depth, source.width, source.height, source.planes, offset,
                        source.samples.data(), source.samples.sampleBytes(), 1);
           }));
      agree("swap + write() by rows", c, hashWrittenData(outPlain, savedBytes), expectedSave);
      unlink(outPlain.c_str());
    }
  }
  return r;
}

ProcessResult runProcesses(const Case& c, const std::string& dir, int reps) {
  ProcessResult r;
  r.c = c;
  const std::string out[2] = {dir + "/convert-plughost.fits", dir + "/convert-fitscopy.fits"};
  const std::vector<std::string> args[2] = {
      {STARVANE_BENCH_PLUGHOST, "convert", c.path, "-o", out[0], "--plugin", STARVANE_BENCH_PLUGIN},
      {STARVANE_BENCH_FITSCOPY, c.path, out[1]},
  };
  // Both copies keep the data array as it was.
  const uint64_t expected = [&] {
    Bytes file = readWholeFile(c.path);
    return hashBytes(file.data.get() + kBlock, size_t(c.dataBytes()));
  }();
  for (int rep = 0; rep <= reps; ++rep) {
    for (int i = 0; i < 2; ++i) {
      ProcessRun run = runProcess(args[i]);
      if (hashWrittenData(out[i], c.dataBytes()) != expected)
        throw std::runtime_error(args[i][0] + " changed the data of " + c.name);
      unlink(out[i].c_str());
      if (rep == 0) continue;
      r.wall[i].push_back(run.seconds);
      r.peak[i].push_back(double(run.peakBytes));
    }
  }
  return r;
}

// One row of the saved document, in bytes.
int64_t saveRowBytes(const Result& r) {
  return int64_t(r.c.width) * (r.c.bitpix == 8 ? 1 : 2);
}

void printTables(const std::vector<Result>& results, int reps) {
  std::printf("\nOpen: median ms of %d after a warm-up; ratios of the plug-in's time.\n"
              "plug-in: FilterFile, then ReadPrepare to ReadFinish into a plughost Document\n"
              "(its host keeping no records, as plughost convert runs);\n"
              "cfitsio: fits_read_pix of the whole image into fresh memory of the file's type;\n"
              "read: read() of the file into fresh memory; +swap: then byte-swapped there;\n"
              "+image: then its samples put into a fresh image at the host's depth as well;\n"
              "rows (8, 16 bits): read() 64 KiB of rows at a time into one buffer, each row\n"
              "converted there and copied into a fresh image: a row interface's floor\n", reps);
  std::printf("%-24s %5s %8s %8s %8s %8s %8s %8s %9s %7s %7s\n", "case", "MiB", "plug-in", "cfitsio",
              "read", "+swap", "+image", "rows", "/cfitsio", "/read", "/rows");
  for (const Result& r : results) {
    double mib = double(r.c.dataBytes()) / (1 << 20);
    std::printf("%-24s %5.0f %8.1f %8.1f %8.1f %8.1f %8.1f", r.c.name.c_str(), mib, r.openMs(0),
                r.openMs(1), r.openMs(2), r.openMs(3), r.openMs(4));
    if (r.open[5].empty())
      std::printf(" %8s", "-");
    else
      std::printf(" %8.1f", r.openMs(5));
    std::printf(" %8.2fx %6.2fx", r.openMs(0) / r.openMs(1), r.openMs(0) / r.openMs(2));
    if (r.open[5].empty())
      std::printf(" %7s\n", "-");
    else
      std::printf(" %6.2fx\n", r.openMs(0) / r.openMs(5));
  }
  std::printf("\nSave: median ms of %d after a warm-up (the opened document, 8 or 16 bits).\n"
              "plug-in: the options, estimate and write runs through plughost; cfitsio:\n"
              "fits_write_pix of the whole image; swap+wr: encoded in pieces of 128 Ki samples,\n"
              "one write() each; by rows: the same with one write() a row\n",
              reps);
  std::printf("%-24s %5s %8s %8s %8s %8s %9s %8s\n", "case", "MiB", "plug-in", "cfitsio",
              "swap+wr", "by rows", "/cfitsio", "/swap+wr");
  for (const Result& r : results) {
    double mib = double(r.c.samples() * (r.c.bitpix == 8 ? 1 : 2)) / (1 << 20);
    std::printf("%-24s %5.0f %8.1f %8.1f %8.1f %8.1f %8.2fx %7.2fx\n", r.c.name.c_str(), mib,
                r.saveMs(0), r.saveMs(1), r.saveMs(2), r.saveMs(3), r.saveMs(0) / r.saveMs(1),
                r.saveMs(0) / r.saveMs(2));
  }
  std::printf("\nMemory of one open: resident bytes above the baseline (host image: a byte a\n"
              "sample at 8 bits, 2 bytes at 16 and mapped); held = held during the open and\n"
              "given back (the plug-in's buffers), kept = besides the image after it (header,\n"
              "plughost's records); counters good to about 0.25 MiB\n");
  std::printf("mapped = file pages mapped read-only, resident at a row (not in held)\n");
  std::printf("%-24s %9s %9s %8s %9s %9s %9s %9s\n", "case", "image MiB", "peak MiB", "x image",
              "held MiB", "held B/s", "kept MiB", "mapped");
  for (const Result& r : results) {
    const Memory& m = r.memory;
    if (!m.ok) {
      std::printf("%-24s %s\n", r.c.name.c_str(), "not measured");
      continue;
    }
    double peak = double(m.peak - m.baseline);
    std::printf("%-24s %9.1f %9.1f %7.3fx %9.3f %9.3f %9.3f %9.1f\n", r.c.name.c_str(),
                double(m.image) / (1 << 20), peak / (1 << 20), peak / double(m.image),
                double(m.transient()) / (1 << 20), double(m.transient()) / double(r.c.samples()),
                double(m.kept()) / (1 << 20), double(m.mapped) / (1 << 20));
  }
  std::printf("\nMemory of one save of the opened document: resident bytes above the baseline (the\n"
              "document resident before it); held = held during the save and given back (the\n"
              "plug-in's buffer), left = still resident after it; row = one row of the document\n");
  std::printf("%-24s %9s %9s %9s %9s\n", "case", "peak MiB", "held MiB", "left MiB", "row KiB");
  for (const Result& r : results) {
    const Memory& m = r.saveMemory;
    if (!m.ok) {
      std::printf("%-24s %s\n", r.c.name.c_str(), "not measured");
      continue;
    }
    std::printf("%-24s %9.3f %9.3f %9.3f %9.1f\n", r.c.name.c_str(),
                double(m.peak - m.baseline) / (1 << 20), double(m.transient()) / (1 << 20),
                double(m.after - m.baseline) / (1 << 20), double(saveRowBytes(r)) / 1024);
  }
}

void printProcesses(const std::vector<ProcessResult>& results, int reps) {
  if (results.empty()) return;
  std::printf("\nWhole process, open and save of one file: median of %d after a warm-up.\n"
              "plughost: plughost convert IN -o OUT, the main edition; fitscopy: a cfitsio program\n"
              "copying the header, fits_read_pix of the whole image, fits_write_pix of it;\n"
              "wall from fork to wait4, peak = the child's ru_maxrss\n", reps);
  std::printf("%-24s %9s %9s %7s %9s %9s %7s\n", "case", "plughost", "fitscopy", "wall",
              "plughost", "fitscopy", "peak");
  std::printf("%-24s %9s %9s %7s %9s %9s %7s\n", "", "ms", "ms", "ratio", "MiB", "MiB", "ratio");
  for (const ProcessResult& r : results)
    std::printf("%-24s %9.1f %9.1f %6.2fx %9.1f %9.1f %6.2fx\n", r.c.name.c_str(), r.wallMs(0),
                r.wallMs(1), r.wallMs(0) / r.wallMs(1), r.peakMiB(0), r.peakMiB(1),
                r.peakMiB(0) / r.peakMiB(1));
}

// What the tables are made of on this machine: the page faults of fresh
// memory and a pass over it, the host's making of its image, and reading a
// file that is in the page cache into memory already touched.
void printCosts(const Case& c, int reps) {
  std::vector<double> faults, pass, cached, image;
  const size_t bytes = size_t(c.dataBytes());
  for (int rep = 0; rep <= reps; ++rep) {
    // The page faults alone: one store a page of fresh memory; then one pass
    // over the same memory, now resident.
    Bytes b = freshBytes(bytes);
    double t = seconds([&] {
      for (size_t i = 0; i < bytes; i += 4096) b.data[i] = 1;
    });
    if (rep > 0) faults.push_back(t);
    t = seconds([&] { std::memset(b.data.get(), 2, bytes); });
    if (rep > 0) pass.push_back(t);
    b = Bytes();
    static unsigned char chunk[64 * 1024];
    t = seconds([&] {
      int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
      while (fd >= 0 && ::read(fd, chunk, sizeof chunk) > 0) {
      }
      if (fd >= 0) ::close(fd);
    });
    if (rep > 0) cached.push_back(t);
    t = seconds([&] {
      plughost::Document doc;
      if (!doc.allocate(plugInModeGray16, c.width, c.height, 16, int16_t(c.planes)))
        throw std::runtime_error("no image for " + c.name);
    });
    if (rep > 0) image.push_back(t);
  }
  std::printf("\nCosts of the parts, %s (%.0f MiB of memory, the file's data):\n"
              "page faults of fresh memory (one store a page) %.1f ms; one pass over it\n"
              "resident (memset) %.1f ms; plughost's Document::allocate of the host image %.1f ms;\n"
              "read() of the cached file 64 KiB at a time into the same buffer %.1f ms\n",
              c.name.c_str(), double(bytes) / (1 << 20), median(faults) * 1e3, median(pass) * 1e3,
              median(image) * 1e3, median(cached) * 1e3);
}

// Every timed round, to see the spread behind a median.
void printTimes(const std::vector<Result>& results, const std::vector<ProcessResult>& processes) {
  auto row = [](const std::string& what, const std::vector<double>& v) {
    std::printf("  %-44s", what.c_str());
    for (double t : v) std::printf(" %6.1f", t * 1e3);
    std::printf("\n");
  };
  static const char* const openNames[6] = {"plug-in", "cfitsio", "read", "+swap", "+image", "rows"};
  static const char* const saveNames[4] = {"plug-in", "cfitsio", "swap+wr", "by rows"};
  std::printf("\nEvery round, ms\n");
  for (const Result& r : results) {
    for (int i = 0; i < 6; ++i)
      if (!r.open[i].empty()) row("open " + r.c.name + " " + openNames[i], r.open[i]);
    for (int i = 0; i < 4; ++i) row("save " + r.c.name + " " + saveNames[i], r.save[i]);
  }
  for (const ProcessResult& p : processes) {
    row("convert " + p.c.name + " plughost", p.wall[0]);
    row("convert " + p.c.name + " fitscopy", p.wall[1]);
  }
}

bool hasAvx2() {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// The plug-in's float open of a 16384 x 16384 file against a 4096 x 4096
// one, interleaved: 16 times the data.
struct Scaling {
  bool ok = false;
  std::vector<double> big, small;
  double ratio() const { return median(big) / median(small); }
};

Scaling runScaling(plughost::Plugin& plugin, Case big, const Case& small, const std::string& dir,
                   int reps) {
  Scaling r;
  makeInput(big, dir);
  uint64_t expected;
  {
    Bytes file = readWholeFile(big.path);
    std::vector<uint16_t> s = samplesFromBigEndian(big, file.data.get() + kBlock);
    flipRows(s.data(), size_t(big.width) * 2, big.height, big.planes);
    expected = hashSamples(s.data(), s.size());
  }
  for (int rep = 0; rep <= reps; ++rep) {
    for (const Case* c : {static_cast<const Case*>(&big), &small}) {
      plughost::Host host(plugin);
      plughost::Document doc;
      plughost::Run run;
      const double t = seconds([&] { run = host.open(c->path, doc); });
      if (!run.ok()) throw std::runtime_error("plug-in cannot open " + c->name);
      if (c == &big) agree("plug-in open", big, hashDocument(doc.samples), expected);
      if (rep > 0) (c == &big ? r.big : r.small).push_back(t);
    }
  }
  r.ok = true;
  std::printf("\nFloat open, plug-in, median ms of %d after a warm-up: 16384x16384 %.1f, 4096x4096 "
              "%.1f, ratio %.2fx (16x the data)\n",
              reps, median(r.big) * 1e3, median(r.small) * 1e3, r.ratio());
  return r;
}

// The open of a -32 file as a 32-bit float document (the host asks with
// 'fl32') against cfitsio's fits_read_pix into a float array, its held
// memory, and a float convert as a whole process against fitscopy.
struct FloatDocument {
  bool ok = false;
  std::vector<double> open[2];     // plug-in, cfitsio
  std::vector<double> convert[2];  // plughost convert, fitscopy
  std::vector<double> peak[2];
  Memory memory;
  double openMs(int i) const { return median(open[i]) * 1e3; }
  double convertMs(int i) const { return median(convert[i]) * 1e3; }
};

const std::vector<plughost::DescriptorItem> kFloatKeys = {
    plughost::DescriptorItem::integerKey(FourCC("fl32"), plughost::kHostFloatModes)};

FloatDocument runFloatDocument(plughost::Plugin& plugin, const Case& c, const std::string& dir, int reps) {
  FloatDocument r;
  const size_t n = size_t(c.samples());
  // The document holds the file's floats, the host's way up: their bits.
  uint64_t expected;
  {
    Bytes file = readWholeFile(c.path);
    unsigned char* data = file.data.get() + kBlock;
    swapInPlace(data, n * 4, 4);
    flipRows(data, size_t(c.width) * 4, c.height, c.planes);
    expected = hashBytes(data, n * 4);
  }
  Case small = c;
  small.width = small.height = 64;
  makeInput(small, dir);
  r.memory = inChild([&] {
    Memory m;
    {
      plughost::Host warmHost(plugin);
      warmHost.scriptKeys = kFloatKeys;
      plughost::Document warm;
      warmHost.open(small.path, warm);
    }
    plughost::Host host(plugin);
    host.scriptKeys = kFloatKeys;
    plughost::Document doc;
    std::ofstream("/proc/self/clear_refs") << "5";
    m.baseline = statusBytes("VmHWM:");
    plughost::Run run = host.open(c.path, doc);
    m.peak = statusBytes("VmHWM:");
    m.after = statusBytes("VmRSS:");
    m.image = int64_t(doc.samples.storageBytes());
    m.ok = run.ok() && doc.depth == 32 && m.baseline > 0 && m.peak > 0;
    return m;
  });
  const std::string out[2] = {dir + "/convert-float-plughost.fits", dir + "/convert-float-fitscopy.fits"};
  const std::vector<std::string> args[2] = {
      {STARVANE_BENCH_PLUGHOST, "convert", c.path, "-o", out[0], "--plugin", STARVANE_BENCH_PLUGIN},
      {STARVANE_BENCH_FITSCOPY, c.path, out[1]},
  };
  const uint64_t expectedData = [&] {
    Bytes file = readWholeFile(c.path);
    return hashBytes(file.data.get() + kBlock, size_t(c.dataBytes()));
  }();
  for (int rep = 0; rep <= reps; ++rep) {
    const bool timed = rep > 0;
    {
      plughost::Host host(plugin);
      host.scriptKeys = kFloatKeys;
      plughost::Document doc;
      plughost::Run run;
      const double t = seconds([&] { run = host.open(c.path, doc); });
      if (!run.ok() || doc.depth != 32) throw std::runtime_error("plug-in cannot open " + c.name + " as floats");
      agree("plug-in float open", c, hashBytes(doc.samples.data(), n * 4), expected);
      if (timed) r.open[0].push_back(t);
    }
    {
      Bytes b;
      const double t = seconds([&] { b = cfitsioRead(c); });
      flipRows(b.data.get(), size_t(c.width) * 4, c.height, c.planes);
      agree("cfitsio TFLOAT", c, hashBytes(b.data.get(), n * 4), expected);
      if (timed) r.open[1].push_back(t);
    }
    for (int i = 0; i < 2; ++i) {
      ProcessRun run = runProcess(args[i]);
      if (hashWrittenData(out[i], c.dataBytes()) != expectedData)
        throw std::runtime_error(args[i][0] + " changed the float data of " + c.name);
      unlink(out[i].c_str());
      if (!timed) continue;
      r.convert[i].push_back(run.seconds);
      r.peak[i].push_back(double(run.peakBytes));
    }
  }
  r.ok = true;
  std::printf("\nFloat document (%s, the host asks for 32-bit floats), median ms of %d after a warm-up\n"
              "  open: plug-in %.1f, cfitsio fits_read_pix TFLOAT %.1f\n"
              "  convert: plughost %.1f, fitscopy %.1f (peak RSS %.1f and %.1f MiB)\n"
              "  open held %.2f MiB beside the image (%.1f MiB)\n",
              c.name.c_str(), reps, r.openMs(0), r.openMs(1), r.convertMs(0), r.convertMs(1),
              median(r.peak[0]) / (1 << 20), median(r.peak[1]) / (1 << 20),
              double(r.memory.transient()) / (1 << 20), double(r.memory.image) / (1 << 20));
  return r;
}

void printGoals(const std::vector<Result>& results, const std::vector<ProcessResult>& processes,
                const Scaling& scaling, const FloatDocument& floats) {
  std::printf("\nGoals\n");
  auto verdict = [](double value, double limit, double resolution) {
    return value <= limit ? "met" : value <= limit + resolution ? "met within the counters' resolution"
                                                                : "NOT met";
  };
  auto line = [&](const std::string& what, double value, double limit, const char* unit,
                  double resolution = 0.0) {
    std::printf("  %-54s %8.3f%s (<= %g%s) %s\n", what.c_str(), value, unit, limit, unit,
                verdict(value, limit, resolution));
  };
  const double mib = 1 << 20;
  for (const Result& r : results) {
    const Case& c = r.c;
    const bool flat4k = c.width == 4096 && c.height == 4096 && c.planes == 1;
    const double toCfitsio = r.openMs(0) / r.openMs(1), toRead = r.openMs(0) / r.openMs(2);
    // An open against cfitsio, and where it is not met, the floor that
    // bounds it: the row interface's own cost against cfitsio.
    auto openLine = [&](double limit) {
      line("open " + c.name + " / cfitsio", toCfitsio, limit, "x");
      if (toCfitsio <= limit || r.open[5].empty()) return;
      std::printf("    bound: rows (the row interface's floor) / cfitsio %.3fx, plug-in / rows %.3fx\n",
                  r.openMs(5) / r.openMs(1), r.openMs(0) / r.openMs(5));
    };
    if (flat4k && c.bitpix == 16 && c.offset) {
      openLine(0.85);
      line("open " + c.name + " / read()", toRead, 1.4, "x");
    }
    if (flat4k && c.bitpix == 16 && !c.offset) openLine(1.0);
    if (flat4k && c.bitpix == 8) {
      line("open " + c.name + " / read()", toRead, 2.0, "x");
      openLine(1.0);
    }
    if (flat4k && c.bitpix == -32) {
      if (hasAvx2())
        line("open " + c.name + " / cfitsio", toCfitsio, 1.1, "x");
      else
        std::printf("  %-54s %8.3fx (<= 1.1x with AVX2) not judged: no AVX2\n",
                    ("open " + c.name + " / cfitsio").c_str(), toCfitsio);
    }
    if (flat4k && c.bitpix == 16) {
      line("save " + c.name + " / cfitsio", r.saveMs(0) / r.saveMs(1), 0.6, "x");
      line("save " + c.name + " / swap + write()", r.saveMs(0) / r.saveMs(2), 1.2, "x");
    }
    if (flat4k && c.bitpix == 8)
      line("save " + c.name + " / swap + write()", r.saveMs(0) / r.saveMs(2), 1.2, "x");
    if (r.memory.ok)
      line("memory " + c.name + " held by the open", double(r.memory.transient()) / mib, 1.0, " MiB",
           kMemoryResolution / mib);
    if (r.saveMemory.ok) {
      // 1 MiB and a row: the limit is shown in MiB.
      const double limit = 1.0 + double(saveRowBytes(r)) / mib;
      line("memory " + c.name + " held by the save", double(r.saveMemory.transient()) / mib,
           std::round(limit * 1000) / 1000, " MiB", kMemoryResolution / mib);
    }
  }
  if (scaling.ok)
    line("open float -32 16384x16384 / 4096x4096", scaling.ratio(), 17.0, "x");
  if (floats.ok) {
    line("open float document -32 4096x4096 / cfitsio TFLOAT", floats.openMs(0) / floats.openMs(1), 1.0, "x");
    if (floats.memory.ok)
      line("memory float document held by the open", double(floats.memory.transient()) / mib, 1.0, " MiB",
           kMemoryResolution / mib);
    line("convert float -32 4096x4096 wall / fitscopy", floats.convertMs(0) / floats.convertMs(1), 0.8, "x");
  }
  for (const ProcessResult& p : processes) {
    line("convert " + p.c.name + " wall / fitscopy", p.wallMs(0) / p.wallMs(1), 1.0, "x");
    line("convert " + p.c.name + " peak RSS / fitscopy", p.peakMiB(0) / p.peakMiB(1), 1.1, "x");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "bench-data";
  int reps = 7;
  std::vector<std::string> only;  // cases whose name holds one of these
  bool times = false;             // every round's times too
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--case" && i + 1 < argc) {
      only.push_back(argv[++i]);
    } else if (a == "--times") {
      times = true;
    } else {
      std::fprintf(stderr, "usage: %s [--data DIR] [--reps N] [--case TEXT]... [--times]\n", argv[0]);
      return 2;
    }
  }
  // Large blocks always come fresh from the system and go back on free, so
  // that no reader finds pages another one left resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);

  try {
    std::vector<Case> cases = {
        {"8-bit 4096x4096", 8, 4096, 4096, 1, false, 1, ""},
        {"16-bit BZERO 4096x4096", 16, 4096, 4096, 1, true, 2, ""},
        {"16-bit signed 4096x4096", 16, 4096, 4096, 1, false, 3, ""},
        {"float -32 4096x4096", -32, 4096, 4096, 1, false, 4, ""},
        {"16-bit cube 4096x4096x3", 16, 4096, 4096, 3, true, 5, ""},
        {"16-bit BZERO 8192x8192", 16, 8192, 8192, 1, true, 6, ""},
    };
    if (!only.empty())
      cases.erase(std::remove_if(cases.begin(), cases.end(),
                                 [&](const Case& c) {
                                   return std::none_of(only.begin(), only.end(), [&](const std::string& o) {
                                     return c.name.find(o) != std::string::npos;
                                   });
                                 }),
                  cases.end());
    std::string mkdir = "mkdir -p '" + dir + "'";
    if (std::system(mkdir.c_str()) != 0) throw std::runtime_error("cannot make " + dir);
    std::printf("Machine: %s\n", machineDescription().c_str());
    std::printf("CPU has AVX2: %s\n", hasAvx2() ? "yes" : "no");
    std::printf("Input files in %s (fixed seeds, in the page cache after the warm-up)\n",
                dir.c_str());
    std::fflush(stdout);
    for (Case& c : cases) makeInput(c, dir);

    plughost::Plugin plugin(STARVANE_BENCH_PLUGIN);
    std::vector<Result> results;
    for (const Case& c : cases) {
      std::fprintf(stderr, "  %s ...\n", c.name.c_str());
      results.push_back(runCase(plugin, c, dir, reps));
    }
    // Whole processes: the flat 16-bit 4096x4096 files, converted in turn.
    std::vector<ProcessResult> processes;
    for (const Case& c : cases) {
      if (c.bitpix != 16 || c.width != 4096 || c.height != 4096 || c.planes != 1) continue;
      std::fprintf(stderr, "  %s, whole processes ...\n", c.name.c_str());
      processes.push_back(runProcesses(c, dir, reps));
    }
    // HCOMPRESS_1 read: its own sky image, packed by fpack -h.
    const std::string hcompressName = "16-bit sky HCOMPRESS_1";
    const bool hcompress = only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string& o) {
      return hcompressName.find(o) != std::string::npos;
    });
    HcompressReadResult hcompressRead;
    if (hcompress) {
      std::fprintf(stderr, "  %s, whole processes ...\n", hcompressName.c_str());
      hcompressRead = runHcompressRead(dir, reps, STARVANE_BENCH_PLUGHOST, STARVANE_BENCH_PLUGIN);
    }
    printTables(results, reps);
    printProcesses(processes, reps);
    if (hcompress) printHcompressRead(hcompressRead, reps);
    if (times) printTimes(results, processes);
    for (const Case& c : cases)
      if (c.bitpix == 16 && c.width == 4096 && c.planes == 1 && c.offset) printCosts(c, reps);
    Scaling scaling;
    for (const Case& c : cases)
      if (c.bitpix == -32 && c.width == 4096) {
        std::fprintf(stderr, "  float -32 16384x16384 ...\n");
        scaling = runScaling(plugin, Case{"float -32 16384x16384", -32, 16384, 16384, 1, false, 7, ""},
                             c, dir, 3);
      }
    FloatDocument floats;
    for (const Case& c : cases)
      if (c.bitpix == -32 && c.width == 4096) {
        std::fprintf(stderr, "  %s as a float document ...\n", c.name.c_str());
        floats = runFloatDocument(plugin, c, dir, reps);
      }
    printGoals(results, processes, scaling, floats);
    if (only.empty() || std::any_of(only.begin(), only.end(), [](const std::string& o) {
          return std::string("whole-file save").find(o) != std::string::npos;
        })) {
      std::fprintf(stderr, "  whole-file save ...\n");
      runWholeFile(plugin, dir, reps);
    }
    if (hcompress) printHcompressGoal(hcompressRead);
    if (only.empty() || std::any_of(only.begin(), only.end(), [](const std::string& o) { return o == "sky"; }))
      runCompressedBench(dir, STARVANE_BENCH_PLUGHOST, STARVANE_BENCH_PLUGIN, STARVANE_BENCH_FITSCOPY, reps);
    std::printf("\nAll readers agree on every sample checksum; all writers on every data array.\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "starvane-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
