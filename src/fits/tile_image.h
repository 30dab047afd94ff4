// Tile-compressed images: a BINTABLE with ZIMAGE = T holding an image
// (ZBITPIX, ZNAXIS, ZNAXISn) cut into tiles of ZTILEn pixels (default: one
// image row each), one tile per table row, first axis fastest, edge tiles cut
// short. Each row's COMPRESSED_DATA descriptor points into the heap at the
// tile's bytes, coded by ZCMPTYPE: RICE_1 (blocks of BLOCKSIZE differences
// of BYTEPIX-byte integers), GZIP_1 (gzip of the big-endian pixels), GZIP_2
// (the same after grouping the pixels' bytes by significance), PLIO_1 (an
// IRAF line list of 16-bit words), HCOMPRESS_1 (the H-transform, see
// hcompress.cpp; ZNAME 'SMOOTH' asks for smoothing) or NOCOMPRESS (the
// pixels themselves).
// A tile that could not be coded so stands in GZIP_COMPRESSED_DATA (gzip of
// its pixels) or UNCOMPRESSED_DATA (its pixels) instead.
//
// Floating-point images are usually quantised: the tile holds 32-bit
// integers I, and value = (I - R + 0.5) x ZSCALE + ZZERO, where R is 0 for
// NO_DITHER and else the next number of a fixed sequence, started per tile
// from ZDITHER0 and the tile's row. I equal to the null value (ZBLANK) is a
// NaN; with SUBTRACTIVE_DITHER_2 the reserved I of -2147483646 is an exact 0.
//
// tile_header.cpp reads the header (parseTiledImage) and makes the plain one
// (makePlainImageHeader); tile_image.cpp decodes (tileStream*); the codecs
// stand in tile_codecs.cpp and hcompress.cpp.
//
// The decoder hands out the image array a plain image HDU of BITPIX = ZBITPIX
// would hold: big-endian samples, first axis fastest; integer nulls keep the
// ZBLANK value (the plain header says BLANK = ZBLANK).
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/deflate_coders.h"

enum TileResult : int {
  kTileOk = 0,
  kTileNotCompressed,  // not a BINTABLE with ZIMAGE = T
  kTileBadHeader,      // a keyword or column missing, malformed or out of range
  kTileUnsupported,    // an unknown ZCMPTYPE, or options this decoder does not take
  kTileTruncated,      // the data end before the table or heap the header describes
  kTileBadTile,        // a tile's bytes do not decode to its pixels
  kTileNoMemory,
  kTileReadError,      // the read callback failed
};

enum TileCodec : int { kCodecRice, kCodecGzip1, kCodecGzip2, kCodecPlio, kCodecNone, kCodecHcompress };

enum TileQuantize : int {
  kQuantizeNone,       // integers, or floats stored as they are
  kQuantizeNoDither,
  kQuantizeDither1,    // SUBTRACTIVE_DITHER_1
  kQuantizeDither2,    // SUBTRACTIVE_DITHER_2: zeros kept exact
};

constexpr int kTileMaxAxes = 9;
constexpr int kTileMessageBytes = 200;
// What the decoder holds at most of the table rows it needs, and of tiles'
// bytes (and tiles) read ahead for a source that only goes forward. Files
// writers make need a small part of each: a 32767 x 32767 image in tiles of
// 100 x 100 has 107584 tiles.
constexpr int64_t kTileTableMax = int64_t(64) << 20;
constexpr int64_t kTileHeldHeapMax = int64_t(256) << 20;
constexpr int64_t kTileHeldTilesMax = int64_t(2) << 20;

// Threads the decoder may run tiles on, handed in by the caller (the
// platform layer makes them): at most `count` at once, decoding the rows of
// tiles after those the reads hand out; they touch only the decoder's own
// buffers (the caller's read callback runs on the calling thread alone), and
// tileStreamEnd joins them all.
struct TileThreads {
  int count;                                      // threads at work at most, the caller's among them
  void* (*start)(void (*run)(void*), void* arg);  // a started thread, or null when none could be made
  void (*join)(void* thread);                     // waits for it and frees it
};

