// The benchmark's cases, its input files, and the peers it times the main
// edition against: cfitsio and the plain read/write floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plughost {
class Plugin;
}

namespace bench {

constexpr int64_t kBlock = 2880;

struct Case {
  std::string name;   // as the table shows it
  int bitpix;         // 8, 16 or -32
  int width, height, planes;
  bool offset;        // BZERO 32768 (16-bit data)
  uint64_t seed;
  std::string path;   // the input file, once made

  int64_t samples() const { return int64_t(width) * height * planes; }
  int fileSampleBytes() const { return (bitpix < 0 ? -bitpix : bitpix) / 8; }
  int64_t dataBytes() const { return samples() * fileSampleBytes(); }
  // The host holds samples at the document's depth (plughost's Document):
  // 8-bit data at a byte, the rest as 16 bits.
  int64_t hostBytes() const { return samples() * (bitpix == 8 ? 1 : 2); }
};

// Bytes in fresh, untouched memory, as a reader that allocates per image has.
struct Bytes {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
};
Bytes freshBytes(size_t size);

// One header block: the mandatory cards, BZERO 32768 when `offset`, END.
std::string simpleHeader(int bitpix, int width, int height, int planes, bool offset);
// Writes the case's file into `dir` (fixed seed) unless one of the right
// size is there already; sets `path`.
void makeInput(Case& c, const std::string& dir);
// Offset of the data array: the end of the header block holding END.
int64_t dataOffset(const unsigned char* file, size_t size);

// Hash of bytes, the same for equal bytes whatever their alignment.
uint64_t hashBytes(const void* data, size_t size);
inline uint64_t hashSamples(const uint16_t* s, size_t n) { return hashBytes(s, n * 2); }

// The host's image stands the other way up from the file: host row k of each
// plane is file row height - 1 - k. Reverses the rows of each plane of
// `rowBytes`-byte rows, turning one order into the other.
void flipRows(void* data, size_t rowBytes, int height, int planes);

// The host samples (0..65535, plane-major, file row order) that the
// conversion gives, from the data in the reader's own form: 8-bit as
// stored, 16-bit the stored signed value + 32768, floats mapped.
std::vector<uint16_t> samplesFromBigEndian(const Case& c, const unsigned char* data);
// Finite samples' range [lo, hi] onto h0..65535, rounded to nearest, h0 = 1
// and the rest 0 when some are not finite (h0 = 0 otherwise).
std::vector<uint16_t> samplesFromFloats(const float* values, size_t n);

// The floor: the whole file read with read() into fresh memory.
Bytes readWholeFile(const std::string& path);
// Byte swap of every sample, in place (2 or 4 bytes).
void swapInPlace(unsigned char* data, size_t bytes, int sampleBytes);
// The file read as above, then its samples put into a fresh image of host
// samples at the document's depth, rows the host's way up (8-bit copied,
// 16-bit swapped and offset as the conversion does; float: the high half of
// each swapped sample in 16 bits, a stand-in of the same cost as a copy).
Bytes readIntoImage(const Case& c);

// What any reader through a row interface costs at least, for 8- and 16-bit
// files: read() 64 KiB of whole rows at a time into one buffer, each row
// converted there (16-bit: swapped and offset) and copied into a fresh image
// at the host's depth, rows the host's way up.
Bytes readRowsIntoImage(const Case& c);

// cfitsio: open, fits_read_pix of the whole image into fresh memory of the
// type that holds the file's values (TBYTE, TUSHORT with BZERO 32768, TSHORT,
// TFLOAT), in file row order, close.
Bytes cfitsioRead(const Case& c);
// The host samples (file row order) of what cfitsioRead returned.
std::vector<uint16_t> samplesFromCfitsio(const Case& c, const Bytes& b);

// What cfitsio is given to write the document's data array: the samples in
// file row order in the type that holds them (TBYTE; TUSHORT u under BZERO
// 32768 when `offset`; TSHORT u - 32768 otherwise), made before the timing.
Bytes cfitsioSource(int depth, bool offset, int width, int height, int planes,
                    const uint16_t* hostSamples);
void cfitsioWrite(const std::string& path, int depth, bool offset, int width, int height,
                  int planes, const Bytes& source);
// Host samples (plane-major, host row order, `sampleBytes` 1 or 2 each in
// host order, as the document stores them) encoded as the main edition
// saves them: rows in file order, 8-bit narrowed, 16-bit u - 32768
// big-endian; a BZERO 32768 card when `offset`. `rowsPerWrite` 0: pieces of
// up to 128 Ki samples (whole rows) a write(); otherwise that many rows.
void plainWrite(const std::string& path, int depth, int width, int height, int planes,
                bool offset, const void* samples, int sampleBytes, int rowsPerWrite);
// Hash of a written file's data array (`dataBytes` after its header).
uint64_t hashWrittenData(const std::string& path, int64_t dataBytes);

// The machine, from /proc: CPU model, cores, memory.
std::string machineDescription();

// The compressed layouts as whole processes (compressed.cpp): .fits.gz opened
// and converted against cfitsio and gzip -dc, plain to .fz against fpack -r.
void runCompressedBench(const std::string& dir, const std::string& plughost, const std::string& plugin,
                        const std::string& fitscopy, int reps);

// The whole-file save of SCI of a 4 x 4096 x 4096 16-bit MEF over itself,
// against a copy of the file; prints its line and goal.
void runWholeFile(plughost::Plugin& plugin, const std::string& dir, int reps);

}  // namespace bench
