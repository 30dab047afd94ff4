// The HCOMPRESS_1 read case: plughost convert of an `fpack -h` sky image
// against funpack -S, as whole processes (hcompress.cpp).
#pragma once

#include <string>
#include <vector>

namespace bench {

struct HcompressReadResult {
  double packedMiB = 0.0;
  std::vector<double> wall[2];  // seconds: plughost convert, funpack -S
  std::vector<double> peak[2];  // bytes
  double wallMs(int i) const;
  double peakMiB(int i) const;
};

// Makes the sky and its .fz in `dir` unless they are there, then times both
// programs `reps` times after a warm-up, checking every output's values
// against the sky's.
HcompressReadResult runHcompressRead(const std::string& dir, int reps, const std::string& plughost,
                                 const std::string& plugin);
void printHcompressRead(const HcompressReadResult& r, int reps);
// Its line of the goals: at most 0.8x funpack's wall time.
void printHcompressGoal(const HcompressReadResult& r);

}  // namespace bench
