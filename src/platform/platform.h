// The operating-system calls the module makes: message boxes, strings from the
// module's own table, movable global memory, file read/write/seek on the
// host's handle. Windows gets the real calls; elsewhere a stand-in of the
// same names and meaning (posix/win32_standin.h).
#pragma once

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "posix/win32_standin.h"
#endif

// The library's own instance handle, recorded by its load entry.
extern HINSTANCE ModuleInstance;
