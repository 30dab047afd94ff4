#include "codec/failure.h"
#include "codec/gzip_stream.h"
#include "codec/gzip_stream_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr unsigned char kFlagHeaderCrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagReserved = 0xE0;
constexpr int kDeflate = 8;

// Pulls the next chunk once the last is used up: 1 when bytes came, 0 at
// the source's end, -1 on a read error (recorded).
int refill(GzipStream& s) {
  if (s.avail > 0) return 1;
  // The last bytes pulled stay in front of the new ones: a coder that reads
  // ahead hands bytes back by moving its input back over them.
  std::memmove(s.chunk, s.chunk + s.lastPulled, size_t(kCoderReadAhead));
  s.lastPulled = 0;
  int64_t got = s.pull(s.context, s.chunk + kCoderReadAhead, kGzipChunkBytes);
  if (got < 0 || got > kGzipChunkBytes) {
    keepFirstFailure(s, kGzipReadError, "reading the gzip stream failed after %lld compressed bytes",
         static_cast<long long>(s.pulledBytes));
    return -1;
  }
  if (got == 0) return 0;
  s.pulledBytes += got;
  s.next = s.chunk + kCoderReadAhead;
  s.avail = got;
  s.lastPulled = got;
  return 1;
}

// One compressed byte outside the deflate data (header and trailer).
// -1 at the source's end or on a read error.
int nextByte(GzipStream& s) {
  if (refill(s) <= 0) return -1;
  --s.avail;
  return *s.next++;
}

int earlyEnd(GzipStream& s, const char* where) {
  if (s.error != kGzipOk) return s.error;
  return keepFirstFailure(s, kGzipEarlyEnd, "gzip stream ends early, in a member's %s, after %lld inflated bytes",
              where, static_cast<long long>(s.position));
}

// Reads a member's header; its magic has been read already when
// `magicRead`. The header CRC, when the
// flags announce one, is the low 16 bits of the CRC32 of every header byte
// before it; gzip refuses a member whose header CRC differs, and so does this.
int readHeader(GzipStream& s, bool magicRead) {
  unsigned char h[10] = {0x1F, 0x8B};
  int at = magicRead ? 2 : 0;
  for (; at < 10; ++at) {
    int c = nextByte(s);
    if (c < 0) {
      if (at == 0 && s.members == 0)
        return keepFirstFailure(s, kGzipNotGzip, "not a gzip stream: it is empty");
      return earlyEnd(s, "header");
    }
    h[at] = static_cast<unsigned char>(c);
    if (at == 1 && (h[0] != 0x1F || h[1] != 0x8B))
      return keepFirstFailure(s, kGzipNotGzip, "not a gzip stream: it starts %02X %02X, not 1F 8B", h[0], h[1]);
  }
  if (h[2] != kDeflate)
    return keepFirstFailure(s, kGzipNotGzip, "gzip member uses compression method %d; only 8 (deflate) exists", h[2]);
  const unsigned char flags = h[3];
  if (flags & kFlagReserved)
    return keepFirstFailure(s, kGzipNotGzip, "gzip member header sets reserved flag bits (flags 0x%02X)", flags);
  const DeflateCoders& coders = codersOr(s.coders);
  uint32_t headerCrc = coders.crc32(0, h, 10);
  auto headerByte = [&]() {
    const int c = nextByte(s);
    if (c >= 0) {
      const unsigned char b = static_cast<unsigned char>(c);
      headerCrc = coders.crc32(headerCrc, &b, 1);
    }
    return c;
  };
  if (flags & kFlagExtra) {
    int lo = headerByte(), hi = headerByte();
    if (lo < 0 || hi < 0) return earlyEnd(s, "header");
    for (int n = lo | (hi << 8); n > 0; --n)
      if (headerByte() < 0) return earlyEnd(s, "header");
  }
  for (unsigned char f : {kFlagName, kFlagComment}) {
    if (!(flags & f)) continue;
    int c;
    do {
      c = headerByte();
      if (c < 0) return earlyEnd(s, "header");
    } while (c != 0);
  }
  if (flags & kFlagHeaderCrc) {
    const int lo = nextByte(s), hi = nextByte(s);
    if (lo < 0 || hi < 0) return earlyEnd(s, "header");
    const unsigned stated = unsigned(lo) | unsigned(hi) << 8, computed = unsigned(headerCrc & 0xFFFF);
    if (stated != computed)
      return keepFirstFailure(s, kGzipBadCrc, "gzip header CRC mismatch in member %d: the header says %04X, its bytes give %04X",
                  s.members + 1, stated, computed);
  }
  s.inMember = true;
  s.memberCrc = 0;
  s.memberLength = 0;
  return kGzipOk;
}

