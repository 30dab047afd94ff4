#include "fits/failure.h"
#include "fits/tile_image.h"

#include <zlib.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fits/hcompress.h"
#include "fits/hdu_walk.h"
#include "fits/tile_internal.h"

namespace {

constexpr int64_t kInflateChunkBytes = 16 * 1024;

int say(char* message, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

int say(char* message, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, kTileMessageBytes, format, args);
  va_end(args);
  return code;
}

long long ll(int64_t v) { return static_cast<long long>(v); }

bool multiplyFits(int64_t a, int64_t b, int64_t* out) {
  if (a < 0 || b < 0 || (b != 0 && a > INT64_MAX / b)) return false;
  *out = a * b;
  return true;
}

const char* cardAt(const char* cards, int64_t index) { return cards + index * kHduCardBytes; }

// Keyword lookups: 1 found, 0 missing, -1 present without a value of the kind.
int integerKey(const char* cards, int64_t count, const char* keyword, int64_t* v) {
  int64_t at = findCard(cards, count, keyword);
  if (at < 0) return 0;
  return cardInteger(cardAt(cards, at), v) ? 1 : -1;
}
int realKey(const char* cards, int64_t count, const char* keyword, double* v) {
  int64_t at = findCard(cards, count, keyword);
  if (at < 0) return 0;
  return cardReal(cardAt(cards, at), v) ? 1 : -1;
}
int stringKey(const char* cards, int64_t count, const char* keyword, char* out, size_t outBytes) {
  int64_t at = findCard(cards, count, keyword);
  if (at < 0) return 0;
  return cardString(cardAt(cards, at), out, outBytes) ? 1 : -1;
}

void keywordN(char* out, const char* stem, int64_t n) {
  std::snprintf(out, 32, "%s%lld", stem, ll(n));
}

bool equalsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

int typeBytes(char type) {
  switch (type) {
    case 'L': case 'B': case 'A': return 1;
    case 'I': return 2;
    case 'J': case 'E': return 4;
    case 'K': case 'D': case 'C': return 8;
    case 'M': return 16;
    default: return 0;
  }
}

// One TFORMn: repeat, type, and for P/Q the element type; `width` is the
// column's bytes in a row. False when it is no binary table format.
bool parseTform(const char* text, int64_t* repeat, char* type, char* element, int64_t* width) {
  const char* p = text;
  while (*p == ' ') ++p;
  int64_t r = 1;
  if (std::isdigit(static_cast<unsigned char>(*p))) {
    r = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
      if (r > (INT64_MAX - 9) / 10) return false;
      r = r * 10 + (*p - '0');
    }
  }
  const char t = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  if (!t) return false;
  ++p;
  *repeat = r;
  *type = t;
  *element = 0;
  if (t == 'P' || t == 'Q') {
    const char e = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    if (typeBytes(e) == 0 && e != 'X') return false;
    *element = e;
    // An optional maximum length: "(digits)".
    if (*++p == '(') {
      ++p;
      if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
      while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
      if (*p++ != ')') return false;
    }
    if (*p != '\0') return false;
    return multiplyFits(r, t == 'P' ? 8 : 16, width);
  }
  if (t == 'X') {
    *width = (r + 7) / 8;
    return true;
  }
  int b = typeBytes(t);
  return b != 0 && multiplyFits(r, b, width);
}

bool isIntegerType(char t) { return t == 'B' || t == 'I' || t == 'J' || t == 'K'; }

// Descriptor (count, offset) of a data column in a table row.
void readDescriptor(const unsigned char* row, const TileColumn& c, int64_t* count, int64_t* offset) {
  const unsigned char* p = row + c.offset;
  if (c.descriptorBytes == 8) {
    *count = int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
    *offset = int32_t(uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]);
  } else {
    uint64_t a = 0, b = 0;
    for (int k = 0; k < 8; ++k) {
      a = a << 8 | p[k];
      b = b << 8 | p[8 + k];
    }
    *count = int64_t(a);
    *offset = int64_t(b);
  }
}

uint64_t readBigUnsigned(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = v << 8 | p[k];
  return v;
}

double readPlainReal(const unsigned char* row, const TileColumn& c) {
  const uint64_t u = readBigUnsigned(row + c.offset, c.elementBytes);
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
  const uint64_t u = readBigUnsigned(row + c.offset, c.elementBytes);
  switch (c.elementBytes) {
    case 1: return int64_t(u);
    case 2: return int16_t(uint16_t(u));
    case 4: return int32_t(uint32_t(u));
    default: return int64_t(u);
  }
}

