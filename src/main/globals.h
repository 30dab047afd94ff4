// The main edition's record kept between calls, and its module-wide image state.
#pragma once

#include <cstdint>

#include "shared/core.h"

struct GzipStream;

// What a save carries from the document's source file, planned before the
// write and held until its end (write/carry.h).
struct CarryPlan {
  bool whole;            // the other HDUs are copied around the image
  bool planes;           // and the planes of the cube the document did not open
  bool open;             // `file` is the source, open for reading
  intptr_t file;
  GzipStream* stream;    // a gzip source's inflater, else null
  unsigned char* buffer; // the copies' chunk, had with the plan
  int64_t bufferBytes;
  int64_t position;      // in the source's FITS file
  int64_t imageStart;    // the edited HDU's first byte in the FITS file
  int64_t imageData;     // its data's first byte
  int64_t imageEnd;      // the byte after its padded data
  int64_t carriedEnd;    // the byte after the last HDU carried after it (its fill written when missing)
  // What follows the last HDU carried when it is not one that can be copied.
  int64_t tailBytes;
  int64_t tailHdu;
  int tailWhy;
  char tailDetail[120];
  int64_t fitsBytes;     // the FITS file's length
  int64_t planeBytes;    // one stored plane of the image
  int64_t firstPlane;    // 0-based, of the planes the document holds
  int64_t planesOpened;
  int64_t planesTotal;
  // The edited image's encoding as its source header states it (read with
  // the walk, so the digest vouches for it): a 32-bit document saved with its
  // samples still fitting is written back in it (write/exact_save.h).
  bool exact;            // the save keeps the source's encoding
  int16_t bitpix;
  double bscale, bzero;
  bool hasBlank;
  int64_t blank;
  char scaleCards[3][80];  // the source's BSCALE, BZERO and BLANK cards as read
  bool hasScaleCard[3];
};

// The main edition keeps between calls only the plan of a save's copies:
// the header of the current open or save is in the store (header_store.h).
struct PluginGlobals : PluginCore {
  CarryPlan carry;
};

// The image of the current open or save (one per loaded library).
struct ImageState {
  int16_t hostSampleBytes;  // 1 or 2; 4 for a 32-bit document
  bool floatDocument;       // the host holds float32 physical values (BITPIX 32, 64, -32, -64)
  int16_t fileSampleBytes;  // |BITPIX| / 8
  int16_t planes;           // planes handed to the host
  int64_t dataBytes;        // bytes of the data array that is read
  int64_t dataOffset;       // where the data array starts in the FITS file
  int64_t skipBytes;        // data before the first plane opened (a plane a script chose)
  bool tiled;               // the image is tile-compressed: its data come decoded
  double bzero;             // BZERO when reading
  double bscale;
  int64_t blank;            // BLANK of integer data
  bool hasBlank;
  int16_t bitpix;           // as the header says
  bool isFloat;             // BITPIX -32 or -64
  bool topDown;             // ROWORDER = 'TOP-DOWN': file row 0 is the top row
  int64_t fileLength;       // measured by path; keeps its last value when that fails
  bool fileLengthKnown;     // fileLength was measured for the current open
  // What the open records of where the image came from (main/source_record.h).
  uint64_t headerDigest;    // of every header the walk read, as read
  int64_t hdu;              // the image's HDU, 0 the primary
  int64_t planesTotal;      // of the image in the file
  int64_t firstPlane;       // 0-based, the first plane opened
  int64_t naxis;
};

extern ImageState gImage;

// Steps of the main edition, one per selector that does something.
void ReadPrepare(PluginGlobals& g);
void ReadStart(PluginGlobals& g);
void ReadContinue(PluginGlobals& g);
void ReadFinish(PluginGlobals& g);
void FilterFile(PluginGlobals& g);
void OptionsStart(PluginGlobals& g);
void EstimateStart(PluginGlobals& g);
void WritePrepare(PluginGlobals& g);
void WriteStart(PluginGlobals& g);
void WriteFinish(PluginGlobals& g);