uint32_t little32(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// After a member's deflate data: checks its trailer, then looks for the
// next member.
int finishMember(GzipStream& s) {
  unsigned char t[8];
  for (unsigned char& b : t) {
    int c = nextByte(s);
    if (c < 0) return earlyEnd(s, "trailer");
    b = static_cast<unsigned char>(c);
  }
  const uint32_t statedCrc = little32(t), statedLength = little32(t + 4);
  if (statedCrc != s.memberCrc)
    return keepFirstFailure(s, kGzipBadCrc,
                "gzip CRC32 mismatch in member %d: the trailer says %08X, the inflated bytes give %08X",
                s.members + 1, statedCrc, s.memberCrc);
  if (statedLength != s.memberLength)
    return keepFirstFailure(s, kGzipBadLength,
                "gzip length mismatch in member %d: the trailer says %u bytes, it inflated to %u (modulo 2^32)",
                s.members + 1, statedLength, s.memberLength);
  s.inMember = false;
  ++s.members;
  // Another member follows only where its magic stands; any other bytes
  // (tape padding, or what a tool appended) end the stream and are ignored,
  // as gzip ignores them, and counted for the caller to mention.
  const int c = nextByte(s);
  if (c < 0) {
    if (s.error != kGzipOk) return s.error;
    s.atEnd = true;
    return kGzipOk;
  }
  const int c2 = c == 0x1F ? nextByte(s) : -1;
  if (c == 0x1F && c2 == 0x8B) {
    if (!codersOr(s.coders).inflateReset(s.inflater))
      return keepFirstFailure(s, kGzipCorrupt, "gzip: the inflate state could not be reset");
    return readHeader(s, true);
  }
  if (s.error != kGzipOk) return s.error;
  s.trailingBytes = c2 < 0 ? 1 : 2;
  s.trailingNonZero = c != 0 || c2 > 0;
  for (;;) {
    s.trailingBytes += s.avail;
    for (int64_t k = 0; k < s.avail && !s.trailingNonZero; ++k) s.trailingNonZero = s.next[k] != 0;
    s.avail = 0;
    const int r = refill(s);
    if (r < 0) return s.error;
    if (r == 0) break;
  }
  s.atEnd = true;
  return kGzipOk;
}

int64_t inflateInto(GzipStream& s, unsigned char* out, int64_t bytes) {
  const DeflateCoders& c = codersOr(s.coders);
  int64_t done = 0;
  while (done < bytes && !s.atEnd && s.error == kGzipOk) {
    if (!s.inMember) break;
    // A coder may hold inflated bytes it has not handed out yet (ISA-L takes
    // its input whole): the source's end is early only once it gives no more.
    bool sourceEnded = false;
    if (s.avail == 0) {
      int r = refill(s);
      if (r < 0) break;
      sourceEnded = r == 0;
    }
    CoderBuffers b{s.next, size_t(s.avail), out + done, size_t(bytes - done)};
    const char* why = "invalid deflate data";
    const int rc = c.inflate(s.inflater, b, &why);
    const int64_t produced = b.out - (out + done);
    if (sourceEnded && produced == 0 && rc == kCoderMore) {
      earlyEnd(s, "deflate data");
      break;
    }
    s.next = b.in;
    s.avail = int64_t(b.inBytes);
    if (produced > 0) {
      s.memberCrc = c.crc32(s.memberCrc, out + done, size_t(produced));
      s.memberLength += uint32_t(produced);
      done += produced;
      s.position += produced;
    }
    if (rc == kCoderEnd) {
      finishMember(s);
    } else if (rc == kCoderNoMemory) {
      keepFirstFailure(s, kGzipNoMemory, "no memory for inflating the gzip stream");
    } else if (rc == kCoderCorrupt) {
      keepFirstFailure(s, kGzipCorrupt, "gzip stream is corrupt after %lld inflated bytes (%s: %s)",
           static_cast<long long>(s.position), c.library, why);
    }
  }
  return done;
}

}  // namespace

