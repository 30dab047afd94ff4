// Documents as PNG files, with their plug-in resources in a zTXt chunk.
//
// libpng reports errors by longjmp, so the functions that call it hold no
// objects with destructors; the C++ side prepares and collects around them.
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "plughost/host_impl.h"
#include "plughost/png_text.h"

namespace plughost {

namespace {

struct PngFailure {
  char message[200];
  char textWarning[160];  // the first warning about a text chunk
};

void onError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}
// libpng drops a damaged text chunk with a warning; the header rides in one,
// and a document that silently lost it would be saved with a new header.
void onWarning(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  if (failure->textWarning[0] == 0 && std::strstr(message, "TXt"))
    std::snprintf(failure->textWarning, sizeof failure->textWarning, "%s", message);
}

int colorTypeFor(int planes) {
  switch (planes) {
    case 1: return PNG_COLOR_TYPE_GRAY;
    case 2: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case 3: return PNG_COLOR_TYPE_RGB;
    case 4: return PNG_COLOR_TYPE_RGB_ALPHA;
    default: return -1;
  }
}

// The output file, and the error of its first failed write.
struct Sink {
  int fd;
  int error;
};

void writeData(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  while (length > 0) {
    ssize_t n = ::write(sink->fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->error = n < 0 ? errno : ENOSPC;
      png_error(png, std::strerror(sink->error));
    }
    data += n;
    length -= size_t(n);
  }
}
void flushData(png_structp) {}

bool writeRows(Sink* sink, png_uint_32 width, png_uint_32 height, int depth, int colorType,
               png_bytepp rows, png_textp text, PngFailure* failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onError, onWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, writeData, flushData);
  png_set_IHDR(png, info, width, height, depth, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (text) png_set_text(png, info, text, 1);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct PngShape {
  png_uint_32 width, height;
  int depth, channels;
  size_t rowBytes;
};

// Header, with transforms to 8 or 16 bits of gray or RGB.
bool readShape(png_structp png, png_infop info, FILE* file, PngShape* shape) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  int colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  shape->width = png_get_image_width(png, info);
  shape->height = png_get_image_height(png, info);
  shape->depth = png_get_bit_depth(png, info);
  shape->channels = png_get_channels(png, info);
  shape->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool readImage(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

}  // namespace

void writePng(const Document& doc, const std::string& path) {
  int colorType = colorTypeFor(doc.planes);
  if (!doc.hasImage() || colorType < 0 || (doc.depth != 8 && doc.depth != 16))
    throw Error(path + ": a document of " + std::to_string(doc.planes) + " planes at depth " +
                std::to_string(doc.depth) + " has no PNG form");
  const size_t w = size_t(doc.width), planes = size_t(doc.planes), bytes = size_t(doc.depth / 8);
  std::vector<uint8_t> image(w * size_t(doc.height) * planes * bytes);
  std::vector<png_bytep> rows(size_t(doc.height));
  for (int r = 0; r < doc.height; ++r) {
    uint8_t* out = image.data() + size_t(r) * w * planes * bytes;
    rows[size_t(r)] = out;
    for (int c = 0; c < doc.width; ++c) {
      for (int p = 0; p < doc.planes; ++p) {
        uint16_t v = doc.at(p, r, c);
        if (bytes == 2) {
          *out++ = uint8_t(v >> 8);  // PNG samples are big-endian
          *out++ = uint8_t(v);
        } else {
          *out++ = uint8_t(v);
        }
      }
    }
  }
  std::string resources = encodeResources(doc);
  std::vector<char> key(kResourceChunk, kResourceChunk + std::strlen(kResourceChunk) + 1);
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_zTXt;
  text.key = key.data();
  text.text = resources.data();
  text.text_length = resources.size();

  TemporaryFile temp(path);
  Sink sink{temp.fd(), 0};
  PngFailure failure{};
  bool ok = writeRows(&sink, png_uint_32(doc.width), png_uint_32(doc.height), doc.depth, colorType,
                      rows.data(), resources.empty() ? nullptr : &text, &failure);
  if (ok && !temp.commit()) {
    sink.error = errno;
    ok = false;
  }
  if (!ok)
    throw Error(path + ": cannot write PNG: " +
                (sink.error ? std::strerror(sink.error) : failure.message[0] ? failure.message : "libpng failed"));
}

Document readPng(const std::string& path) {
  const int fd = openForRead(path);
  FILE* file = fdopen(fd, "rb");
  if (!file) {
    const int error = errno;
    closeFile(fd);
    throw Error(path + ": " + std::strerror(error));
  }
  PngFailure failure{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, onError, onWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // A chunk whose CRC fails is an error, the header's chunk included.
  if (png) png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  PngShape shape{};
  Document doc;
  std::vector<uint8_t> image;
  std::vector<png_bytep> rows;
  bool ok = info && readShape(png, info, file, &shape);
  if (ok && (shape.depth != 8 && shape.depth != 16)) {
    std::snprintf(failure.message, sizeof failure.message, "depth %d", shape.depth);
    ok = false;
  }
  // The sizes checked before anything is allocated for them: deflate packs
  // at most 1032 bytes into one, and the document holds at most 2^31 samples.
  std::error_code ec;
  const uint64_t fileBytes = std::filesystem::file_size(path, ec);
  const uint64_t imageBytes = uint64_t(shape.rowBytes) * shape.height;
  const std::string size = std::to_string(shape.width) + " x " + std::to_string(shape.height);
  bool tooLarge = false;
  if (ok && !ec && imageBytes > 1032 * fileBytes + 1024) {
    std::snprintf(failure.message, sizeof failure.message,
                  "not a valid PNG: %s pixels cannot come from %llu bytes", size.c_str(),
                  static_cast<unsigned long long>(fileBytes));
    ok = false;
  } else if (ok && uint64_t(shape.width) * shape.height * uint64_t(shape.channels) > (uint64_t(1) << 31)) {
    tooLarge = true;
    ok = false;
  }
  if (ok) {
    image.resize(shape.rowBytes * shape.height);
    rows.resize(shape.height);
    for (size_t r = 0; r < shape.height; ++r) rows[r] = image.data() + r * shape.rowBytes;
    ok = readImage(png, info, rows.data());
  }
  std::string resources;
  if (ok && failure.textWarning[0]) {
    std::snprintf(failure.message, sizeof failure.message, "a damaged text chunk: %s", failure.textWarning);
    ok = false;
  }
  if (ok) {
    png_textp texts = nullptr;
    int count = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < count; ++i)
      if (std::strcmp(texts[i].key, kResourceChunk) == 0) resources.assign(texts[i].text, texts[i].text_length);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  if (tooLarge) throw Error(path + ": the host cannot hold an image of " + size);
  if (!ok) throw Error(path + ": cannot read PNG: " + failure.message);

  const int planes = shape.channels;
  const int16_t mode = planes == 3 ? plugInModeRGBColor
                                   : shape.depth == 16 ? plugInModeGray16 : plugInModeGrayScale;
  if (!doc.allocate(mode, int32_t(shape.width), int32_t(shape.height), int16_t(shape.depth),
                    int16_t(planes)))
    throw Error(path + ": the host cannot hold an image of " + std::to_string(shape.width) + " x " +
                std::to_string(shape.height));
  const size_t bytes = size_t(shape.depth / 8);
  for (int r = 0; r < doc.height; ++r) {
    const uint8_t* in = rows[size_t(r)];
    for (int c = 0; c < doc.width; ++c)
      for (int p = 0; p < planes; ++p, in += bytes)
        doc.at(p, r, c) = uint16_t(bytes == 2 ? in[0] << 8 | in[1] : in[0]);
  }
  decodeResources(resources, doc, path);
  return doc;
}

}  // namespace plughost