const char* codecName(TileCodec c) {
  switch (c) {
    case kCodecRice: return "RICE_1";
    case kCodecGzip1: return "GZIP_1";
    case kCodecGzip2: return "GZIP_2";
    case kCodecPlio: return "PLIO_1";
    case kCodecNone: return "NOCOMPRESS";
    case kCodecHcompress: return "HCOMPRESS_1";
  }
  return "?";
}

}  // namespace

int parseTiledImage(const char* cards, int64_t cardCount, int64_t dataBytesAvailable,
                    TiledImage* image, char* message) {
  TiledImage& im = *image;
  std::memset(&im, 0, sizeof im);
  message[0] = '\0';
  const int64_t end = findEndCard(cards, cardCount);
  const int64_t n = end >= 0 ? end : cardCount;
  if (!isTileCompressedHeader(cards, n))
    return say(message, kTileNotCompressed, "not a tile-compressed image (a BINTABLE with ZIMAGE = T)");

  // The table.
  struct Need {
    const char* keyword;
    int64_t* value;
  };
  int64_t bitpix = 0, naxis = 0, gcount = 0;
  const Need table[] = {{"BITPIX", &bitpix}, {"NAXIS", &naxis},      {"NAXIS1", &im.rowBytes},
                        {"NAXIS2", &im.rows}, {"PCOUNT", &im.pcount}, {"GCOUNT", &gcount}};
  for (const Need& k : table) {
    int r = integerKey(cards, n, k.keyword, k.value);
    if (r == 0) return say(message, kTileBadHeader, "tile-compressed image: %s is missing", k.keyword);
    if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: %s has no integer value", k.keyword);
  }
  if (bitpix != 8) return say(message, kTileBadHeader, "tile-compressed image: table BITPIX %lld is not 8", ll(bitpix));
  if (naxis != 2) return say(message, kTileBadHeader, "tile-compressed image: table NAXIS %lld is not 2", ll(naxis));
  if (gcount != 1) return say(message, kTileBadHeader, "tile-compressed image: table GCOUNT %lld is not 1", ll(gcount));
  if (im.rowBytes < 0 || im.rows < 0 || im.pcount < 0)
    return say(message, kTileBadHeader, "tile-compressed image: NAXIS1 %lld, NAXIS2 %lld, PCOUNT %lld: none may be negative",
               ll(im.rowBytes), ll(im.rows), ll(im.pcount));
  int64_t tableBytes;
  if (!multiplyFits(im.rowBytes, im.rows, &tableBytes) || tableBytes > INT64_MAX - im.pcount)
    return say(message, kTileBadHeader, "tile-compressed image: NAXIS1 %lld x NAXIS2 %lld + PCOUNT %lld overflows",
               ll(im.rowBytes), ll(im.rows), ll(im.pcount));
  im.dataBytes = tableBytes + im.pcount;
  im.heapOffset = tableBytes;
  if (integerKey(cards, n, "THEAP", &im.heapOffset) < 0)
    return say(message, kTileBadHeader, "tile-compressed image: THEAP has no integer value");
  if (im.heapOffset < tableBytes || im.heapOffset > im.dataBytes)
    return say(message, kTileBadHeader,
               "tile-compressed image: THEAP %lld puts the heap outside the data (table %lld bytes, data %lld)",
               ll(im.heapOffset), ll(tableBytes), ll(im.dataBytes));
  im.heapBytes = im.dataBytes - im.heapOffset;

  // The image.
  int64_t zbitpix, znaxis;
  int r = integerKey(cards, n, "ZBITPIX", &zbitpix);
  if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: ZBITPIX is %s", r ? "no integer" : "missing");
  if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32 && zbitpix != 64 && zbitpix != -32 && zbitpix != -64)
    return say(message, kTileBadHeader, "tile-compressed image: ZBITPIX %lld is not 8, 16, 32, 64, -32 or -64", ll(zbitpix));
  im.zbitpix = int(zbitpix);
  im.sampleBytes = int((zbitpix < 0 ? -zbitpix : zbitpix) / 8);
  r = integerKey(cards, n, "ZNAXIS", &znaxis);
  if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: ZNAXIS is %s", r ? "no integer" : "missing");
  if (znaxis < 1 || znaxis > kTileMaxAxes)
    return say(message, kTileBadHeader, "tile-compressed image: ZNAXIS %lld is outside 1..%d", ll(znaxis), kTileMaxAxes);
  im.naxis = int(znaxis);
  im.tileCount = 1;
  im.tilePixelsMax = 1;
  im.imageBytes = im.sampleBytes;
  im.bandBytes = im.sampleBytes;
  for (int k = 0; k < im.naxis; ++k) {
    char key[32];
    keywordN(key, "ZNAXIS", k + 1);
    r = integerKey(cards, n, key, &im.axis[k]);
    if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: %s is %s", key, r ? "no integer" : "missing");
    if (im.axis[k] < 1) return say(message, kTileBadHeader, "tile-compressed image: %s %lld is not a length (at least 1)", key, ll(im.axis[k]));
    char tkey[32];
    keywordN(tkey, "ZTILE", k + 1);
    im.tile[k] = k == 0 ? im.axis[0] : 1;
    r = integerKey(cards, n, tkey, &im.tile[k]);
    if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: %s has no integer value", tkey);
    if (im.tile[k] < 1)
      return say(message, kTileBadHeader, "tile-compressed image: %s %lld is not a tile size (at least 1)", tkey, ll(im.tile[k]));
    if (im.tile[k] > im.axis[k]) im.tile[k] = im.axis[k];
    im.tilesAlong[k] = (im.axis[k] - 1) / im.tile[k] + 1;
    if (!multiplyFits(im.tileCount, im.tilesAlong[k], &im.tileCount) ||
        !multiplyFits(im.tilePixelsMax, im.tile[k], &im.tilePixelsMax) ||
        !multiplyFits(im.imageBytes, im.axis[k], &im.imageBytes) ||
        !multiplyFits(im.bandBytes, k == 0 ? im.axis[0] : im.tile[k], &im.bandBytes))
      return say(message, kTileBadHeader, "tile-compressed image: %s %lld makes the image size overflow", key, ll(im.axis[k]));
  }
  if (im.tileCount != im.rows)
    return say(message, kTileBadHeader, "tile-compressed image: the tiles number %lld but the table has %lld rows (NAXIS2)",
               ll(im.tileCount), ll(im.rows));

  // The compression.
  char text[72];
  r = stringKey(cards, n, "ZCMPTYPE", text, sizeof text);
  if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: ZCMPTYPE is %s", r ? "no string" : "missing");
  if (!std::strcmp(text, "RICE_1") || !std::strcmp(text, "RICE_ONE")) im.codec = kCodecRice;
  else if (!std::strcmp(text, "GZIP_1")) im.codec = kCodecGzip1;
  else if (!std::strcmp(text, "GZIP_2")) im.codec = kCodecGzip2;
  else if (!std::strcmp(text, "PLIO_1")) im.codec = kCodecPlio;
  else if (!std::strcmp(text, "NOCOMPRESS")) im.codec = kCodecNone;
  else if (!std::strcmp(text, "HCOMPRESS_1")) im.codec = kCodecHcompress;
  else
    return say(message, kTileUnsupported, "ZCMPTYPE '%s' is not a tile compression this reader knows", text);
  im.riceBlockSize = 32;
  im.riceBytePix = 4;
  for (int64_t i = 1;; ++i) {
    char key[32], valueKey[32];
    keywordN(key, "ZNAME", i);
    keywordN(valueKey, "ZVAL", i);
    if (stringKey(cards, n, key, text, sizeof text) <= 0) break;
    int64_t v;
    const bool blocksize = !std::strcmp(text, "BLOCKSIZE"), bytepix = !std::strcmp(text, "BYTEPIX");
    if (!std::strcmp(text, "SMOOTH")) {
      double smooth;
      if (realKey(cards, n, valueKey, &smooth) <= 0)
        return say(message, kTileBadHeader, "tile-compressed image: %s (SMOOTH) has no numeric value", valueKey);
      im.hcompressSmooth = smooth != 0.0;
    }
    if (!blocksize && !bytepix) continue;  // NOISEBIT, SCALE (the HCOMPRESS_1 stream holds it): the writer's
    if (integerKey(cards, n, valueKey, &v) <= 0)
      return say(message, kTileBadHeader, "tile-compressed image: %s (%s) has no integer value", valueKey, text);
    if (blocksize) {
      if (v != 16 && v != 32)
        return say(message, kTileUnsupported, "RICE_1 BLOCKSIZE %lld is not 16 or 32", ll(v));
      im.riceBlockSize = int(v);
    } else {
      if (v != 1 && v != 2 && v != 4)
        return say(message, kTileUnsupported, "RICE_1 BYTEPIX %lld is not 1, 2 or 4", ll(v));
      im.riceBytePix = int(v);
    }
  }
  im.ditherSeed = 1;
  if (integerKey(cards, n, "ZDITHER0", &im.ditherSeed) < 0)
    return say(message, kTileBadHeader, "tile-compressed image: ZDITHER0 has no integer value");
  im.quantize = kQuantizeNoDither;
  bool lossless = false;
  r = stringKey(cards, n, "ZQUANTIZ", text, sizeof text);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZQUANTIZ has no string value");
  if (r > 0) {
    if (!std::strcmp(text, "NO_DITHER")) im.quantize = kQuantizeNoDither;
    else if (!std::strcmp(text, "SUBTRACTIVE_DITHER_1")) im.quantize = kQuantizeDither1;
    else if (!std::strcmp(text, "SUBTRACTIVE_DITHER_2")) im.quantize = kQuantizeDither2;
    else if (!std::strcmp(text, "NONE")) lossless = true;
    else return say(message, kTileUnsupported, "ZQUANTIZ '%s' is not a quantisation this reader knows", text);
  }
  r = integerKey(cards, n, "ZBLANK", &im.blank);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZBLANK has no integer value");
  im.hasBlank = r > 0;
  im.scale = 1.0;
  r = realKey(cards, n, "ZSCALE", &im.scale);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZSCALE has no real value");
  im.hasScale = r > 0;
  r = realKey(cards, n, "ZZERO", &im.zero);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZZERO has no real value");
  im.hasZero = r > 0;

  // The columns.
  int64_t fields;
  r = integerKey(cards, n, "TFIELDS", &fields);
  if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: TFIELDS is %s", r ? "no integer" : "missing");
  if (fields < 1 || fields > 999) return say(message, kTileBadHeader, "tile-compressed image: TFIELDS %lld is outside 1..999", ll(fields));
  int64_t offset = 0;
  for (int64_t f = 1; f <= fields; ++f) {
    char formKey[32], typeKey[32], form[72], name[72];
    keywordN(formKey, "TFORM", f);
    keywordN(typeKey, "TTYPE", f);
    if (stringKey(cards, n, formKey, form, sizeof form) <= 0)
      return say(message, kTileBadHeader, "tile-compressed image: %s is missing", formKey);
    int64_t repeat, width;
    char type, element;
    if (!parseTform(form, &repeat, &type, &element, &width))
      return say(message, kTileBadHeader, "tile-compressed image: %s '%s' is not a binary table format", formKey, form);
    if (stringKey(cards, n, typeKey, name, sizeof name) <= 0) name[0] = '\0';
    TileColumn c{};
    c.present = true;
    c.offset = offset;
    c.descriptor = type == 'P' || type == 'Q';
    c.type = c.descriptor ? element : type;
    c.elementBytes = typeBytes(c.type);
    c.descriptorBytes = type == 'P' ? 8 : type == 'Q' ? 16 : 0;
    if (offset > INT64_MAX - width)
      return say(message, kTileBadHeader, "tile-compressed image: the columns' widths overflow");
    offset += width;
    TileColumn* slot = nullptr;
    bool wantDescriptor = true;
    if (equalsIgnoringCase(name, "COMPRESSED_DATA")) slot = &im.compressed;
    else if (equalsIgnoringCase(name, "GZIP_COMPRESSED_DATA")) slot = &im.gzipCompressed;
    else if (equalsIgnoringCase(name, "UNCOMPRESSED_DATA")) slot = &im.uncompressed;
    else if (equalsIgnoringCase(name, "ZSCALE")) slot = &im.scaleColumn, wantDescriptor = false;
    else if (equalsIgnoringCase(name, "ZZERO")) slot = &im.zeroColumn, wantDescriptor = false;
    else if (equalsIgnoringCase(name, "ZBLANK")) slot = &im.blankColumn, wantDescriptor = false;
    if (!slot) continue;
    bool ok = wantDescriptor ? (c.descriptor && repeat <= 1 && c.elementBytes > 0)
                             : (!c.descriptor && repeat == 1 &&
                                (slot == &im.blankColumn ? isIntegerType(c.type) : (c.type == 'D' || c.type == 'E')));
    if (!ok)
      return say(message, kTileBadHeader, "tile-compressed image: column %s has format '%s'", name, form);
    *slot = c;
  }
  if (offset != im.rowBytes)
    return say(message, kTileBadHeader, "tile-compressed image: the columns take %lld bytes but NAXIS1 is %lld",
               ll(offset), ll(im.rowBytes));
  if (!im.compressed.present)
    return say(message, kTileBadHeader, "tile-compressed image: the table has no COMPRESSED_DATA column");

  const bool floating = im.zbitpix < 0;
  const bool scaled = im.hasScale || im.scaleColumn.present || im.zeroColumn.present || (im.hasZero && im.zero != 0.0);
  if (!floating && (im.scaleColumn.present || im.zeroColumn.present || (im.hasScale && im.scale != 1.0) ||
                    (im.hasZero && im.zero != 0.0)))
    return say(message, kTileUnsupported, "ZSCALE and ZZERO on an integer image (ZBITPIX %d) are not supported", im.zbitpix);
  im.quantized = floating && scaled && !lossless;
  if (!im.quantized) im.quantize = kQuantizeNone;
  if (im.codec == kCodecHcompress && im.zbitpix == 64)
    return say(message, kTileUnsupported, "HCOMPRESS_1 on 64-bit integers is not supported (8, 16 and 32-bit and quantised floats are)");
  if (floating && !im.quantized && (im.codec == kCodecRice || im.codec == kCodecPlio || im.codec == kCodecHcompress))
    return say(message, kTileUnsupported, "%s on floating-point pixels needs ZSCALE (quantised data), which this image lacks",
               codecName(im.codec));
  if (im.uncompressed.present) {
    const char t = im.uncompressed.type;
    if (im.uncompressed.elementBytes != im.sampleBytes || (floating ? isIntegerType(t) : !isIntegerType(t)))
      return say(message, kTileUnsupported, "UNCOMPRESSED_DATA of type %c does not hold ZBITPIX %d pixels", t, im.zbitpix);
  }
  if (im.codec == kCodecPlio && im.compressed.elementBytes != 2 && im.compressed.elementBytes != 1)
    return say(message, kTileBadHeader, "tile-compressed image: PLIO_1 data in a column of type %c", im.compressed.type);

  if (dataBytesAvailable >= 0 && dataBytesAvailable < im.dataBytes)
    return say(message, kTileTruncated, "tile-compressed image: the table and heap need %lld bytes, the file holds %lld",
               ll(im.dataBytes), ll(dataBytesAvailable));
  im.fromPrimary = findCard(cards, n, "ZSIMPLE") >= 0;
  return kTileOk;
}

