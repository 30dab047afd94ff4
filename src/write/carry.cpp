#include "write/carry.h"
#include "write/exact_save.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/gzip_stream.h"
#include "fits/digest.h"
#include "fits/hdu_walk.h"
#include "main/messages.h"
#include "main/source_record.h"
#include "platform/platform.h"

namespace {

// Copies go through a buffer of this size at most: with a gzip source's
// inflater beside it the save holds under a mebibyte for them.
constexpr int64_t kCopyBytes = 512 * 1024;

int64_t pullSource(void* context, void* buffer, int64_t bytes) {
  return filePull(static_cast<CarryPlan*>(context)->file, buffer, bytes);
}

void closeSource(CarryPlan& c) {
  std::free(c.buffer);
  c.buffer = nullptr;
  if (c.stream) {
    gzipEnd(*c.stream);
    delete c.stream;
  }
  if (c.open) _lclose(HFILE(c.file));
  c.stream = nullptr;
  c.open = false;
}

// Moves to `offset` of the FITS file: a plain file by seeking, a stream
// forward by inflating, back by starting over.
OSErr seekSource(CarryPlan& c, int64_t offset) {
  // The plan is the globals' copy of this call: the stream pulls through it.
  if (c.stream) c.stream->context = &c;
  if (!c.stream) {
    fileSeek(c.file, FILE_BEGIN, 0);
    if (!fileSeekBy(c.file, offset)) return readErr;
    c.position = offset;
    return noErr;
  }
  if (offset < c.position) {
    fileSeek(c.file, FILE_BEGIN, 0);
    if (gzipRestart(*c.stream) != kGzipOk) return readErr;
    c.position = 0;
  }
  if (offset > c.position) {
    if (gzipSkip(*c.stream, offset - c.position) != offset - c.position) return readErr;
    c.position = offset;
  }
  return noErr;
}

// Exactly `bytes` from the position: eofErr when the source ends first,
// readErr when it cannot be read.
OSErr readSource(CarryPlan& c, void* buffer, int64_t bytes) {
  int64_t got = 0;
  if (c.stream) {
    c.stream->context = &c;
    got = gzipRead(*c.stream, buffer, bytes);
    if (got < 0) return readErr;
  } else {
    int32_t count = int32_t(bytes);
    if (fileRead(c.file, &count, buffer) != noErr) return readErr;
    got = count;
  }
  if (got != bytes) return eofErr;
  c.position += bytes;
  return noErr;
}

// Whether two handles are open on one file (the host's output, when it is
// given, being the source itself).
bool sameFile(intptr_t a, intptr_t b) {
  BY_HANDLE_FILE_INFORMATION x, y;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(a), &x) ||
      !GetFileInformationByHandle(reinterpret_cast<HANDLE>(b), &y))
    return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

enum class Why { none, missing, changed, unreadable, inPlace, noHeader, noMemory };

// One header of the source, its blocks as read.
struct Header {
  char* cards = nullptr;
  int64_t capacity = 0;
  int64_t count = 0;  // whole blocks of cards
  int64_t end = -1;   // END's card
  ~Header() { std::free(cards); }
};

enum class Read { ok, noHdu, noEnd, tooMany, unreadable, noMemory };

// END as the open knows it: a zero byte reads as a blank, and a card that
// starts with one is blank.
bool isEndCard(const char* card) {
  if (card[0] == '\0') return false;
  char keyword[8];
  for (int i = 0; i < 8; ++i) keyword[i] = card[i] == '\0' ? ' ' : card[i];
  return std::memcmp(keyword, "END     ", 8) == 0;
}

