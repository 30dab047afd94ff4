// The text chunk that carries a document's plug-in resources in a PNG file,
// shared by the libpng and the Windows Imaging Component builds.
#pragma once

#include <string>

#include "plughost/plughost.h"

namespace plughost {

// The chunk's keyword; the libpng build writes it as zTXt.
constexpr const char* kResourceChunk = "plughost:resources";

// One line per resource: type as 8 hex digits, index from 1, the bytes in hex.
std::string encodeResources(const Document& doc);
// Adds the resources of `text` to the document; throws Error naming `path`.
void decodeResources(const std::string& text, Document& doc, const std::string& path);

}  // namespace plughost
