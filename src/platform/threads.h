// Threads for the tile decoder and coder: std::thread where the system has
// POSIX threads, CreateThread on Windows (KERNEL32, which the module imports
// already). At most min(cores, 8) at work; STARVANE_THREADS=N sets another
// count (1: one at a time).
#pragma once

#include "fits/tile_image.h"

const TileThreads* platformTileThreads();