// The header at `offset`, block by block until END's, no more cards than an
// open takes; after the primary, an HDU starts with XTENSION. `digest`, when
// given, takes every block as read.
Read readHeaderAt(CarryPlan& c, int64_t offset, bool primary, Header& h, uint64_t* digest) {
  h.count = 0;
  h.end = -1;
  if (seekSource(c, offset) != noErr) return Read::unreadable;
  while (h.end < 0) {
    if (h.count + kCardsPerBlock > h.capacity) {
      if (h.count >= kMaxHeaderCards + kCardsPerBlock) return Read::tooMany;
      const int64_t capacity = h.capacity ? h.capacity * 2 : 8 * kCardsPerBlock;
      char* grown = static_cast<char*>(std::realloc(h.cards, size_t(capacity * kCardBytes)));
      if (!grown) return Read::noMemory;
      h.cards = grown;
      h.capacity = capacity;
    }
    char* block = h.cards + h.count * kCardBytes;
    if (offset + (h.count + kCardsPerBlock) * kCardBytes > c.fitsBytes)
      return h.count == 0 ? Read::noHdu : Read::noEnd;
    const OSErr e = readSource(c, block, kBlockBytes);
    if (e == eofErr) return h.count == 0 ? Read::noHdu : Read::noEnd;
    if (e != noErr) return Read::unreadable;
    if (h.count == 0 && !primary && !keywordIs(block, "XTENSION")) return Read::noHdu;
    if (digest) *digest = digestBytes(*digest, block, kBlockBytes);
    for (int i = 0; i < kCardsPerBlock && h.end < 0; ++i)
      if (isEndCard(block + i * kCardBytes)) h.end = h.count + i;
    h.count += kCardsPerBlock;
  }
  return Read::ok;
}

// END clean and blanks after it, as a header is written.
void cleanAfterEnd(Header& h) {
  char* end = h.cards + h.end * kCardBytes;
  std::memset(end, ' ', size_t((h.count - h.end) * kCardBytes));
  std::memcpy(end, "END", 3);
}

// The cards before END as the open reads them, for their values.
void normalizeCards(Header& h) {
  for (int64_t i = 0; i < h.end; ++i) {
    char* card = h.cards + i * kCardBytes;
    if (card[0] == '\0') std::memset(card, ' ', kCardBytes);
    for (int k = 0; k < kCardBytes; ++k)
      if (card[k] == '\0') card[k] = ' ';
  }
}

// An ASCII table's fill is blanks, every other HDU's zeros.
char fillOf(const Header& h) {
  char xtension[72];
  return firstString(h.cards, h.count, "XTENSION", xtension, sizeof xtension) > 0 &&
                 std::strcmp(xtension, "TABLE") == 0
             ? ' '
             : '\0';
}

enum Tail { kTailNone, kTailNoHdu, kTailNoEnd, kTailTooMany, kTailNoSize, kTailShortData };

// HDUs 0 to `hdu`, header by header, as the open walked them: the digest of
// their headers, where the last one starts, its data and its end; then the
// HDUs after it that can be copied whole, up to `carriedEnd`, and what of
// the file follows them when they do not reach its end.
Why walkHeaders(CarryPlan& c, const SourceRecord& r, uint64_t* digest) {
  *digest = kDigestStart;
  c.fitsBytes = r.fitsBytes;
  Header h;
  int64_t offset = 0;
  for (int64_t n = 0;; ++n) {
    const bool before = n <= r.hdu;
    if (!before && offset >= r.fitsBytes) break;
    const Read read = readHeaderAt(c, offset, n == 0, h, before ? digest : nullptr);
    if (read == Read::noMemory) return Why::noMemory;
    if (read == Read::unreadable) return Why::unreadable;
    int tail = read == Read::noHdu   ? kTailNoHdu
               : read == Read::noEnd ? kTailNoEnd
               : read == Read::tooMany ? kTailTooMany
                                       : kTailNone;
    if (before && tail != kTailNone) return Why::changed;
    HduSize size{0, 0};
    if (tail == kTailNone) {
      cleanAfterEnd(h);
      normalizeCards(h);
      if (!hduDataSize(h.cards, h.count, &size, c.tailDetail, sizeof c.tailDetail)) {
        if (before) return Why::changed;
        tail = kTailNoSize;
      }
    }
    const int64_t data = offset + h.count * kCardBytes;
    if (tail == kTailNone && data + size.dataBytes > r.fitsBytes) {
      if (before) return Why::changed;
      tail = kTailShortData;
    }
    if (tail != kTailNone) {
      c.tailWhy = tail;
      c.tailHdu = n;
      c.tailBytes = r.fitsBytes - offset;
      break;
    }
    if (n == r.hdu) {
      noteSourceEncoding(c, h.cards, h.count);
      c.imageStart = offset;
      c.imageData = data;
      // The last HDU's fill may be missing from a file: the image's is written.
      c.imageEnd = data + size.paddedBytes < r.fitsBytes ? data + size.paddedBytes : r.fitsBytes;
    }
    offset = data + size.paddedBytes;
    if (n >= r.hdu) c.carriedEnd = n == r.hdu ? c.imageEnd : offset;
  }
  return Why::none;
}

