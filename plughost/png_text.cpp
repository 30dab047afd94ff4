// The plug-in resources of a document as the text of a PNG chunk, written
// and read alike by every build of plughost.
#include "plughost/png_text.h"

#include <cstdio>

namespace plughost {

// One line per resource: type as 8 hex digits, index from 1, the bytes in hex.
std::string encodeResources(const Document& doc) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (const auto& [type, list] : doc.resources) {
    for (size_t i = 0; i < list.size(); ++i) {
      char head[32];
      std::snprintf(head, sizeof head, "%08x %zu ", unsigned(type), i + 1);
      text += head;
      for (uint8_t b : list[i]) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
      }
      text += '\n';
    }
  }
  return text;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void decodeResources(const std::string& text, Document& doc, const std::string& path) {
  size_t at = 0;
  int lineNo = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (line.empty()) continue;
    unsigned type = 0;
    size_t index = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%8x %zu %n", &type, &index, &used) != 2)
      throw Error(path + ": " + kResourceChunk + " line " + std::to_string(lineNo) + " is malformed");
    std::string hex = line.substr(size_t(used));
    std::vector<uint8_t> bytes;
    if (hex.size() % 2)
      throw Error(path + ": " + kResourceChunk + " line " + std::to_string(lineNo) + " is malformed");
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
      if (hi < 0 || lo < 0)
        throw Error(path + ": " + kResourceChunk + " line " + std::to_string(lineNo) + " is malformed");
      bytes.push_back(uint8_t(hi << 4 | lo));
    }
    auto& list = doc.resources[type];
    if (index != list.size() + 1)
      throw Error(path + ": " + kResourceChunk + " line " + std::to_string(lineNo) + " is out of order");
    list.push_back(std::move(bytes));
  }
}

}  // namespace plughost
