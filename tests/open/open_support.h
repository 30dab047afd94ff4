// Opening a file of bytes through the built main edition, kept loaded for
// the whole test run as a host keeps it.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "editions.h"
#include "fits_builder.h"
#include "plughost/testing.h"

namespace testopen {

using testeditions::mainEdition;

struct Opened {
  plughost::Run run;
  plughost::Document doc;
  plughost::Accounting acct;
};

// `lengthUnknown`: the file lies under a path longer than the host's file
// name field holds, so the module cannot measure its length.
inline Opened openBytes(const std::string& name, const std::string& bytes,
                        const plughost::Faults& faults = {}, bool lengthUnknown = false) {
  std::string folder = testfits::tempDir("open");
  if (lengthUnknown) {
    while (folder.size() < 300) folder += "/" + std::string(40, 'd');
    std::filesystem::create_directories(folder);
  }
  std::string path = testfits::writeFile(folder + "/" + name + ".fits", bytes);
  plughost::TestHost host(mainEdition(), faults);
  Opened o;
  o.run = host.open(path, o.doc);
  o.acct = host.accounting();
  return o;
}

// Samples in file order (plane, file row, column) put in the document's
// order: FITS row 0 is the bottom host row.
template <class T>
std::vector<T> bottomUp(const std::vector<T>& fileOrder, int width, int height) {
  std::vector<T> out(fileOrder.size());
  const size_t w = size_t(width), h = size_t(height);
  for (size_t plane = 0; plane * w * h < fileOrder.size(); ++plane)
    for (size_t row = 0; row < h; ++row)
      for (size_t col = 0; col < w; ++col)
        out[(plane * h + (h - 1 - row)) * w + col] = fileOrder[(plane * h + row) * w + col];
  return out;
}

// 64-bit big-endian samples (FITS BITPIX 64 and -64).
inline std::string be64(const std::vector<int64_t>& values) {
  std::string out;
  for (int64_t v : values) {
    auto u = uint64_t(v);
    for (int s = 56; s >= 0; s -= 8) out += char((u >> s) & 0xFF);
  }
  return out;
}
inline std::string beDouble(const std::vector<double>& values) {
  std::vector<int64_t> bits;
  for (double d : values) {
    int64_t u;
    std::memcpy(&u, &d, 8);
    bits.push_back(u);
  }
  return be64(bits);
}

}  // namespace testopen
