// The HCOMPRESS_1 read case: plughost convert of an `fpack -h` sky image
// against funpack -S, as whole processes (hcompress.cpp).
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs: 0 plughost convert of the HCOMPRESS_1 .fz, 1 funpack -S of it,
// 2 and 3 the same of an fpack -r (RICE_1) .fz of the sky, 4 plughost
// convert of the plain sky: what the rest of the path costs.
struct HcompressReadResult {
  static constexpr int kRuns = 5;
  double packedMiB = 0.0, riceMiB = 0.0;
  std::vector<double> wall[kRuns];  // seconds
  std::vector<double> peak[kRuns];  // bytes
  double wallMs(int i) const;
  double peakMiB(int i) const;
};

// Makes the sky and its .fz in `dir` unless they are there, then times both
// programs `reps` times after a warm-up, checking every output's values
// against the sky's.
HcompressReadResult runHcompressRead(const std::string& dir, int reps, const std::string& plughost,
                                 const std::string& plugin);
void printHcompressRead(const HcompressReadResult& r, int reps);
// Its lines of the goals: at most 0.8x funpack's wall time, and a peak at
// most 1 MiB above plughost's convert of the plain file (the same image).
void printHcompressGoal(const HcompressReadResult& r);

}  // namespace bench
