// The compressed layouts as whole processes, on one 4096 x 4096 16-bit
// sky-like image (a sloped background, Poisson-like noise, a few hundred
// stars): the open of a .fits.gz converted to plain FITS against a cfitsio
// copy program and against gzip -dc; a plain file converted to .fz against
// fpack -r (time and size) and to .gz (time and size).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

struct Timed {
  std::vector<double> seconds;
  std::vector<double> peak;
  int64_t outputBytes = 0;
};

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

int64_t sizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// One run: stdout to `out` (or /dev/null), the wall time and the peak.
void runOnce(const std::vector<std::string>& args, const std::string& out, Timed& t, bool keep) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int fd = ::open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, 1);
    if (null >= 0) dup2(null, 2);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  if (!keep) return;
  t.seconds.push_back(s);
  t.peak.push_back(double(usage.ru_maxrss) * 1024);
}

Timed timeRuns(const std::vector<std::string>& args, const std::string& output, int reps,
               bool toStdout = false) {
  Timed t;
  for (int rep = 0; rep <= reps; ++rep) {
    unlink(output.c_str());
    runOnce(args, toStdout ? output : "", t, rep > 0);
  }
  t.outputBytes = sizeOf(output);
  return t;
}

// The sky: background 1000 with a slope, noise of about its square root,
// stars as Gaussian profiles up to the top of the range; BZERO 32768.
void makeSky(const std::string& path, int n = 4096) {
  const int64_t whole = (kBlock + int64_t(n) * n * 2 + kBlock - 1) / kBlock * kBlock;
  if (sizeOf(path) == whole) return;
  std::vector<double> image(size_t(n) * n);
  std::mt19937_64 rng(22);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) image[size_t(y) * n + x] = 1000.0 + 0.05 * x + 0.03 * y;
  std::uniform_real_distribution<double> where(0.0, n), flux(0.0, 1.0);
  for (int s = 0; s < 400; ++s) {
    const double cx = where(rng), cy = where(rng), peak = 60000.0 * std::pow(flux(rng), 4.0) + 200.0;
    const double sigma = 1.5 + 2.0 * flux(rng);
    const int r = int(sigma * 5);
    for (int y = std::max(0, int(cy) - r); y < std::min(n, int(cy) + r); ++y)
      for (int x = std::max(0, int(cx) - r); x < std::min(n, int(cx) + r); ++x)
        image[size_t(y) * n + x] +=
            peak * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
  }
  std::string file = simpleHeader(16, n, n, 1, true);
  file.reserve(file.size() + size_t(n) * n * 2);
  for (double v : image) {
    double u = std::round(v + std::sqrt(std::max(v, 1.0)) * noise(rng));
    u = std::min(65535.0, std::max(0.0, u));
    const uint16_t stored = uint16_t(uint16_t(u) ^ 0x8000);
    file += char(stored >> 8);
    file += char(stored & 0xFF);
  }
  file.resize(size_t(whole), '\0');
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0)
    throw std::runtime_error("cannot write " + path);
}

}  // namespace

