#include "write/exact_save.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/byte_order.h"
#include "fits/card.h"
#include "fits/rows.h"
#include "main/header_store.h"
#include "main/messages.h"
#include "main/source_record.h"
#include "platform/platform.h"
#include "write/carry.h"
#include "write/save_layout.h"

namespace {

const char* const kScaleKeywords[3] = {"BSCALE", "BZERO", "BLANK"};

// The source's rows are read a chunk of whole rows at a time.
constexpr int64_t kChunkBytes = 512 * 1024;

Scaling32 scalingOf(const CarryPlan& c) {
  return Scaling32{c.bscale, c.bzero, c.hasBlank && c.bitpix > 0, c.blank};
}

// Both passes: the source's stored rows in file order beside the host's,
// and the row in the source's encoding.
struct ExactRows {
  int64_t columns;
  int sampleBytes;
  bool isFloat;
  Scaling32 s;
  int64_t rowBytes;
  int64_t offset;          // of the next chunk in the source's FITS file
  int64_t rowsLeft;        // not yet read
  int64_t chunkRows;
  int64_t ready, next;     // rows in the chunk, the next to take
  unsigned char* chunk;
  float* opened;           // what the open made of a stored row
  unsigned char* encoded;  // the host's row in the source's encoding
  SaveSink* sink;          // the second pass's
  bool fits;
};

bool beginRows(PluginGlobals& g, ExactRows& x) {
  const FormatRecord* fr = g.formatRecord;
  const CarryPlan& c = g.carry;
  x.columns = fr->imageSize.h;
  x.sampleBytes = (c.bitpix < 0 ? -c.bitpix : c.bitpix) / 8;
  x.isFloat = c.bitpix < 0;
  x.s = scalingOf(c);
  x.rowBytes = x.columns * x.sampleBytes;
  x.offset = c.imageData + c.firstPlane * c.planeBytes;
  x.rowsLeft = int64_t(fr->planes) * fr->imageSize.v;
  x.chunkRows = kChunkBytes / x.rowBytes > 0 ? kChunkBytes / x.rowBytes : 1;
  x.ready = x.next = 0;
  x.chunk = static_cast<unsigned char*>(std::malloc(size_t(x.chunkRows * x.rowBytes)));
  x.opened = static_cast<float*>(std::malloc(size_t(x.columns) * 4));
  x.encoded = static_cast<unsigned char*>(std::malloc(size_t(x.rowBytes)));
  x.sink = nullptr;
  x.fits = true;
  if (x.chunk && x.opened && x.encoded) return true;
  return recordError(g, memFullErr);
}

void endRows(ExactRows& x) {
  std::free(x.chunk);
  std::free(x.opened);
  std::free(x.encoded);
  x.chunk = x.encoded = nullptr;
  x.opened = nullptr;
}

const unsigned char* nextStoredRow(PluginGlobals& g, ExactRows& x) {
  if (x.next == x.ready) {
    const int64_t rows = x.chunkRows < x.rowsLeft ? x.chunkRows : x.rowsLeft;
    if (rows <= 0 || !recordError(g, carryRead(g, x.offset, x.chunk, rows * x.rowBytes))) return nullptr;
    x.offset += rows * x.rowBytes;
    x.rowsLeft -= rows;
    x.ready = rows;
    x.next = 0;
  }
  return x.chunk + x.rowBytes * x.next++;
}

inline uint32_t bitsOf(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Whether a card's 80 columns hold `text`.
bool cardHolds(const char* card, const char* text) {
  char line[kCardBytes + 1];
  std::memcpy(line, card, kCardBytes);
  line[kCardBytes] = '\0';
  return std::strstr(line, text) != nullptr;
}

inline bool sameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A changed sample in the source's encoding at `out`; false when it has none
// (checked again below by what the open would make of it).
bool encodeSample(const ExactRows& x, float v, unsigned char* out) {
  const Scaling32& s = x.s;
  if (x.isFloat) {
    const double stored = (double(v) - s.bzero) / s.bscale;
    if (x.sampleBytes == 8) {
      uint64_t b;
      std::memcpy(&b, &stored, 8);
      storeBig64(out, b);
    } else {
      storeBig32(out, bitsOf(float(stored)));
    }
    return true;
  }
  const double low = x.sampleBytes == 4 ? -2147483648.0 : -9223372036854775808.0;
  const double high = x.sampleBytes == 4 ? 2147483648.0 : 9223372036854775808.0;
  int64_t k = 0;
  if (std::isnan(v)) {
    // Undefined only where the source says which stored value is.
    if (!s.hasBlank || double(s.blank) < low || double(s.blank) >= high) return false;
    k = s.blank;
  } else {
    const double stored = std::nearbyint((double(v) - s.bzero) / s.bscale);
    if (!(stored >= low && stored < high)) return false;  // infinities and NaN included
    k = int64_t(stored);
  }
  if (x.sampleBytes == 8)
    storeBig64(out, uint64_t(k));
  else
    storeBig32(out, uint32_t(int32_t(k)));
  return true;
}

// The host's row in the source's encoding into x.encoded: a sample as the
// open delivered it as the stored value it came from, a changed one
// encoded, and every changed one checked by what the open makes of it.
// False when one does not fit.
bool encodeRow(ExactRows& x, const float* host, const unsigned char* stored) {
  floatRow(stored, x.columns, x.sampleBytes, x.isFloat, x.s, x.opened);
  const int b = x.sampleBytes;
  bool changed = false;
  for (int64_t i = 0; i < x.columns; ++i) {
    float v;
    std::memcpy(&v, host + i, 4);
    if (bitsOf(v) == bitsOf(x.opened[i]) || (std::isnan(v) && std::isnan(x.opened[i]))) {
      std::memcpy(x.encoded + b * i, stored + b * i, size_t(b));
    } else {
      if (!encodeSample(x, v, x.encoded + b * i)) return false;
      changed = true;
    }
  }
  if (!changed) return true;
  floatRow(x.encoded, x.columns, b, x.isFloat, x.s, x.opened);
  for (int64_t i = 0; i < x.columns; ++i) {
    float v;
    std::memcpy(&v, host + i, 4);
    if (!sameValue(v, x.opened[i])) return false;
  }
  return true;
}

bool checkRow(PluginCore& core, void* context) {
  auto& g = static_cast<PluginGlobals&>(core);
  auto* x = static_cast<ExactRows*>(context);
  // Once a sample does not fit, the rest need not be read or looked at.
  if (!x->fits) return true;
  const unsigned char* stored = nextStoredRow(g, *x);
  if (!stored) return false;
  x->fits = encodeRow(*x, static_cast<const float*>(g.rowBuffer), stored);
  return true;
}

bool writeRow(PluginCore& core, void* context) {
  auto& g = static_cast<PluginGlobals&>(core);
  auto* x = static_cast<ExactRows*>(context);
  const unsigned char* stored = nextStoredRow(g, *x);
  if (!stored) return false;
  if (!encodeRow(*x, static_cast<const float*>(g.rowBuffer), stored)) {
    // The host answered the second pass with other rows than the first.
    MessageBoxA(nullptr, messages::kExactRowsChanged, messages::kCaption, MB_OK);
    return recordError(g, writErr);
  }
  return recordError(g, sinkRows(*x->sink, x->encoded, x->rowBytes, true));
}

RowTransfer pass(const PluginGlobals& g, bool topDown, RowStep step, ExactRows* x, int32_t base,
                 int32_t total) {
  const FormatRecord* fr = g.formatRecord;
  RowTransfer t{false, fr->planes, fr->imageSize.v, 4, topDown, step, x};
  t.progressBase = base;
  t.progressTotal = total;
  return t;
}

}  // namespace

void noteSourceEncoding(CarryPlan& c, const char* header, int64_t cards) {
  c.bitpix = 0;
  c.bscale = 1.0;
  c.bzero = 0.0;
  c.hasBlank = false;
  c.blank = 0;
  for (bool& has : c.hasScaleCard) has = false;
  // The last of each before END, as the open reads them.
  const int64_t end = findEnd(header, cards);
  for (int64_t i = 0; i < end; ++i) {
    const char* card = header + i * kCardBytes;
    if (keywordIs(card, "BITPIX")) c.bitpix = int16_t(lenientInteger(card));
    for (int k = 0; k < 3; ++k)
      if (keywordIs(card, kScaleKeywords[k])) {
        std::memcpy(c.scaleCards[k], card, kCardBytes);
        c.hasScaleCard[k] = true;
      }
  }
  if (c.hasScaleCard[0]) c.bscale = lenientReal(c.scaleCards[0]);
  if (c.bscale == 0.0) c.bscale = 1.0;  // as the open takes it
  if (c.hasScaleCard[1]) c.bzero = lenientReal(c.scaleCards[1]);
  if (c.hasScaleCard[2]) {
    c.hasBlank = true;
    c.blank = lenientInteger(c.scaleCards[2]);
  }
}

void planExact(PluginGlobals& g) {
  CarryPlan& c = g.carry;
  c.exact = false;
  const FormatRecord* fr = g.formatRecord;
  SourceRecord r;
  if (!c.whole || !c.open || c.planes || fr->depth != 32 || gStore.headerBlocks == 0 ||
      !loadSourceRecord(fr, &r))
    return;
  const SaveLayout layout = saveLayoutOf(fr);
  if (layout != SaveLayout::plain && layout != SaveLayout::gzip) return;
  // A -32 image without scaling is written as its float values already.
  const bool scaled = c.bscale != 1.0 || c.bzero != 0.0;
  const bool other = c.bitpix == 32 || c.bitpix == 64 || c.bitpix == -64 || (c.bitpix == -32 && scaled);
  c.exact = other && c.bitpix == r.bitpix && !r.tiled && fr->imageSize.h == r.columns &&
            fr->imageSize.v == r.rows && fr->planes == r.planesOpened;
}

bool exactSamplesFit(PluginGlobals& g, bool topDown, int32_t progressTotal) {
  ExactRows x;
  if (beginRows(g, x)) transferRows(g, pass(g, topDown, checkRow, &x, 0, progressTotal));
  const bool fits = x.fits && g.result == noErr;
  endRows(x);
  if (g.result != noErr) return false;
  if (!fits) {
    g.carry.exact = false;
    MessageBoxA(nullptr, messages::kSavedAsFloat, messages::kCaption, MB_OK);
  }
  return fits;
}

int64_t restoreSourceEncoding(const CarryPlan& c, char* cards, int64_t count, int64_t room) {
  bool restored[3] = {false, false, false};
  for (int64_t i = 0; i < findEnd(cards, count);) {
    char* card = cards + i * kCardBytes;
    bool drop = false;
    if (keywordIs(card, "BITPIX")) {
      setCardInteger(card, c.bitpix);
    } else if (std::strncmp(card, "HISTORY Starvane: BITPIX ", 25) == 0 &&
               cardHolds(card, "opened as 32-bit float")) {
      drop = true;
    } else {
      for (int k = 0; k < 3; ++k) {
        // The amendment's comment, or the card itself (a BSCALE of 1 stays).
        char comment[64];
        const int n = std::snprintf(comment, sizeof comment, "COMMENT = %s Removal by Starvane. Was ",
                                    kScaleKeywords[k]);
        const bool amended = std::strncmp(card, comment, size_t(n)) == 0 && cardHolds(card, "float values.");
        if (!amended && !keywordIs(card, kScaleKeywords[k])) continue;
        if (c.hasScaleCard[k] && !restored[k]) {
          std::memcpy(card, c.scaleCards[k], kCardBytes);
          restored[k] = true;
        } else {
          drop = true;  // a second one, or one the source does not have
        }
      }
    }
    if (!drop) {
      ++i;
      continue;
    }
    std::memmove(card, card + kCardBytes, size_t(count - i - 1) * kCardBytes);
    std::memset(cards + (count - 1) * kCardBytes, ' ', kCardBytes);
  }
  // A card the kept header lost goes in before END.
  for (int k = 0; k < 3 && count >= 0; ++k)
    if (c.hasScaleCard[k] && !restored[k])
      count = insertCard(cards, count, room, findEnd(cards, count), c.scaleCards[k]);
  return count;
}

void writeExactRows(PluginGlobals& g, SaveSink& sink, bool topDown, int32_t progressTotal) {
  ExactRows x;
  const int32_t base = progressTotal / 2;
  if (beginRows(g, x)) {
    x.sink = &sink;
    transferRows(g, pass(g, topDown, writeRow, &x, base, progressTotal));
  }
  endRows(x);
}
