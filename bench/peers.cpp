// What the main edition is timed against: cfitsio, and plain read()/write()
// with only the byte swap that any reader or writer of FITS must do.
#include <fcntl.h>
#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

void check(int status, const char* what, const std::string& path) {
  if (status == 0) return;
  char text[FLEN_STATUS];
  fits_get_errstatus(status, text);
  throw std::runtime_error(std::string(what) + " " + path + ": " + text);
}

void writeAll(int fd, const void* data, size_t size, const std::string& path) {
  auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) throw std::runtime_error("write " + path + ": " + std::strerror(errno));
    p += n;
    size -= size_t(n);
  }
}

}  // namespace

Bytes freshBytes(size_t size) {
  Bytes b;
  b.data.reset(new unsigned char[size ? size : 1]);  // not value-initialised: pages untouched
  b.size = size;
  return b;
}

Bytes readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) throw std::runtime_error("stat " + path);
  Bytes b = freshBytes(size_t(st.st_size));
  size_t done = 0;
  while (done < b.size) {
    ssize_t n = ::read(fd, b.data.get() + done, b.size - done);
    if (n <= 0) throw std::runtime_error("read " + path + ": short");
    done += size_t(n);
  }
  ::close(fd);
  return b;
}

void swapInPlace(unsigned char* data, size_t bytes, int sampleBytes) {
  if (sampleBytes == 2) {
    for (size_t i = 0; i + 2 <= bytes; i += 2) {
      uint16_t v;
      std::memcpy(&v, data + i, 2);
      v = uint16_t((v >> 8) | (v << 8));
      std::memcpy(data + i, &v, 2);
    }
  } else if (sampleBytes == 4) {
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
      uint32_t v;
      std::memcpy(&v, data + i, 4);
      v = __builtin_bswap32(v);
      std::memcpy(data + i, &v, 4);
    }
  }
}

Bytes readIntoImage(const Case& c) {
  Bytes file = readWholeFile(c.path);
  const size_t n = size_t(c.samples());
  const size_t w = size_t(c.width);
  Bytes image = freshBytes(n * (c.bitpix == 8 ? 1 : 2));
  auto* image16 = reinterpret_cast<uint16_t*>(image.data.get());
  const unsigned char* in = file.data.get() + kBlock;
  const size_t step = size_t(c.fileSampleBytes());
  // File rows in file order, each put where the host has it.
  for (int plane = 0; plane < c.planes; ++plane) {
    for (int row = 0; row < c.height; ++row, in += w * step) {
      const size_t at = (size_t(plane) * size_t(c.height) + size_t(c.height - 1 - row)) * w;
      uint16_t* out = image16 + at;
      if (c.bitpix == 8) {
        std::memcpy(image.data.get() + at, in, w);
      } else {
        const uint16_t flip = c.bitpix == 16 ? 0x8000 : 0;
        for (size_t i = 0; i < w; ++i) {
          uint16_t v;
          std::memcpy(&v, in + step * i, 2);
          out[i] = uint16_t(((v >> 8) | (v << 8)) ^ flip);
        }
      }
    }
  }
  return image;
}

Bytes readRowsIntoImage(const Case& c) {
  const size_t w = size_t(c.width);
  const size_t rowBytes = w * size_t(c.fileSampleBytes());
  Bytes image = freshBytes(size_t(c.samples()) * (c.bitpix == 8 ? 1 : 2));
  int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + c.path + ": " + std::strerror(errno));
  if (::lseek(fd, kBlock, SEEK_SET) != kBlock) throw std::runtime_error("seek " + c.path);
  // 64 KiB of whole rows at a time, as the plug-in reads them.
  const size_t chunkRows = std::max<size_t>(1, size_t(64 * 1024) / rowBytes);
  static std::vector<unsigned char> chunk;
  chunk.resize(chunkRows * rowBytes);
  const size_t rows = size_t(c.height) * size_t(c.planes);
  for (size_t row = 0; row < rows;) {
    const size_t n = std::min(chunkRows, rows - row);
    size_t done = 0;
    while (done < n * rowBytes) {
      ssize_t got = ::read(fd, chunk.data() + done, n * rowBytes - done);
      if (got <= 0) throw std::runtime_error("read " + c.path + ": short");
      done += size_t(got);
    }
    for (size_t k = 0; k < n; ++k, ++row) {
      const size_t plane = row / size_t(c.height), r = row % size_t(c.height);
      const size_t at = (plane * size_t(c.height) + size_t(c.height) - 1 - r) * w;
      unsigned char* in = chunk.data() + k * rowBytes;
      if (c.bitpix == 8) {
        std::memcpy(image.data.get() + at, in, w);
      } else {
        auto* s = reinterpret_cast<uint16_t*>(in);
        for (size_t i = 0; i < w; ++i) s[i] = uint16_t(((s[i] >> 8) | (s[i] << 8)) ^ 0x8000);
        std::memcpy(image.data.get() + 2 * at, in, 2 * w);
      }
    }
  }
  ::close(fd);
  return image;
}

Bytes cfitsioRead(const Case& c) {
  int status = 0;
  fitsfile* f = nullptr;
  fits_open_file(&f, c.path.c_str(), READONLY, &status);
  check(status, "fits_open_file", c.path);
  int type = TBYTE;
  size_t bytes = 1;
  if (c.bitpix == 16) {
    type = c.offset ? TUSHORT : TSHORT;
    bytes = 2;
  } else if (c.bitpix == -32) {
    type = TFLOAT;
    bytes = 4;
  }
  Bytes out = freshBytes(size_t(c.samples()) * bytes);
  long first[3] = {1, 1, 1};
  int anyNull = 0;
  fits_read_pix(f, type, first, LONGLONG(c.samples()), nullptr, out.data.get(), &anyNull, &status);
  check(status, "fits_read_pix", c.path);
  fits_close_file(f, &status);
  check(status, "fits_close_file", c.path);
  return out;
}

