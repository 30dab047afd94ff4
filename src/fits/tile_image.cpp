// Decoding a tile-compressed image: the table rows of the planes handed out,
// then their tiles, a row of tiles at a time, into the image array.
#include "fits/tile_image.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/byte_order.h"
#include "codec/failure.h"
#include "codec/hcompress.h"
#include "codec/plio_decode.h"
#include "codec/rice_decode.h"
#include "fits/card.h"
#include "fits/tile_internal.h"

// The parallel decoder's state (see runBatch).
struct BandSlot {
  int64_t band;
  unsigned char* lines;                 // bandBytes
  std::vector<unsigned char> bytes;     // its tiles' bytes read here
  std::vector<int64_t> at;              // each tile's offset in `bytes`, -1 where held
  std::vector<const unsigned char*> in; // each tile's bytes
  int error;
  char message[kTileMessageBytes];
};

struct BatchHalf;
struct TileWorker {
  TileStream scratch;  // its own inflate state, chunk and HCOMPRESS buffers
  BatchHalf* half;     // the rows of tiles it takes
};

// Rows of tiles read for the threads at one time; two of them take turns,
// one handed out while the threads decode the other.
struct BatchHalf {
  std::vector<BandSlot> slots;
  int64_t used;        // slots filled
  int64_t nextLine;    // the line the next batch starts at, -1 when none follows on
  bool valid;          // filled for the lines after the other half's
  bool running;        // its threads started and not yet joined
  std::vector<void*> started;
  std::atomic<int64_t> next;
  std::atomic<bool> stop;
};

struct TileBatch {
  BatchHalf half[2];
  std::vector<TileWorker> workers;
  int current;      // the half handed out from
  int64_t serving;  // its slot handed out from, -1 before the first
};