void runCompressedBench(const std::string& dir, const std::string& plughost, const std::string& plugin,
                        const std::string& fitscopy, int reps) {
  const std::string sky = dir + "/sky16.fits";
  makeSky(sky);
  const std::string skyGz = dir + "/sky16.fits.gz";
  {
    Timed made;
    runOnce({"gzip", "-6", "-c", sky}, skyGz, made, false);
  }
  const std::string plain = dir + "/out-plain.fits", peer = dir + "/out-peer.fits";
  const std::string fz = dir + "/out.fits.fz", fpacked = dir + "/out-fpack.fits.fz";
  const std::string gz = dir + "/out.fits.gz", gunzipped = dir + "/out-gunzip.fits";

  std::fprintf(stderr, "  compressed layouts, whole processes ...\n");
  const Timed openGz = timeRuns({plughost, "convert", skyGz, "-o", plain, "--plugin", plugin}, plain, reps);
  const Timed copyGz = timeRuns({fitscopy, skyGz, peer}, peer, reps);
  const Timed gunzip = timeRuns({"gzip", "-dc", skyGz}, gunzipped, reps, true);
  const Timed toFz = timeRuns({plughost, "convert", sky, "-o", fz, "--plugin", plugin}, fz, reps);
  const Timed fpack = timeRuns({"fpack", "-r", "-O", fpacked, sky}, fpacked, reps);
  const Timed toGz = timeRuns({plughost, "convert", sky, "-o", gz, "--plugin", plugin}, gz, reps);
  const Timed gzip1 = timeRuns({"gzip", "-1", "-c", sky}, gunzipped, reps, true);
  const Timed gzip6 = timeRuns({"gzip", "-6", "-c", sky}, gunzipped, reps, true);

  const double plainBytes = double(sizeOf(sky));
  std::printf("\nCompressed layouts, whole processes: 4096 x 4096 16-bit sky (background, noise, stars),\n"
              "%.1f MB plain; median of %d runs after a warm-up, wall from fork to wait4, peak = ru_maxrss\n",
              plainBytes / 1e6, reps);
  std::printf("%-40s %9s %9s %10s %7s\n", "run", "wall ms", "peak MiB", "out bytes", "ratio");
  auto row = [&](const char* name, const Timed& t) {
    std::printf("%-40s %9.1f %9.1f %10lld %7.3f\n", name, medianOf(t.seconds) * 1e3,
                medianOf(t.peak) / (1 << 20), (long long)t.outputBytes, double(t.outputBytes) / plainBytes);
  };
  row(".fits.gz -> plain: plughost convert", openGz);
  row(".fits.gz -> plain: fitscopy (cfitsio)", copyGz);
  row(".fits.gz -> plain: gzip -dc", gunzip);
  row("plain -> .fits.fz: plughost convert", toFz);
  row("plain -> .fits.fz: fpack -r", fpack);
  row("plain -> .fits.gz: plughost convert", toGz);
  row("plain -> gzip -1", gzip1);
  row("plain -> gzip -6", gzip6);
  auto ratio = [](const Timed& a, const Timed& b) { return medianOf(a.seconds) / medianOf(b.seconds); };
  std::printf("%-52s %6.2fx (goal <= 0.80x)\n", ".gz open+convert wall / fitscopy", ratio(openGz, copyGz));
  std::printf("%-52s %6.2fx (goal <= 1.10x)\n", ".gz open+convert wall / gzip -dc", ratio(openGz, gunzip));
  std::printf("%-52s %6.2fx (goal <= 0.60x)\n", "plain -> .fz wall / fpack -r", ratio(toFz, fpack));
  std::printf("%-52s %6.3fx (goal <= 1.02x)\n", "plain -> .fz size / fpack -r",
              double(toFz.outputBytes) / double(std::max<int64_t>(fpack.outputBytes, 1)));

  // The goals of compressed files, each with what bounds it: the same run on
  // zlib alone (STARVANE_NO_ISAL) or on one thread (STARVANE_THREADS=1).
  const std::string riceFz = dir + "/sky16-rice.fits.fz", hcompFz = dir + "/sky16-hcomp.fits.fz";
  const std::string funpacked = dir + "/out-funpack.fits";
  {
    Timed made;
    unlink(riceFz.c_str());
    unlink(hcompFz.c_str());
    runOnce({"fpack", "-r", "-O", riceFz, sky}, "", made, false);
    runOnce({"fpack", "-h", "-O", hcompFz, sky}, "", made, false);
  }
  const bool haveIgzip = access("/usr/bin/igzip", X_OK) == 0;
  auto convert = [&](const std::string& in, const std::string& out) {
    return timeRuns({plughost, "convert", in, "-o", out, "--plugin", plugin}, out, reps);
  };
  const Timed igzipDc = haveIgzip ? timeRuns({"igzip", "-dc", skyGz}, gunzipped, reps, true) : Timed{};
  const Timed riceOpen = convert(riceFz, plain), hcompOpen = convert(hcompFz, plain);
  const Timed riceFunpack = timeRuns({"funpack", "-S", riceFz}, funpacked, reps, true);
  const Timed hcompFunpack = timeRuns({"funpack", "-S", hcompFz}, funpacked, reps, true);
  // The floor of every convert: a plain file opened and saved plain (process,
  // row hand-over, file reads and writes), no coding at all.
  const std::string plainCopy = dir + "/out-plain-copy.fits";
  const Timed floorRun = convert(sky, plainCopy);
  unlink(plainCopy.c_str());
  setenv("STARVANE_NO_ISAL", "1", 1);
  const Timed openGzZlib = convert(skyGz, plain), toGzZlib = convert(sky, gz);
  unsetenv("STARVANE_NO_ISAL");
  setenv("STARVANE_THREADS", "1", 1);
  const Timed riceOne = convert(riceFz, plain), hcompOne = convert(hcompFz, plain), toFzOne = convert(sky, fz);
  unsetenv("STARVANE_THREADS");
  // A batch: 64 .fits.gz files of a 1024 x 1024 sky (links to one), one at a
  // time and with -j 0.
  const std::string small = dir + "/sky1024.fits", smallGz = dir + "/sky1024.fits.gz";
  const std::string batchIn = dir + "/batch-in", batchOut = dir + "/batch-out";
  makeSky(small, 1024);
  {
    Timed made;
    runOnce({"gzip", "-6", "-c", small}, smallGz, made, false);
    runOnce({"rm", "-rf", batchIn, batchOut}, "", made, false);
  }
  mkdir(batchIn.c_str(), 0755);
  mkdir(batchOut.c_str(), 0755);
  std::vector<std::string> batchArgs = {plughost, "convert"};
  for (int k = 0; k < 64; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/b%02d.fits.gz", k);
    link(smallGz.c_str(), (batchIn + name).c_str());
    batchArgs.push_back(batchIn + name);
  }
  for (const char* tail : {"-o", "", "--plugin", ""}) batchArgs.push_back(tail);
  batchArgs[batchArgs.size() - 3] = batchOut;
  batchArgs.back() = plugin;
  const Timed batchOne = timeRuns(batchArgs, "", reps);
  batchArgs.push_back("-j");
  batchArgs.push_back("0");
  const Timed batchAll = timeRuns(batchArgs, "", reps);
  {
    Timed made;
    runOnce({"rm", "-rf", batchIn, batchOut}, "", made, false);
  }
  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("\nGoals of compressed files (whole processes; %u cores, tiles on at most %u threads; %s)\n", cores,
              std::min(cores, 8u), haveIgzip ? "igzip found" : "no igzip: its goal not judged");
  auto goal = [&](const char* what, double value, double limit, const char* bound, double boundValue) {
    std::printf("  %-52s %7.3fx (<= %.2fx) %s\n", what, value, limit, value <= limit ? "met" : "NOT MET");
    if (value > limit) std::printf("    bound: %s %.3fx\n", bound, boundValue);
  };
  // A convert's floor against the peer of a goal not met.
  auto floorOf = [&](const char* what, const Timed& peerRun) {
    std::printf("    floor: plain -> plain convert (%.1f ms) / %s %.3fx\n", medianOf(floorRun.seconds) * 1e3, what,
                ratio(floorRun, peerRun));
  };
  goal(".fits.gz open+convert / gzip -dc", ratio(openGz, gunzip), 0.40, "igzip -dc / gzip -dc",
       haveIgzip ? ratio(igzipDc, gunzip) : 0.0);
  if (ratio(openGz, gunzip) > 0.40) floorOf("gzip -dc", gunzip);
  if (haveIgzip)
    goal(".fits.gz open+convert / igzip -dc", ratio(openGz, igzipDc), 1.10, "the same on zlib / igzip -dc",
         ratio(openGzZlib, igzipDc));
  if (haveIgzip && ratio(openGz, igzipDc) > 1.10) floorOf("igzip -dc", igzipDc);
  goal("plain -> .gz save / gzip -1", ratio(toGz, gzip1), 0.30, "the same on zlib / gzip -1", ratio(toGzZlib, gzip1));
  goal("plain -> .gz size / gzip -1's", double(toGz.outputBytes) / double(std::max<int64_t>(gzip1.outputBytes, 1)),
       1.0, "the same on zlib", double(toGzZlib.outputBytes) / double(std::max<int64_t>(gzip1.outputBytes, 1)));
  goal("RICE_1 .fz convert / funpack -S", ratio(riceOpen, riceFunpack), 0.35, "on one thread / funpack -S",
       ratio(riceOne, riceFunpack));
  if (ratio(riceOpen, riceFunpack) > 0.35) floorOf("funpack -S", riceFunpack);
  goal("HCOMPRESS_1 .fz convert / funpack -S", ratio(hcompOpen, hcompFunpack), 0.12, "on one thread / funpack -S",
       ratio(hcompOne, hcompFunpack));
  if (ratio(hcompOpen, hcompFunpack) > 0.12) floorOf("funpack -S", hcompFunpack);
  goal("plain -> .fz / fpack -r", ratio(toFz, fpack), 0.15, "on one thread / fpack -r", ratio(toFzOne, fpack));
  if (ratio(toFz, fpack) > 0.15) floorOf("fpack -r", fpack);
  if (cores >= 8)
    goal("64 .fits.gz files, convert -j 0 / one at a time", ratio(batchAll, batchOne), 0.25,
         "all cores busy (1 / cores)", 1.0 / double(cores));
  else
    std::printf("  %-52s %7.3fx (<= 0.25x on 8 cores or more) not judged: %u cores\n",
                "64 .fits.gz files, convert -j 0 / one at a time", ratio(batchAll, batchOne), cores);
  for (const std::string& p : {plain, peer, fz, fpacked, gz, gunzipped, riceFz, hcompFz, funpacked}) unlink(p.c_str());
}

}  // namespace bench