// Decoded and compressed bytes the threads hold at most at once.
constexpr int64_t kTileBatchBytesMax = int64_t(16) << 20;

// A table column, as TFORMn and its place in the row give it.
struct TileColumn {
  bool present;
  bool descriptor;      // P (32-bit) or Q (64-bit) array descriptor into the heap
  char type;            // element type: B I J K E D (the array's for a descriptor)
  int elementBytes;     // of `type`
  int descriptorBytes;  // 8 for P, 16 for Q; 0 for a plain column
  int64_t offset;       // from the start of the row
};

struct TiledImage {
  int zbitpix;                     // 8, 16, 32, 64, -32 or -64
  int naxis;                       // ZNAXIS
  int64_t axis[kTileMaxAxes];      // ZNAXISn
  int64_t tile[kTileMaxAxes];      // ZTILEn, at most the axis
  int64_t tilesAlong[kTileMaxAxes];
  int64_t tileCount;               // = table rows
  int64_t tilePixelsMax;           // pixels of a whole tile
  int sampleBytes;                 // |ZBITPIX| / 8
  int64_t imageBytes;              // the uncompressed array
  int64_t bandBytes;               // one row of tiles, full width: what the decoder holds

  TileCodec codec;
  int riceBlockSize;               // BLOCKSIZE, 16 or 32 (default 32)
  int riceBytePix;                 // BYTEPIX, 1, 2 or 4 (default 4)
  bool hcompressSmooth;            // HCOMPRESS_1 SMOOTH not 0
  TileQuantize quantize;
  bool quantized;                  // floating point held as scaled integers (ZSCALE given)
  int64_t ditherSeed;              // ZDITHER0 (1 when absent); 1..10000 where dithering uses it
  int64_t plioBias;                // PLIO values less this are the samples: 32768 for unsigned 16-bit data

  bool hasBlank;                   // ZBLANK keyword
  int64_t blank;
  bool hasScale, hasZero;          // ZSCALE, ZZERO keywords
  double scale, zero;
  TileColumn compressed, gzipCompressed, uncompressed;  // COMPRESSED_DATA and the fallbacks
  TileColumn scaleColumn, zeroColumn, blankColumn;      // ZSCALE, ZZERO, ZBLANK columns

  int64_t rowBytes;                // NAXIS1
  int64_t rows;                    // NAXIS2
  int64_t pcount;                  // PCOUNT
  int64_t heapOffset;              // THEAP, from the start of the data
  int64_t heapBytes;               // heap bytes from heapOffset to the end of the data
  int64_t dataBytes;               // NAXIS1 x NAXIS2 + PCOUNT

  bool fromPrimary;                // ZSIMPLE present: fpack took the file's primary array
};

// Reads the compressed HDU's header (`cardCount` cards of 80 bytes, END
// among them or not). `dataBytesAvailable` is what the file holds from the
// start of the table on (-1 when unknown); a table and heap that need more
// are refused as truncated. On failure answers a TileResult with the reason
// in `message` (kTileMessageBytes).
int parseTiledImage(const char* cards, int64_t cardCount, int64_t dataBytesAvailable,
                    TiledImage* image, char* message);

// Reads `bytes` at `offset` from the start of the table's data (rows, then
// heap): the count read (short at the end of the file), -1 on error.
using TileReadAt = int64_t (*)(void* context, int64_t offset, void* buffer, int64_t bytes);

