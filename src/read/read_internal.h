// The work of the open steps, one file each.
#pragma once

#include "main/globals.h"

// ReadStart: the header, card by card, into the store; the image described
// to the host; the file left at the first data byte.
void readHeader(PluginGlobals& g);

// ReadContinue: the data array, row by row, to the host.
void readPixels(PluginGlobals& g);