void tellNotCarried(const SourceRecord& r, Why why, const char* detail) {
  char what[128];
  if (r.planesTotal > r.planesOpened)
    std::snprintf(what, sizeof what, "its other HDUs and the %lld plane%s not opened",
                  static_cast<long long>(r.planesTotal - r.planesOpened),
                  r.planesTotal - r.planesOpened == 1 ? "" : "s");
  else
    std::snprintf(what, sizeof what, "its other HDUs");
  const char* reason = why == Why::missing      ? "is no longer there"
                       : why == Why::unreadable ? "cannot be read"
                       : why == Why::inPlace    ? "is the file the host is writing over in place"
                       : why == Why::noHeader   ? "does not match the header kept with the image"
                                                : "has changed since the image was opened";
  char message[sizeof r.path + 512];
  std::snprintf(message, sizeof message, messages::kNotCarried, r.path, reason, detail, what);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK | MB_ICONWARNING);
}

}  // namespace

void planCarry(PluginGlobals& g, bool tell) {
  CarryPlan& c = g.carry;
  closeSource(c);
  std::memset(&c, 0, sizeof c);
  const FormatRecord* fr = g.formatRecord;
  SourceRecord r;
  if (!loadSourceRecord(fr, &r)) return;

  int64_t bytes = 0, time = 0;
  Why why = Why::none;
  const char* detail = "";
  if (!statFile(r.path, &bytes, &time)) {
    why = Why::missing;
  } else if (bytes != r.fileBytes) {
    why = Why::changed;
    detail = " (its size differs)";
  } else if (time != r.fileTime) {
    why = Why::changed;
    detail = " (its modification time differs)";
  }
  if (why == Why::none) {
    const HFILE file = _lopen(r.path, OF_READ);
    if (file == HFILE_ERROR) {
      why = Why::unreadable;
    } else {
      c.open = true;
      c.file = intptr_t(file);
      // The file opened is the one measured, not one put in its place since.
      DWORD high = 0;
      const DWORD low = GetFileSize(reinterpret_cast<HANDLE>(c.file), &high);
      if (int64_t((uint64_t(high) << 32) | low) != r.fileBytes) {
        why = Why::changed;
        detail = " (its size differs)";
      } else if (sameFile(c.file, fr->dataFork)) {
        // Copies from the file being written would read what the save has
        // already overwritten.
        why = Why::inPlace;
      }
    }
  }
  if (why == Why::none && r.gzip) {
    c.stream = new (std::nothrow) GzipStream{};
    if (!c.stream) return (void)recordError(g, memFullErr), closeSource(c);
    const int begun = gzipBegin(*c.stream, pullSource, &c);
    if (begun == kGzipNoMemory) return (void)recordError(g, memFullErr), closeSource(c);
    if (begun != kGzipOk) why = Why::unreadable;
  }
  uint64_t digest = 0;
  if (why == Why::none) {
    why = walkHeaders(c, r, &digest);
    if (why == Why::none && digest != r.headerDigest) why = Why::changed;
    if (why == Why::changed && !detail[0]) detail = " (its headers differ)";
  }
  if (why == Why::noMemory) return (void)recordError(g, memFullErr), closeSource(c);
  if (why != Why::none) {
    closeSource(c);
    if (tell) tellNotCarried(r, why, detail);
    return;
  }
  c.firstPlane = r.firstPlane;
  c.planesOpened = r.planesOpened;
  c.planesTotal = r.planesTotal;
  c.planeBytes = r.columns * r.rows * (r.bitpix < 0 ? -r.bitpix : r.bitpix) / 8;
  // The planes not opened go back into the cube only as they were stored
  // around the document's, of the same size and count, stored plainly: 8-
  // and 16-bit integers at their depth, float32 values in a float document
  // when they are the physical ones (other data were converted for the
  // document and keep no stored bytes its planes could stand beside).
  const bool sameSamples = ((r.bitpix == 8 || r.bitpix == 16) && fr->depth == r.bitpix) ||
                           (r.bitpix == -32 && fr->depth == 32 && r.plainValues);
  c.planes = r.planesTotal > r.planesOpened && !r.tiled && r.naxis == 3 && sameSamples &&
             fr->imageSize.h == r.columns && fr->imageSize.v == r.rows && fr->planes == r.planesOpened;
  // The copies' buffer is had before anything is written: never more than
  // the largest copy, and whole rows for the planes.
  int64_t most = c.imageStart > c.carriedEnd - c.imageEnd ? c.imageStart : c.carriedEnd - c.imageEnd;
  if (c.planes && most < c.planeBytes * (c.planesTotal - c.planesOpened))
    most = c.planeBytes * (c.planesTotal - c.planesOpened);
  c.bufferBytes = most < kCopyBytes ? most : kCopyBytes;
  if (c.planes) {
    const int64_t rowBytes = r.columns * ((r.bitpix < 0 ? -r.bitpix : r.bitpix) / 8);
    c.bufferBytes = c.bufferBytes / rowBytes * rowBytes;
    if (c.bufferBytes < rowBytes) c.bufferBytes = rowBytes;
  }
  if (c.bufferBytes > 0) {
    c.buffer = static_cast<unsigned char*>(std::malloc(size_t(c.bufferBytes)));
    if (!c.buffer) return (void)recordError(g, memFullErr), closeSource(c);
  }
  c.whole = true;
  if (r.planesTotal <= r.planesOpened) return;
  if (!c.planes && tell) {
    char message[sizeof r.path + 512];
    std::snprintf(message, sizeof message, messages::kPlanesNotCarried, r.path,
                  static_cast<long long>(r.planesTotal), int(fr->planes),
                  fr->planes == 1 ? "" : "s",
                  r.tiled                             ? "the cube is tile-compressed"
                  : r.naxis != 3                      ? "the image has more than 3 axes"
                  : r.bitpix != 8 && r.bitpix != 16 &&
                          !(r.bitpix == -32 && fr->depth == 32 && r.plainValues)
                      ? "the cube's samples were converted for the document"
                                                      : "the image's size, depth or planes no longer fit it");
    MessageBoxA(nullptr, message, messages::kCaption, MB_OK | MB_ICONWARNING);
  }
}

