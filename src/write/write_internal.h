// Header building and rewriting for a save, and the sample encoding: pure
// functions on cards and rows that tests drive directly.
#pragma once

#include <cstdint>

#include "entry/globals.h"

// Columns 10-29 blanked and `value` right-justified to end in column 29;
// keyword, indicator and comment stay.
void setCardValue(char* card, const char* value);
// The card blanked and `text` placed from column 0.
void replaceCard(char* card, const char* text);
// "KEYWORD = value" in fixed format, no comment.
void formatCard(char* card, const char* keyword, const char* value);

// A one-block header for an image with no stored one: 8 or 16 bits, NAXIS 2
// for one plane and 3 (NAXIS3 = planes) otherwise.
void buildNewHeader(const FormatRecord* fr, char* block);

// The document's 'hist' cards into the store; sets headerLength and headerBlocks.
bool loadStoredHeader(PluginGlobals& g);
// The stored cards brought into line with the image to be written; sets
// gImage.isCube and gImage.bzero. False when there is no memory to grow.
bool rewriteStoredHeader(PluginGlobals& g);
// The store holds a header that can describe the data (SIMPLE first, BITPIX,
// NAXIS, NAXIS1, NAXIS2 and END present).
bool storedHeaderUsable();

// One row of host samples encoded in place as FITS: 16-bit samples are
// written as u - 32768 when `offset` is set and as u otherwise, big-endian.
void encodeRow(void* row, int64_t samples, int sampleBytes, bool offset);
