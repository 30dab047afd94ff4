// What the tile, gzip and HDU-walk tests share: the fixtures that astropy,
// fpack/funpack and gzip wrote (tile_fixtures.py, run at build time), a
// walk over a file's HDUs, and the decoder and gzip streams fed from bytes
// held in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "codec/gzip_stream.h"
#include "codec/plio_decode.h"
#include "codec/rice_decode.h"
#include "fits/hdu_walk.h"
#include "fits/tile_image.h"
#include "fits/tile_internal.h"
#include "fits_builder.h"
#include "platform/deflate_library.h"

#ifndef STARVANE_TILE_FIXTURES
#error "STARVANE_TILE_FIXTURES names the folder tile_fixtures.py writes"
#endif

namespace tiletest {

// The coders the streams and tiles of these tests inflate with: ISA-L where
// it is installed, zlib's when STARVANE_NO_ISAL is set (ctest runs each
// test both ways).
inline const DeflateCoders* testCoders() { return systemDeflateCoders(); }

// Threads for the parallel decoder that count themselves: `live` is the
// number started and not yet finished, so a test checks that none runs
// once the stream has ended (it joins them), without waiting on a clock.
struct CountedThreads {
  static std::atomic<int>& live() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& started() {
    static std::atomic<int> n{0};
    return n;
  }
  static void* start(void (*run)(void*), void* arg) {
    ++live();
    ++started();
    return new std::thread([run, arg] {
      run(arg);
      --live();
    });
  }
  static void join(void* t) {
    static_cast<std::thread*>(t)->join();
    delete static_cast<std::thread*>(t);
  }
};
inline const TileThreads* countedThreads() {
  static const TileThreads threads = {4, CountedThreads::start, CountedThreads::join};
  return &threads;
}



inline const std::string kFixtures = STARVANE_TILE_FIXTURES;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) { return std::ifstream(path).good(); }

inline std::vector<std::string> manifest(const std::string& kind) {
  std::ifstream in(kFixtures + "/manifest.txt");
  std::vector<std::string> names;
  std::string k, name;
  while (in >> k >> name)
    if (k == kind) names.push_back(name);
  return names;
}

// ---- Walking a file's HDUs ----

struct HduPlace {
  int64_t header;     // offset of the first card
  int64_t cardCount;  // cards up to and with END
  int64_t data;       // offset of the data
  int64_t dataBytes;  // as the header states them
  int64_t padded;
};

// Every HDU of the file; `error` says why the walk stopped short.
inline std::vector<HduPlace> walkHdus(const std::string& f, std::string* error) {
  std::vector<HduPlace> hdus;
  int64_t at = 0;
  const int64_t size = int64_t(f.size());
  while (at < size) {
    HduPlace h{};
    h.header = at;
    int64_t end = -1, blocks = 0;
    while (end < 0) {
      if (at + (blocks + 1) * kBlockBytes > size) {
        *error = "header without END at " + std::to_string(at);
        return hdus;
      }
      ++blocks;
      end = findCard(f.data() + at, blocks * 36, "END");
    }
    h.cardCount = end + 1;
    HduSize s;
    char message[160];
    if (!hduDataSize(f.data() + at, h.cardCount, &s, message, sizeof message)) {
      *error = message;
      return hdus;
    }
    h.data = at + blocks * kBlockBytes;
    h.dataBytes = s.dataBytes;
    h.padded = s.paddedBytes;
    hdus.push_back(h);
    at = h.data + h.padded;
  }
  if (at != size) *error = "the last HDU ends at " + std::to_string(at) + ", the file at " + std::to_string(size);
  return hdus;
}

inline const char* cardsOf(const std::string& f, const HduPlace& h) { return f.data() + h.header; }

inline int compressedHdu(const std::string& f, const std::vector<HduPlace>& hdus) {
  for (size_t i = 0; i < hdus.size(); ++i)
    if (isTileCompressedHeader(cardsOf(f, hdus[i]), hdus[i].cardCount)) return int(i);
  return -1;
}

// ---- Reading a table's data out of a file held in memory ----

struct Source {
  const std::string* file;
  int64_t base;          // the table's first byte in the file
  int64_t calls = 0;
  int64_t backward = 0;  // reads that start before the previous one ended
  int64_t lastEnd = 0;
  int64_t bytesRead = 0;
  bool fail = false;
};