OSErr carryCopy(PluginGlobals& g, SaveSink& sink, int64_t from, int64_t to, bool stored) {
  CarryPlan& c = g.carry;
  if (to <= from) return noErr;
  OSErr e = seekSource(c, from);
  for (int64_t at = from; e == noErr && at < to; at += c.bufferBytes) {
    const int64_t n = to - at < c.bufferBytes ? to - at : c.bufferBytes;
    e = readSource(c, c.buffer, n);
    if (e == noErr) e = stored ? sinkRows(sink, c.buffer, n, true) : sinkHdu(sink, c.buffer, n);
  }
  return e;
}

OSErr carryRead(PluginGlobals& g, int64_t offset, void* buffer, int64_t bytes) {
  CarryPlan& c = g.carry;
  OSErr e = seekSource(c, offset);
  return e == noErr ? readSource(c, buffer, bytes) : e;
}

OSErr carryHdus(PluginGlobals& g, SaveSink& sink, int64_t from, int64_t to) {
  CarryPlan& c = g.carry;
  static const char zeros[kBlockBytes] = {};
  static char blanks[kBlockBytes];
  static const bool blanked = (std::memset(blanks, ' ', sizeof blanks), true);
  (void)blanked;
  Header h;
  OSErr e = noErr;
  for (int64_t offset = from; e == noErr && offset < to;) {
    // The plan walked these HDUs: one that reads otherwise now is a fault.
    const Read read = readHeaderAt(c, offset, offset == 0, h, nullptr);
    if (read == Read::noMemory) return memFullErr;
    if (read != Read::ok) return readErr;
    // The cards to END as they stand, END clean and blanks after it: the
    // bytes after END belong to no card.
    e = sinkHdu(sink, h.cards, h.end * kCardBytes);
    cleanAfterEnd(h);
    if (e == noErr) e = sinkHdu(sink, h.cards + h.end * kCardBytes, (h.count - h.end) * kCardBytes);
    normalizeCards(h);
    HduSize size;
    char message[160];
    const int64_t data = offset + h.count * kCardBytes;
    if (e == noErr && (!hduDataSize(h.cards, h.count, &size, message, sizeof message) ||
                       data + size.dataBytes > c.fitsBytes || data + size.paddedBytes > to))
      return readErr;
    if (e == noErr) e = carryCopy(g, sink, data, data + size.dataBytes, false);
    // The fill as the standard has it, whatever the source held there (or
    // when it ends the file without it).
    const char* fill = fillOf(h) == ' ' ? blanks : zeros;
    for (int64_t left = size.paddedBytes - size.dataBytes; e == noErr && left > 0; left -= kBlockBytes)
      e = sinkHdu(sink, fill, left < kBlockBytes ? left : kBlockBytes);
    offset = data + size.paddedBytes;
  }
  return e;
}

