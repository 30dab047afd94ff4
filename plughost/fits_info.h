// What a FITS file holds, HDU by HDU, from its headers alone: the FITS core's
// HDU walk (a gzipped file inflated on the way), no plug-in run and no data
// array read. The CLI's `info` verb and its choice of planes use it.
#pragma once

#include <string>
#include <vector>

#include "fits/hdu_choice.h"
#include "plughost/plughost.h"

namespace plughost {

struct FileListing {
  std::vector<HduSummary> hdus;
  bool gzip = false;
  std::string problem;  // why the walk stopped early; empty when it reached the end
  // What a reader takes in its stride: the last HDU's data whole but the
  // padding after them missing (astropy and the module read such files).
  std::string note;
};

// Throws plughost::Error when the file cannot be opened or is no FITS file.
// With `until`, the walk stops at the HDU that request names (or the default
// one), which then ends the listing.
FileListing listHdus(const std::string& path, const ImageRequest* until = nullptr);

// The HDU the main edition opens when no script names one: the primary when
// it has data, else the first image extension or tile-compressed image; -1
// for none.
int64_t defaultHdu(const FileListing& listing);

// A host's choice as the FITS core's request, to find the HDU it names.
ImageRequest requestOf(const OpenChoice& choice);

// The HDU `choice` names (number, or EXTNAME and EXTVER), else the default; -1 for none.
int64_t chosenHdu(const FileListing& listing, const ImageRequest& choice);

}  // namespace plughost
