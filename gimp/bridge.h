// What the GIMP plug-in does without GIMP: where the module lives, documents
// to and from GIMP's interleaved pixels, header cards to and from a parasite,
// and the text a failed run shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fits/hdu_choice.h"
#include "plughost/plughost.h"

namespace starvane_gimp {

// The parasite that carries the header cards: the cards one after another,
// 80 bytes each, as they stand in a FITS header.
inline constexpr const char* kHeaderParasite = "starvane-fits-header";
// The main edition's record of the file the image was opened from, as the
// module left it: an export that finds the file unchanged writes the rest of
// it around the image.
inline constexpr const char* kSourceParasite = "starvane-source";
inline constexpr size_t kCardBytes = 80;

// The folder the module is looked for in: $STARVANE_PLUGINS when set and not
// empty, else the folder of the plug-in executable.
std::string moduleFolder(const char* pluginsVariable, const std::string& executablePath);
// The main edition among the folder's plug-ins; throws plughost::Error naming
// the folder when it holds none.
std::string mainEditionPath(const std::string& folder);

// Rows [firstRow, firstRow + rows) of the document, pixel-interleaved, one
// byte (8-bit), one native uint16 (16-bit) or one float (32-bit) per sample, top row first:
// document row k is GIMP row k.
std::vector<uint8_t> interleavedRows(const plughost::Document& doc, int32_t firstRow, int32_t rows);
// Rows of one plane, one sample per pixel, as interleavedRows.
std::vector<uint8_t> planeRows(const plughost::Document& doc, int plane, int32_t firstRow, int32_t rows);
// Rows of one gray layer into plane `plane` of a document already allocated.
void setPlaneRows(plughost::Document& doc, int plane, int32_t firstRow, int32_t rows, const uint8_t* pixels);
// The reverse, into a document already allocated.
void setInterleavedRows(plughost::Document& doc, int32_t firstRow, int32_t rows, const uint8_t* pixels);

// The most channels the plug-in's property list allows for `mode` ('mxch'); 1 when it does not say.
int64_t mostChannels(const plughost::Plugin& plugin, int mode);
// "SCI,2", or "" for an HDU without EXTNAME and EXTVER.
inline void nameOf(const HduSummary& hdu, char* out, size_t outBytes) { hduName(hdu, out, outBytes); }

// The document's header cards as parasite bytes.
std::string headerParasite(const plughost::Document& doc);
// Parasite bytes as the document's 'hist' resources, one 80-byte card each;
// a short last card is padded with blanks, zero bytes become blanks.
void setHeaderCards(plughost::Document& doc, const std::string& parasite);

// A failed open or save in one line: the module's message boxes when it
// showed any, else the host's complaint or the result code in words.
std::string failureText(const plughost::Run& run, const std::vector<std::string>& boxTexts);

}  // namespace starvane_gimp
