// What the host says: its version, result codes and failed runs in words,
// four-character codes, and the plug-in's ANSI strings as UTF-8.
#include "plughost/plughost.h"
#include "starvane_version.h"

namespace plughost {

std::string versionText() { return std::string("plughost ") + STARVANE_VERSION; }

std::string describeResult(OSErr code) {
  switch (code) {
    case noErr: return "no error";
    case formatCannotRead: return "cannot read this file";
    case formatBadParameters: return "bad parameters";
    case eofErr: return "file ends early";
    case userCanceledErr: return "cancelled";
    case memFullErr: return "out of memory";
    case readErr: return "read error";
    case writErr: return "write error";
    case dskFulErr: return "disk full";
    case errMissingParameter: return "missing parameter";
    case errWrongDataType: return "a script's value of the wrong type";
    case kRowRejected: return "row rejected by the host";
    default: return "error " + std::to_string(code);
  }
}

std::vector<DescriptorItem> OpenChoice::keys() const {
  std::vector<DescriptorItem> out;
  if (hdu) out.push_back(DescriptorItem::integerKey(FourCC("HDU "), *hdu));
  if (extname) out.push_back(DescriptorItem::textKey(FourCC("EXTN"), *extname));
  if (extver) out.push_back(DescriptorItem::integerKey(FourCC("EXTV"), *extver));
  if (planes) out.push_back(DescriptorItem::integerKey(FourCC("plns"), *planes));
  if (floatModes) out.push_back(DescriptorItem::integerKey(FourCC("fl32"), *floatModes));
  return out;
}

std::string codeText(uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::string ansiToUtf8(const std::string& text) {
  // 0x80-0x9F of code page 1252; 0 where the code page leaves a hole.
  static const uint16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  std::string out;
  for (unsigned char c : text) {
    unsigned u = c < 0x80 ? c : c < 0xA0 ? kHigh[c - 0x80] : c;
    if (u == 0) u = 0xFFFD;
    if (u < 0x80) {
      out += char(u);
    } else if (u < 0x800) {
      out += char(0xC0 | u >> 6);
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xE0 | u >> 12);
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string describeFailure(const Run& run) {
  if (!run.hostError.empty()) return run.hostError;
  const MessageBoxRecord* box = run.messageBoxes.empty() ? nullptr : &run.messageBoxes.back();
  // The plug-in answers a cancel of its own after telling why it will not go on.
  const bool refused = run.result == userCanceledErr && box && !run.hostCancelled;
  std::string text = (refused ? std::string("refused") : describeResult(run.result)) + " (" +
                     std::to_string(run.result) + ")";
  if (box && !box->text.empty()) {
    std::string said = ansiToUtf8(box->text);
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    for (char& c : said)
      if (c == '\n') c = ' ';
    text += ": " + said;
  }
  return text;
}

}  // namespace plughost
