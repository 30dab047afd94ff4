#include "plughost/info_json.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "plughost/fits_info.h"

namespace plughost {

namespace {

using Json = nlohmann::ordered_json;

Json orNull(const char* text) { return text[0] ? Json(text) : Json(nullptr); }

const char* kindName(HduKind kind) {
  switch (kind) {
    case HduKind::empty: return "empty";
    case HduKind::image: return "image";
    case HduKind::compressed: return "compressed";
    case HduKind::table: return "table";
    case HduKind::other: break;
  }
  return "other";
}

Json hduJson(const HduSummary& h, int64_t opens) {
  Json axes = Json::array();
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

Json fileJson(const std::string& file, bool& failed) {
  Json out{{"file", file}, {"gzip", false}, {"hdus", Json::array()}, {"opens_by_default", nullptr},
           {"error", nullptr}};
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    out["error"] = file + ": is a folder, not a file";
    failed = true;
    return out;
  }
  FileListing listing;
  try {
    listing = listHdus(file);
  } catch (const Error& e) {
    out["error"] = e.what();
    failed = true;
    return out;
  }
  const int64_t opens = defaultHdu(listing);
  out["gzip"] = listing.gzip;
  for (const HduSummary& h : listing.hdus) out["hdus"].push_back(hduJson(h, opens));
  if (opens >= 0) out["opens_by_default"] = opens;
  if (!listing.problem.empty()) {
    out["error"] = file + ": " + listing.problem;
    failed = true;
  }
  return out;
}

}  // namespace

int infoJson(const std::vector<std::string>& files) {
  bool failed = false;
  Json doc{{"files", Json::array()}};
  for (const std::string& file : files) {
    Json entry = fileJson(file, failed);
    // The message on stderr as well, for whoever watches the run.
    if (!entry["error"].is_null()) std::cerr << "plughost: " << entry["error"].get<std::string>() << "\n";
    doc["files"].push_back(std::move(entry));
  }
  // Names are bytes: what is not UTF-8 is written as U+FFFD rather than
  // making the document invalid.
  std::cout << doc.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  std::cout.flush();
  return failed ? 1 : 0;
}

}  // namespace plughost
