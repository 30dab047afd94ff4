// The HCOMPRESS_1 read case of make bench: a sky-like 16-bit image (a
// background with a gentle slope, noise, stars) packed by `fpack -h`, then
// `plughost convert` of the .fz to plain FITS against `funpack -S` of it
// into a file, as whole processes, interleaved.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "hcompress_case.h"

namespace bench {

namespace {

constexpr int kSide = 4096;

struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return (double(next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }
  // Box-Muller: one standard normal deviate a call.
  double normal() { return std::sqrt(-2.0 * std::log(unit())) * std::cos(6.283185307179586 * unit()); }
};

bool hasSize(const std::string& path, int64_t size) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (size < 0 ? st.st_size > 0 : st.st_size == size);
}

// Background 1000 rising by 200 across the image, noise of 30, 3000 stars
// (Gaussian profiles, fluxes of a long-tailed law), clipped to 16 bits.
void writeSky(const std::string& path) {
  std::vector<float> sky(size_t(kSide) * kSide);
  Random rng{20250101};
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      sky[size_t(y) * kSide + size_t(x)] = float(1000.0 + 100.0 * (x + y) / kSide + 30.0 * rng.normal());
  for (int star = 0; star < 3000; ++star) {
    const double cx = rng.unit() * kSide, cy = rng.unit() * kSide;
    const double peak = 200.0 / std::pow(rng.unit(), 0.8), sigma = 1.0 + 2.0 * rng.unit();
    const int r = int(std::ceil(5 * sigma));
    for (int y = std::max(0, int(cy) - r); y <= std::min(kSide - 1, int(cy) + r); ++y)
      for (int x = std::max(0, int(cx) - r); x <= std::min(kSide - 1, int(cx) + r); ++x) {
        const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        sky[size_t(y) * kSide + size_t(x)] += float(peak * std::exp(-d2 / (2 * sigma * sigma)));
      }
  }
  const std::string temp = path + ".part";
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  const std::string header = simpleHeader(16, kSide, kSide, 1, false);
  out.write(header.data(), std::streamsize(header.size()));
  std::vector<char> row(size_t(kSide) * 2);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const double v = std::min(32767.0, std::max(-32768.0, std::round(double(sky[size_t(y) * kSide + size_t(x)]))));
      const uint16_t u = uint16_t(int16_t(v));
      row[2 * size_t(x)] = char(u >> 8);
      row[2 * size_t(x) + 1] = char(u & 0xFF);
    }
    out.write(row.data(), std::streamsize(row.size()));
  }
  const int64_t data = int64_t(kSide) * kSide * 2;
  const std::string fill(size_t((kBlock - data % kBlock) % kBlock), '\0');
  out.write(fill.data(), std::streamsize(fill.size()));
  out.close();
  if (!out || std::rename(temp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

struct Run {
  double seconds;
  int64_t peakBytes;
};

// One run of a program found on PATH or by its path, its standard output
// into `stdoutPath` (or thrown away), its errors thrown away.
Run run(const std::vector<std::string>& args, const std::string& stdoutPath) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    const int out = stdoutPath.empty() ? ::open("/dev/null", O_WRONLY)
                                       : ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = ::open("/dev/null", O_WRONLY);
    if (out >= 0) dup2(out, 1);
    if (null >= 0) dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 " + args[0]);
  Run r{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
        int64_t(usage.ru_maxrss) * 1024};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed (is it installed?)");
  return r;
}

// Hash of the data array that ends the file (plughost keeps the image an
// extension behind an empty primary header; funpack -S makes it the primary).
uint64_t hashLastData(const std::string& path, int64_t dataBytes) {
  Bytes file = readWholeFile(path);
  const int64_t at = int64_t(file.size) - (dataBytes + kBlock - 1) / kBlock * kBlock;
  if (at < kBlock) throw std::runtime_error(path + ": no data array of " + std::to_string(dataBytes) + " bytes");
  return hashBytes(file.data.get() + at, size_t(dataBytes));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.empty() ? 0.0 : v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

}  // namespace

HcompressReadResult runHcompressRead(const std::string& dir, int reps, const std::string& plughost,
                                 const std::string& plugin) {
  HcompressReadResult r;
  const int64_t dataBytes = int64_t(kSide) * kSide * 2;
  const std::string plain = dir + "/sky16_4096x4096.fits";
  const std::string packed = dir + "/sky16_4096x4096_hcompress.fits.fz";
  if (!hasSize(plain, kBlock + (dataBytes + kBlock - 1) / kBlock * kBlock)) {
    writeSky(plain);
    unlink(packed.c_str());
  }
  const std::string rice = dir + "/sky16_4096x4096_rice.fits.fz";
  if (!hasSize(packed, -1)) run({"fpack", "-h", "-O", packed, plain}, "");
  if (!hasSize(rice, -1)) run({"fpack", "-r", "-O", rice, plain}, "");
  struct stat st;
  r.packedMiB = stat(packed.c_str(), &st) == 0 ? double(st.st_size) / (1 << 20) : 0.0;
  r.riceMiB = stat(rice.c_str(), &st) == 0 ? double(st.st_size) / (1 << 20) : 0.0;
  const uint64_t expected = [&] {
    Bytes file = readWholeFile(plain);
    return hashBytes(file.data.get() + kBlock, size_t(dataBytes));
  }();
  const std::string out = dir + "/hcompress-out.fits";
  const std::vector<std::string> args[HcompressReadResult::kRuns] = {
      {plughost, "convert", packed, "-o", out, "--plugin", plugin},
      {"funpack", "-S", packed},
      {plughost, "convert", rice, "-o", out, "--plugin", plugin},
      {"funpack", "-S", rice},
      {plughost, "convert", plain, "-o", out, "--plugin", plugin}};
  for (int rep = 0; rep <= reps; ++rep)
    for (int i = 0; i < HcompressReadResult::kRuns; ++i) {
      unlink(out.c_str());
      const bool toStdout = args[i][0] == "funpack";
      const Run one = run(args[i], toStdout ? out : "");
      if (hashLastData(out, dataBytes) != expected)
        throw std::runtime_error(args[i][0] + " changed the values of the sky (" + args[i][2] +
                                 ")");
      unlink(out.c_str());
      if (rep == 0) continue;  // the warm-up
      r.wall[i].push_back(one.seconds);
      r.peak[i].push_back(double(one.peakBytes));
    }
  return r;
}

double HcompressReadResult::wallMs(int i) const { return median(wall[i]) * 1e3; }
double HcompressReadResult::peakMiB(int i) const { return median(peak[i]) / (1 << 20); }

void printHcompressRead(const HcompressReadResult& r, int reps) {
  std::printf("\nHCOMPRESS_1 read, whole processes: median of %d after a warm-up. A 16-bit 4096x4096\n"
              "sky (background, noise, stars) packed by fpack -h (%.1f MiB) and by fpack -r (RICE_1,\n"
              "%.1f MiB); plughost: plughost convert IN -o OUT.fits, the main edition; funpack:\n"
              "funpack -S IN > OUT.fits; wall from fork to wait4, peak = the child's ru_maxrss\n",
              reps, r.packedMiB, r.riceMiB);
  std::printf("%-24s %9s %9s %7s %9s %9s %7s\n", "case", "plughost", "funpack", "wall", "plughost", "funpack", "peak");
  std::printf("%-24s %9s %9s %7s %9s %9s %7s\n", "", "ms", "ms", "ratio", "MiB", "MiB", "ratio");
  const char* const names[2] = {"sky HCOMPRESS_1 .fz", "sky RICE_1 .fz"};
  for (int k = 0; k < 2; ++k) {
    const int p = 2 * k, f = p + 1;
    std::printf("%-24s %9.1f %9.1f %6.2fx %9.1f %9.1f %6.2fx\n", names[k], r.wallMs(p), r.wallMs(f),
                r.wallMs(p) / r.wallMs(f), r.peakMiB(p), r.peakMiB(f), r.peakMiB(p) / r.peakMiB(f));
  }
  std::printf("%-24s %9.1f %9s %7s %9.1f\n", "sky plain FITS", r.wallMs(4), "-", "", r.peakMiB(4));
}

void printHcompressGoal(const HcompressReadResult& r) {
  auto line = [](const char* what, double value, double limit, const char* unit, double resolution) {
    std::printf("  %-54s %8.3f%s (<= %g%s) %s\n", what, value, unit, limit, unit,
                value <= limit                ? "met"
                : value <= limit + resolution ? "met within the counters' resolution"
                                              : "NOT met");
  };
  line("convert sky HCOMPRESS_1 .fz wall / funpack -S", r.wallMs(0) / r.wallMs(1), 0.8, "x", 0.0);
  // ru_maxrss is counted in pages; the kernel's counters are good to about 0.25 MiB.
  line("convert sky HCOMPRESS_1 .fz peak above the plain file's", r.peakMiB(0) - r.peakMiB(4), 1.0, " MiB", 0.25);
}

}  // namespace bench
