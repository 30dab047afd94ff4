// Documents as PNG files on Windows: the pixels through the Windows Imaging
// Component (windowscodecs, in every Windows and in wine), the plug-in
// resources in a zTXt chunk that this file writes and reads itself, the
// same chunk the libpng build writes (WIC's metadata handlers do not read
// zTXt). The file is read and written whole in memory.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <io.h>
#include <string>
#include <vector>

#include "plughost/host_impl.h"
#include "plughost/png_text.h"

namespace plughost {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// The longest text the libpng build accepts in a chunk (its default limit).
constexpr size_t kMaxText = 8000000;

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

// COM for the calls of one read or write, on whatever thread asks.
struct ComScope {
  HRESULT hr;
  ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

std::string hresultText(HRESULT hr) {
  char text[64];
  std::snprintf(text, sizeof text, "Windows Imaging Component error 0x%08lx", static_cast<unsigned long>(hr));
  return text;
}

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// A zTXt chunk: keyword, a zero byte, method 0 (deflate), the zlib stream.
std::vector<uint8_t> ztxtChunk(const std::string& text) {
  uLongf packedSize = compressBound(uLong(text.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw Error("cannot compress the resources");
  std::vector<uint8_t> body{'z', 'T', 'X', 't'};
  body.insert(body.end(), kResourceChunk, kResourceChunk + std::strlen(kResourceChunk));
  body.push_back(0);
  body.push_back(0);
  body.insert(body.end(), packed.begin(), packed.begin() + std::ptrdiff_t(packedSize));
  std::vector<uint8_t> chunk;
  putBigEndian32(chunk, uint32_t(body.size() - 4));
  chunk.insert(chunk.end(), body.begin(), body.end());
  putBigEndian32(chunk, uint32_t(crc32(0, body.data(), uInt(body.size()))));
  return chunk;
}

// A zlib stream inflated, or false when it is damaged or longer than kMaxText.
bool inflateText(const uint8_t* data, size_t size, std::string* text) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  char piece[16384];
  int rc = Z_OK;
  text->clear();
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(piece);
    z.avail_out = sizeof piece;
    rc = inflate(&z, Z_NO_FLUSH);
    text->append(piece, sizeof piece - z.avail_out);
    if (text->size() > kMaxText) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // cut short
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

struct PngInfo {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  bool hasResources = false;
  bool resourcesDamaged = false;
  std::string resources;
};

// The header and the resource text as libpng's png_get_text gives them: the
// last tEXt, zTXt or iTXt with the keyword wins. A resource chunk that is
// damaged (CRC, compressed text) is told, not passed over: the document
// would lose its header without a word.
bool scanChunks(const std::vector<uint8_t>& file, PngInfo* info) {
  if (file.size() < 8 + 25 || std::memcmp(file.data(), kSignature, 8) != 0) return false;
  size_t at = 8;
  bool first = true;
  const size_t keyLength = std::strlen(kResourceChunk);
  while (at + 12 <= file.size()) {
    const uint32_t length = bigEndian32(&file[at]);
    if (length > file.size() - at - 12) return !first;
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = type + 4;
    const bool crcOk = uint32_t(crc32(0, type, uInt(length + 4))) == bigEndian32(data + length);
    if (first) {
      if (std::memcmp(type, "IHDR", 4) != 0 || length != 13 || !crcOk) return false;
      info->width = bigEndian32(data);
      info->height = bigEndian32(data + 4);
      info->bitDepth = data[8];
      info->colorType = data[9];
      first = false;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    } else if (length > keyLength && std::memcmp(data, kResourceChunk, keyLength) == 0 &&
               data[keyLength] == 0) {
      const uint8_t* rest = data + keyLength + 1;
      const size_t restLength = length - keyLength - 1;
      std::string text;
      bool ok = crcOk;
      if (!ok) {
      } else if (std::memcmp(type, "tEXt", 4) == 0) {
        text.assign(reinterpret_cast<const char*>(rest), restLength);
      } else if (std::memcmp(type, "zTXt", 4) == 0) {
        ok = restLength >= 1 && rest[0] == 0 && inflateText(rest + 1, restLength - 1, &text);
      } else if (std::memcmp(type, "iTXt", 4) == 0) {
        // compression flag, method, language tag\0, translated keyword\0, text
        const uint8_t* end = rest + restLength;
        const uint8_t* p = rest + 2;
        for (int zeros = 0; ok && zeros < 2; ++zeros) {
          p = p <= end ? static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p))) : nullptr;
          if (!p) ok = false;
          else ++p;
        }
        ok = ok && restLength >= 2 && (rest[0] == 0 || rest[1] == 0);
        if (ok && rest[0] == 0) text.assign(reinterpret_cast<const char*>(p), size_t(end - p));
        else if (ok) ok = inflateText(p, size_t(end - p), &text);
      } else {
        at += 12 + length;  // another chunk that begins with the keyword
        continue;
      }
      if (ok) {
        info->resources = std::move(text);
        info->hasResources = true;
        info->resourcesDamaged = false;
      } else {
        info->resourcesDamaged = true;
      }
    }
    at += 12 + length;
  }
  return !first;
}

std::vector<uint8_t> readWholeFile(const std::string& path) {
  int fd = openForRead(path);
  std::vector<uint8_t> bytes;
  int64_t size = fileSize(fd);
  if (size > 0) bytes.reserve(size_t(size));
  uint8_t piece[65536];
  for (;;) {
    int n = _read(fd, piece, sizeof piece);
    if (n < 0) {
      int error = errno;
      closeFile(fd);
      throw Error(path + ": " + std::strerror(error));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), piece, piece + n);
  }
  closeFile(fd);
  return bytes;
}

