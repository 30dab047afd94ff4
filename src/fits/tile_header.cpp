// The tile-compressed image's header: the table, the image, the codec and
// the columns it describes, read in steps; and the plain image header that
// stands for it.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fits/hdu_walk.h"
#include "fits/tile_image.h"
#include "fits/tile_internal.h"
#include "fits/tile_keywords.h"

namespace {

int say(char* message, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

int say(char* message, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, kTileMessageBytes, format, args);
  va_end(args);
  return code;
}

long long ll(int64_t v) { return static_cast<long long>(v); }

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
    return checkedMultiply(r, t == 'P' ? 8 : 16, width);
  }
  if (t == 'X') {
    *width = (r + 7) / 8;
    return true;
  }
  int b = typeBytes(t);
  return b != 0 && checkedMultiply(r, b, width);
}

bool isIntegerType(char t) { return t == 'B' || t == 'I' || t == 'J' || t == 'K'; }

// ---- The steps of the parse; each answers kTileOk or the refusal ----

// The header's cards up to END.
struct Cards {
  const char* cards;
  int64_t n;
};

// The binary table: its row width, rows, heap.
int parseTable(const Cards& c, TiledImage& im, char* message) {
  struct Need {
    const char* keyword;
    int64_t* value;
  };
  int64_t bitpix = 0, naxis = 0, gcount = 0;
  const Need table[] = {{"BITPIX", &bitpix}, {"NAXIS", &naxis},      {"NAXIS1", &im.rowBytes},
                        {"NAXIS2", &im.rows}, {"PCOUNT", &im.pcount}, {"GCOUNT", &gcount}};
  for (const Need& k : table) {
    int r = firstInteger(c.cards, c.n, k.keyword, k.value);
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
  if (!checkedMultiply(im.rowBytes, im.rows, &tableBytes) || tableBytes > INT64_MAX - im.pcount)
    return say(message, kTileBadHeader, "tile-compressed image: NAXIS1 %lld x NAXIS2 %lld + PCOUNT %lld overflows",
               ll(im.rowBytes), ll(im.rows), ll(im.pcount));
  im.dataBytes = tableBytes + im.pcount;
  im.heapOffset = tableBytes;
  if (firstInteger(c.cards, c.n, "THEAP", &im.heapOffset) < 0)
    return say(message, kTileBadHeader, "tile-compressed image: THEAP has no integer value");
  if (im.heapOffset < tableBytes || im.heapOffset > im.dataBytes)
    return say(message, kTileBadHeader,
               "tile-compressed image: THEAP %lld puts the heap outside the data (table %lld bytes, data %lld)",
               ll(im.heapOffset), ll(tableBytes), ll(im.dataBytes));
  im.heapBytes = im.dataBytes - im.heapOffset;
  return kTileOk;
}

// The image: ZBITPIX, its axes and tiles, one table row a tile.
int parseImage(const Cards& c, TiledImage& im, char* message) {
  int64_t zbitpix, znaxis;
  int r = firstInteger(c.cards, c.n, "ZBITPIX", &zbitpix);
  if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: ZBITPIX is %s", r ? "no integer" : "missing");
  if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32 && zbitpix != 64 && zbitpix != -32 && zbitpix != -64)
    return say(message, kTileBadHeader, "tile-compressed image: ZBITPIX %lld is not 8, 16, 32, 64, -32 or -64", ll(zbitpix));
  im.zbitpix = int(zbitpix);
  im.sampleBytes = int((zbitpix < 0 ? -zbitpix : zbitpix) / 8);
  r = firstInteger(c.cards, c.n, "ZNAXIS", &znaxis);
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
    numberedKeyword(key, sizeof key, "ZNAXIS", k + 1);
    r = firstInteger(c.cards, c.n, key, &im.axis[k]);
    if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: %s is %s", key, r ? "no integer" : "missing");
    if (im.axis[k] < 1) return say(message, kTileBadHeader, "tile-compressed image: %s %lld is not a length (at least 1)", key, ll(im.axis[k]));
    char tkey[32];
    numberedKeyword(tkey, sizeof tkey, "ZTILE", k + 1);
    im.tile[k] = k == 0 ? im.axis[0] : 1;
    r = firstInteger(c.cards, c.n, tkey, &im.tile[k]);
    if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: %s has no integer value", tkey);
    if (im.tile[k] < 1)
      return say(message, kTileBadHeader, "tile-compressed image: %s %lld is not a tile size (at least 1)", tkey, ll(im.tile[k]));
    if (im.tile[k] > im.axis[k]) im.tile[k] = im.axis[k];
    im.tilesAlong[k] = (im.axis[k] - 1) / im.tile[k] + 1;
    if (!checkedMultiply(im.tileCount, im.tilesAlong[k], &im.tileCount) ||
        !checkedMultiply(im.tilePixelsMax, im.tile[k], &im.tilePixelsMax) ||
        !checkedMultiply(im.imageBytes, im.axis[k], &im.imageBytes) ||
        !checkedMultiply(im.bandBytes, k == 0 ? im.axis[0] : im.tile[k], &im.bandBytes))
      return say(message, kTileBadHeader, "tile-compressed image: %s %lld makes the image size overflow", key, ll(im.axis[k]));
  }
  if (im.tileCount != im.rows)
    return say(message, kTileBadHeader, "tile-compressed image: the tiles number %lld but the table has %lld rows (NAXIS2)",
               ll(im.tileCount), ll(im.rows));
  return kTileOk;
}

