// png_dump FILE.png: the document plughost's readPng makes of a PNG file,
// as text: its shape, its resources (the kept header) and every sample. The
// native build (libpng) and the Windows build (WIC) print the same text for
// the same picture.
#include <cstdio>
#include <exception>

#include "plughost/plughost.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: png_dump FILE.png\n");
    return 2;
  }
  try {
    const plughost::Document doc = plughost::readPng(argv[1]);
    std::printf("%d x %d, %d planes, depth %d, mode %d\n", int(doc.width), int(doc.height), int(doc.planes),
                int(doc.depth), int(doc.imageMode));
    for (const auto& [type, list] : doc.resources)
      for (const auto& bytes : list) {
        std::printf("resource %s:", plughost::codeText(type).c_str());
        // The record of the source file holds its modification time (bytes
        // 12 to 19) in each system's own units: left out of the comparison.
        const bool record = type == plughost::kSourceRecordResource;
        for (size_t i = 0; i < bytes.size(); ++i)
          if (record && i >= 12 && i < 20)
            std::printf(" ..");
          else
            std::printf(" %02x", bytes[i]);
        std::printf("\n");
      }
    for (const std::string& card : plughost::headerCards(doc)) std::printf("card %s\n", card.c_str());
    for (size_t i = 0; i < doc.samples.size(); ++i)
      std::printf("%u%c", unsigned(doc.samples[i]), i % 16 == 15 ? '\n' : ' ');
    std::printf("\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
