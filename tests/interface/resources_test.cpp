// The property list and terminology as the built library carries them,
// against their layout, property by property and byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plughost/testing.h"
#include "test_plugins.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes le16(int v) { return {uint8_t(v), uint8_t(unsigned(v) >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// Four-character codes lie little-endian with the first character on top.
Bytes code(const char (&s)[5]) { return le32(FourCC(s)); }
Bytes chars(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes counted(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = uint8_t(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}
Bytes zeros(size_t n) { return Bytes(n, 0); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
uint32_t readU32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

struct ExpectedProperty {
  const char* key;
  int32_t length;  // as the layout states it, zero fill included
  Bytes data;
};

std::vector<ExpectedProperty> layout() {
  Bytes channels = le16(1);
  for (int mode = 1; mode <= 11; ++mode) channels = cat({channels, le16(24)});
  return {
      {"kind", 4, code("8BIF")},
      {"name", 12, cat({counted("Starvane"), zeros(3)})},
      {"vers", 4, le32(65536)},
      {"wx86", 12, cat({chars("ENTRYPOINT"), zeros(2)})},
      {"hstm", 36,
       cat({le32(0), code("FITS"), code("null"), le16(16000), chars("Quillmark Starvane"), zeros(1),
            zeros(3)})},
      {"mode", 4, {0xFF, 0xC0, 0x00, 0x00}},
      {"enbl", 8, cat({chars("true"), zeros(4)})},
      {"fmTC", 8, cat({code("8B1F"), code("8BIM")})},
      {"fftT", 8, cat({code("8B1F"), code("    ")})},
      {"RdEx", 24, chars("FTS FIT FITSFI* FZ  GZ  ")},
      {"WrEx", 24, chars("FTS FIT FITSFI* FZ  GZ  ")},
      {"fmtf", 4, {0x78, 0, 0, 0}},
      {"mxsz", 4, cat({le16(32767), le16(32767)})},
      {"mxch", 24, channels},
  };
}

Bytes expectedTerminology() {
  Bytes out = cat({le16(1), {1, 0}, le16(0), le16(0), le16(1)});
  out = cat({out, counted("Quillmark plug-ins"), counted("Quillmark plug-ins"), code("FITS"), le16(1),
             le16(1), le16(0), le16(1)});
  out = cat({out, counted(" Starvane"), code("FITS"), counted("A FITS Format Plugin for PC Photoshop"),
             le16(8)});
  struct {
    const char* name;
    Bytes property, type;
    const char* description;
  } properties[] = {{"<Inheritance>", code("c@#^"), code("Fmt "), "parent class format"},
                    {"foo", code("fooB"), code("bool"), "foobar"},
                    {"bar", code("barF"), code("bool"), "foobar"},
                    // The keys an open acts on, after the three the class always had.
                    {"HDU", code("HDU "), code("long"), "HDU to open: 0 the primary, n the n-th extension"},
                    {"extension name", code("EXTN"), code("TEXT"), "EXTNAME of the image to open"},
                    {"extension version", code("EXTV"), code("long"),
                     "EXTVER of the image, where names repeat"},
                    {"planes", code("plns"), code("long"), "plane P of a cube, or 0 for every plane"},
                    // A host's 32-bit float documents, after those.
                    {"float modes", code("fl32"), code("long"),
                     "image modes the host holds as 32-bit floats, bit 1 << mode each"}};
  for (const auto& p : properties)
    out = cat({out, counted(p.name), p.property, p.type, counted(p.description), le16(0x1000)});
  return cat({out, le16(0), le16(0), le16(0)});
}

class Resources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { file_ = new plughost::PluginFile(plughost::readPluginFile(mainPluginPath())); }
  static void TearDownTestSuite() { delete file_; }
  static plughost::PluginFile* file_;
};
plughost::PluginFile* Resources::file_ = nullptr;

TEST_F(Resources, PropertyListMatchesItsLayoutPropertyByProperty) {
  const Bytes& pipl = file_->piplBytes;
  ASSERT_EQ(pipl.size(), 410u);
  EXPECT_EQ(Bytes(pipl.begin(), pipl.begin() + 10), cat({le16(1), le32(0), le32(14)}));
  size_t at = 10;
  for (const ExpectedProperty& p : layout()) {
    SCOPED_TRACE(p.key);
    ASSERT_LE(at + 16, pipl.size());
    EXPECT_EQ(readU32(pipl, at), FourCC("8BIM"));
    EXPECT_EQ(plughost::codeText(readU32(pipl, at + 4)), p.key);
    EXPECT_EQ(readU32(pipl, at + 8), 0u);
    const uint32_t length = readU32(pipl, at + 12);
    EXPECT_EQ(length, uint32_t(p.length));
    EXPECT_EQ(length % 4, 0u);
    ASSERT_LE(at + 16 + length, pipl.size());
    EXPECT_EQ(Bytes(pipl.begin() + long(at) + 16, pipl.begin() + long(at + 16 + length)), p.data);
    at += 16 + length;
  }
  EXPECT_EQ(at, pipl.size());
}

TEST_F(Resources, PropertyListDecodesAsAHostReadsIt) {
  const plughost::PropertyList& p = file_->pipl;
  EXPECT_EQ(p.count, 14);
  EXPECT_EQ(p.properties.size(), 14u);
  EXPECT_EQ(p.kind, FourCC("8BIF"));
  EXPECT_EQ(p.name, "Starvane");
  EXPECT_EQ(p.version, 1 << 16);
  EXPECT_EQ(p.entryName, "ENTRYPOINT");
  ASSERT_TRUE(p.terminology.has_value());
  EXPECT_EQ(p.terminology->classCode, FourCC("FITS"));
  EXPECT_EQ(p.terminology->eventCode, FourCC("null"));
  EXPECT_EQ(p.terminology->resourceId, 16000);
  EXPECT_EQ(p.terminology->scope, "Quillmark Starvane");
  EXPECT_EQ(p.modes, (std::vector<std::string>{"Bitmap", "Grayscale", "Indexed", "RGB", "CMYK", "HSL",
                                               "HSB", "Multichannel", "Duotone", "Lab"}));
  EXPECT_EQ(p.enable, "true");
  EXPECT_EQ(p.typeCreator.type, FourCC("8B1F"));
  EXPECT_EQ(p.typeCreator.creator, FourCC("8BIM"));
  EXPECT_EQ(p.fileTypesKey, FourCC("fftT"));
  ASSERT_EQ(p.fileTypes.size(), 1u);
  EXPECT_EQ(p.fileTypes[0].type, FourCC("8B1F"));
  EXPECT_EQ(p.fileTypes[0].creator, FourCC("    "));
  // Tile-compressed and gzipped files both ways.
  const std::vector<std::string> extensions{"FTS", "FIT", "FITS", "FI*", "FZ", "GZ"};
  EXPECT_EQ(p.readExtensions, extensions);
  EXPECT_EQ(p.writeExtensions, extensions);
  EXPECT_EQ(p.formatFlags, 0x78);
  EXPECT_TRUE(p.savesImageResources);
  EXPECT_TRUE(p.canRead);
  EXPECT_TRUE(p.canWrite);
  EXPECT_TRUE(p.canWriteIfRead);
  EXPECT_EQ(p.maxRows, 32767);
  EXPECT_EQ(p.maxColumns, 32767);
  std::vector<int16_t> channels(12, 24);
  channels[0] = 1;
  EXPECT_EQ(p.maxChannels, channels);
}

TEST_F(Resources, TerminologyMatchesItsLayoutByteForByte) {
  // Found through the property list's reference, as a host finds it.
  ASSERT_EQ(file_->aeteBytes.size(), 534u);
  EXPECT_EQ(file_->aeteBytes, expectedTerminology());
}

}  // namespace