// ---- Decoding ----

namespace {

int streamFail(TileStream& s, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

int streamFail(TileStream& s, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int kept = keepFirstFailure(&s.error, s.message, sizeof s.message, code, format, args);
  va_end(args);
  return kept;
}

enum TileSource { kFromCompressed, kFromGzip, kFromRaw };

struct TilePlace {
  int64_t index;    // table row, from 0
  int64_t width;    // pixels along the first axis
  int64_t pixels;
  unsigned char* first;  // its first slot in the band
};

int64_t bandWidthOf(const TiledImage& im) { return im.axis[0]; }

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
  const TileColumn* column = nullptr;
  TileSource source = kFromCompressed;
  int64_t count = 0, offset = 0;
  const TileColumn* candidates[] = {&im.compressed, &im.gzipCompressed, &im.uncompressed};
  const TileSource sources[] = {kFromCompressed, kFromGzip, kFromRaw};
  for (int c = 0; c < 3 && !column; ++c) {
    if (!candidates[c]->present) continue;
    readDescriptor(row, *candidates[c], &count, &offset);
    if (count > 0) column = candidates[c], source = sources[c];
  }
  const long long tileNumber = ll(t.index + 1);
  if (!column)  // tileStreamBegin has refused this already
    return streamFail(s, kTileBadTile, "tile %lld has no bytes in any data column", tileNumber) == kTileOk;
  const int64_t bytes = count * column->elementBytes;
  const int64_t got = s.readAt(s.context, im.heapOffset + offset, s.compressed, bytes);
  if (got < 0) {
    streamFail(s, kTileReadError, "tile %lld: reading its %lld bytes from the heap failed", tileNumber, ll(bytes));
    return false;
  }
  if (got < bytes) {
    streamFail(s, kTileTruncated, "tile %lld: the heap ends after %lld of its %lld bytes (the file is truncated)",
               tileNumber, ll(got), ll(bytes));
    return false;
  }

  const int slot = im.sampleBytes;
  const bool staged = source == kFromCompressed && im.quantized;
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
    PixelSink sink = makePixelSink(t.first, slot, element, t.width, bandWidthOf(im), lo, hi);
    ok = codec == kCodecRice
             ? riceDecode(s.compressed, bytes, t.pixels, im.riceBytePix, im.riceBlockSize, sink, why, sizeof why)
         : codec == kCodecPlio
             ? plioDecode(s.compressed, bytes / 2, t.pixels, sink, why, sizeof why)
             : hcompressDecodeTile(s.compressed, bytes, t.pixels / t.width, im.hcompressSmooth, &s.hcompress, sink, why,
                                   sizeof why);
    if (ok && codec == kCodecPlio && bytes % 2 != 0) {
      std::snprintf(why, sizeof why, "PLIO_1 data of %lld bytes are not whole 16-bit words", ll(bytes));
      ok = false;
    }
    if (ok && sink.outOfRange) {
      std::snprintf(why, sizeof why, "value %lld does not fit ZBITPIX %d", ll(sink.badValue), im.zbitpix);
      ok = false;
    }
  } else {
    ByteScatter scatter = makeByteScatter(t.first, slot, element, codec == kCodecGzip2, t.width, bandWidthOf(im), t.pixels);
    if (codec == kCodecNone) {
      const int64_t expected = t.pixels * element;
      if (bytes != expected) {
        std::snprintf(why, sizeof why, "%lld bytes of %s pixels where its %lld pixels need %lld",
                      ll(bytes), source == kFromRaw ? "UNCOMPRESSED_DATA" : "NOCOMPRESS", ll(t.pixels), ll(expected));
        ok = false;
      } else {
        scatterBytes(scatter, s.compressed, bytes);
      }
    } else {
      ok = inflateTile(s, s.compressed, bytes, scatter, why, sizeof why);
      if (!ok && !s.inflater) {
        streamFail(s, kTileNoMemory, "no memory for inflating tile %lld", tileNumber);
        return false;
      }
    }
  }
  if (!ok) {
    streamFail(s, kTileBadTile, "tile %lld (%s): %s", tileNumber,
               source == kFromCompressed ? codecName(im.codec) : source == kFromGzip ? "GZIP_COMPRESSED_DATA" : "UNCOMPRESSED_DATA",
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
    dequantizeTile(d, t.first, slot, t.width, bandWidthOf(im), t.pixels);
  }
  return true;
}

// Decodes band `band` (the tiles that share their place along axes 2 and
// up) into s.band.
bool decodeBand(TileStream& s, int64_t band) {
  const TiledImage& im = *s.image;
  s.bandIndex = -1;
  int64_t lines = 1, rest = band;
  for (int k = 1; k < im.naxis; ++k) {
    const int64_t b = rest % im.tilesAlong[k];
    rest /= im.tilesAlong[k];
    const int64_t start = b * im.tile[k];
    lines *= im.axis[k] - start < im.tile[k] ? im.axis[k] - start : im.tile[k];
  }
  for (int64_t t1 = 0; t1 < im.tilesAlong[0]; ++t1) {
    TilePlace t;
    t.index = t1 + im.tilesAlong[0] * band;
    const int64_t x0 = t1 * im.tile[0];
    t.width = im.axis[0] - x0 < im.tile[0] ? im.axis[0] - x0 : im.tile[0];
    t.pixels = t.width * lines;
    t.first = s.band + x0 * im.sampleBytes;
    if (!decodeTile(s, t)) return false;
  }
  s.bandIndex = band;
  return true;
}

}  // namespace

