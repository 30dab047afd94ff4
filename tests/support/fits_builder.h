// Byte-level FITS files for tests: cards in fixed format, headers padded to
// whole blocks, big-endian data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testfits {

constexpr size_t kCard = 80;
constexpr size_t kBlock = 2880;

// Text padded (or cut) to one 80-column card.
std::string rawCard(const std::string& text);
// "KEYWORD = value / comment" with the value right-justified to column 29.
std::string card(const std::string& keyword, const std::string& value,
                 const std::string& comment = "");
std::string card(const std::string& keyword, long long value, const std::string& comment = "");

// Cards, then END (unless `withEnd` is false), padded with blanks to a block.
std::string header(const std::vector<std::string>& cards, bool withEnd = true);
// The mandatory cards of a primary image header.
std::vector<std::string> imageCards(int bitpix, const std::vector<long long>& axes);

// Padded with zero bytes to a block.
std::string padData(std::string data);
std::string be16(const std::vector<int>& values);       // int16 or uint16 bit patterns
std::string be32(const std::vector<int64_t>& values);   // int32 bit patterns
std::string beFloat(const std::vector<float>& values);

// A fresh folder under the test's temporary directory.
std::string tempDir(const std::string& name);
std::string writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// The output of a shell command, stdout only unless it redirects stderr;
// `status` is pclose's. Throws when the command cannot be started.
std::string runCommand(const std::string& command, int* status);

// The cards of a header block string, 80 columns each.
std::vector<std::string> splitCards(const std::string& bytes, size_t count);

}  // namespace testfits
