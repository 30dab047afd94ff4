/*
 * Picks the layout from the end of the file name and turns away names it cannot serve.
 * refuseSaveName has to run before the sink is opened, because sinkOpen's default case would write
 * a doubled name as plain FITS.
 */
#include "write/save_layout.h"

#include <cstdio>
#include <cstring>

#include "fits/card.h"
#include "main/messages.h"
#include "platform/platform.h"

namespace {

constexpr const char kDoubledSuffix[] =
    "Cannot save as %s: a name ending in two compression suffixes asks for two layouts; name it "
    ".fits.fz for a tile-compressed image or .fits.gz for a gzipped FITS file";

bool endsWith(const char* name, size_t length, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return length >= n && equalIgnoringCase(name + length - n, suffix, n);
}

bool compressing(const char* name, size_t length) {
  return endsWith(name, length, ".fz") || endsWith(name, length, ".gz");
}

}  // namespace

SaveLayout saveLayoutOf(const FormatRecord* fr) {
  char name[260];
  hostFilePath(fr, name, sizeof name);
  const size_t n = std::strlen(name);
  if (!compressing(name, n)) return SaveLayout::plain;
  // Both suffixes are three characters, so `n - 3` drops the last one: "a.fits.fz.gz" is tested
  // again as "a.fits.fz" and comes out doubled.
  if (compressing(name, n - 3)) return SaveLayout::doubled;
  return endsWith(name, n, ".fz") ? SaveLayout::tiled : SaveLayout::gzip;
}

bool refuseSaveName(PluginGlobals& g) {
  if (saveLayoutOf(g.formatRecord) != SaveLayout::doubled) return false;
  char name[260];
  hostFilePath(g.formatRecord, name, sizeof name);
  const char* base = name;
  // Either slash ends a folder, so the message shows the bare name.
  for (const char* c = name; *c; ++c)
    if (*c == '/' || *c == '\\') base = c + 1;
  // Room for the longest name plus the whole text, so nothing is cut.
  char message[sizeof name + sizeof kDoubledSuffix];
  std::snprintf(message, sizeof message, kDoubledSuffix, base);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK);
  recordError(g, userCanceledErr);
  return true;
}
