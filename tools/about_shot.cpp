// Shows a plug-in's about box and leaves it open, for a screenshot
// (tools/windows-screenshots.sh). plughost.exe answers every box at once.
#include <windows.h>

#include <cstdint>

#include "hostapi/hostapi.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HMODULE lib = LoadLibraryA(argv[1]);
  if (!lib) return 1;
  auto entry = reinterpret_cast<PluginEntry>(reinterpret_cast<void*>(GetProcAddress(lib, "ENTRYPOINT")));
  if (!entry) return 1;
  HWND host = CreateWindowExA(0, "STATIC", "host", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              nullptr, nullptr);
  PlatformData platform{reinterpret_cast<intptr_t>(host)};
  AboutRecord about{&platform};
  intptr_t data = 0;
  int16_t result = 0;
  entry(formatSelectorAbout, &about, &data, &result);
  return result;
}