int tileStreamBegin(TileStream& s, const TiledImage& im, TileReadAt readAt, void* context) {
  std::memset(&s, 0, sizeof s);
  s.image = &im;
  s.readAt = readAt;
  s.context = context;
  s.bandIndex = -1;
  const int64_t tableBytes = im.rowBytes * im.rows;
  s.table = static_cast<unsigned char*>(std::malloc(size_t(tableBytes > 0 ? tableBytes : 1)));
  if (!s.table) return streamFail(s, kTileNoMemory, "no memory for the table of %lld tiles (%lld bytes)", ll(im.rows), ll(tableBytes));
  const int64_t got = readAt(context, 0, s.table, tableBytes);
  if (got < 0) return streamFail(s, kTileReadError, "reading the table of the tile-compressed image failed");
  if (got < tableBytes)
    return streamFail(s, kTileTruncated, "the table of the tile-compressed image ends after %lld of %lld bytes (the file is truncated)",
                      ll(got), ll(tableBytes));

  // Every descriptor inside the heap before a pixel is decoded.
  int64_t largest = 0;
  bool anyGzip = im.codec == kCodecGzip1 || im.codec == kCodecGzip2;
  const TileColumn* columns[] = {&im.compressed, &im.gzipCompressed, &im.uncompressed};
  const char* names[] = {"COMPRESSED_DATA", "GZIP_COMPRESSED_DATA", "UNCOMPRESSED_DATA"};
  for (int64_t t = 0; t < im.rows; ++t) {
    const unsigned char* row = s.table + t * im.rowBytes;
    bool any = false;
    for (int c = 0; c < 3; ++c) {
      if (!columns[c]->present) continue;
      int64_t count, offset, bytes;
      readDescriptor(row, *columns[c], &count, &offset);
      if (count < 0 || offset < 0 || !multiplyFits(count, columns[c]->elementBytes, &bytes) ||
          offset > im.heapBytes || bytes > im.heapBytes - offset)
        return streamFail(s, kTileBadHeader,
                          "tile %lld: %s descriptor (%lld elements at %lld) points outside the heap of %lld bytes",
                          ll(t + 1), names[c], ll(count), ll(offset), ll(im.heapBytes));
      if (count == 0) continue;
      if (!any && c == 1) anyGzip = true;
      any = true;
      if (bytes > largest) largest = bytes;
    }
    if (!any) return streamFail(s, kTileBadTile, "tile %lld has no bytes in any data column", ll(t + 1));
  }
  s.compressed = static_cast<unsigned char*>(std::malloc(size_t(largest > 0 ? largest : 1)));
  s.compressedCapacity = largest;
  s.band = static_cast<unsigned char*>(std::malloc(size_t(im.bandBytes)));
  s.chunk = anyGzip ? static_cast<unsigned char*>(std::malloc(kInflateChunkBytes)) : nullptr;
  if (!s.compressed || !s.band || (anyGzip && !s.chunk))
    return streamFail(s, kTileNoMemory, "no memory for a row of tiles (%lld bytes) and a tile's %lld compressed bytes",
                      ll(im.bandBytes), ll(largest));
  return kTileOk;
}

