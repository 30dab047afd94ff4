// The main edition's open: the input is the file. A file that opens is then
// saved and opened again, and must come back as it was. A file that may hold
// data of more than 16 bits is also opened as a host holding float documents
// opens it, and its float document must come back with its values.
#include <cstring>

#include <unistd.h>

#include "fuzz_host.h"

namespace {

// A BITPIX or ZBITPIX card anywhere in the bytes whose value is not 8 or 16,
// or a gzip stream, whose headers cannot be seen here.
bool mayHoldFloats(const uint8_t* data, size_t size) {
  if (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) return true;
  for (size_t at = 0; at + 80 <= size; at += 80) {
    const char* card = reinterpret_cast<const char*>(data + at);
    if (std::memcmp(card, "BITPIX  =", 9) != 0 && std::memcmp(card, "ZBITPIX =", 9) != 0) continue;
    const std::string value(card + 10, 70);
    const size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos) return true;
    const std::string number = value.substr(first, value.find_first_of(" /", first) - first);
    if (number != "8" && number != "16") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plughost::Plugin& plugin = fuzzhost::mainEdition();
  const fuzzhost::MemFile& file = fuzzhost::memFile(data, size);
  const std::vector<std::string> cards = fuzzhost::cardsToEnd(data, size);
  fuzzhost::Opened opened = fuzzhost::openFile(plugin, file.fd, file.path);
  fuzzhost::checkRoundTrip(plugin, opened, cards);
  if (mayHoldFloats(data, size)) {
    lseek(file.fd, 0, SEEK_SET);
    fuzzhost::Opened floats = fuzzhost::openFile(plugin, file.fd, file.path, false, true);
    fuzzhost::checkRoundTrip(plugin, floats, cards, true);
  }
  return 0;
}
