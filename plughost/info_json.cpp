/*
 * Turns the HDU listing of each input into one JSON document on stdout, with the keys in the order
 * they are written here. infoJson calls fileJson for each input, which walks the file's headers
 * with listHdus, picks the HDU asked for, if any, and builds one entry through hduJson. A failure
 * becomes that entry's error text and sets the shared `failed` flag, which nothing clears again,
 * so one bad file decides the exit status without stopping the others. The document is printed
 * once, after the last input.
 */
#include "plughost/info_json.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "plughost/fits_info.h"

namespace plughost {

namespace {

using Json = nlohmann::ordered_json;

// Looks at the first byte, so `text` must not be null; an empty string becomes JSON null.
Json orNull(const char* text) { return text[0] ? Json(text) : Json(nullptr); }

const char* kindName(HduKind kind) {
  switch (kind) {
    case HduKind::empty: return "empty";
    case HduKind::image: return "image";
    case HduKind::compressed: return "compressed";
    case HduKind::table: return "table";
    // Leaves the switch for the shared return, which also answers a value outside the enumerators.
    case HduKind::other: break;
  }
  return "other";
}

// `opens` is the default HDU's index or -1; indexes start at 0, so -1 marks no HDU.
Json hduJson(const HduSummary& h, int64_t opens) {
  Json axes = Json::array();
  // Stops at kHduMostAxes, so `axes` can be shorter than the `naxis` reported beside it.
  for (int64_t n = 0; n < h.naxis && n < kHduMostAxes; ++n) axes.push_back(h.axes[n]);
  return Json{{"number", h.index},
              {"extname", orNull(h.extname)},
              {"extver", h.extver},
              {"kind", kindName(h.kind)},
              {"xtension", h.index == 0 ? Json(nullptr) : orNull(h.xtension)},
              {"algorithm", h.kind == HduKind::compressed ? orNull(h.algorithm) : Json(nullptr)},
              {"bitpix", h.bitpix},
              {"naxis", h.naxis},
              {"axes", axes},
              {"opens_by_default", h.index == opens}};
}

void dump(const Json& doc) {
  // Names are bytes: what is not UTF-8 is written as U+FFFD rather than
  // making the document invalid.
  std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  std::cout.flush();
}

// One input as `info` lists it: every HDU, or with FILE[...] the one named.
Json fileJson(const InfoInput& in, bool& failed) {
  Json out{{"file", in.argument}, {"gzip", false}, {"hdus", Json::array()}, {"opens_by_default", nullptr},
           {"error", nullptr}};
  std::error_code ec;
  // Needed before listHdus because openForRead accepts a folder. With `ec` a missing path throws
  // nothing here and answers false; listHdus then reports it.
  if (std::filesystem::is_directory(in.path, ec)) {
    out["error"] = in.path + ": is a folder, not a file";
    failed = true;
    return out;
  }
  const bool asked = in.request.namesImage();
  FileListing listing;
  try {
    listing = listHdus(in.path, asked ? &in.request : nullptr);
  } catch (const Error& e) {
    out["error"] = e.what();
    failed = true;
    return out;
  }
  out["gzip"] = listing.gzip;
  const int64_t opens = defaultHdu(listing);
  if (opens >= 0) out["opens_by_default"] = opens;
  const int64_t chosen = asked ? chosenHdu(listing, in.request) : -1;
  if (asked && chosen < 0) {
    char what[128];
    describeRequest(in.request, what, sizeof what);
    const size_t n = listing.hdus.size();
    // Three HDUs read "3 HDUs (0 to 2)", one reads "1 HDU", none "0 HDUs"; the n > 1 test also
    // keeps n - 1 from wrapping at zero.
    out["error"] = in.argument + ": " + what + " asked; the file has " + std::to_string(n) +
                   (n == 1 ? " HDU" : " HDUs") + (n > 1 ? " (0 to " + std::to_string(n - 1) + ")" : "") +
                   (listing.problem.empty() ? "" : "; " + listing.problem);
    failed = true;
    return out;
  }
  for (const HduSummary& h : listing.hdus) {
    if (!asked || h.index == chosen) out["hdus"].push_back(hduJson(h, opens));
  }
  if (!listing.note.empty()) out["note"] = in.path + ": " + listing.note;
  // The HDUs found before the walk stopped stay in the entry beside the error; a note alone is no
  // failure.
  if (!listing.problem.empty()) {
    out["error"] = in.path + ": " + listing.problem;
    failed = true;
  }
  return out;
}

}  // namespace

int infoJson(const std::vector<InfoInput>& inputs) {
  bool failed = false;
  Json doc{{"files", Json::array()}, {"error", nullptr}};
  for (const InfoInput& in : inputs) {
    Json entry = fileJson(in, failed);
    // The message on stderr as well, for whoever watches the run.
    if (!entry["error"].is_null()) std::cerr << "plughost: " << entry["error"].get<std::string>() << "\n";
    doc["files"].push_back(std::move(entry));
  }
  dump(doc);
  return failed ? 1 : 0;
}

// Here the reason goes in the document's own `error`, which infoJson leaves null.
void infoJsonRefused(const std::string& why) {
  std::cerr << "plughost: " << why << "\n";
  dump(Json{{"files", Json::array()}, {"error", why}});
}

}  // namespace plughost