bool gzipHasMagic(const void* bytes, int64_t count) {
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  return count >= 2 && b[0] == 0x1F && b[1] == 0x8B;
}

int gzipBegin(GzipStream& s, GzipPull pull, void* context, const DeflateCoders* coders) {
  std::memset(&s, 0, sizeof s);
  s.pull = pull;
  s.context = context;
  s.coders = coders;
  // Raw deflate: the header and trailer are read here, so that a bad CRC and
  // a bad length are told apart from corrupt data.
  s.inflater = codersOr(coders).inflateNew();
  s.chunk = static_cast<unsigned char*>(std::calloc(1, size_t(kCoderReadAhead + kGzipChunkBytes)));
  if (!s.inflater || !s.chunk) {
    codersOr(coders).inflateFree(s.inflater);
    std::free(s.chunk);
    s.inflater = nullptr;
    s.chunk = nullptr;
    return keepFirstFailure(s, kGzipNoMemory, "no memory for inflating the gzip stream");
  }
  return readHeader(s, false);
}

int64_t gzipRead(GzipStream& s, void* out, int64_t bytes) {
  if (s.error != kGzipOk) return -1;
  if (bytes <= 0) return 0;
  int64_t done = inflateInto(s, static_cast<unsigned char*>(out), bytes);
  return s.error != kGzipOk ? -1 : done;
}

int64_t gzipSkip(GzipStream& s, int64_t bytes) {
  if (s.error != kGzipOk) return -1;
  unsigned char scratch[8192];
  int64_t done = 0;
  while (done < bytes && !s.atEnd) {
    int64_t want = bytes - done < int64_t(sizeof scratch) ? bytes - done : int64_t(sizeof scratch);
    int64_t got = inflateInto(s, scratch, want);
    if (s.error != kGzipOk) return -1;
    done += got;
    if (got == 0) break;
  }
  return done;
}

int gzipRestart(GzipStream& s) {
  if (!s.inflater) return s.error != kGzipOk ? s.error : kGzipNoMemory;
  if (s.error == kGzipNoMemory || s.error == kGzipReadError) return s.error;
  if (!codersOr(s.coders).inflateReset(s.inflater))
    return keepFirstFailure(s, kGzipCorrupt, "gzip: the inflate state could not be reset");
  s.next = s.chunk + kCoderReadAhead;
  s.avail = 0;
  s.lastPulled = 0;
  s.position = 0;
  s.pulledBytes = 0;
  s.members = 0;
  s.inMember = false;
  s.atEnd = false;
  s.trailingBytes = 0;
  s.trailingNonZero = false;
  s.error = kGzipOk;
  s.message[0] = '\0';
  return readHeader(s, false);
}

void gzipEnd(GzipStream& s) {
  if (s.inflater) codersOr(s.coders).inflateFree(s.inflater);
  std::free(s.chunk);
  s.inflater = nullptr;
  s.chunk = nullptr;
}

uint32_t gzipStatedLength(const unsigned char last4[4]) { return little32(last4); }

const char* gzipResultText(int result) {
  switch (result) {
    case kGzipOk: return "ok";
    case kGzipNotGzip: return "not a gzip stream";
    case kGzipEarlyEnd: return "gzip stream ends early";
    case kGzipCorrupt: return "gzip stream is corrupt";
    case kGzipBadCrc: return "gzip CRC32 mismatch";
    case kGzipBadLength: return "gzip length mismatch";
    case kGzipReadError: return "reading the gzip stream failed";
    case kGzipNoMemory: return "no memory for inflating the gzip stream";
  }
  return "unknown gzip result";
}
