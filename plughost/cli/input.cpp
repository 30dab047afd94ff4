// The input parse: FILE[...] as every verb that reads a FITS file names it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <cctype>

#include "plughost/cli/cli.h"

namespace fs = std::filesystem;

namespace plughost::cli {

namespace {

// The text without its trailing blanks: in a FITS string leading blanks are
// part of the value and trailing ones are not.
std::string withoutTrailingBlanks(std::string t) {
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// A whole number in `t` (blanks around it allowed): digits, with a minus
// sign for a negative one; its digits in `digits`, without leading zeros.
bool numberText(const std::string& t, bool* negative, std::string* digits) {
  const size_t first = t.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  const size_t last = t.find_last_not_of(' ');
  std::string n = t.substr(first, last - first + 1);
  *negative = n[0] == '-';
  if (*negative) n.erase(0, 1);
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return false;
  n.erase(0, std::min(n.find_first_not_of('0'), n.size() - 1));
  *digits = n;
  return true;
}

// The value of digits that numberText gave, when it is at most INT32_MAX.
std::optional<int32_t> int32Of(const std::string& digits) {
  const std::string most = std::to_string(INT32_MAX);
  if (digits.size() > most.size() || (digits.size() == most.size() && digits > most)) return std::nullopt;
  return int32_t(std::stol(digits));
}

}  // namespace

Input parseInput(const std::string& arg) {
  Input in{arg, {}, ""};
  std::error_code ec;
  if (arg.empty() || arg.back() != ']' || fs::exists(arg, ec)) return in;
  const size_t open = arg.rfind('[');
  if (open == std::string::npos || open == 0) return in;
  const std::string inside = arg.substr(open + 1, arg.size() - open - 2);
  const std::string most = std::to_string(INT32_MAX);
  const size_t comma = inside.find(',');
  bool negative = false;
  std::string digits;
  if (comma == std::string::npos) {
    const std::string name = withoutTrailingBlanks(inside);
    if (name.empty())
      throw UsageError(arg + ": nothing between the brackets; FILE[N], FILE[EXTNAME] or FILE[EXTNAME,VER]");
    if (numberText(name, &negative, &digits)) {
      // A number is an HDU number, whatever its length.
      if (negative) throw UsageError(arg + ": HDU -" + digits + ": HDU numbers start at 0, the primary");
      const std::optional<int32_t> hdu = int32Of(digits);
      if (!hdu) throw UsageError(arg + ": HDU " + digits + " is out of range: HDU numbers go from 0 to " + most);
      in.choice.hdu = *hdu;
    } else {
      in.choice.extname = name;
    }
  } else {
    const std::string name = withoutTrailingBlanks(inside.substr(0, comma));
    if (name.empty()) throw UsageError(arg + ": the EXTNAME before the comma is missing: FILE[EXTNAME,VER]");
    in.choice.extname = name;
    // EXTVER counts from 1 (a header without one is version 1): 0 names no HDU.
    const std::optional<int32_t> version =
        numberText(inside.substr(comma + 1), &negative, &digits) && !negative ? int32Of(digits) : std::nullopt;
    if (!version || *version < 1)
      throw UsageError(arg + ": the version after the comma must be a number from 1 to " + most +
                       ": FILE[EXTNAME,VER]");
    in.choice.extver = *version;
  }
  in.path = arg.substr(0, open);
  in.selector = inside;
  return in;
}

// The files the inputs read, brackets taken off.
std::vector<std::string> filesOf(const std::vector<Input>& inputs) {
  std::vector<std::string> files;
  for (const Input& in : inputs) files.push_back(in.path);
  return files;
}

// The input as it was named: FILE, or FILE[SELECTOR].
std::string argumentOf(const Input& in) {
  return in.selector.empty() ? in.path : in.path + "[" + in.selector + "]";
}

// The input's name in an output folder: its stem, and what chose the HDU
// ("cube-SCI-2"), so that two images of one file go to two files.
std::string stemOf(const Input& in) {
  std::string stem = fs::path(in.path).stem().string();
  if (in.selector.empty()) return stem;
  std::string tag;
  for (char c : in.selector) tag += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '-';
  return stem + "-" + tag;
}

}  // namespace plughost::cli