std::vector<uint16_t> samplesFromCfitsio(const Case& c, const Bytes& b) {
  const size_t n = size_t(c.samples());
  std::vector<uint16_t> s(n);
  if (c.bitpix == 8) {
    for (size_t i = 0; i < n; ++i) s[i] = b.data[i];
  } else if (c.bitpix == 16) {
    // TUSHORT under BZERO 32768 is the host value; a TSHORT v is v + 32768.
    std::memcpy(s.data(), b.data.get(), n * 2);
    if (!c.offset)
      for (uint16_t& u : s) u ^= 0x8000;
  } else {
    s = samplesFromFloats(reinterpret_cast<const float*>(b.data.get()), n);
  }
  return s;
}

Bytes cfitsioSource(int depth, bool offset, int width, int height, int planes,
                    const uint16_t* hostSamples) {
  const size_t n = size_t(width) * size_t(height) * size_t(planes);
  Bytes b = freshBytes(n * size_t(depth / 8));
  if (depth == 8) {
    for (size_t i = 0; i < n; ++i) b.data[i] = static_cast<unsigned char>(hostSamples[i]);
  } else {
    auto* out = reinterpret_cast<uint16_t*>(b.data.get());
    const uint16_t flip = offset ? 0 : 0x8000;  // a TSHORT u - 32768 has u's bits, top one inverted
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(hostSamples[i] ^ flip);
  }
  flipRows(b.data.get(), size_t(width) * size_t(depth / 8), height, planes);
  return b;
}

void cfitsioWrite(const std::string& path, int depth, bool offset, int width, int height,
                  int planes, const Bytes& source) {
  int status = 0;
  fitsfile* f = nullptr;
  std::string name = "!" + path;  // '!' replaces an existing file
  fits_create_file(&f, name.c_str(), &status);
  check(status, "fits_create_file", path);
  long axes[3] = {width, height, planes};
  int imageType = depth == 8 ? BYTE_IMG : offset ? USHORT_IMG : SHORT_IMG;
  fits_create_img(f, imageType, planes > 1 ? 3 : 2, axes, &status);
  check(status, "fits_create_img", path);
  long first[3] = {1, 1, 1};
  LONGLONG n = LONGLONG(width) * height * planes;
  int type = depth == 8 ? TBYTE : offset ? TUSHORT : TSHORT;
  fits_write_pix(f, type, first, n, source.data.get(), &status);
  check(status, "fits_write_pix", path);
  fits_close_file(f, &status);
  check(status, "fits_close_file", path);
}

void plainWrite(const std::string& path, int depth, int width, int height, int planes,
                bool offset, const void* samples, int sampleBytes, int rowsPerWrite) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("create " + path + ": " + std::strerror(errno));
  std::string header = simpleHeader(depth, width, height, planes, offset);
  writeAll(fd, header.data(), header.size(), path);
  // Encoded in cache-sized pieces of whole rows, each written at once.
  constexpr size_t kChunk = 128 * 1024;
  static unsigned char chunk[kChunk * 2];
  const size_t w = size_t(width);
  const size_t rows = rowsPerWrite > 0 ? size_t(rowsPerWrite) : std::max<size_t>(1, kChunk / w);
  const size_t rowBytes = w * size_t(depth / 8);
  size_t filled = 0;
  auto flush = [&] {
    writeAll(fd, chunk, filled, path);
    filled = 0;
  };
  for (int plane = 0; plane < planes; ++plane) {
    for (int row = 0; row < height; ++row) {
      const size_t at = (size_t(plane) * size_t(height) + size_t(height - 1 - row)) * w;
      if (depth == 8 && sampleBytes == 1) {
        std::memcpy(chunk + filled, static_cast<const unsigned char*>(samples) + at, w);
      } else if (depth == 8) {
        const auto* in = static_cast<const uint16_t*>(samples) + at;
        unsigned char* out = chunk + filled;
        for (size_t i = 0; i < w; ++i) out[i] = static_cast<unsigned char>(in[i]);
      } else {
        const auto* in = static_cast<const uint16_t*>(samples) + at;
        auto* out = reinterpret_cast<uint16_t*>(chunk + filled);
        for (size_t i = 0; i < w; ++i) {
          uint16_t v = uint16_t(in[i] ^ 0x8000);
          out[i] = uint16_t((v >> 8) | (v << 8));
        }
      }
      filled += rowBytes;
      if (filled + rowBytes > sizeof chunk || filled >= rows * rowBytes) flush();
    }
  }
  if (filled > 0) flush();
  int64_t data = int64_t(planes) * height * int64_t(rowBytes);
  int64_t fill = (kBlock - data % kBlock) % kBlock;
  static const unsigned char zeros[kBlock] = {};
  writeAll(fd, zeros, size_t(fill), path);
  ::close(fd);
}

uint64_t hashWrittenData(const std::string& path, int64_t dataBytes) {
  Bytes file = readWholeFile(path);
  int64_t at = dataOffset(file.data.get(), file.size);
  if (at < 0 || at + dataBytes > int64_t(file.size))
    throw std::runtime_error(path + ": no data array of " + std::to_string(dataBytes) + " bytes");
  return hashBytes(file.data.get() + at, size_t(dataBytes));
}

}  // namespace bench
