// Decoding a tile-compressed image: the table rows of the planes handed out,
// then their tiles, a row of tiles at a time, into the image array.
#include "fits/tile_image.h"

#include <zlib.h>

#include <algorithm>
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

// Inflates the tile's bytes into its slots; false with the reason in `why`.
bool inflateTile(TileStream& s, const unsigned char* in, int64_t inBytes, ByteScatter& scatter, char* why,
                 size_t whyBytes) {
  if (!s.inflater) {
    s.inflater = std::calloc(1, sizeof(z_stream));
    if (!s.inflater) return false;
    // Gzip members as writers make them; zlib streams are taken as well.
    if (inflateInit2(static_cast<z_stream*>(s.inflater), 15 + 32) != Z_OK) {
      std::free(s.inflater);
      s.inflater = nullptr;
      return false;
    }
  }
  z_stream& z = *static_cast<z_stream*>(s.inflater);
  inflateReset(&z);
  if (inBytes > int64_t(UINT32_MAX)) {
    std::snprintf(why, whyBytes, "gzip data of %lld bytes exceed the 4 GiB zlib takes at once", ll(inBytes));
    return false;
  }
  z.next_in = const_cast<unsigned char*>(in);
  z.avail_in = static_cast<uInt>(inBytes);
  const int64_t expected = scatter.pixels * scatter.elementBytes;
  for (;;) {
    // Pixels in byte order come whole once the band's share is in.
    if (scatterDone(scatter)) return true;
    z.next_out = s.chunk;
    z.avail_out = static_cast<uInt>(kInflateChunkBytes);
    int rc = inflate(&z, Z_NO_FLUSH);
    const int64_t produced = kInflateChunkBytes - z.avail_out;
    if (produced > 0 && !scatterBytes(scatter, s.chunk, produced)) {
      std::snprintf(why, whyBytes, "gzip data inflate to more than the %lld bytes of its pixels", ll(expected));
      return false;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) {
      std::snprintf(why, whyBytes, "no memory for inflating");
      return false;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::snprintf(why, whyBytes, "gzip data are corrupt (zlib: %s)", z.msg ? z.msg : "invalid data");
      return false;
    }
    if (produced == 0 && z.avail_in == 0) {
      std::snprintf(why, whyBytes, "gzip data end after %lld of %lld bytes", ll(scatter.taken), ll(expected));
      return false;
    }
  }
  if (scatter.taken != expected) {
    std::snprintf(why, whyBytes, "gzip data inflate to %lld bytes, not the %lld of its %lld pixels", ll(scatter.taken),
                  ll(expected), ll(scatter.pixels));
    return false;
  }
  return true;
}

bool decodeTile(TileStream& s, const TilePlace& t) {
  const TiledImage& im = *s.image;
  const unsigned char* row = s.table + t.index * im.rowBytes;
  const TileBytes tb = tileBytesOf(im, row);
  const long long tileNumber = ll(t.index + 1);
  if (!tb.column)  // tileStreamBegin has refused this already
    return keepFirstFailure(s, kTileBadTile, "tile %lld has no bytes in any data column", tileNumber) == kTileOk;
  const int64_t bytes = tb.bytes;
  const unsigned char* in = s.compressed;
  if (s.heldAt) {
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
      if (!ok && !s.inflater) {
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

// Decodes the lines of band `band` that are handed out into s.band.
bool decodeBand(TileStream& s, int64_t band) {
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
    if (!decodeTile(s, t)) return false;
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

}  // namespace

int tileStreamBegin(TileStream& s, const TiledImage& im, TileReadAt readAt, void* context, int64_t wantBytes,
                    bool forwardOnly) {
  std::memset(&s, 0, sizeof s);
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
    if (band != s.bandIndex && !decodeBand(s, band)) return -1;
    int64_t n = std::min(lineBytes - within, s.endBytes - s.position);
    if (n > bytes - done) n = bytes - done;
    std::memcpy(dst + done, s.band + lineInBand * lineBytes + within, size_t(n));
    done += n;
    s.position += n;
  }
  return done;
}

void tileStreamEnd(TileStream& s) {
  if (s.inflater) {
    inflateEnd(static_cast<z_stream*>(s.inflater));
    std::free(s.inflater);
  }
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