void tellCarryTail(PluginGlobals& g) {
  const CarryPlan& c = g.carry;
  SourceRecord r;
  if (!c.whole || c.tailWhy == kTailNone || !loadSourceRecord(g.formatRecord, &r)) return;
  char why[256];
  const long long hdu = static_cast<long long>(c.tailHdu);
  switch (c.tailWhy) {
    case kTailNoHdu:
      std::snprintf(why, sizeof why, "they are no HDU (no XTENSION header starts there)");
      break;
    case kTailNoEnd:
      std::snprintf(why, sizeof why, "the header of HDU %lld there has no END before the file ends", hdu);
      break;
    case kTailTooMany:
      std::snprintf(why, sizeof why, "the header of HDU %lld there has more than %d cards", hdu,
                    int(kMaxHeaderCards));
      break;
    case kTailNoSize:
      std::snprintf(why, sizeof why, "the header of HDU %lld there cannot say its data's size (%s)", hdu,
                    c.tailDetail);
      break;
    default:
      std::snprintf(why, sizeof why, "the data of HDU %lld there run past the end of the file", hdu);
      break;
  }
  char message[sizeof r.path + 512];
  std::snprintf(message, sizeof message, messages::kTailNotCarried, static_cast<long long>(c.tailBytes),
                c.tailBytes == 1 ? "" : "s", r.path, why);
  MessageBoxA(nullptr, message, messages::kCaption, MB_OK | MB_ICONWARNING);
}

void dropCarry(PluginGlobals& g, bool tell) {
  const bool carried = g.carry.whole;
  carryEnd(g);
  SourceRecord r;
  if (carried && tell && loadSourceRecord(g.formatRecord, &r)) tellNotCarried(r, Why::noHeader, "");
}

void carryEnd(PluginGlobals& g) {
  closeSource(g.carry);
  g.carry.whole = g.carry.planes = g.carry.exact = false;
}
