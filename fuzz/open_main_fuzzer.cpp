// The main edition's open: the input is the file. A file that opens is then
// saved and opened again, and must come back as it was.
#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plughost::Plugin& plugin = fuzzhost::mainEdition();
  const fuzzhost::MemFile& file = fuzzhost::memFile(data, size);
  fuzzhost::Opened opened = fuzzhost::openFile(plugin, file.fd, file.path);
  fuzzhost::checkRoundTrip(plugin, opened, fuzzhost::cardsToEnd(data, size));
  return 0;
}
