// Where a document came from, kept with it as a resource of the module's own
// ('SVsr', never a 'hist' card, never written into a header): the file as
// the host named it, its size and modification time, a digest of every
// header the open walked, which HDU and which planes were opened. A save
// that finds the source unchanged carries the rest of the file.
#pragma once

#include <cstdint>

#include "shared/core.h"

constexpr ResType kSourceRecordType = 0x53567372;  // 'SVsr'

struct SourceRecord {
  char path[256];        // as the host named it
  int64_t fileBytes;     // the host's file, as measured
  int64_t fileTime;      // its modification time, as the platform tells it
  int64_t fitsBytes;     // of the FITS file (inflated for a gzip stream)
  uint64_t headerDigest; // headers 0 to `hdu`, as read
  int64_t hdu;           // the image's HDU, 0 the primary
  int64_t firstPlane;    // 0-based first plane opened
  int64_t planesOpened;
  int64_t planesTotal;   // planes of the image in the file
  int64_t naxis;         // of the image as stored
  int64_t columns, rows;
  int16_t bitpix;        // as stored
  bool tiled;            // the image is tile-compressed
  bool gzip;             // the file is a gzip stream
  bool plainValues;      // stored values are the physical ones: BSCALE 1, BZERO 0, no BLANK
};

// The size and modification time of a file by path; false when it is not there.
bool statFile(const char* path, int64_t* bytes, int64_t* time);

// Adds the record to the host's document, replacing any earlier one;
// false when the host cannot take it (the document then has none).
bool storeSourceRecord(const FormatRecord* fr, const SourceRecord& record);
// The document's record; false when it has none (or one this version cannot read).
bool loadSourceRecord(const FormatRecord* fr, SourceRecord* record);
