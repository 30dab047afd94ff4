/*
 * Copies samples between a plughost Document and the flat byte strips used for GIMP, turns header
 * cards into parasite bytes and back, and finds the module to run. The public row functions are
 * thin wrappers over one reader and one writer, which walk rows, then columns, then planes in the
 * same order, so the one unpacks what the other packs. Neither checks its row range or buffer
 * size: the caller must pass rows and planes inside an allocated document.
 */
#include "bridge.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace starvane_gimp {

namespace fs = std::filesystem;
using plughost::Document;

std::string moduleFolder(const char* pluginsVariable, const std::string& executablePath) {
  if (pluginsVariable && *pluginsVariable) return pluginsVariable;
  // A bare file name has no parent, so it gives an empty folder.
  return fs::path(executablePath).parent_path().string();
}

// Goes by the name in the plug-in's own properties, not its file name, and takes the first match.
// Scan failures matter only when nothing matches: they are then added to the error.
std::string mainEditionPath(const std::string& folder) {
  plughost::ScanResult scan = plughost::scanPlugins(folder);
  for (const plughost::PluginFile& p : scan.plugins)
    if (p.pipl.name == "Starvane") return p.path;
  std::string why = "no Starvane module (Starvane.8bi) in " + folder;
  for (const auto& [path, reason] : scan.failures) why += "; " + path + ": " + reason;
  throw plughost::Error(why);
}

namespace {

// Planes [firstPlane, firstPlane + planes) of the rows, pixel-interleaved: the
// layout of interleavedRows (every plane) and of planeRows (one).
std::vector<uint8_t> rowsOf(const Document& doc, int firstPlane, int planes, int32_t firstRow, int32_t rows) {
  const size_t bytes = doc.depth == 32 ? 4 : doc.depth == 16 ? 2 : 1;
  // Widened to size_t before multiplying, so large strips do not overflow 32 bits. 10 rows of 100
  // RGB pixels at 16 bits take 10 * 100 * 3 * 2 = 6000 bytes.
  std::vector<uint8_t> out(size_t(rows) * size_t(doc.width) * size_t(planes) * bytes);
  uint8_t* at = out.data();
  for (int32_t r = firstRow; r < firstRow + rows; ++r)
    for (int32_t c = 0; c < doc.width; ++c)
      for (int p = firstPlane; p < firstPlane + planes; ++p, at += bytes) {
        if (bytes == 4) {  // a float's bits as the document holds them
          // The index counts samples and the store is bytes, hence the factor 4.
          std::memcpy(at, doc.samples.data() + doc.index(p, r, c) * 4, 4);
          continue;
        }
        uint16_t v = doc.at(p, r, c);
        if (bytes == 2)
          std::memcpy(at, &v, 2);
        else
          *at = uint8_t(v);
      }
  return out;
}

void setRowsOf(Document& doc, int firstPlane, int planes, int32_t firstRow, int32_t rows, const uint8_t* pixels) {
  const size_t bytes = doc.depth == 32 ? 4 : doc.depth == 16 ? 2 : 1;
  for (int32_t r = firstRow; r < firstRow + rows; ++r)
    for (int32_t c = 0; c < doc.width; ++c)
      for (int p = firstPlane; p < firstPlane + planes; ++p, pixels += bytes) {
        if (bytes == 4) {
          std::memcpy(doc.samples.data() + doc.index(p, r, c) * 4, pixels, 4);
          continue;
        }
        // An 8-bit sample is widened as it is; a 16-bit one is read again whole, by memcpy because
        // the buffer need not be aligned.
        uint16_t v = *pixels;
        if (bytes == 2) std::memcpy(&v, pixels, 2);
        doc.at(p, r, c) = v;
      }
}

}  // namespace

std::vector<uint8_t> interleavedRows(const Document& doc, int32_t firstRow, int32_t rows) {
  return rowsOf(doc, 0, doc.planes, firstRow, rows);
}

void setInterleavedRows(Document& doc, int32_t firstRow, int32_t rows, const uint8_t* pixels) {
  setRowsOf(doc, 0, doc.planes, firstRow, rows, pixels);
}

std::vector<uint8_t> planeRows(const Document& doc, int plane, int32_t firstRow, int32_t rows) {
  return rowsOf(doc, plane, 1, firstRow, rows);
}

void setPlaneRows(Document& doc, int plane, int32_t firstRow, int32_t rows, const uint8_t* pixels) {
  setRowsOf(doc, plane, 1, firstRow, rows, pixels);
}

int64_t mostChannels(const plughost::Plugin& plugin, int mode) {
  const plughost::PropertyList* p = plugin.properties();
  if (!p || mode < 0 || size_t(mode) >= p->maxChannels.size()) return 1;
  return p->maxChannels[size_t(mode)];
}

std::string headerParasite(const Document& doc) {
  std::string out;
  for (const std::string& card : plughost::headerCards(doc)) out += card;
  return out;
}

void setHeaderCards(Document& doc, const std::string& parasite) {
  auto& cards = doc.resources[FourCC("hist")];
  cards.clear();
  // 170 bytes make three cards: 80, 80, and 10 bytes followed by 70 blanks.
  for (size_t at = 0; at < parasite.size(); at += kCardBytes) {
    std::vector<uint8_t> card(kCardBytes, uint8_t(' '));
    size_t n = std::min(kCardBytes, parasite.size() - at);
    std::memcpy(card.data(), parasite.data() + at, n);
    std::replace(card.begin(), card.end(), uint8_t(0), uint8_t(' '));
    cards.push_back(std::move(card));
  }
  // The lookup above created the entry, so an empty parasite would otherwise leave an empty one
  // behind.
  if (cards.empty()) doc.resources.erase(FourCC("hist"));
}

std::string failureText(const plughost::Run& run, const std::vector<std::string>& boxTexts) {
  // A host error is returned alone, ahead of any box text.
  if (!run.hostError.empty()) return run.hostError;
  std::string text;
  for (const std::string& box : boxTexts) text += (text.empty() ? "" : " ") + box;
  std::string code = plughost::describeResult(run.result);
  std::string number = std::to_string(run.result);
  return text.empty() ? code + " (" + number + ")" : text + " (" + code + ", " + number + ")";
}

}  // namespace starvane_gimp
