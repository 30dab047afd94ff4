// The main edition's record kept between calls, and its module-wide image state.
#pragma once

#include <cstdint>

#include "shared/core.h"

// The main edition keeps nothing of its own between calls: the header of
// the current open or save is in the store (header_store.h).
struct PluginGlobals : PluginCore {};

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
