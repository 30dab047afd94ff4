// Reading state shared by the read steps, and the pure conversions that
// tests drive directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entry/globals.h"

// What the header said, as read (64-bit, before any check).
struct HeaderFacts {
  bool hasBitpix, hasNaxis, hasNaxis1, hasNaxis2, hasNaxis3;
  int64_t bitpix, naxis, naxis1, naxis2, naxis3;
};

// Why a header cannot be opened, as the text shown to the user; empty when
// it can. Fills `planes` (1 or 3) when it can.
void describeRefusal(const HeaderFacts& facts, char* message, size_t messageBytes, int* planes);

// Converted samples of a 16-bit read, held between the pass that reads the
// file and the pass that hands rows to the host.
extern void* sampleValues;
extern int64_t sampleCursor;
void releaseSampleValues();

// 16-bit big-endian samples to host samples 0..65535: whole part of
// raw x bscale + bzero, clamped (raw unsigned when bzero is 0). `out` may
// be `big` itself: the samples are then converted in place.
void convertRow16(const unsigned char* big, int64_t count, double bscale, double bzero,
                  uint16_t* out);

// The physical range [lo, hi] of 32-bit data, mapped linearly onto 0..65535.
struct RangeMap {
  double lo, hi;
  bool any;  // a finite, non-BLANK sample was seen
};

// Whether the file length is known for the current open.
extern bool gFileLengthKnown;
// Measures the file named by fileSpec; keeps the old fileLength when it cannot.
bool measureFileLength(PluginGlobals& g);

// Hands the store's cards to the host document as 'hist' resources.
void storeHeaderInHost(PluginGlobals& g);
