// info: each file's HDUs from their headers, as text or JSON (no plug-in).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "plughost/cli/cli.h"
#include "plughost/info_json.h"

namespace plughost::cli {

// One line per HDU, as astropy.io.fits.info prints them: number, name and
// version, kind, BITPIX, axes (NAXIS1 first, as FITS counts them), and
// which HDU an open without a choice takes. Headers only: no data are read.
// FILE[...] lists the HDU it names alone, the walk going no further.
int info(const std::vector<Input>& inputs) {
  int status = 0;
  for (const Input& in : inputs) {
    const std::string& file = in.path;
    FileListing listing;
    const ImageRequest request = requestOf(in.choice);
    const bool asked = request.namesImage();
    try {
      if (!inputUsable(file)) {
        status = kFileFailed;
        continue;
      }
      listing = listHdus(file, asked ? &request : nullptr);
    } catch (const Error& e) {
      printError(e.what());
      status = kFileFailed;
      continue;
    }
    const int64_t opens = defaultHdu(listing);
    const int64_t chosen = asked ? chosenHdu(listing, request) : -1;
    if (asked && chosen < 0) {
      char what[128];
      describeRequest(request, what, sizeof what);
      const size_t n = listing.hdus.size();
      printError(argumentOf(in) + ": " + what + " asked; the file has " + std::to_string(n) +
                 (n == 1 ? " HDU" : " HDUs") + (n > 1 ? " (0 to " + std::to_string(n - 1) + ")" : ""));
      if (!listing.problem.empty()) printError(file + ": " + listing.problem);
      status = kFileFailed;
      continue;
    }
    std::cout << "Filename: " << argumentOf(in) << (listing.gzip ? " (gzip)" : "") << "\n";
    std::printf("No.  Name      Ver  Kind                        BITPIX  Axes\n");
    for (const HduSummary& h : listing.hdus) {
      if (asked && h.index != chosen) continue;
      std::string kind;
      switch (h.kind) {
        case HduKind::empty: kind = "empty"; break;
        case HduKind::image: kind = "image"; break;
        case HduKind::compressed:
          kind = std::string("compressed image ") + (h.algorithm[0] ? h.algorithm : "?");
          break;
        case HduKind::table: kind = std::strcmp(h.xtension, "TABLE") == 0 ? "ASCII table" : "table"; break;
        case HduKind::other: kind = h.xtension[0] ? std::string(h.xtension) : "other"; break;
      }
      std::string axes;
      for (int64_t n = 1; n <= h.naxis; ++n) {
        axes += (n > 1 ? " x " : "");
        axes += n <= kHduMostAxes ? std::to_string(h.axes[n - 1]) : "...";
        if (n > kHduMostAxes) break;
      }
      if (axes.empty()) axes = "()";
      const std::string name = h.extname[0] ? h.extname : (h.index == 0 ? "PRIMARY" : "");
      std::printf("%3lld  %-8s %4lld  %-26s %7lld  %s%s\n", static_cast<long long>(h.index), name.c_str(),
                  static_cast<long long>(h.extver), kind.c_str(), static_cast<long long>(h.bitpix),
                  axes.c_str(), h.index == opens ? "  (opens by default)" : "");
    }
    std::fflush(stdout);
    if (opens < 0 && !asked) std::cout << "no HDU opens by default: the file holds no image\n";
    if (!listing.note.empty()) printError(file + ": " + listing.note);
    if (!listing.problem.empty()) {
      printError(file + ": " + listing.problem);
      status = kFileFailed;
    }
  }
  return status;
}

// info --json: even a refused selector is a JSON document, with the usage
// error's status.
int infoJsonOfFiles(const std::vector<std::string>& files) {
  std::vector<InfoInput> listed;
  try {
    for (const std::string& f : files) {
      const Input input = parseInput(f);
      listed.push_back({argumentOf(input), input.path, requestOf(input.choice)});
    }
  } catch (const UsageError& e) {
    infoJsonRefused(e.what());
    return kUsage;
  }
  return infoJson(listed);
}

}  // namespace plughost::cli