struct TileStream {
  const TiledImage* image;
  TileReadAt readAt;
  void* context;
  int64_t endBytes;           // of the image array handed out: the planes opened
  int64_t endLines;           // the lines (first-axis rows) they make
  int64_t tableRows;          // the table's rows held: the tiles that hold those lines
  unsigned char* table;       // those rows (tableRows x NAXIS1 bytes)
  unsigned char* band;        // the decoded lines of a row of tiles that are handed out: bandBytes
  int64_t bandBytes;
  unsigned char* compressed;  // one tile's heap bytes: the largest tile's
  int64_t compressedCapacity;
  unsigned char* held;        // for a forward-only source read out of order: the tiles' bytes
  int64_t* heldAt;            // and where each tile's stand in them (else both null)
  unsigned char* chunk;       // inflated bytes on their way into the band
  const DeflateCoders* coders;  // who inflates gzip tiles (zlib's when null)
  void* inflater;             // their state, made at the first gzip tile
  bool inflaterFailed;        // it could not be made
  struct HcompressScratch* hcompress;  // HCOMPRESS_1 buffers, made at the first such tile
  const TileThreads* threads;  // where rows of tiles decode ahead, in batches (null: one at a time)
  struct TileBatch* batch;    // their rows of tiles, made at the first batch
  int64_t bandIndex;          // band held in `band`, -1 when none
  int64_t position;           // bytes of the image array handed out
  int error;
  char message[kTileMessageBytes];
};

// Reads the table rows of the tiles that hold the first `wantBytes` of the
// image array (all of it when -1) and checks their descriptors against the
// heap before any pixel is decoded. The image must outlive the stream. On
// failure answers a TileResult with the reason in s.message; tileStreamEnd
// still has to be called.
//
// Only those bytes are handed out, and only they are decoded: a tile deeper
// than the planes opened is decoded as far as their last pixel (the pixels
// of a tile in tile order are the image array's in its order, so they are
// its first ones). Memory: those table rows (fpack writes 8 bytes a tile for
// integers, 32 for quantised floats; more than kTileTableMax is refused), a
// row of tiles of the lines handed out, the largest tile's heap bytes, with
// gzip tiles zlib's state and a 16 KB chunk, and with HCOMPRESS_1 tiles about
// 1.6 times the largest tile's values in 32-bit (64-bit for coefficients
// beyond 32 bits).
//
// Reads: the table, then each tile's bytes in table order, which writers lay
// out in heap order. Tiles more than one plane deep with several rows of
// tiles per plane are decoded again for each plane, so their bytes are read
// again. With `forwardOnly` (a gzip source, which starts over to go back),
// tiles whose bytes would be read out of order are read once in heap order
// and held, up to kTileHeldHeapMax; more is refused with a message.
int tileStreamBegin(TileStream& s, const TiledImage& image, TileReadAt readAt, void* context,
                    int64_t wantBytes = -1, bool forwardOnly = false, const DeflateCoders* coders = nullptr);

// The next `bytes` of the image array into `out`, tiles decoded as the rows
// reach them. Answers the count delivered (less than asked only at the end
// of the bytes begun for), or -1 on an error, recorded in s.error and s.message; a
// broken tile's row of tiles is never handed out. Every call after an error
// answers -1.
int64_t tileStreamRead(TileStream& s, void* out, int64_t bytes);

// Rows of tiles are decoded ahead on `threads` (null: one at a time, as
// before), the bytes handed out the same. Ignored with fewer than two
// threads or a single tile. Call after tileStreamBegin, before a read.
void tileStreamUseThreads(TileStream& s, const TileThreads* threads);

void tileStreamEnd(TileStream& s);

// The compressed HDU's header made a plain IMAGE extension header:
// XTENSION = 'IMAGE', BITPIX = ZBITPIX, NAXIS, NAXISn = ZNAXISn, PCOUNT = 0,
// GCOUNT = 1, then every other card in its order, ZBLANK made BLANK for an
// integer image, END, blanks to whole blocks. The table's and compression's
// own keywords go, and so do CHECKSUM and DATASUM (stale) and the EXTNAME
// 'COMPRESSED_IMAGE' that compressors give the table. `out` holds
// `outCapacity` bytes; plainHeaderCapacity tells how many suffice.
// Answers the bytes written (whole blocks), or -1 with the reason in `message`.
int64_t plainHeaderCapacity(int64_t cardCount);
int64_t makePlainImageHeader(const char* cards, int64_t cardCount, const TiledImage& image,
                             char* out, int64_t outCapacity, char* message);
