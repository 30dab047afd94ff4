#include "plughost/fits_info.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "codec/gzip_stream.h"
#include "fits/hdu_walk.h"
#include "plughost/host_impl.h"

namespace plughost {

namespace {

// The FITS bytes of a file, plain or gzipped, read forward.
class Source {
 public:
  explicit Source(const std::string& path) : path_(path), fd_(openForRead(path)), length_(fileSize(fd_)) {
    unsigned char magic[2] = {};
    const bool two = readFile(magic, 2) == 2;
    position_ = 0;
    if (!seekTo(0)) {
      closeFile(fd_);
      throw Error(path + ": " + std::strerror(errno));
    }
    gzip_ = two && gzipHasMagic(magic, 2);
    if (gzip_ && gzipBegin(stream_, &Source::pull, this) != kGzipOk) {
      const std::string why = stream_.message;
      gzipEnd(stream_);
      closeFile(fd_);
      throw Error(path + ": " + why);
    }
  }
  ~Source() {
    if (gzip_) gzipEnd(stream_);
    closeFile(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool gzip() const { return gzip_; }
  // The bytes after the position in a plain file; -1 when not known.
  int64_t remaining() const { return gzip_ || length_ < 0 ? -1 : length_ - position_; }
  // Up to `bytes`; fewer at the end. Throws on a broken stream.
  int64_t read(void* out, int64_t bytes) {
    if (gzip_) {
      const int64_t n = gzipRead(stream_, out, bytes);
      if (n < 0) throw Error(stream_.message);
      return n;
    }
    const int64_t n = readFile(out, bytes);
    if (n < 0) throw Error(path_ + ": read error: " + std::strerror(errno));
    return n;
  }
  // Past `bytes` of data; false when the file ends first.
  bool skip(int64_t bytes) {
    if (gzip_) {
      const int64_t n = gzipSkip(stream_, bytes);
      if (n < 0) throw Error(stream_.message);
      return n == bytes;
    }
    if (length_ < 0 || length_ - position_ < bytes) return false;
    if (!seekTo(position_ + bytes)) throw Error(path_ + ": " + std::strerror(errno));
    return true;
  }

 private:
  // Up to `bytes` from the file, fewer only at its end; -1 (errno) on an error.
  int64_t readFile(void* out, int64_t bytes) {
    int64_t done = 0;
    while (done < bytes) {
      const unsigned piece = unsigned(std::min<int64_t>(bytes - done, 1 << 20));
#if defined(_WIN32)
      const int n = _read(fd_, static_cast<char*>(out) + done, piece);
#else
      const ssize_t n = ::read(fd_, static_cast<char*>(out) + done, piece);
      if (n < 0 && errno == EINTR) continue;
#endif
      if (n < 0) return -1;
      if (n == 0) break;
      done += n;
    }
    position_ += done;
    return done;
  }
  bool seekTo(int64_t at) {
#if defined(_WIN32)
    if (_lseeki64(fd_, at, SEEK_SET) < 0) return false;
#else
    if (lseek(fd_, off_t(at), SEEK_SET) < 0) return false;
#endif
    position_ = at;
    return true;
  }
  static int64_t pull(void* context, void* buffer, int64_t bytes) {
    return static_cast<Source*>(context)->readFile(buffer, bytes);
  }

  std::string path_;
  int fd_;
  int64_t length_;
  int64_t position_ = 0;
  bool gzip_ = false;
  GzipStream stream_{};
};

// Cards up to the block holding END; empty at the end of the file.
bool readHeader(Source& src, std::vector<char>& cards, bool primary, std::string& problem) {
  cards.clear();
  char block[kBlockBytes];
  for (;;) {
    const int64_t n = src.read(block, kBlockBytes);
    if (n == 0 && cards.empty()) return false;
    if (n < kBlockBytes) {
      problem = "the file ends inside a header";
      return false;
    }
    if (cards.empty()) {
      const char* first = primary ? "SIMPLE" : "XTENSION";
      if (!keywordIs(block, first)) {
        if (primary) throw Error("not a FITS file: it does not begin with SIMPLE");
        // Bytes after the last HDU that do not start another: the end.
        return false;
      }
    }
    cards.insert(cards.end(), block, block + kBlockBytes);
    const int64_t end = findEnd(block, kCardsPerBlock);
    // Counted as the module counts them: the cards up to END, END with them.
    const int64_t upToEnd =
        int64_t(cards.size()) / kCardBytes - kCardsPerBlock + std::min<int64_t>(end + 1, kCardsPerBlock);
    if (upToEnd > kMaxHeaderCards) {
      problem = end < kCardsPerBlock ? std::to_string(upToEnd) + " header cards up to END, more than " +
                                           std::to_string(kMaxHeaderCards)
                                     : "no END within " + std::to_string(kMaxHeaderCards) + " header cards";
      return false;
    }
    if (end < kCardsPerBlock) return true;
  }
}

}  // namespace

FileListing listHdus(const std::string& path, const ImageRequest* until) {
  FileListing out;
  Source src(path);
  out.gzip = src.gzip();
  std::vector<char> cards;
  for (int64_t index = 0;; ++index) {
    try {
      if (!readHeader(src, cards, index == 0, out.problem)) break;
    } catch (const Error& e) {
      if (index == 0) throw Error(path + ": " + e.what());
      out.problem = e.what();
      break;
    }
    const int64_t count = int64_t(cards.size()) / kCardBytes;
    HduSize size{};
    char message[160];
    if (!hduDataSize(cards.data(), count, &size, message, sizeof message)) {
      out.hdus.push_back(summarizeHdu(index, cards.data(), count, 0));
      out.problem = "HDU " + std::to_string(index) + ": " + message;
      break;
    }
    out.hdus.push_back(summarizeHdu(index, cards.data(), count, size.dataBytes));
    // Found: a gzipped file is inflated no further than its header.
    if (until && chosenHdu(out, *until) >= 0) break;
    try {
      if (!src.skip(size.paddedBytes)) {
        // A last HDU whose data are cut short or lack their padding is still listed.
        const std::string hdu = "HDU " + std::to_string(index) + ": ";
        const int64_t left = src.remaining();
        if (left >= size.dataBytes)
          out.note = hdu + "the padding after its data is missing (the file ends " +
                     std::to_string(size.paddedBytes - left) + " bytes short of a whole block)";
        else if (!src.gzip())
          out.problem = hdu + "the file ends inside its data";
        break;
      }
    } catch (const Error& e) {
      out.problem = e.what();
      break;
    }
  }
  return out;
}

int64_t defaultHdu(const FileListing& listing) {
  for (const HduSummary& h : listing.hdus)
    if (opensByDefault(h)) return h.index;
  return -1;
}

ImageRequest requestOf(const OpenChoice& choice) {
  ImageRequest r{};
  if (choice.hdu) r.byNumber = true, r.number = *choice.hdu;
  if (choice.extname) {
    r.byName = true;
    std::snprintf(r.name, sizeof r.name, "%s", choice.extname->c_str());
  }
  if (choice.extver) r.byVersion = true, r.version = *choice.extver;
  if (choice.planes) r.planesGiven = true, r.planes = *choice.planes;
  if (choice.floatModes) r.floatModes = uint32_t(*choice.floatModes);
  return r;
}

int64_t chosenHdu(const FileListing& listing, const ImageRequest& choice) {
  if (!choice.namesImage()) return defaultHdu(listing);
  for (const HduSummary& h : listing.hdus)
    if (requestNames(choice, h)) return h.index;
  return -1;
}

}  // namespace plughost