// ZCMPTYPE and the codec's parameters (ZNAMEi / ZVALi).
int parseCompression(const Cards& c, TiledImage& im, char* message) {
  char text[72];
  int r = firstString(c.cards, c.n, "ZCMPTYPE", text, sizeof text);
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
    numberedKeyword(key, sizeof key, "ZNAME", i);
    numberedKeyword(valueKey, sizeof valueKey, "ZVAL", i);
    if (firstString(c.cards, c.n, key, text, sizeof text) <= 0) break;
    int64_t v;
    const bool blocksize = !std::strcmp(text, "BLOCKSIZE"), bytepix = !std::strcmp(text, "BYTEPIX");
    if (!std::strcmp(text, "SMOOTH")) {
      double smooth;
      if (firstReal(c.cards, c.n, valueKey, &smooth) <= 0)
        return say(message, kTileBadHeader, "tile-compressed image: %s (SMOOTH) has no numeric value", valueKey);
      im.hcompressSmooth = smooth != 0.0;
    }
    if (!blocksize && !bytepix) continue;  // NOISEBIT, SCALE (the HCOMPRESS_1 stream holds it): the writer's
    if (firstInteger(c.cards, c.n, valueKey, &v) <= 0)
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
  return kTileOk;
}

// Quantisation and null values: ZDITHER0, ZQUANTIZ, ZBLANK, ZSCALE, ZZERO.
// `lossless` is set for ZQUANTIZ = 'NONE'.
int parseValues(const Cards& c, TiledImage& im, bool* lossless, char* message) {
  im.ditherSeed = 1;
  if (firstInteger(c.cards, c.n, "ZDITHER0", &im.ditherSeed) < 0)
    return say(message, kTileBadHeader, "tile-compressed image: ZDITHER0 has no integer value");
  im.quantize = kQuantizeNoDither;
  *lossless = false;
  char text[72];
  int r = firstString(c.cards, c.n, "ZQUANTIZ", text, sizeof text);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZQUANTIZ has no string value");
  if (r > 0) {
    if (!std::strcmp(text, "NO_DITHER")) im.quantize = kQuantizeNoDither;
    else if (!std::strcmp(text, "SUBTRACTIVE_DITHER_1")) im.quantize = kQuantizeDither1;
    else if (!std::strcmp(text, "SUBTRACTIVE_DITHER_2")) im.quantize = kQuantizeDither2;
    else if (!std::strcmp(text, "NONE")) *lossless = true;
    else return say(message, kTileUnsupported, "ZQUANTIZ '%s' is not a quantisation this reader knows", text);
  }
  r = firstInteger(c.cards, c.n, "ZBLANK", &im.blank);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZBLANK has no integer value");
  im.hasBlank = r > 0;
  im.scale = 1.0;
  r = firstReal(c.cards, c.n, "ZSCALE", &im.scale);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZSCALE has no real value");
  im.hasScale = r > 0;
  r = firstReal(c.cards, c.n, "ZZERO", &im.zero);
  if (r < 0) return say(message, kTileBadHeader, "tile-compressed image: ZZERO has no real value");
  im.hasZero = r > 0;
  return kTileOk;
}

