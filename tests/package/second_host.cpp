// A second host built against an installed plughost: it loads the plug-in
// given, opens the FITS file given and prints what it delivered.
#include <cstdio>
#include <cstdint>
#include <exception>

#include <plughost/plughost.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: second_host PLUGIN FILE\n");
    return 2;
  }
  try {
    plughost::Plugin plugin(argv[1]);
    plughost::Host host(plugin);
    plughost::Document doc;
    plughost::Run run = host.open(argv[2], doc);
    if (!run.ok()) {
      std::fprintf(stderr, "%s\n", plughost::describeFailure(run).c_str());
      return 1;
    }
    uint64_t sum = 0;
    for (uint16_t v : doc.samples) sum += v;
    std::printf("%s %dx%d depth %d planes %d sum %llu first %u last %u\n",
                plugin.properties()->name.c_str(), int(doc.width), int(doc.height), int(doc.depth),
                int(doc.planes), static_cast<unsigned long long>(sum), unsigned(doc.samples.front()),
                unsigned(doc.samples.back()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
