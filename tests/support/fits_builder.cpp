#include "fits_builder.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace testfits {

std::string rawCard(const std::string& text) {
  std::string c = text.substr(0, kCard);
  c.resize(kCard, ' ');
  return c;
}

std::string card(const std::string& keyword, const std::string& value, const std::string& comment) {
  std::string c = keyword;
  c.resize(8, ' ');
  c += "= ";
  std::string v = value;
  if (v.size() < 20) v = std::string(20 - v.size(), ' ') + v;
  c += v;
  if (!comment.empty()) c += " / " + comment;
  return rawCard(c);
}

std::string card(const std::string& keyword, long long value, const std::string& comment) {
  return card(keyword, std::to_string(value), comment);
}

std::string header(const std::vector<std::string>& cards, bool withEnd) {
  std::string h;
  for (const std::string& c : cards) h += rawCard(c);
  if (withEnd) h += rawCard("END");
  h.resize((h.size() + kBlock - 1) / kBlock * kBlock, ' ');
  return h;
}

std::vector<std::string> imageCards(int bitpix, const std::vector<long long>& axes) {
  std::vector<std::string> cards = {card("SIMPLE", "T"), card("BITPIX", bitpix),
                                    card("NAXIS", (long long)axes.size())};
  for (size_t i = 0; i < axes.size(); ++i) cards.push_back(card("NAXIS" + std::to_string(i + 1), axes[i]));
  return cards;
}

std::string padData(std::string data) {
  data.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return data;
}

std::string be16(const std::vector<int>& values) {
  std::string out;
  for (int v : values) {
    auto u = uint16_t(v);
    out += char(u >> 8);
    out += char(u & 0xFF);
  }
  return out;
}

std::string be32(const std::vector<int64_t>& values) {
  std::string out;
  for (int64_t v : values) {
    auto u = uint32_t(v);
    for (int s = 24; s >= 0; s -= 8) out += char((u >> s) & 0xFF);
  }
  return out;
}

std::string beFloat(const std::vector<float>& values) {
  std::vector<int64_t> bits;
  for (float f : values) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    bits.push_back(int64_t(u));
  }
  return be32(bits);
}

std::string tempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("starvane-tests-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

std::string writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> splitCards(const std::string& bytes, size_t count) {
  std::vector<std::string> cards;
  for (size_t i = 0; i < count && (i + 1) * kCard <= bytes.size(); ++i)
    cards.push_back(bytes.substr(i * kCard, kCard));
  return cards;
}

std::string runCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) output += line;
  *status = pclose(pipe);
  return output;
}

}  // namespace testfits