// The columns, by TTYPEn: the tile's data columns and the per-tile values.
int parseColumns(const Cards& c, TiledImage& im, char* message) {
  int64_t fields;
  int r = firstInteger(c.cards, c.n, "TFIELDS", &fields);
  if (r <= 0) return say(message, kTileBadHeader, "tile-compressed image: TFIELDS is %s", r ? "no integer" : "missing");
  if (fields < 1 || fields > 999) return say(message, kTileBadHeader, "tile-compressed image: TFIELDS %lld is outside 1..999", ll(fields));
  int64_t offset = 0;
  for (int64_t f = 1; f <= fields; ++f) {
    char formKey[32], typeKey[32], form[72], name[72];
    numberedKeyword(formKey, sizeof formKey, "TFORM", f);
    numberedKeyword(typeKey, sizeof typeKey, "TTYPE", f);
    if (firstString(c.cards, c.n, formKey, form, sizeof form) <= 0)
      return say(message, kTileBadHeader, "tile-compressed image: %s is missing", formKey);
    int64_t repeat, width;
    char type, element;
    if (!parseTform(form, &repeat, &type, &element, &width))
      return say(message, kTileBadHeader, "tile-compressed image: %s '%s' is not a binary table format", formKey, form);
    if (firstString(c.cards, c.n, typeKey, name, sizeof name) <= 0) name[0] = '\0';
    TileColumn col{};
    col.present = true;
    col.offset = offset;
    col.descriptor = type == 'P' || type == 'Q';
    col.type = col.descriptor ? element : type;
    col.elementBytes = typeBytes(col.type);
    col.descriptorBytes = type == 'P' ? 8 : type == 'Q' ? 16 : 0;
    if (offset > INT64_MAX - width)
      return say(message, kTileBadHeader, "tile-compressed image: the columns' widths overflow");
    offset += width;
    TileColumn* slot = nullptr;
    bool wantDescriptor = true;
    const size_t nameLength = std::strlen(name);
    auto named = [&](const char* column) {
      return std::strlen(column) == nameLength && equalIgnoringCase(name, column, nameLength);
    };
    if (named("COMPRESSED_DATA")) slot = &im.compressed;
    else if (named("GZIP_COMPRESSED_DATA")) slot = &im.gzipCompressed;
    else if (named("UNCOMPRESSED_DATA")) slot = &im.uncompressed;
    else if (named("ZSCALE")) slot = &im.scaleColumn, wantDescriptor = false;
    else if (named("ZZERO")) slot = &im.zeroColumn, wantDescriptor = false;
    else if (named("ZBLANK")) slot = &im.blankColumn, wantDescriptor = false;
    if (!slot) continue;
    // One descriptor or one value a row: what the decoder reads of the
    // column must be the column's width, or a row would be read past.
    bool ok = wantDescriptor ? (col.descriptor && repeat == 1 && col.elementBytes > 0)
                             : (!col.descriptor && repeat == 1 &&
                                (slot == &im.blankColumn ? isIntegerType(col.type) : (col.type == 'D' || col.type == 'E')));
    if (!ok)
      return say(message, kTileBadHeader, "tile-compressed image: column %s has format '%s'", name, form);
    *slot = col;
  }
  if (offset != im.rowBytes)
    return say(message, kTileBadHeader, "tile-compressed image: the columns take %lld bytes but NAXIS1 is %lld",
               ll(offset), ll(im.rowBytes));
  if (!im.compressed.present)
    return say(message, kTileBadHeader, "tile-compressed image: the table has no COMPRESSED_DATA column");
  return kTileOk;
}