ComPtr<IWICImagingFactory>* newFactory(ComPtr<IWICImagingFactory>* factory, std::string* why) {
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory->out()));
  if (FAILED(hr)) {
    *why = "no Windows Imaging Component (" + hresultText(hr) + ")";
    return nullptr;
  }
  return factory;
}

// The PNG bytes WIC encodes for the pixels; empty with `why` on failure.
std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, UINT width, UINT height, UINT stride,
                            WICPixelFormatGUID format, std::string* why) {
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (!newFactory(&factory, why)) return {};
  ComPtr<IStream> stream;
  ComPtr<IWICBitmapEncoder> encoder;
  ComPtr<IWICBitmapFrameEncode> frame;
  HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, stream.out());
  if (SUCCEEDED(hr)) hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.out());
  if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache);
  if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.out(), nullptr);
  if (SUCCEEDED(hr)) hr = frame->Initialize(nullptr);
  if (SUCCEEDED(hr)) hr = frame->SetSize(width, height);
  WICPixelFormatGUID asked = format;
  if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
  if (SUCCEEDED(hr) && format != asked) {
    *why = "the PNG encoder does not take this pixel format";
    return {};
  }
  if (SUCCEEDED(hr))
    hr = frame->WritePixels(height, stride, UINT(pixels.size()), const_cast<BYTE*>(pixels.data()));
  if (SUCCEEDED(hr)) hr = frame->Commit();
  if (SUCCEEDED(hr)) hr = encoder->Commit();
  HGLOBAL memory = nullptr;
  if (SUCCEEDED(hr)) hr = GetHGlobalFromStream(stream.p, &memory);
  STATSTG stat{};
  if (SUCCEEDED(hr)) hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) {
    *why = hresultText(hr);
    return {};
  }
  const auto* bytes = static_cast<const uint8_t*>(GlobalLock(memory));
  std::vector<uint8_t> out(bytes, bytes + stat.cbSize.QuadPart);
  GlobalUnlock(memory);
  return out;
}