int64_t tileStreamRead(TileStream& s, void* out, int64_t bytes) {
  if (s.error != kTileOk) return -1;
  const TiledImage& im = *s.image;
  const int64_t lineBytes = im.axis[0] * im.sampleBytes;
  unsigned char* dst = static_cast<unsigned char*>(out);
  int64_t done = 0;
  while (done < bytes && s.position < im.imageBytes) {
    const int64_t line = s.position / lineBytes, within = s.position % lineBytes;
    // The line's place along axes 2 and up: which band, which line in it.
    int64_t rest = line, band = 0, bandStride = 1, lineInBand = 0, lineStride = 1;
    for (int k = 1; k < im.naxis; ++k) {
      const int64_t i = rest % im.axis[k];
      rest /= im.axis[k];
      const int64_t b = i / im.tile[k];
      const int64_t start = b * im.tile[k];
      const int64_t extent = im.axis[k] - start < im.tile[k] ? im.axis[k] - start : im.tile[k];
      band += b * bandStride;
      bandStride *= im.tilesAlong[k];
      lineInBand += (i - start) * lineStride;
      lineStride *= extent;
    }
    if (band != s.bandIndex && !decodeBand(s, band)) return -1;
    int64_t n = lineBytes - within;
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
  hcompressScratchFree(s.hcompress);
  s.hcompress = nullptr;
  s.inflater = nullptr;
  s.table = s.band = s.compressed = s.chunk = nullptr;
}

// ---- The plain header ----

namespace {

// Keywords that describe the table or the compression, not the image.
bool isTableOrCompressionCard(const char* card) {
  static const char* const exact[] = {
      "XTENSION", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "TFIELDS", "THEAP", "ZIMAGE", "ZCMPTYPE",
      "ZBITPIX", "ZNAXIS", "ZQUANTIZ", "ZDITHER0", "ZSIMPLE", "ZEXTEND", "ZBLOCKED", "ZTENSION",
      "ZPCOUNT", "ZGCOUNT", "ZHECKSUM", "ZDATASUM", "ZMASKCMP", "ZSCALE", "ZZERO", "CHECKSUM",
      "DATASUM", "END"};
  for (const char* k : exact)
    if (cardKeywordIs(card, k)) return true;
  // Stems followed by a number: NAXISn, TTYPEn, ZTILEn, ZNAMEi ...
  static const char* const stems[] = {"NAXIS", "TTYPE", "TFORM", "TUNIT", "TDIM", "TNULL", "TSCAL",
                                      "TZERO", "TDISP", "ZNAXIS", "ZTILE", "ZNAME", "ZVAL"};
  for (const char* stem : stems) {
    const size_t n = std::strlen(stem);
    if (std::memcmp(card, stem, n) != 0) continue;
    size_t i = n;
    while (i < 8 && std::isdigit(static_cast<unsigned char>(card[i]))) ++i;
    if (i == n) continue;
    while (i < 8 && card[i] == ' ') ++i;
    if (i == 8) return true;
  }
  return false;
}

void putCard(char* out, const char* text) {
  std::memset(out, ' ', kHduCardBytes);
  const size_t n = std::strlen(text);
  std::memcpy(out, text, n < size_t(kHduCardBytes) ? n : size_t(kHduCardBytes));
}

void putIntegerCard(char* out, const char* keyword, int64_t value, const char* comment) {
  char text[96];
  std::snprintf(text, sizeof text, "%-8.8s= %20lld / %s", keyword, ll(value), comment);
  putCard(out, text);
}

}  // namespace

int64_t plainHeaderCapacity(int64_t cardCount) {
  const int64_t cards = cardCount + 6 + kTileMaxAxes + 1;
  return (cards * kHduCardBytes + kHduBlockBytes - 1) / kHduBlockBytes * kHduBlockBytes;
}

int64_t makePlainImageHeader(const char* cards, int64_t cardCount, const TiledImage& im, char* out,
                             int64_t outCapacity, char* message) {
  message[0] = '\0';
  const int64_t end = findEndCard(cards, cardCount);
  const int64_t n = end >= 0 ? end : cardCount;
  if (outCapacity < plainHeaderCapacity(n)) {
    say(message, kTileNoMemory, "the plain header needs %lld bytes, %lld were given", ll(plainHeaderCapacity(n)),
        ll(outCapacity));
    return -1;
  }
  int64_t at = 0;
  auto next = [&]() { return out + (at++) * kHduCardBytes; };
  putCard(next(), "XTENSION= 'IMAGE   '           / image extension");
  putIntegerCard(next(), "BITPIX", im.zbitpix, "bits per data value");
  putIntegerCard(next(), "NAXIS", im.naxis, "number of data axes");
  for (int k = 0; k < im.naxis; ++k) {
    char key[32];
    keywordN(key, "NAXIS", k + 1);
    putIntegerCard(next(), key, im.axis[k], "length of data axis");
  }
  putIntegerCard(next(), "PCOUNT", 0, "no parameters");
  putIntegerCard(next(), "GCOUNT", 1, "one data group");
  const bool integerBlank = im.zbitpix > 0 && im.hasBlank;
  for (int64_t i = 0; i < n; ++i) {
    const char* card = cards + i * kHduCardBytes;
    if (isTableOrCompressionCard(card)) continue;
    if (cardKeywordIs(card, "BLANK") && (im.zbitpix < 0 || integerBlank)) continue;
    // The name fpack and astropy give the table, not the image's (both drop it too).
    char name[72];
    if (cardKeywordIs(card, "EXTNAME") && cardString(card, name, sizeof name) && !std::strcmp(name, "COMPRESSED_IMAGE"))
      continue;
    if (cardKeywordIs(card, "ZBLANK")) {
      // Integer nulls keep their value: it becomes the plain image's BLANK.
      if (integerBlank) putIntegerCard(next(), "BLANK", im.blank, "value of undefined pixels");
      continue;
    }
    std::memcpy(next(), card, kHduCardBytes);
  }
  putCard(next(), "END");
  const int64_t bytes = (at * kHduCardBytes + kHduBlockBytes - 1) / kHduBlockBytes * kHduBlockBytes;
  std::memset(out + at * kHduCardBytes, ' ', size_t(bytes - at * kHduCardBytes));
  return bytes;
}

const char* tileResultText(int result) {
  switch (result) {
    case kTileOk: return "ok";
    case kTileNotCompressed: return "not a tile-compressed image";
    case kTileBadHeader: return "bad tile-compressed image header";
    case kTileUnsupported: return "unsupported tile compression";
    case kTileTruncated: return "tile-compressed data truncated";
    case kTileBadTile: return "a tile does not decode to its pixels";
    case kTileNoMemory: return "no memory for tile decompression";
    case kTileReadError: return "reading the tile-compressed data failed";
  }
  return "unknown tile result";
}