// What the parts say together: quantisation only of floats, codecs the pixels
// suit, PLIO's unsigned 16-bit values.
int checkTogether(const Cards& c, TiledImage& im, bool lossless, char* message) {
  const bool floating = im.zbitpix < 0;
  const bool scaled = im.hasScale || im.scaleColumn.present || im.zeroColumn.present || (im.hasZero && im.zero != 0.0);
  if (!floating && (im.scaleColumn.present || im.zeroColumn.present || (im.hasScale && im.scale != 1.0) ||
                    (im.hasZero && im.zero != 0.0)))
    return say(message, kTileUnsupported, "ZSCALE and ZZERO on an integer image (ZBITPIX %d) are not supported", im.zbitpix);
  im.quantized = floating && scaled && !lossless;
  if (!im.quantized) im.quantize = kQuantizeNone;
  // The H-transform spans a tile's two dimensions; fpack refuses deeper
  // tiles, and one deeper than the planes opened would be decoded whole.
  if (im.codec == kCodecHcompress)
    for (int k = 2; k < im.naxis; ++k)
      if (im.tile[k] > 1)
        return say(message, kTileUnsupported, "HCOMPRESS_1 tiles have two dimensions, but ZTILE%d is %lld", k + 1,
                   ll(im.tile[k]));
  if (im.codec == kCodecHcompress && im.zbitpix == 64)
    return say(message, kTileUnsupported, "HCOMPRESS_1 on 64-bit integers is not supported (8, 16 and 32-bit and quantised floats are)");
  if (floating && !im.quantized && (im.codec == kCodecRice || im.codec == kCodecPlio || im.codec == kCodecHcompress))
    return say(message, kTileUnsupported, "%s on floating-point pixels needs ZSCALE (quantised data), which this image lacks",
               tileCodecName(im.codec));
  if (im.uncompressed.present) {
    const char t = im.uncompressed.type;
    if (im.uncompressed.elementBytes != im.sampleBytes || (floating ? isIntegerType(t) : !isIntegerType(t)))
      return say(message, kTileUnsupported, "UNCOMPRESSED_DATA of type %c does not hold ZBITPIX %d pixels", t, im.zbitpix);
  }
  if (im.codec == kCodecPlio && im.compressed.elementBytes != 2 && im.compressed.elementBytes != 1)
    return say(message, kTileBadHeader, "tile-compressed image: PLIO_1 data in a column of type %c", im.compressed.type);
  // PLIO codes non-negative integers only, so fpack gives it unsigned 16-bit
  // data (ZBITPIX 16, BZERO 32768, BSCALE 1) as their values 0..65535, and
  // funpack stores value - 32768: the sample the plain image holds.
  if (im.codec == kCodecPlio && im.zbitpix == 16) {
    double bzero = 0.0, bscale = 1.0;
    if (firstReal(c.cards, c.n, "BZERO", &bzero) > 0 && bzero == 32768.0 && firstReal(c.cards, c.n, "BSCALE", &bscale) >= 0 && bscale == 1.0)
      im.plioBias = 32768;
  }
  return kTileOk;
}

}  // namespace