// The frame's pixels in `format`, converted by WIC when it holds another.
bool decode(const std::vector<uint8_t>& file, WICPixelFormatGUID format, std::vector<uint8_t>* pixels,
            WICPixelFormatGUID* delivered, std::string* why) {
  ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (!newFactory(&factory, why)) return false;
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICBitmapSource> converted;
  HRESULT hr = factory->CreateStream(stream.out());
  if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(const_cast<BYTE*>(file.data()), DWORD(file.size()));
  if (SUCCEEDED(hr))
    hr = factory->CreateDecoderFromStream(stream.p, &GUID_VendorMicrosoft, WICDecodeMetadataCacheOnDemand,
                                          decoder.out());
  if (SUCCEEDED(hr)) hr = decoder->GetFrame(0, frame.out());
  WICPixelFormatGUID held{};
  if (SUCCEEDED(hr)) hr = frame->GetPixelFormat(&held);
  IWICBitmapSource* source = frame.p;
  if (SUCCEEDED(hr)) {
    *delivered = held;
    if ((held != GUID_WICPixelFormat8bppGray && held != GUID_WICPixelFormat16bppGray &&
                               held != GUID_WICPixelFormat24bppBGR && held != GUID_WICPixelFormat24bppRGB &&
                               held != GUID_WICPixelFormat48bppRGB && held != GUID_WICPixelFormat32bppBGRA &&
                               held != GUID_WICPixelFormat32bppBGR && held != GUID_WICPixelFormat64bppRGBA)) {
      hr = WICConvertBitmapSource(format, frame.p, converted.out());
      source = converted.p;
      *delivered = format;
    }
  }
  UINT bytesPerPixel = 0;
  if (SUCCEEDED(hr)) {
    const WICPixelFormatGUID f = *delivered;
    bytesPerPixel = f == GUID_WICPixelFormat8bppGray                                                ? 1
                    : f == GUID_WICPixelFormat16bppGray                                             ? 2
                    : f == GUID_WICPixelFormat24bppBGR || f == GUID_WICPixelFormat24bppRGB          ? 3
                    : f == GUID_WICPixelFormat32bppBGRA || f == GUID_WICPixelFormat32bppBGR         ? 4
                    : f == GUID_WICPixelFormat48bppRGB                                              ? 6
                                                                                                    : 8;
  }
  UINT width = 0, height = 0;
  if (SUCCEEDED(hr)) hr = source->GetSize(&width, &height);
  if (SUCCEEDED(hr)) {
    const UINT rowBytes = width * bytesPerPixel;
    pixels->resize(size_t(rowBytes) * height);
    hr = source->CopyPixels(nullptr, rowBytes, UINT(pixels->size()), pixels->data());
  }
  if (FAILED(hr)) {
    *why = hresultText(hr);
    return false;
  }
  return true;
}

// The image data of a PNG: its IDAT chunks joined and inflated.
bool imageData(const std::vector<uint8_t>& png, std::string* data) {
  std::vector<uint8_t> packed;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length = bigEndian32(&png[at]);
    if (length > png.size() - at - 12) return false;
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0)
      packed.insert(packed.end(), png.begin() + std::ptrdiff_t(at + 8), png.begin() + std::ptrdiff_t(at + 8 + length));
    at += 12 + length;
  }
  return inflateText(packed.data(), packed.size(), data);
}

// Whether WIC's PNG encoder takes 16-bit samples in the file's byte order
// (big-endian) rather than in WIC's own (little-endian): wine 8's encoder
// does, Windows' does not. Asked once for each format, with one pixel whose
// row every PNG filter leaves as it is.
bool encoderTakesBigEndian(WICPixelFormatGUID format, UINT channels) {
  static int answers[2] = {-1, -1};  // grey, RGB
  int& answer = answers[channels == 3];
  if (answer >= 0) return answer == 1;
  std::vector<uint8_t> pixel;
  for (UINT i = 0; i < channels; ++i) {
    pixel.push_back(uint8_t(2 * i + 2));  // the sample 0x0102, 0x0304, ... little-endian
    pixel.push_back(uint8_t(2 * i + 1));
  }
  std::string why, data;
  std::vector<uint8_t> png = encode(pixel, 1, 1, UINT(pixel.size()), format, &why);
  if (png.empty() || !imageData(png, &data) || data.size() != 1 + pixel.size()) return false;
  bool same = true, swapped = true;
  for (size_t i = 0; i < pixel.size(); ++i) {
    same = same && uint8_t(data[1 + i]) == uint8_t(i + 1);
    swapped = swapped && uint8_t(data[1 + i]) == pixel[i];
  }
  answer = swapped && !same ? 1 : 0;
  return answer == 1;
}

}  // namespace

