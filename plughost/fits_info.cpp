#include "plughost/fits_info.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "fits/gzip_stream.h"
#include "fits/hdu_walk.h"
#include "plughost/plughost.h"

namespace plughost {

namespace {

// The FITS bytes of a file, plain or gzipped, read forward.
class Source {
 public:
  explicit Source(const std::string& path) : path_(path), in_(path, std::ios::binary) {
    if (!in_) throw Error(path + ": " + std::strerror(errno));
    unsigned char magic[2] = {};
    in_.read(reinterpret_cast<char*>(magic), 2);
    const bool two = in_.gcount() == 2;
    in_.clear();
    in_.seekg(0);
    gzip_ = two && gzipHasMagic(magic, 2);
    if (gzip_ && gzipBegin(stream_, &Source::pull, this) != kGzipOk) {
      const std::string why = stream_.message;
      gzipEnd(stream_);
      throw Error(path + ": " + why);
    }
  }
  ~Source() {
    if (gzip_) gzipEnd(stream_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool gzip() const { return gzip_; }
  // Up to `bytes`; fewer at the end. Throws on a broken stream.
  int64_t read(void* out, int64_t bytes) {
    if (gzip_) {
      const int64_t n = gzipRead(stream_, out, bytes);
      if (n < 0) throw Error(stream_.message);
      return n;
    }
    in_.read(static_cast<char*>(out), std::streamsize(bytes));
    const int64_t n = in_.gcount();
    if (in_.bad()) throw Error(path_ + ": read error");
    in_.clear();
    return n;
  }
  // Past `bytes` of data; false when the file ends first.
  bool skip(int64_t bytes) {
    if (gzip_) {
      const int64_t n = gzipSkip(stream_, bytes);
      if (n < 0) throw Error(stream_.message);
      return n == bytes;
    }
    const std::streamoff at = in_.tellg();
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    if (end - at < bytes) return false;
    in_.seekg(at + std::streamoff(bytes));
    return true;
  }

 private:
  static int64_t pull(void* context, void* buffer, int64_t bytes) {
    auto* self = static_cast<Source*>(context);
    self->in_.read(static_cast<char*>(buffer), std::streamsize(bytes));
    if (self->in_.bad()) return -1;
    const int64_t n = self->in_.gcount();
    self->in_.clear();
    return n;
  }

  std::string path_;
  std::ifstream in_;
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
    if (findEnd(block, kCardsPerBlock) < kCardsPerBlock) return true;
    if (cards.size() > size_t(kBlockBytes) * 100000) {
      problem = "a header without END";
      return false;
    }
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
        if (!src.gzip()) out.problem = "HDU " + std::to_string(index) + ": the file ends inside its data";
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
  return r;
}

int64_t chosenHdu(const FileListing& listing, const ImageRequest& choice) {
  if (!choice.namesImage()) return defaultHdu(listing);
  for (const HduSummary& h : listing.hdus)
    if (requestNames(choice, h)) return h.index;
  return -1;
}

}  // namespace plughost
