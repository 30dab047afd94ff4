// What a host offers the module's stand-in platform layer on systems without
// Win32. The stand-in looks the host up by name in the host process; a host
// that offers nothing gets message boxes on stderr answered with OK, and
// memory and file calls that behave like the operating system's.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Answers the button pressed (1 = OK). caption may be null: the system's
// default title then applies.
typedef int (*PlatformMessageBoxFn)(intptr_t owner, const char* text, const char* caption,
                                    unsigned type);
// Answers 0 to make the operating system refuse a block of movable memory.
typedef int (*PlatformAllowAllocFn)(size_t bytes);
// Answers how many of `requested` bytes the file accepts (a full disk); the
// write of none of them fails as the system's would.
typedef unsigned (*PlatformWriteRoomFn)(int fd, unsigned requested);

// Answers non-zero to make a read of the file fail as the system's would
// (a bad sector, a file on a network gone away).
typedef int (*PlatformReadFailsFn)(int fd);

struct PlatformHostServices {
  int version;  // 2; version 1 hosts end at writeRoom
  PlatformMessageBoxFn messageBox;
  PlatformAllowAllocFn allowAlloc;
  PlatformWriteRoomFn writeRoom;
  PlatformReadFailsFn readFails;
};

typedef const PlatformHostServices* (*PlatformHostFn)(void);
}

#define STARVANE_PLATFORM_HOST_SYMBOL "StarvanePlatformHost"