namespace {

constexpr int64_t kInflateChunkBytes = 16 * 1024;

long long ll(int64_t v) { return static_cast<long long>(v); }

// Descriptor (count, offset) of a data column in a table row.
void readDescriptor(const unsigned char* row, const TileColumn& c, int64_t* count, int64_t* offset) {
  const unsigned char* p = row + c.offset;
  if (c.descriptorBytes == 8) {
    *count = int32_t(loadBig32(p));
    *offset = int32_t(loadBig32(p + 4));
  } else {
    *count = int64_t(loadBig64(p));
    *offset = int64_t(loadBig64(p + 8));
  }
}

double readPlainReal(const unsigned char* row, const TileColumn& c) {
  const uint64_t u = loadBig(row + c.offset, c.elementBytes);
  if (c.type == 'E') {
    uint32_t u32 = uint32_t(u);
    float f;
    std::memcpy(&f, &u32, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

int64_t readPlainInteger(const unsigned char* row, const TileColumn& c) {
  const uint64_t u = loadBig(row + c.offset, c.elementBytes);
  switch (c.elementBytes) {
    case 1: return int64_t(u);
    case 2: return int16_t(uint16_t(u));
    case 4: return int32_t(uint32_t(u));
    default: return int64_t(u);
  }
}

enum TileSource { kFromCompressed, kFromGzip, kFromRaw };

// The column a tile's bytes stand in: the first of COMPRESSED_DATA,
// GZIP_COMPRESSED_DATA and UNCOMPRESSED_DATA with a count, or none.
struct TileBytes {
  const TileColumn* column;
  TileSource source;
  int64_t offset;  // in the heap
  int64_t bytes;
};

TileBytes tileBytesOf(const TiledImage& im, const unsigned char* row) {
  TileBytes b{nullptr, kFromCompressed, 0, 0};
  const TileColumn* candidates[] = {&im.compressed, &im.gzipCompressed, &im.uncompressed};
  const TileSource sources[] = {kFromCompressed, kFromGzip, kFromRaw};
  for (int c = 0; c < 3; ++c) {
    if (!candidates[c]->present) continue;
    int64_t count, offset;
    readDescriptor(row, *candidates[c], &count, &offset);
    if (count > 0) return TileBytes{candidates[c], sources[c], offset, count * candidates[c]->elementBytes};
  }
  return b;
}

struct TilePlace {
  int64_t index;    // table row, from 0
  int64_t width;    // pixels along the first axis
  int64_t pixels;   // of the whole tile
  int64_t wanted;   // the first pixels, in tile order, the band holds
  unsigned char* first;  // its first slot in the band
};

int64_t bandWidthOf(const TiledImage& im) { return im.axis[0]; }
int64_t lineBytesOf(const TiledImage& im) { return im.axis[0] * im.sampleBytes; }

// Lines are the image's rows of the first axis, numbered over axes 2 and up
// (the image array's order). A band is the tiles that share their place
// along axes 2 and up; it holds its lines in tile order, which is the order
// of their numbers, so the lines below a count are a prefix of every band.

// The band of `line` and the line's place in it.
int64_t bandOfLine(const TiledImage& im, int64_t line, int64_t* lineInBand) {
  int64_t rest = line, band = 0, bandStride = 1, inBand = 0, lineStride = 1;
  for (int k = 1; k < im.naxis; ++k) {
    const int64_t i = rest % im.axis[k];
    rest /= im.axis[k];
    const int64_t b = i / im.tile[k];
    const int64_t start = b * im.tile[k];
    const int64_t extent = std::min(im.axis[k] - start, im.tile[k]);
    band += b * bandStride;
    bandStride *= im.tilesAlong[k];
    inBand += (i - start) * lineStride;
    lineStride *= extent;
  }
  *lineInBand = inBand;
  return band;
}

// The number of band `band`'s `k`-th line (tile order), and its line count.
int64_t lineOfBand(const TiledImage& im, int64_t band, int64_t k, int64_t* bandLines) {
  int64_t restBand = band, restK = k, line = 0, stride = 1, lines = 1;
  for (int a = 1; a < im.naxis; ++a) {
    const int64_t b = restBand % im.tilesAlong[a];
    restBand /= im.tilesAlong[a];
    const int64_t start = b * im.tile[a];
    const int64_t extent = std::min(im.axis[a] - start, im.tile[a]);
    const int64_t i = restK % extent;
    restK /= extent;
    line += (start + i) * stride;
    stride *= im.axis[a];
    lines *= extent;
  }
  *bandLines = lines;
  return line;
}

// How many of band `band`'s lines come before line `endLine`.
int64_t bandLinesBefore(const TiledImage& im, int64_t band, int64_t endLine) {
  int64_t lines;
  lineOfBand(im, band, 0, &lines);
  int64_t lo = 0, hi = lines;  // the answer is in [lo, hi]
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    int64_t unused;
    if (lineOfBand(im, band, mid, &unused) < endLine) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The bytes of a gzip member's header at `in` (RFC 1952), 0 when they are
// not one; `why` says what is wrong.
int64_t gzipHeaderBytes(const DeflateCoders& c, const unsigned char* in, int64_t n, char* why, size_t whyBytes) {
  if (n < 10 || in[0] != 0x1F || in[1] != 0x8B) return 0;
  if (in[2] != 8 || (in[3] & 0xE0)) {
    std::snprintf(why, whyBytes, "gzip data have an unknown method %d or flags 0x%02X", in[2], in[3]);
    return 0;
  }
  const unsigned flags = in[3];
  int64_t at = 10;
  if (flags & 0x04) {
    if (n < at + 2) return 0;
    at += 2 + (in[at] | in[at + 1] << 8);
  }
  for (unsigned f : {0x08u, 0x10u}) {
    if (!(flags & f)) continue;
    while (at < n && in[at] != 0) ++at;
    ++at;
  }
  if (flags & 0x02) {
    if (at + 2 > n) return 0;
    const unsigned stated = in[at] | in[at + 1] << 8, computed = c.crc32(0, in, size_t(at)) & 0xFFFF;
    if (stated != computed) {
      std::snprintf(why, whyBytes, "gzip data have a header CRC %04X where their header gives %04X", stated, computed);
      return 0;
    }
    at += 2;
  }
  if (at > n) {
    std::snprintf(why, whyBytes, "gzip data end inside their header");
    return 0;
  }
  return at;
}

uint32_t little32At(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Inflates a zlib stream (RFC 1950, which some writers put in place of a
// gzip member) into the tile's slots with zlib, which checks its Adler-32.
bool inflateZlibTile(TileStream& s, const unsigned char* in, int64_t inBytes, ByteScatter& scatter, char* why,
                     size_t whyBytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) {
    std::snprintf(why, whyBytes, "no memory for inflating");
    return false;
  }
  if (inBytes > int64_t(UINT32_MAX)) {
    inflateEnd(&z);
    std::snprintf(why, whyBytes, "zlib data of %lld bytes exceed the 4 GiB zlib takes at once", ll(inBytes));
    return false;
  }
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(inBytes);
  const int64_t expected = scatter.pixels * scatter.elementBytes;
  bool ok = true;
  for (;;) {
    if (scatterDone(scatter)) break;
    z.next_out = s.chunk;
    z.avail_out = static_cast<uInt>(kInflateChunkBytes);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const int64_t produced = kInflateChunkBytes - z.avail_out;
    if (produced > 0 && !scatterBytes(scatter, s.chunk, produced)) {
      std::snprintf(why, whyBytes, "gzip data inflate to more than the %lld bytes of its pixels", ll(expected));
      ok = false;
    } else if (rc == Z_STREAM_END) {
      break;
    } else if (rc == Z_MEM_ERROR) {
      std::snprintf(why, whyBytes, "no memory for inflating");
      ok = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::snprintf(why, whyBytes, "gzip data are corrupt (zlib: %s)", z.msg ? z.msg : "invalid data");
      ok = false;
    } else if (produced == 0 && z.avail_in == 0) {
      std::snprintf(why, whyBytes, "gzip data end after %lld of %lld bytes", ll(scatter.taken), ll(expected));
      ok = false;
    }
    if (!ok) break;
  }
  inflateEnd(&z);
  return ok;
}

// Inflates the tile's bytes into its slots; false with the reason in `why`.
// A gzip member is inflated by the stream's coders, its CRC and length
// checked as zlib checks them.
bool inflateTile(TileStream& s, const unsigned char* in, int64_t inBytes, ByteScatter& scatter, char* why,
                 size_t whyBytes) {
  const DeflateCoders& c = codersOr(s.coders);
  const int64_t header = gzipHeaderBytes(c, in, inBytes, why, whyBytes);
  if (header == 0) {
    if (why[0]) return false;
    return inflateZlibTile(s, in, inBytes, scatter, why, whyBytes);
  }
  if (!s.inflater) {
    s.inflater = c.inflateNew();
    if (!s.inflater) {
      s.inflaterFailed = true;
      return false;
    }
  } else if (!c.inflateReset(s.inflater)) {
    std::snprintf(why, whyBytes, "the inflate state could not be reset");
    return false;
  }
  CoderBuffers b{in + header, size_t(inBytes - header), nullptr, 0};
  const int64_t expected = scatter.pixels * scatter.elementBytes;
  uint32_t crc = 0, length = 0;
  for (;;) {
    // Pixels in byte order come whole once the band's share is in.
    if (scatterDone(scatter)) return true;
    b.out = s.chunk;
    b.outBytes = size_t(kInflateChunkBytes);
    const char* coderWhy = "invalid data";
    const int rc = c.inflate(s.inflater, b, &coderWhy);
    const int64_t produced = kInflateChunkBytes - int64_t(b.outBytes);
    if (produced > 0) {
      crc = c.crc32(crc, s.chunk, size_t(produced));
      length += uint32_t(produced);
      if (!scatterBytes(scatter, s.chunk, produced)) {
        std::snprintf(why, whyBytes, "gzip data inflate to more than the %lld bytes of its pixels", ll(expected));
        return false;
      }
    }
    if (rc == kCoderEnd) break;
    if (rc == kCoderNoMemory) {
      std::snprintf(why, whyBytes, "no memory for inflating");
      return false;
    }
    if (rc == kCoderCorrupt) {
      std::snprintf(why, whyBytes, "gzip data are corrupt (%s: %s)", c.library, coderWhy);
      return false;
    }
    if (produced == 0 && b.inBytes == 0) {
      std::snprintf(why, whyBytes, "gzip data end after %lld of %lld bytes", ll(scatter.taken), ll(expected));
      return false;
    }
  }
  if (b.inBytes < 8) {
    std::snprintf(why, whyBytes, "gzip data end before their CRC and length");
    return false;
  }
  if (little32At(b.in) != crc || little32At(b.in + 4) != length) {
    std::snprintf(why, whyBytes, "gzip data are corrupt (their CRC32 %08X or length %u differ from the inflated bytes' %08X, %u)",
                  little32At(b.in), little32At(b.in + 4), crc, length);
    return false;
  }
  if (scatter.taken != expected) {
    std::snprintf(why, whyBytes, "gzip data inflate to %lld bytes, not the %lld of its %lld pixels", ll(scatter.taken),
                  ll(expected), ll(scatter.pixels));
    return false;
  }
  return true;
}

// Decodes tile `t` into the band; its bytes are `given` when not null (read
// ahead by the thread that calls the host), else read here.
bool decodeTile(TileStream& s, const TilePlace& t, const unsigned char* given) {
  const TiledImage& im = *s.image;
  const unsigned char* row = s.table + t.index * im.rowBytes;
  const TileBytes tb = tileBytesOf(im, row);
  const long long tileNumber = ll(t.index + 1);
  if (!tb.column)  // tileStreamBegin has refused this already
    return keepFirstFailure(s, kTileBadTile, "tile %lld has no bytes in any data column", tileNumber) == kTileOk;
  const int64_t bytes = tb.bytes;
  const unsigned char* in = s.compressed;
  if (given) {
    in = given;
  } else if (s.heldAt) {
    in = s.held + s.heldAt[t.index];
  } else {
    const int64_t got = s.readAt(s.context, im.heapOffset + tb.offset, s.compressed, bytes);
    if (got < 0) {
      keepFirstFailure(s, kTileReadError, "tile %lld: reading its %lld bytes from the heap failed", tileNumber, ll(bytes));
      return false;
    }
    if (got < bytes) {
      keepFirstFailure(s, kTileTruncated, "tile %lld: the heap ends after %lld of its %lld bytes (the file is truncated)",
                 tileNumber, ll(got), ll(bytes));
      return false;
    }
  }

  const TileSource source = tb.source;
  const int slot = im.sampleBytes;
  const bool staged = source == kFromCompressed && im.quantized;
  // The convention numbers the seed 1..10000, the start of the 10000-number
  // sequence; no other value names one. Writers put 0 where no tile is
  // dithered (all stored uncompressed), so only a dithered tile asks.
  if (staged && (im.quantize == kQuantizeDither1 || im.quantize == kQuantizeDither2) &&
      (im.ditherSeed < 1 || im.ditherSeed > kDitherCount)) {
    keepFirstFailure(s, kTileBadHeader, "tile %lld is dithered from ZDITHER0 %lld, outside 1..%d", tileNumber,
               ll(im.ditherSeed), kDitherCount);
    return false;
  }
  const int element = staged ? 4 : im.sampleBytes;
  char why[kTileMessageBytes - 40];
  why[0] = '\0';
  bool ok = true;
  const TileCodec codec = source == kFromCompressed ? im.codec : source == kFromGzip ? kCodecGzip1 : kCodecNone;
  if (codec == kCodecRice || codec == kCodecPlio || codec == kCodecHcompress) {
    int64_t lo = INT32_MIN, hi = INT32_MAX;
    if (!staged) {
      switch (im.zbitpix) {
        case 8: lo = 0, hi = 255; break;
        case 16: lo = INT16_MIN, hi = INT16_MAX; break;
        case 64: lo = INT64_MIN, hi = INT64_MAX; break;
        default: break;
      }
    }
    // Lossy HCOMPRESS_1 can step past the 32-bit range of quantised values:
    // funpack and astropy keep the low 32 bits, and so do we.
    if (staged && codec == kCodecHcompress) lo = INT64_MIN, hi = INT64_MAX;
    const int64_t bias = codec == kCodecPlio ? im.plioBias : 0;
    PixelSink sink = makePixelSink(t.first, slot, element, t.width, bandWidthOf(im), lo + bias, hi + bias);
    sink.bias = bias;
    sink.keep = t.wanted;
    // Lossy HCOMPRESS_1 steps past the range where the image saturates (the
    // cores of bright stars): the original lay inside, so the nearer bound
    // is the value nearest it. funpack and astropy clamp 16-bit values so
    // (they wrap 32-bit ones, which turns a saturated star most negative)
    // and refuse 8-bit ones, as we do.
    sink.clamp = codec == kCodecHcompress && !staged && (im.zbitpix == 16 || im.zbitpix == 32);
    // HCOMPRESS_1 decodes a tile whole (its transform spans every line);
    // the sink keeps the lines handed out.
    ok = codec == kCodecRice
             ? riceDecode(in, bytes, t.pixels, im.riceBytePix, im.riceBlockSize, sink, why, sizeof why)
         : codec == kCodecPlio
             ? plioDecode(in, bytes / 2, t.pixels, sink, why, sizeof why)
             : hcompressDecodeTile(in, bytes, t.pixels / t.width, im.hcompressSmooth, &s.hcompress, sink, why,
                                   sizeof why);
    if (ok && codec == kCodecPlio && bytes % 2 != 0) {
      std::snprintf(why, sizeof why, "PLIO_1 data of %lld bytes are not whole 16-bit words", ll(bytes));
      ok = false;
    }
    if (ok && sink.outOfRange) {
      if (bias) std::snprintf(why, sizeof why, "value %lld is not an unsigned 16-bit value (BZERO 32768)", ll(sink.badValue));
      else std::snprintf(why, sizeof why, "value %lld does not fit ZBITPIX %d", ll(sink.badValue), im.zbitpix);
      ok = false;
    }
  } else {
    ByteScatter scatter = makeByteScatter(t.first, slot, element, codec == kCodecGzip2, t.width, bandWidthOf(im), t.pixels);
    scatter.keep = t.wanted;
    if (codec == kCodecNone) {
      const int64_t expected = t.pixels * element;
      if (bytes != expected) {
        std::snprintf(why, sizeof why, "%lld bytes of %s pixels where its %lld pixels need %lld",
                      ll(bytes), source == kFromRaw ? "UNCOMPRESSED_DATA" : "NOCOMPRESS", ll(t.pixels), ll(expected));
        ok = false;
      } else {
        scatterBytes(scatter, in, t.wanted * element);
      }
    } else {
      ok = inflateTile(s, in, bytes, scatter, why, sizeof why);
      if (!ok && s.inflaterFailed) {
        keepFirstFailure(s, kTileNoMemory, "no memory for inflating tile %lld", tileNumber);
        return false;
      }
    }
  }
  if (!ok) {
    keepFirstFailure(s, kTileBadTile, "tile %lld (%s): %s", tileNumber,
               source == kFromCompressed ? tileCodecName(im.codec) : source == kFromGzip ? "GZIP_COMPRESSED_DATA" : "UNCOMPRESSED_DATA",
               why);
    return false;
  }
  if (staged) {
    Dequantizer d{};
    d.scale = im.scaleColumn.present ? readPlainReal(row, im.scaleColumn) : im.scale;
    d.zero = im.zeroColumn.present ? readPlainReal(row, im.zeroColumn) : (im.hasZero ? im.zero : 0.0);
    d.method = im.quantize;
    d.hasNull = im.blankColumn.present || im.hasBlank;
    d.nullValue = im.blankColumn.present ? readPlainInteger(row, im.blankColumn) : im.blank;
    d.tileIndex = t.index;
    d.ditherSeed = im.ditherSeed;
    d.outBytes = im.sampleBytes;
    dequantizeTile(d, t.first, slot, t.width, bandWidthOf(im), t.wanted);
  }
  return true;
}

// Decodes the lines of band `band` that are handed out into s.band; the
// tiles' bytes are given[k] for its k-th tile when `given` is not null.
bool decodeBand(TileStream& s, int64_t band, const unsigned char* const* given = nullptr) {
  const TiledImage& im = *s.image;
  s.bandIndex = -1;
  int64_t lines;
  lineOfBand(im, band, 0, &lines);
  const int64_t wantedLines = bandLinesBefore(im, band, s.endLines);
  for (int64_t t1 = 0; t1 < im.tilesAlong[0]; ++t1) {
    TilePlace t;
    t.index = t1 + im.tilesAlong[0] * band;
    const int64_t x0 = t1 * im.tile[0];
    t.width = std::min(im.axis[0] - x0, im.tile[0]);
    t.pixels = t.width * lines;
    t.wanted = t.width * wantedLines;
    t.first = s.band + x0 * im.sampleBytes;
    if (!decodeTile(s, t, given ? given[t1] : nullptr)) return false;
  }
  s.bandIndex = band;
  return true;
}

// The tiles' bytes in the order decodeBand asks for them: true when each
// starts at or after the end of the one before, as a stream can give them.
bool readsGoForward(const TileStream& s) {
  const TiledImage& im = *s.image;
  int64_t lastBand = -1, end = 0;
  for (int64_t line = 0; line < s.endLines; ++line) {
    int64_t unused;
    const int64_t band = bandOfLine(im, line, &unused);
    if (band == lastBand) continue;
    lastBand = band;
    for (int64_t t1 = 0; t1 < im.tilesAlong[0]; ++t1) {
      const TileBytes tb = tileBytesOf(im, s.table + (t1 + im.tilesAlong[0] * band) * im.rowBytes);
      if (tb.offset < end) return false;
      end = tb.offset + tb.bytes;
    }
  }
  return true;
}

struct HeapRange {
  int64_t offset, bytes;
  int64_t tile;
};

// Reads the bytes of every tile held in the table once, in heap order, into
// s.held, for a source that cannot go back cheaply.
int holdTiles(TileStream& s) {
  const TiledImage& im = *s.image;
  if (s.tableRows > kTileHeldTilesMax)
    return keepFirstFailure(s, kTileUnsupported,
                      "the tiles' bytes stand out of order in the heap of a file that is read front to back (gzip); "
                      "%lld tiles are more than the %lld this reader orders",
                      ll(s.tableRows), ll(kTileHeldTilesMax));
  std::vector<HeapRange> ranges;
  try {
    ranges.reserve(size_t(s.tableRows));
  } catch (...) {
    return keepFirstFailure(s, kTileNoMemory, "no memory for ordering %lld tiles by their place in the heap", ll(s.tableRows));
  }
  for (int64_t t = 0; t < s.tableRows; ++t) {
    const TileBytes tb = tileBytesOf(im, s.table + t * im.rowBytes);
    ranges.push_back(HeapRange{tb.offset, tb.bytes, t});
  }
  std::sort(ranges.begin(), ranges.end(), [](const HeapRange& a, const HeapRange& b) { return a.offset < b.offset; });
  // The union of the tiles' bytes: what is held, once however many tiles share it.
  int64_t total = 0, coveredTo = 0;
  for (const HeapRange& r : ranges) {
    const int64_t from = std::max(r.offset, coveredTo), to = r.offset + r.bytes;
    if (to > from) total += to - from, coveredTo = to;
  }
  if (total > kTileHeldHeapMax)
    return keepFirstFailure(s, kTileUnsupported,
                      "the tiles' bytes stand out of order in the heap of a file that is read front to back (gzip); "
                      "reading them once would hold %lld bytes, more than the %lld this reader holds",
                      ll(total), ll(kTileHeldHeapMax));
  s.held = static_cast<unsigned char*>(std::malloc(size_t(total > 0 ? total : 1)));
  s.heldAt = static_cast<int64_t*>(std::malloc(size_t(s.tableRows > 0 ? s.tableRows : 1) * sizeof(int64_t)));
  if (!s.held || !s.heldAt)
    return keepFirstFailure(s, kTileNoMemory, "no memory for holding the tiles' %lld bytes", ll(total));
  // Ranges that overlap or touch are read as one.
  int64_t heldBytes = 0;
  size_t i = 0;
  while (i < ranges.size()) {
    const int64_t start = ranges[i].offset;
    int64_t stop = start + ranges[i].bytes;
    size_t j = i + 1;
    while (j < ranges.size() && ranges[j].offset <= stop) stop = std::max(stop, ranges[j].offset + ranges[j].bytes), ++j;
    const int64_t got = s.readAt(s.context, im.heapOffset + start, s.held + heldBytes, stop - start);
    if (got < 0) return keepFirstFailure(s, kTileReadError, "reading %lld bytes of tiles from the heap failed", ll(stop - start));
    if (got < stop - start)
      return keepFirstFailure(s, kTileTruncated, "the heap ends %lld bytes into a run of tiles of %lld bytes (the file is truncated)",
                        ll(got), ll(stop - start));
    for (size_t k = i; k < j; ++k) s.heldAt[ranges[k].tile] = heldBytes + (ranges[k].offset - start);
    heldBytes += stop - start;
    i = j;
  }
  return kTileOk;
}


// ---- Rows of tiles decoded ahead on several threads ----
//
// The calling thread (the host's) reads the next rows of tiles' bytes, as
// many as half of kTileBatchBytesMax holds with their decoded lines, and
// starts the threads on them; they take those rows in order and decode each
// into a buffer of its own while the calling thread hands out the rows of
// the batch before. The threads are joined when the read reaches their
// batch, which is then handed out while they decode the next. Rows go out in
// order as one at a time would; a row that failed stops the threads from
// taking more and is answered when the read reaches it, every row before it
// handed out.

void workerRun(void* arg) {
  TileWorker& w = *static_cast<TileWorker*>(arg);
  BatchHalf& h = *w.half;
  while (!h.stop.load(std::memory_order_acquire)) {
    const int64_t k = h.next.fetch_add(1);
    if (k >= h.used) return;
    BandSlot& slot = h.slots[size_t(k)];
    if (slot.error != kTileOk) break;  // its bytes could not be read: nothing after it is needed
    w.scratch.band = slot.lines;
    w.scratch.error = kTileOk;
    w.scratch.message[0] = '\0';
    if (!decodeBand(w.scratch, slot.band, slot.in.data())) {
      slot.error = w.scratch.error != kTileOk ? w.scratch.error : kTileBadTile;
      std::memcpy(slot.message, w.scratch.message, sizeof slot.message);
      break;
    }
  }
  h.stop.store(true, std::memory_order_release);
}

// Waits for the threads of `h`; a worker whose thread could not be started
// does its share here.
void settle(TileStream& s, BatchHalf& h) {
  if (!h.running) return;
  TileBatch& b = *s.batch;
  for (size_t k = 0; k < h.started.size(); ++k) {
    if (h.started[k]) s.threads->join(h.started[k]);
    else workerRun(&b.workers[k]);
  }
  h.started.clear();
  h.running = false;
}

void launch(TileStream& s, BatchHalf& h) {
  TileBatch& b = *s.batch;
  h.next.store(0);
  h.stop.store(false);
  const size_t threads = size_t(std::min<int64_t>(int64_t(b.workers.size()), h.used));
  h.started.assign(threads, nullptr);
  for (size_t k = 0; k < threads; ++k) {
    b.workers[k].half = &h;
    h.started[k] = s.threads->start(workerRun, &b.workers[k]);
  }
  h.running = true;
}

void freeBatch(TileStream& s) {
  TileBatch* b = s.batch;
  if (!b) return;
  for (BatchHalf& h : b->half) {
    settle(s, h);
    for (BandSlot& slot : h.slots) std::free(slot.lines);
  }
  for (TileWorker& w : b->workers) {
    if (w.scratch.inflater) codersOr(w.scratch.coders).inflateFree(w.scratch.inflater);
    std::free(w.scratch.chunk);
    hcompressScratchFree(w.scratch.hcompress);
  }
  delete b;
  s.batch = nullptr;
}

// Reads band `band`'s tiles' bytes into `slot` on the calling thread; a
// failure is the slot's, answered when the read reaches it.
void fetchBand(TileStream& s, BandSlot& slot, int64_t band) {
  const TiledImage& im = *s.image;
  slot.band = band;
  slot.error = kTileOk;
  slot.message[0] = '\0';
  const size_t tiles = size_t(im.tilesAlong[0]);
  slot.in.assign(tiles, nullptr);
  slot.at.assign(tiles, -1);
  slot.bytes.clear();
  for (size_t t1 = 0; t1 < tiles; ++t1) {
    const int64_t index = int64_t(t1) + im.tilesAlong[0] * band;
    const TileBytes tb = tileBytesOf(im, s.table + index * im.rowBytes);
    if (!tb.column || s.heldAt) continue;  // decodeTile answers the first; the second is held
    const size_t at = slot.bytes.size();
    slot.bytes.resize(at + size_t(tb.bytes));
    const int64_t got = s.readAt(s.context, im.heapOffset + tb.offset, slot.bytes.data() + at, tb.bytes);
    const long long tileNumber = ll(index + 1);
    if (got < 0) {
      slot.error = kTileReadError;
      std::snprintf(slot.message, sizeof slot.message, "tile %lld: reading its %lld bytes from the heap failed", tileNumber,
                    ll(tb.bytes));
      return;
    }
    if (got < tb.bytes) {
      slot.error = kTileTruncated;
      std::snprintf(slot.message, sizeof slot.message,
                    "tile %lld: the heap ends after %lld of its %lld bytes (the file is truncated)", tileNumber, ll(got),
                    ll(tb.bytes));
      return;
    }
    slot.at[t1] = int64_t(at);
  }
  for (size_t t1 = 0; t1 < tiles; ++t1) {
    const int64_t index = int64_t(t1) + im.tilesAlong[0] * band;
    if (slot.at[t1] >= 0) slot.in[t1] = slot.bytes.data() + slot.at[t1];
    else if (s.heldAt) slot.in[t1] = s.held + s.heldAt[index];
  }
}

int64_t bandHeapBytes(const TileStream& s, int64_t band) {
  const TiledImage& im = *s.image;
  if (s.heldAt) return 0;
  int64_t total = 0;
  for (int64_t t1 = 0; t1 < im.tilesAlong[0]; ++t1)
    total += tileBytesOf(im, s.table + (t1 + im.tilesAlong[0] * band) * im.rowBytes).bytes;
  return total;
}

// Reads the rows of tiles from `line` on into `h`, as many as it holds. False
// on no memory (recorded).
bool fillHalf(TileStream& s, BatchHalf& h, int64_t line) {
  const TiledImage& im = *s.image;
  h.used = 0;
  h.nextLine = -1;
  int64_t held = 0, last = -1;
  for (; line < s.endLines; ++line) {
    int64_t unused;
    const int64_t band = bandOfLine(im, line, &unused);
    if (band == last) continue;
    // A row of tiles met again (tiles deeper than a plane) ends the batch;
    // the read then starts another where it stands.
    bool again = false;
    for (int64_t k = 0; k < h.used && !again; ++k) again = h.slots[size_t(k)].band == band;
    if (again) return true;
    const int64_t more = s.bandBytes + bandHeapBytes(s, band);
    if (h.used == int64_t(h.slots.size()) || (h.used > 0 && held + more > kTileBatchBytesMax / 2)) {
      h.nextLine = line;
      return true;
    }
    last = band;
    held += more;
    BandSlot& slot = h.slots[size_t(h.used++)];
    try {
      fetchBand(s, slot, band);
    } catch (...) {
      return keepFirstFailure(s, kTileNoMemory, "no memory for the bytes of a row of tiles") == kTileOk;
    }
    if (slot.error != kTileOk) return true;
  }
  return true;
}

// The slot that holds `band` for the read: the next of the batch handed out,
// else the first of the batch decoded ahead, else a batch read and decoded
// from `line` now; then the batch after it is started. Null on an error
// (recorded).
BandSlot* slotOf(TileStream& s, int64_t band, int64_t line) {
  TileBatch& b = *s.batch;
  BatchHalf* cur = &b.half[b.current];
  if (b.serving + 1 < cur->used && cur->slots[size_t(b.serving + 1)].band == band) {
    ++b.serving;
  } else {
    BatchHalf& ahead = b.half[1 - b.current];
    settle(s, ahead);
    if (ahead.valid && ahead.used > 0 && ahead.slots[0].band == band) {
      b.current = 1 - b.current;
      cur->valid = false;
      cur = &ahead;
    } else {
      ahead.valid = false;
      if (!fillHalf(s, *cur, line)) return nullptr;
      launch(s, *cur);
      settle(s, *cur);
    }
    b.serving = 0;
    cur->valid = true;
    // The batch after this one decodes while this one is handed out.
    BatchHalf& next = b.half[1 - b.current];
    next.valid = false;
    if (cur->nextLine >= 0 && (cur->used == 0 || cur->slots[size_t(cur->used - 1)].error == kTileOk)) {
      if (!fillHalf(s, next, cur->nextLine)) return nullptr;
      if (next.used > 0) {
        launch(s, next);
        next.valid = true;
      }
    }
  }
  BandSlot& slot = cur->slots[size_t(b.serving)];
  if (slot.error != kTileOk) {
    keepFirstFailure(s, slot.error, "%s", slot.message);
    return nullptr;
  }
  return &slot;
}

// The batch's slots and workers; false on no memory (recorded).
bool makeBatch(TileStream& s) {
  const int64_t perBand = s.bandBytes > 0 ? s.bandBytes : 1;
  const int64_t slots = std::max<int64_t>(1, std::min<int64_t>(kTileBatchBytesMax / 2 / perBand, s.tableRows));
  TileBatch* b = nullptr;
  try {
    b = new TileBatch();
    for (BatchHalf& h : b->half) h.slots.resize(size_t(slots));
    b->workers.resize(size_t(s.threads->count));
  } catch (...) {
    delete b;
    return keepFirstFailure(s, kTileNoMemory, "no memory for decoding rows of tiles ahead") == kTileOk;
  }
  s.batch = b;
  b->current = 0;
  b->serving = -1;
  for (BatchHalf& h : b->half) {
    h.used = 0;
    h.nextLine = -1;
    h.valid = false;
    h.running = false;
    for (BandSlot& slot : h.slots) {
      slot.band = -1;
      slot.lines = static_cast<unsigned char*>(std::malloc(size_t(perBand)));
      if (!slot.lines) return keepFirstFailure(s, kTileNoMemory, "no memory for %lld rows of tiles", ll(slots)) == kTileOk;
    }
  }
  for (TileWorker& w : b->workers) {
    w.half = nullptr;
    std::memcpy(static_cast<void*>(&w.scratch), &s, sizeof s);
    w.scratch.inflater = nullptr;
    w.scratch.inflaterFailed = false;
    w.scratch.hcompress = nullptr;
    w.scratch.batch = nullptr;
    w.scratch.compressed = nullptr;
    w.scratch.chunk = s.chunk ? static_cast<unsigned char*>(std::malloc(kInflateChunkBytes)) : nullptr;
    if (s.chunk && !w.scratch.chunk) return keepFirstFailure(s, kTileNoMemory, "no memory for inflating tiles") == kTileOk;
  }
  return true;
}

}  // namespace

int tileStreamBegin(TileStream& s, const TiledImage& im, TileReadAt readAt, void* context, int64_t wantBytes,
                    bool forwardOnly, const DeflateCoders* coders) {
  std::memset(&s, 0, sizeof s);
  s.coders = coders;
  s.image = &im;
  s.readAt = readAt;
  s.context = context;
  s.bandIndex = -1;
  const int64_t lineBytes = lineBytesOf(im);
  s.endBytes = wantBytes < 0 || wantBytes > im.imageBytes ? im.imageBytes : wantBytes;
  s.endLines = (s.endBytes + lineBytes - 1) / lineBytes;
  // The table rows of the bands that hold a line handed out: a prefix.
  const int64_t bands = im.rows / im.tilesAlong[0];
  int64_t lo = 0, hi = bands;  // bands whose first line is handed out
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    int64_t unused;
    if (lineOfBand(im, mid, 0, &unused) < s.endLines) lo = mid + 1;
    else hi = mid;
  }
  s.tableRows = lo * im.tilesAlong[0];
  // A few bytes of stream may claim a tile of any size: its scratch is
  // checked against the cap before anything is held (the stream's header
  // then tells the exact need, checked again per tile).
  if (im.codec == kCodecHcompress) {
    const int64_t lines = im.naxis > 1 ? im.tile[1] : 1;
    const int64_t least = hcompressLeastScratch(lines, im.tile[0]);
    if (least == INT64_MAX)
      return keepFirstFailure(s, kTileUnsupported, "HCOMPRESS_1 tiles of %lld lines of %lld are beyond what this reader decodes",
                              ll(lines), ll(im.tile[0]));
    if (least > kHcompressScratchMax)
      return keepFirstFailure(s, kTileUnsupported,
                              "HCOMPRESS_1 tiles of %lld lines of %lld take at least %lld bytes to decode, more than the "
                              "%lld this reader gives a tile",
                              ll(lines), ll(im.tile[0]), ll(least), ll(kHcompressScratchMax));
  }
  const int64_t tableBytes = im.rowBytes * s.tableRows;
  if (tableBytes > kTileTableMax)
    return keepFirstFailure(s, kTileUnsupported,
                      "the table rows of the planes opened (%lld tiles) take %lld bytes, more than the %lld this reader holds",
                      ll(s.tableRows), ll(tableBytes), ll(kTileTableMax));
  s.table = static_cast<unsigned char*>(std::malloc(size_t(tableBytes > 0 ? tableBytes : 1)));
  if (!s.table) return keepFirstFailure(s, kTileNoMemory, "no memory for the table of %lld tiles (%lld bytes)", ll(s.tableRows), ll(tableBytes));
  const int64_t got = readAt(context, 0, s.table, tableBytes);
  if (got < 0) return keepFirstFailure(s, kTileReadError, "reading the table of the tile-compressed image failed");
  if (got < tableBytes)
    return keepFirstFailure(s, kTileTruncated, "the table of the tile-compressed image ends after %lld of %lld bytes (the file is truncated)",
                      ll(got), ll(tableBytes));

  // Every descriptor inside the heap before a pixel is decoded.
  int64_t largest = 0;
  bool anyGzip = im.codec == kCodecGzip1 || im.codec == kCodecGzip2;
  const TileColumn* columns[] = {&im.compressed, &im.gzipCompressed, &im.uncompressed};
  const char* names[] = {"COMPRESSED_DATA", "GZIP_COMPRESSED_DATA", "UNCOMPRESSED_DATA"};
  for (int64_t t = 0; t < s.tableRows; ++t) {
    const unsigned char* row = s.table + t * im.rowBytes;
    bool any = false;
    for (int c = 0; c < 3; ++c) {
      if (!columns[c]->present) continue;
      int64_t count, offset, bytes;
      readDescriptor(row, *columns[c], &count, &offset);
      if (count < 0 || offset < 0 || !checkedMultiply(count, columns[c]->elementBytes, &bytes) ||
          offset > im.heapBytes || bytes > im.heapBytes - offset)
        return keepFirstFailure(s, kTileBadHeader,
                          "tile %lld: %s descriptor (%lld elements at %lld) points outside the heap of %lld bytes",
                          ll(t + 1), names[c], ll(count), ll(offset), ll(im.heapBytes));
      if (count == 0) continue;
      if (!any && c == 1) anyGzip = true;
      any = true;
      if (bytes > largest) largest = bytes;
    }
    if (!any) return keepFirstFailure(s, kTileBadTile, "tile %lld has no bytes in any data column", ll(t + 1));
  }
  if (forwardOnly && !readsGoForward(s)) {
    const int held = holdTiles(s);
    if (held != kTileOk) return held;
  } else {
    s.compressed = static_cast<unsigned char*>(std::malloc(size_t(largest > 0 ? largest : 1)));
    s.compressedCapacity = largest;
    if (!s.compressed) return keepFirstFailure(s, kTileNoMemory, "no memory for a tile's %lld compressed bytes", ll(largest));
  }
  // A band holds only the lines handed out: a prefix of each (see bandOfLine).
  int64_t bandLines = 0;
  for (int64_t band = 0; band < lo; ++band) bandLines = std::max(bandLines, bandLinesBefore(im, band, s.endLines));
  s.bandBytes = bandLines * lineBytes;
  s.band = static_cast<unsigned char*>(std::malloc(size_t(s.bandBytes > 0 ? s.bandBytes : 1)));
  s.chunk = anyGzip ? static_cast<unsigned char*>(std::malloc(kInflateChunkBytes)) : nullptr;
  if (!s.band || (anyGzip && !s.chunk))
    return keepFirstFailure(s, kTileNoMemory, "no memory for a row of tiles (%lld bytes)", ll(s.bandBytes));
  return kTileOk;
}

int64_t tileStreamRead(TileStream& s, void* out, int64_t bytes) {
  if (s.error != kTileOk) return -1;
  const TiledImage& im = *s.image;
  const int64_t lineBytes = lineBytesOf(im);
  unsigned char* dst = static_cast<unsigned char*>(out);
  int64_t done = 0;
  while (done < bytes && s.position < s.endBytes) {
    const int64_t line = s.position / lineBytes, within = s.position % lineBytes;
    int64_t lineInBand;
    const int64_t band = bandOfLine(im, line, &lineInBand);
    const unsigned char* lines = s.band;
    if (s.threads) {
      if (!s.batch && !makeBatch(s)) return -1;
      TileBatch& b = *s.batch;
      BatchHalf& cur = b.half[b.current];
      BandSlot* slot = b.serving >= 0 && cur.slots[size_t(b.serving)].band == band ? &cur.slots[size_t(b.serving)]
                                                                                   : slotOf(s, band, line);
      if (!slot) return -1;
      lines = slot->lines;
    } else if (band != s.bandIndex && !decodeBand(s, band)) {
      return -1;
    }
    int64_t n = std::min(lineBytes - within, s.endBytes - s.position);
    if (n > bytes - done) n = bytes - done;
    std::memcpy(dst + done, lines + lineInBand * lineBytes + within, size_t(n));
    done += n;
    s.position += n;
  }
  return done;
}

void tileStreamUseThreads(TileStream& s, const TileThreads* threads) {
  if (s.error != kTileOk || !threads || threads->count < 2 || !threads->start || !threads->join) return;
  if (s.image->tileCount <= 1 || s.tableRows <= 1) return;
  s.threads = threads;
}

void tileStreamEnd(TileStream& s) {
  freeBatch(s);
  if (s.inflater) codersOr(s.coders).inflateFree(s.inflater);
  std::free(s.table);
  std::free(s.band);
  std::free(s.compressed);
  std::free(s.chunk);
  std::free(s.held);
  std::free(s.heldAt);
  hcompressScratchFree(s.hcompress);
  s.hcompress = nullptr;
  s.inflater = nullptr;
  s.table = s.band = s.compressed = s.chunk = s.held = nullptr;
  s.heldAt = nullptr;
}
