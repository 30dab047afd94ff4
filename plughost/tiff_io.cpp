// TIFF through libtiff: 8- and 16-bit unsigned or 32-bit float samples,
// gray, RGB or any count of planes (the ones after the first as extra
// samples), in strips, one image. The document's plug-in resources travel
// in a private ASCII tag, as in the PNG's chunk.
#include <tiffio.h>

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "plughost/host_impl.h"
#include "plughost/png_text.h"

namespace plughost {

namespace {

// A tag of the private range (65000 and up, reusable by any program).
constexpr ttag_t kResourceTag = 65000;

// The extender that was installed before ours, or null; set once, by registerResourceTag.
TIFFExtendProc gParentExtender = nullptr;

// libtiff calls this as it sets up a TIFF, so the tag is known for reading and writing alike. The
// two -1 counts allow a text of any length. The earlier extender is called on, or its tags would
// be lost.
void addResourceTag(TIFF* tif) {
  static const TIFFFieldInfo kInfo[] = {
      {kResourceTag, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char*>("PlughostResources")}};
  TIFFMergeFieldInfo(tif, kInfo, 1);
  if (gParentExtender) gParentExtender(tif);
}

// Must run once only: a second registration would get addResourceTag back as its own parent, and
// the call above would then recurse without end.
void registerResourceTag() {
  static std::once_flag once;
  std::call_once(once, [] { gParentExtender = TIFFSetTagExtender(addResourceTag); });
}

// libtiff's last message, for the error a failed call throws.
thread_local char gTiffMessage[256];

// Both steps are bounded, so a long message is cut short. libtiff may pass no module name.
void onTiffError(const char* module, const char* format, va_list args) {
  char text[200];
  std::vsnprintf(text, sizeof text, format, args);
  std::snprintf(gTiffMessage, sizeof gTiffMessage, "%s%s%s", module ? module : "", module ? ": " : "", text);
}

void quietWarnings(const char*, const char*, va_list) {}

// Swaps in the host's handlers for its lifetime and then puts the former ones back. It has to
// exist before the first libtiff call whose message is wanted.
struct TiffHandlers {
  TIFFErrorHandler error, warning;
  TiffHandlers() : error(TIFFSetErrorHandler(onTiffError)), warning(TIFFSetWarningHandler(quietWarnings)) {
    // Otherwise a failure without a message would report the text of an earlier one.
    gTiffMessage[0] = '\0';
  }
  ~TiffHandlers() {
    TIFFSetErrorHandler(error);
    TIFFSetWarningHandler(warning);
  }
};

std::string tiffMessage() { return gTiffMessage[0] ? gTiffMessage : "libtiff failed"; }

}  // namespace

// Writes to a temporary file, which is committed only after all rows are written and libtiff has
// closed its side. A failure throws before the commit.
void writeTiff(const Document& doc, const std::string& path) {
  if (!doc.hasImage() || (doc.depth != 8 && doc.depth != 16 && doc.depth != 32))
    throw Error(path + ": a document at depth " + std::to_string(doc.depth) + " has no TIFF form here");
  registerResourceTag();
  TiffHandlers handlers;
  TemporaryFile temp(path);
  // libtiff closes what it opened: a descriptor of its own on the file.
  const int fd = dup(temp.fd());
  TIFF* tif = fd >= 0 ? TIFFFdOpen(fd, temp.path().c_str(), "w") : nullptr;
  if (!tif) {
    // libtiff takes over the descriptor only when the open succeeds.
    if (fd >= 0) ::close(fd);
    throw Error(path + ": cannot write TIFF: " + tiffMessage());
  }
  const int planes = doc.planes;
  // Three planes alone do not make RGB; the mode has to say so. Otherwise the first plane is gray
  // and the rest are extra samples: 4 planes give 3 extras.
  const bool rgb = planes == 3 && doc.imageMode == plugInModeRGBColor;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(doc.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(doc.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(doc.depth));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(planes));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(doc.depth == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  const int extra = rgb ? 0 : planes - 1;
  if (extra > 0) {
    std::vector<uint16_t> kinds(size_t(extra), uint16_t(EXTRASAMPLE_UNSPECIFIED));
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(extra), kinds.data());
  }
  // libtiff works the strip size out from the row size, so the width, depth and planes must be set
  // by now.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const std::string resources = encodeResources(doc);
  if (!resources.empty()) TIFFSetField(tif, kResourceTag, resources.c_str());

  const size_t w = size_t(doc.width), bytes = size_t(doc.depth / 8);
  std::vector<uint8_t> row(w * size_t(planes) * bytes);
  const uint8_t* samples = doc.samples.data();
  bool ok = true;
  for (int r = 0; ok && r < doc.height; ++r) {
    uint8_t* out = row.data();
    // Gathers each pixel's samples from the separate planes into one interleaved row. doc.index
    // counts samples, hence the factor `bytes`.
    for (size_t c = 0; c < w; ++c)
      for (int p = 0; p < planes; ++p, out += bytes)
        std::memcpy(out, samples + doc.index(p, r, int(c)) * bytes, bytes);  // host order, as libtiff takes it
    ok = TIFFWriteScanline(tif, row.data(), uint32_t(r), 0) == 1;
  }
  // Copied before TIFFClose, which can fail as well and overwrite the message.
  const std::string failure = ok ? std::string() : tiffMessage();
  // Closing writes out what libtiff still holds, the directory included, so it has to come before
  // the commit.
  TIFFClose(tif);
  if (!ok) throw Error(path + ": cannot write TIFF: " + failure);
  if (!temp.commit()) throw Error(path + ": cannot write TIFF: " + std::strerror(errno));
}

// Checks the layout before allocating the document, and throws an Error naming the path for
// whatever it cannot read.
Document readTiff(const std::string& path) {
  registerResourceTag();
  TiffHandlers handlers;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) throw Error(path + ": cannot read TIFF: " + tiffMessage());
  // Closes the file on every way out, throws included. Declared after `handlers`, it is destroyed
  // first, while they are still in place.
  struct Closer {
    TIFF* t;
    ~Closer() { TIFFClose(t); }
  } closer{tif};
  // A stack saved as pages would keep its first page alone and drop the rest
  // without a word; reduced-resolution pages (thumbnails) are not images.
  int pages = 0;
  tdir_t image = 0;
  do {
    uint32_t kind = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SUBFILETYPE, &kind);
    // Remembers the first full image: with a thumbnail in directory 0 and the picture in directory
    // 1, pages is 1 and image is 1.
    if (!(kind & FILETYPE_REDUCEDIMAGE) && pages++ == 0) image = TIFFCurrentDirectory(tif);
  } while (TIFFReadDirectory(tif));
  if (pages > 1)
    throw Error(path + ": cannot read TIFF: it holds " + std::to_string(pages) +
                " images (pages); one image a file is read: save each page as a TIFF of its own");
  // The loop above ended on the last directory, so the chosen one has to be selected again before
  // its tags are read.
  if (!TIFFSetDirectory(tif, image)) throw Error(path + ": cannot read TIFF: " + tiffMessage());
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, planes = 0, format = SAMPLEFORMAT_UINT, config = PLANARCONFIG_CONTIG, photometric = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &planes);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &config);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  // Format and depth are judged together: 32-bit integers and 16-bit floats are both turned down.
  const bool floats = format == SAMPLEFORMAT_IEEEFP && bits == 32;
  const bool integers = format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
  if (!floats && !integers)
    throw Error(path + ": cannot read TIFF: " + std::to_string(bits) + "-bit " +
                (format == SAMPLEFORMAT_IEEEFP ? "float" : format == SAMPLEFORMAT_INT ? "signed" : "unsigned") +
                " samples; 8- or 16-bit unsigned and 32-bit float ones are read");
  // The scanline calls below work on strips only.
  if (TIFFIsTiled(tif)) throw Error(path + ": cannot read TIFF: tiled images are not read, only strips");
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_RGB)
    throw Error(path + ": cannot read TIFF: photometric " + std::to_string(photometric) +
                "; gray (min-is-black) and RGB images are read");
  // The limit is in samples, planes included: 32767 x 32767 with 2 planes is 2147352578 and
  // passes, with 3 it does not. Each side is also checked alone, as it must fit 16 signed bits.
  if (uint64_t(width) * height * planes > (uint64_t(1) << 31) || width > 32767 || height > 32767)
    throw Error(path + ": the host cannot hold an image of " + std::to_string(width) + " x " +
                std::to_string(height));
  // RGB with a fourth plane counts as multichannel, as do three planes of a gray file. A single
  // float plane takes the gray-scale mode.
  const int16_t mode = planes == 3 && photometric == PHOTOMETRIC_RGB ? plugInModeRGBColor
                       : planes == 1                                ? (bits == 16 ? plugInModeGray16 : plugInModeGrayScale)
                                                                    : plugInModeMultichannel;
  Document doc;
  if (!doc.allocate(mode, int32_t(width), int32_t(height), int16_t(bits), int16_t(planes)))
    throw Error(path + ": the host cannot hold an image of " + std::to_string(width) + " x " +
                std::to_string(height));
  const size_t bytes = bits / 8;
  // One scanline holds all planes when they are interleaved, and a single plane when they are
  // stored apart.
  std::vector<uint8_t> row(size_t(TIFFScanlineSize(tif)));
  uint8_t* samples = doc.samples.data();
  // Planes stored apart are read one per pass, with s choosing the plane. Interleaved ones need
  // one pass that deals each pixel out to its planes. Rows go upwards in both cases, since
  // compressed strips are decoded forwards.
  const int passes = config == PLANARCONFIG_SEPARATE ? planes : 1;
  for (int s = 0; s < passes; ++s)
    for (uint32_t r = 0; r < height; ++r) {
      if (TIFFReadScanline(tif, row.data(), r, uint16_t(s)) != 1)
        throw Error(path + ": cannot read TIFF: " + tiffMessage());
      const uint8_t* in = row.data();
      for (uint32_t c = 0; c < width; ++c) {
        if (passes > 1) {
          std::memcpy(samples + doc.index(s, int(r), int(c)) * bytes, in, bytes);
          in += bytes;
          continue;
        }
        for (int p = 0; p < planes; ++p, in += bytes)
          std::memcpy(samples + doc.index(p, int(r), int(c)) * bytes, in, bytes);
      }
    }
  char* text = nullptr;
  // The text belongs to libtiff and lasts only while the file is open, so it is decoded before
  // `closer` runs.
  if (TIFFGetField(tif, kResourceTag, &text) == 1 && text) decodeResources(text, doc, path);
  return doc;
}

}  // namespace plughost
