// The library's load entry on Windows: record the instance handle, nothing else.
#include "platform/platform.h"

HINSTANCE ModuleInstance = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) ModuleInstance = instance;
  return TRUE;
}