void writePng(const Document& doc, const std::string& path) {
  const bool gray = doc.planes == 1, rgb = doc.planes == 3;
  if (!doc.hasImage() || !(gray || rgb) || (doc.depth != 8 && doc.depth != 16))
    throw Error(path + ": a document of " + std::to_string(doc.planes) + " planes at depth " +
                std::to_string(doc.depth) + " has no PNG form in this build");
  // WIC's layouts: 16-bit channels little-endian (but see
  // encoderTakesBigEndian), 8-bit colour as B, G, R.
  const WICPixelFormatGUID format = gray ? (doc.depth == 16 ? GUID_WICPixelFormat16bppGray : GUID_WICPixelFormat8bppGray)
                                         : (doc.depth == 16 ? GUID_WICPixelFormat48bppRGB : GUID_WICPixelFormat24bppBGR);
  const size_t w = size_t(doc.width), planes = size_t(doc.planes), bytes = size_t(doc.depth / 8);
  const size_t stride = w * planes * bytes;
  const bool bigEndian = bytes == 2 && encoderTakesBigEndian(format, UINT(planes));
  std::vector<uint8_t> pixels(stride * size_t(doc.height));
  for (int r = 0; r < doc.height; ++r) {
    uint8_t* out = pixels.data() + size_t(r) * stride;
    for (int c = 0; c < doc.width; ++c) {
      for (size_t i = 0; i < planes; ++i) {
        const int p = rgb && bytes == 1 ? int(2 - i) : int(i);
        const uint16_t v = doc.at(p, r, c);
        if (bytes == 1) {
          *out++ = uint8_t(v);
        } else if (bigEndian) {
          *out++ = uint8_t(v >> 8);
          *out++ = uint8_t(v);
        } else {
          *out++ = uint8_t(v);
          *out++ = uint8_t(v >> 8);
        }
      }
    }
  }
  std::string why;
  std::vector<uint8_t> png = encode(pixels, UINT(doc.width), UINT(doc.height), UINT(stride), format, &why);
  // The resources right after IHDR, where the libpng build puts its text.
  const size_t afterHeader = 8 + 12 + 13;
  if (png.empty() || png.size() < afterHeader || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    throw Error(path + ": cannot write PNG: " + (why.empty() ? "the encoder gave no PNG" : why));
  const std::string resources = encodeResources(doc);
  if (!resources.empty()) {
    std::vector<uint8_t> chunk = ztxtChunk(resources);
    png.insert(png.begin() + std::ptrdiff_t(afterHeader), chunk.begin(), chunk.end());
  }

  TemporaryFile temp(path);
  int error = 0;
  for (size_t done = 0; done < png.size() && !error;) {
    const unsigned piece = unsigned(std::min<size_t>(png.size() - done, 1 << 20));
    const int n = _write(temp.fd(), png.data() + done, piece);
    if (n <= 0) error = n < 0 ? errno : ENOSPC;
    else done += size_t(n);
  }
  if (!error && !temp.commit()) error = errno;
  if (error) throw Error(path + ": cannot write PNG: " + std::strerror(error));
}

Document readPng(const std::string& path) {
  const std::vector<uint8_t> file = readWholeFile(path);
  PngInfo info;
  if (!scanChunks(file, &info)) throw Error(path + ": cannot read PNG: not a PNG file");
  // What the libpng build delivers: palettes as RGB, grey below 8 bits as
  // 8, alpha left out.
  const bool colour = (info.colorType & 2) != 0;
  const int depth = info.bitDepth == 16 ? 16 : 8;
  const size_t channels = colour ? 3 : 1;
  const uint64_t rowBytes = uint64_t(info.width) * channels * size_t(depth / 8);
  const std::string size = std::to_string(info.width) + " x " + std::to_string(info.height);
  // The sizes checked before anything is allocated for them: deflate packs
  // at most 1032 bytes into one, and the document holds at most 2^31 samples.
  const uint64_t imageBytes = rowBytes * info.height;
  if (imageBytes > 1032 * uint64_t(file.size()) + 1024)
    throw Error(path + ": cannot read PNG: not a valid PNG: " + size + " pixels cannot come from " +
                std::to_string(file.size()) + " bytes");
  if (uint64_t(info.width) * info.height * channels > (uint64_t(1) << 31))
    throw Error(path + ": the host cannot hold an image of " + size);
  if (info.resourcesDamaged)
    throw Error(path + ": cannot read PNG: its " + kResourceChunk + " text cannot be read");

  const WICPixelFormatGUID want = colour ? (depth == 16 ? GUID_WICPixelFormat48bppRGB : GUID_WICPixelFormat24bppRGB)
                                         : (depth == 16 ? GUID_WICPixelFormat16bppGray : GUID_WICPixelFormat8bppGray);
  std::vector<uint8_t> pixels;
  WICPixelFormatGUID got{};
  std::string why;
  if (!decode(file, want, &pixels, &got, &why)) throw Error(path + ": cannot read PNG: " + why);

  // Where each channel of a pixel lies in WIC's layout, and how wide it is.
  struct Layout {
    WICPixelFormatGUID format;
    int bytesPerPixel, channelBytes, r, g, b;
  };
  static const Layout kLayouts[] = {
      {GUID_WICPixelFormat8bppGray, 1, 1, 0, 0, 0},   {GUID_WICPixelFormat16bppGray, 2, 2, 0, 0, 0},
      {GUID_WICPixelFormat24bppBGR, 3, 1, 2, 1, 0},   {GUID_WICPixelFormat24bppRGB, 3, 1, 0, 1, 2},
      {GUID_WICPixelFormat32bppBGRA, 4, 1, 2, 1, 0},  {GUID_WICPixelFormat32bppBGR, 4, 1, 2, 1, 0},
      {GUID_WICPixelFormat48bppRGB, 6, 2, 0, 1, 2},   {GUID_WICPixelFormat64bppRGBA, 8, 2, 0, 1, 2},
  };
  const Layout* layout = nullptr;
  for (const Layout& l : kLayouts)
    if (l.format == got) layout = &l;
  if (!layout || (layout->channelBytes == 2) != (depth == 16) ||
      pixels.size() != size_t(info.width) * info.height * size_t(layout->bytesPerPixel))
    throw Error(path + ": cannot read PNG: the decoder gave another pixel layout");

  Document doc;
  const int16_t mode = colour ? plugInModeRGBColor : depth == 16 ? plugInModeGray16 : plugInModeGrayScale;
  if (!doc.allocate(mode, int32_t(info.width), int32_t(info.height), int16_t(depth), int16_t(channels)))
    throw Error(path + ": the host cannot hold an image of " + size);
  const int offsets[3] = {layout->r, layout->g, layout->b};
  for (int r = 0; r < doc.height; ++r) {
    const uint8_t* row = pixels.data() + size_t(r) * info.width * size_t(layout->bytesPerPixel);
    for (int c = 0; c < doc.width; ++c) {
      const uint8_t* px = row + size_t(c) * size_t(layout->bytesPerPixel);
      for (int p = 0; p < int(channels); ++p) {
        const uint8_t* v = px + offsets[p] * layout->channelBytes;
        doc.at(p, r, c) = layout->channelBytes == 2 ? uint16_t(v[0] | v[1] << 8) : v[0];
      }
    }
  }
  if (info.hasResources) decodeResources(info.resources, doc, path);
  return doc;
}

}  // namespace plughost