inline int64_t readAt(void* context, int64_t offset, void* buffer, int64_t bytes) {
  Source& s = *static_cast<Source*>(context);
  ++s.calls;
  if (s.fail) return -1;
  if (offset < s.lastEnd) ++s.backward;
  s.lastEnd = offset + bytes;
  s.bytesRead += bytes;
  const int64_t at = s.base + offset;
  const int64_t left = int64_t(s.file->size()) - at;
  const int64_t n = std::max<int64_t>(0, std::min(bytes, left));
  if (n > 0) std::memcpy(buffer, s.file->data() + at, size_t(n));
  return n;
}

struct Decoded {
  int result = kTileOk;  // of the parse, or of the stream
  std::string message;
  std::string bytes;     // what the stream handed out before the end or the error
  TiledImage image{};
  int64_t backwardReads = 0;
  int64_t bytesRead = 0;   // asked of the source
  int64_t tableRows = 0;   // held by the stream
  int64_t bandBytes = 0;
};

// Decodes the file's first compressed HDU, asking the stream for `chunks`
// in turn (cycled), with the data length told or not (-1), for the first
// `wantBytes` of the image array (-1: all).
// With `threads`, rows of tiles decode ahead on them.
inline Decoded decode(const std::string& f, const std::vector<int64_t>& chunks = {1 << 30}, bool tellLength = true,
                      int64_t wantBytes = -1, const TileThreads* threads = nullptr) {
  Decoded d;
  std::string walkError;
  std::vector<HduPlace> hdus = walkHdus(f, &walkError);
  const int at = compressedHdu(f, hdus);
  if (at < 0) {
    d.result = -1;
    d.message = "no compressed HDU " + walkError;
    return d;
  }
  const HduPlace& h = hdus[size_t(at)];
  char message[kTileMessageBytes];
  d.result = parseTiledImage(cardsOf(f, h), h.cardCount, tellLength ? int64_t(f.size()) - h.data : -1, &d.image,
                             message);
  if (d.result != kTileOk) {
    d.message = message;
    return d;
  }
  Source src{&f, h.data};
  TileStream s;
  d.result = tileStreamBegin(s, d.image, readAt, &src, wantBytes, false, testCoders());
  tileStreamUseThreads(s, threads);
  if (d.result == kTileOk) {
    const int64_t handed = wantBytes >= 0 ? std::min(wantBytes, d.image.imageBytes) : d.image.imageBytes;
    std::vector<unsigned char> buffer(size_t(std::min<int64_t>(handed + 1, 1 << 30)));
    for (size_t i = 0;; ++i) {
      int64_t want = std::min<int64_t>(chunks[i % chunks.size()], int64_t(buffer.size()));
      int64_t got = tileStreamRead(s, buffer.data(), want);
      if (got < 0) break;
      d.bytes.append(reinterpret_cast<char*>(buffer.data()), size_t(got));
      if (got < want) break;
    }
    d.result = s.error;
  }
  d.message = s.message;
  d.backwardReads = src.backward;
  d.bytesRead = src.bytesRead;
  d.tableRows = s.tableRows;
  d.bandBytes = s.bandBytes;
  tileStreamEnd(s);
  // The end joins every thread, whatever the reads left running.
  EXPECT_EQ(CountedThreads::live().load(), 0);
  return d;
}

// Samples that differ, NaNs of any payload being equal.
inline int64_t differingSamples(const std::string& a, const std::string& b, int bitpix, std::vector<int64_t>* where = nullptr) {
  const size_t w = size_t(std::abs(bitpix) / 8);
  int64_t n = 0;
  for (size_t i = 0; i + w <= std::min(a.size(), b.size()); i += w) {
    if (std::memcmp(a.data() + i, b.data() + i, w) == 0) continue;
    if (bitpix < 0) {
      // Both NaN: exponent all ones and a mantissa bit set in each.
      auto isNan = [&](const std::string& s) {
        uint64_t u = 0;
        for (size_t k = 0; k < w; ++k) u = u << 8 | uint8_t(s[i + k]);
        return w == 4 ? ((u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu))
                      : ((u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0xFFFFFFFFFFFFFull));
      };
      if (isNan(a) && isNan(b)) continue;
    }
    if (where) where->push_back(int64_t(i / w));
    ++n;
  }
  return n;
}