int parseTiledImage(const char* cards, int64_t cardCount, int64_t dataBytesAvailable,
                    TiledImage* image, char* message) {
  TiledImage& im = *image;
  std::memset(&im, 0, sizeof im);
  message[0] = '\0';
  const Cards c{cards, findEnd(cards, cardCount)};
  if (!isTileCompressedHeader(c.cards, c.n))
    return say(message, kTileNotCompressed, "not a tile-compressed image (a BINTABLE with ZIMAGE = T)");
  bool lossless = false;
  int r;
  if ((r = parseTable(c, im, message)) != kTileOk || (r = parseImage(c, im, message)) != kTileOk ||
      (r = parseCompression(c, im, message)) != kTileOk || (r = parseValues(c, im, &lossless, message)) != kTileOk ||
      (r = parseColumns(c, im, message)) != kTileOk || (r = checkTogether(c, im, lossless, message)) != kTileOk)
    return r;
  if (dataBytesAvailable >= 0 && dataBytesAvailable < im.dataBytes)
    return say(message, kTileTruncated, "tile-compressed image: the table and heap need %lld bytes, the file holds %lld",
               ll(im.dataBytes), ll(dataBytesAvailable));
  im.fromPrimary = findCard(c.cards, c.n, "ZSIMPLE") >= 0;
  return kTileOk;
}

const char* tileCodecName(TileCodec codec) {
  switch (codec) {
    case kCodecRice: return "RICE_1";
    case kCodecGzip1: return "GZIP_1";
    case kCodecGzip2: return "GZIP_2";
    case kCodecPlio: return "PLIO_1";
    case kCodecNone: return "NOCOMPRESS";
    case kCodecHcompress: return "HCOMPRESS_1";
  }
  return "?";
}

// ---- The plain header ----

int64_t plainHeaderCapacity(int64_t cardCount) {
  const int64_t cards = cardCount + 6 + kTileMaxAxes + 1;
  return roundUpToBlock(cards * kCardBytes);
}

int64_t makePlainImageHeader(const char* cards, int64_t cardCount, const TiledImage& im, char* out,
                             int64_t outCapacity, char* message) {
  message[0] = '\0';
  const int64_t n = findEnd(cards, cardCount);
  if (outCapacity < plainHeaderCapacity(n)) {
    say(message, kTileNoMemory, "the plain header needs %lld bytes, %lld were given", ll(plainHeaderCapacity(n)),
        ll(outCapacity));
    return -1;
  }
  int64_t at = 0;
  auto next = [&]() { return out + (at++) * kCardBytes; };
  replaceCard(next(), "XTENSION= 'IMAGE   '           / image extension");
  formatIntegerCard(next(), "BITPIX", im.zbitpix, "bits per data value");
  formatIntegerCard(next(), "NAXIS", im.naxis, "number of data axes");
  for (int k = 0; k < im.naxis; ++k) {
    char key[32];
    numberedKeyword(key, sizeof key, "NAXIS", k + 1);
    formatIntegerCard(next(), key, im.axis[k], "length of data axis");
  }
  formatIntegerCard(next(), "PCOUNT", 0, "no parameters");
  formatIntegerCard(next(), "GCOUNT", 1, "one data group");
  const bool integerBlank = im.zbitpix > 0 && im.hasBlank;
  for (int64_t i = 0; i < n; ++i) {
    const char* card = cards + i * kCardBytes;
    if (keywordIs(card, "ZBLANK")) {
      // Integer nulls keep their value: it becomes the plain image's BLANK.
      if (integerBlank) formatIntegerCard(next(), "BLANK", im.blank, "value of undefined pixels");
      continue;
    }
    // The image's structure is stated above from the parse; unrenamed
    // structure keywords here are the table's; the sums would be stale;
    // EXTEND and BLOCKED belong to a primary header, which this is not.
    if (keywordIs(card, "END") || classifyTileKeyword(card).kind != kImageCard) continue;
    if (keywordIs(card, "BLANK") && (im.zbitpix < 0 || integerBlank)) continue;
    // The name fpack and astropy give the table, not the image's (both drop it too).
    char name[72];
    if (keywordIs(card, "EXTNAME") && strictString(card, name, sizeof name) && !std::strcmp(name, "COMPRESSED_IMAGE"))
      continue;
    std::memcpy(next(), card, kCardBytes);
  }
  replaceCard(next(), "END");
  const int64_t bytes = roundUpToBlock(at * kCardBytes);
  std::memset(out + at * kCardBytes, ' ', size_t(bytes - at * kCardBytes));
  return bytes;
}