inline bool sampleIsNan(const std::string& a, int64_t index, int bitpix) {
  const size_t w = size_t(std::abs(bitpix) / 8);
  uint64_t u = 0;
  for (size_t k = 0; k < w; ++k) u = u << 8 | uint8_t(a[size_t(index) * w + k]);
  return w == 4 ? ((u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu))
                : ((u & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (u & 0xFFFFFFFFFFFFFull));
}

// Rows of the table whose data stand in `column`.
inline int64_t rowsUsing(const std::string& f, const Decoded& d, const TileColumn& column) {
  if (!column.present) return 0;
  std::string e;
  std::vector<HduPlace> hdus = walkHdus(f, &e);
  const HduPlace& h = hdus[size_t(compressedHdu(f, hdus))];
  int64_t n = 0;
  for (int64_t r = 0; r < d.image.rows; ++r) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(f.data() + h.data + r * d.image.rowBytes + column.offset);
    uint64_t count = 0;
    for (int k = 0; k < column.descriptorBytes / 2; ++k) count = count << 8 | p[k];
    n += count > 0;
  }
  return n;
}


struct Pull {
  const std::string* bytes;
  size_t at = 0;
  std::vector<int64_t> sizes = {1 << 20};  // most bytes handed per call, cycled
  size_t call = 0;
  bool fail = false;
};

inline int64_t pull(void* context, void* buffer, int64_t bytes) {
  Pull& p = *static_cast<Pull*>(context);
  if (p.fail) return -1;
  int64_t n = std::min<int64_t>({bytes, p.sizes[p.call++ % p.sizes.size()], int64_t(p.bytes->size() - p.at)});
  std::memcpy(buffer, p.bytes->data() + p.at, size_t(n));
  p.at += size_t(n);
  return n;
}

inline std::string inflateAll(GzipStream& s, int64_t piece) {
  std::string out;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (;;) {
    int64_t got = gzipRead(s, buffer.data(), piece);
    if (got <= 0) break;
    out.append(buffer.data(), size_t(got));
  }
  return out;
}

// ---- Files built here ----

// A primary without data, then a table of one descriptor column (8 bytes a
// row) describing `axes` cut into `tiles`; `rows` and `heap` as given.
inline std::string tiledFile(int zbitpix, const std::vector<int64_t>& axes, const std::vector<int64_t>& tiles,
                      const std::string& cmptype, const std::string& tform, const std::string& rows,
                      const std::string& heap, const std::vector<std::string>& extra = {}) {
  using testfits::card;
  std::vector<std::string> c = {card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 0)};
  std::string file = testfits::header(c);
  c = {card("XTENSION", "'BINTABLE'"), card("BITPIX", 8), card("NAXIS", 2), card("NAXIS1", 8),
       card("NAXIS2", (long long)(rows.size() / 8)), card("PCOUNT", (long long)heap.size()), card("GCOUNT", 1),
       card("TFIELDS", 1), card("TTYPE1", "'COMPRESSED_DATA'"), card("TFORM1", "'" + tform + "'"),
       card("ZIMAGE", "T"), card("ZBITPIX", zbitpix), card("ZNAXIS", (long long)axes.size())};
  for (size_t k = 0; k < axes.size(); ++k) c.push_back(card("ZNAXIS" + std::to_string(k + 1), (long long)axes[k]));
  for (size_t k = 0; k < tiles.size(); ++k) c.push_back(card("ZTILE" + std::to_string(k + 1), (long long)tiles[k]));
  c.push_back(card("ZCMPTYPE", "'" + cmptype + "'"));
  for (const std::string& e : extra) c.push_back(e);
  return file + testfits::header(c) + testfits::padData(rows + heap);
}

inline std::string descriptor32(int64_t count, int64_t offset) {
  std::string d;
  for (int64_t v : {count, offset})
    for (int k = 3; k >= 0; --k) d += char((uint64_t(v) >> (8 * k)) & 0xFF);
  return d;
}

// gzip of `data` (one member, level 6).
inline std::string gzipOf(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(size_t(deflateBound(&z, uLong(data.size()))), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tiletest
