// Files no reader should trust, opened by both editions as a host opens them:
// each row states the result code, the message shown (caption and text), the
// rows handed over, and that nothing was left behind. Rows the open and
// legacy tests already hold for an edition are left to them (no expectation).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fits_builder.h"
#include "rig.h"

using namespace testfits;
using rig::Edition;

namespace {

using Shown = std::vector<std::pair<std::string, std::string>>;  // caption, text

struct Expect {
  OSErr code;
  Shown shown;
  int64_t rows;
  const char* hostError = nullptr;  // part of the host's own complaint, if any
};

Expect opens(int64_t rows) { return {noErr, {}, rows}; }
Expect cut(int64_t rows) { return {eofErr, {}, rows}; }
Expect mainRefuses(const std::string& why) {
  return {formatCannotRead, {{"Starvane", "Cannot open this FITS file: " + why}}, 0};
}
// A refusal whose text stands alone.
Expect mainSays(const std::string& text) { return {formatCannotRead, {{"Starvane", text}}, 0}; }
Expect legacyRefuses(const std::string& why) { return {formatCannotRead, {{"Header Check", why}}, 0}; }

struct BadInput {
  std::string name;
  std::string bytes;
  std::optional<Expect> main, legacy;  // none: held by another test, or not this edition's
  enum Where { kFile, kDirectory, kLongPath } where = kFile;
  uint64_t sparseLength = 0;  // the file extended with a hole to this length
};

std::string cards(const std::vector<std::string>& list, bool withEnd = true) {
  return header(list, withEnd);
}

// BITPIX, NAXIS and the axes as given (any text), then `extra`, END, data.
std::string fits(const std::string& bitpix, const std::string& naxis,
                 const std::vector<std::pair<std::string, std::string>>& axes,
                 const std::string& data, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> list = {card("SIMPLE", "T"), card("BITPIX", bitpix), card("NAXIS", naxis)};
  for (const auto& [key, value] : axes) list.push_back(card(key, value));
  list.insert(list.end(), extra.begin(), extra.end());
  return cards(list) + padData(data);
}
std::string gray(const std::string& bitpix, const std::string& naxis1, const std::string& naxis2,
                 const std::string& data = std::string(16, 'x')) {
  return fits(bitpix, "2", {{"NAXIS1", naxis1}, {"NAXIS2", naxis2}}, data);
}

std::vector<BadInput> badInputs() {
  std::vector<BadInput> rows;
  auto add = [&](BadInput b) { rows.push_back(std::move(b)); };

  // Cut at every block boundary of a three-block header and its data, and
  // right after the last data byte (no fill), at 8 and 16 bits. A measured
  // file is refused before any row; where the length is unknown, the rows
  // before the cut go over, but for the main edition's 16-bit data, held
  // whole until all of it is read.
  for (int bits : {8, 16}) {
    std::vector<std::string> list = imageCards(bits, {64, 60});
    for (int i = 0; i < 80; ++i) list.push_back(rawCard("COMMENT filler " + std::to_string(i)));
    const std::string head = cards(list);
    const size_t rowBytes = 64 * size_t(bits / 8), dataBytes = 60 * rowBytes;
    const std::string file = head + padData(std::string(dataBytes, '\x11'));
    for (BadInput::Where where : {BadInput::kFile, BadInput::kLongPath}) {
      const bool unknown = where == BadInput::kLongPath;
      const std::string suffix = unknown ? "_length_unknown" : "";
      for (size_t at = kBlock; at < file.size(); at += kBlock) {
        const std::string name =
            std::to_string(bits) + "bit_cut_at_block_" + std::to_string(at / kBlock) + suffix;
        const bool inData = at > head.size();
        const int64_t wholeRows = unknown && inData ? int64_t((at - head.size()) / rowBytes) : 0;
        const int64_t mainRows = bits == 16 ? 0 : wholeRows;
        add({name, file.substr(0, at), cut(mainRows), cut(wholeRows), where});
      }
      add({std::to_string(bits) + "bit_cut_after_the_data" + suffix,
           file.substr(0, head.size() + dataBytes), opens(60), opens(60), where});
    }
  }
  // The file's length unknown (its path is longer than the file name field holds):
  // a 16-bit cube cut in its second plane fails in the pass that reads, and
  // no row goes over; the legacy edition reads the first plane only.
  add({"16bit_cube_cut_in_plane_2_length_unknown",
       fits("16", "3", {{"NAXIS1", "4"}, {"NAXIS2", "4"}, {"NAXIS3", "3"}}, "").append(std::string(40, '\x22')),
       cut(0), opens(4), BadInput::kLongPath});
  add({"32bit_cube_cut_in_plane_3_length_unknown",
       fits("32", "3", {{"NAXIS1", "4"}, {"NAXIS2", "4"}, {"NAXIS3", "3"}}, "").append(std::string(140, '\x22')),
       cut(0), std::nullopt, BadInput::kLongPath});

  // NUL bytes.
  std::string nulValue = rawCard("BITPIX  =    ");
  nulValue.replace(12, 4, std::string("\0\0 8", 4));
  // The main edition reads a zero byte as the blank its kept header holds,
  // so that a saved file reads as this one did; the legacy edition stops at it.
  add({"nul_before_bitpix_value",
       cards({card("SIMPLE", "T"), nulValue, card("NAXIS", 2), card("NAXIS1", 4), card("NAXIS2", 4)}) +
           padData(std::string(16, 'x')),
       opens(4), legacyRefuses("BITPIX 0 is not supported")});
  std::string nulKeyword = card("NAXIS1", 4);
  nulKeyword[6] = '\0';
  add({"nul_in_naxis1_keyword",
       cards({card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 2), nulKeyword, card("NAXIS2", 4)}) +
           padData(std::string(16, 'x')),
       opens(4), legacyRefuses("The header has no NAXIS1 card")});
  {
    std::string head = cards(imageCards(8, {4, 4}));
    head.replace(6 * kCard, head.size() - 6 * kCard, std::string(head.size() - 6 * kCard, '\0'));
    add({"nul_bytes_after_end", head + padData(std::string(16, 'x')), opens(4), opens(4)});
  }
  {
    std::vector<std::string> list = imageCards(8, {4, 4});
    for (int i = 0; i < 36; ++i) list.push_back(std::string(kCard, '\0'));
    add({"block_of_nul_cards_before_end", cards(list) + padData(std::string(16, 'x')), opens(4),
         opens(4)});
  }

  // BITPIX.
  for (const char* b : {"7", "99999"})
    add({std::string("bitpix_") + b, gray(b, "4", "4"), mainRefuses(std::string("BITPIX ") + b + " is not supported"),
         legacyRefuses(std::string("BITPIX ") + b + " is not supported")});
  for (const char* b : {"0", "12", "24"})
    add({std::string("bitpix_") + b, gray(b, "4", "4"), std::nullopt,
         legacyRefuses(std::string("BITPIX ") + b + " is not supported")});
  // 64-bit data open in the main edition only.
  for (const char* b : {"64", "-64"})
    add({std::string("bitpix_") + b, gray(b, "4", "4"), opens(4),
         legacyRefuses(std::string("BITPIX ") + b + " is not supported")});

  // NAXIS: the legacy edition does not look at it. The main edition takes a
  // primary array of NAXIS 0 (or an axis of 0) for an empty one, and looks
  // for an image extension after it.
  const std::string noImage = "no image in this file: the primary array is empty and no image extension follows";
  add({"naxis_0", fits("8", "0", {{"NAXIS1", "4"}, {"NAXIS2", "4"}}, std::string(16, 'x')),
       mainSays(noImage), opens(4)});
  for (const char* n : {"-1", "1"})
    add({std::string("naxis_") + n, fits("8", n, {{"NAXIS1", "4"}, {"NAXIS2", "4"}}, std::string(16, 'x')),
         mainRefuses(std::string("NAXIS ") + n + ", an image needs 2 axes or more"), opens(4)});
  add({"naxis_1000", fits("8", "1000", {{"NAXIS1", "4"}, {"NAXIS2", "4"}}, std::string(16, 'x')),
       mainRefuses("NAXIS 1000 exceeds 999"), opens(4)});

  // A mandatory keyword whose last card holds no value: the walk cannot size
  // the HDU, so the open does not take it from the cards before.
  add({"primary_gcount_last_without_a_value",
       fits("8", "2", {{"NAXIS1", "4"}, {"NAXIS2", "4"}}, std::string(16, 'x'),
            {card("GCOUNT", 1), rawCard("GCOUNT  one group, as CFITSIO counts it")}),
       mainRefuses("the primary header is unusable: GCOUNT has no integer value"), std::nullopt});
  // A primary header whose END was lost runs on into a table's header: read
  // as one header it holds no data (GCOUNT 0), and the table's bytes are no
  // image, whatever its NAXIS1 and NAXIS2 say.
  {
    std::vector<std::string> list = {card("SIMPLE", "T"), card("BITPIX", 16),
                                     rawCard("NAXIS   =         \xd6\xdf       0")};
    while (list.size() < 36) list.push_back(rawCard("COMMENT run on"));
    const std::string table = cards({card("XTENSION", "'BINTABLE'"), card("BITPIX", 8), card("NAXIS", 2),
                                     card("NAXIS1", 8), card("NAXIS2", 23), card("PCOUNT", 0),
                                     card("GCOUNT", 0), card("TFIELDS", 1)});
    add({"primary_running_on_into_a_table", cards(list, false) + table + padData(std::string(184, '\3')),
         mainSays(noImage), std::nullopt});
  }

  // Axis lengths.
  for (const char* axis : {"NAXIS1", "NAXIS2"})
    for (const char* v : {"0", "-4", "32768", "2147483647"}) {
      if (std::string(axis) == "NAXIS1" && (std::string(v) == "0" || std::string(v) == "-4")) continue;
      const std::string why = std::string(axis) + " " + v + " is outside 1 to 32767";
      const bool first = std::string(axis) == "NAXIS1";
      add({std::string(axis) + "_" + v, gray("8", first ? v : "4", first ? "4" : v),
           std::string(v) == "0" ? mainSays(noImage) : mainRefuses(why), legacyRefuses(why)});
    }
  add({"naxis1_32767", gray("8", "32767", "1", std::string(32767, 'y')), opens(1), opens(1)});
  add({"axes_of_65536_product_2_pow_32", gray("8", "65536", "65536"),
       mainRefuses("NAXIS1 65536 is outside 1 to 32767"),
       legacyRefuses("NAXIS1 65536 is outside 1 to 32767")});
  add({"axes_product_over_64_bits", gray("16", "9223372036854775807", "2147483647"),
       mainRefuses("NAXIS1 9223372036854775807 is outside 1 to 32767"),
       legacyRefuses("NAXIS1 9223372036854775807 is outside 1 to 32767")});
  // 6.4e9 bytes of data, there as a hole: described whole, never as a
  // wrapped size; the host cannot hold it (the legacy edition would describe
  // one plane of 2 GiB). The header alone is measured short before the host
  // is asked for any image.
  {
    const std::string head = fits("16", "3", {{"NAXIS1", "32767"}, {"NAXIS2", "32767"}, {"NAXIS3", "3"}}, "");
    BadInput whole{"cube_of_6e9_bytes_described_whole", head,
                   Expect{noErr, {}, 0, "an image of mode 3, 32767 x 32767, depth 16, 3 planes"},
                   std::nullopt};
    whole.sparseLength = head.size() + uint64_t(32767) * 32767 * 3 * 2;
    add(whole);
    BadInput oneShort = whole;
    oneShort.name = "cube_of_6e9_bytes_one_byte_short";
    oneShort.sparseLength = whole.sparseLength - 1;
    oneShort.main = cut(0);
    add(oneShort);
    add({"cube_of_6e9_bytes_header_only", head, cut(0), std::nullopt});
  }
  // Data sizes past 64 bits are refused with the axis that overflows named,
  // as `plughost info` names it, never opened with the planes a document holds.
  const std::string overflows = "the image's data cannot be sized: ";
  add({"naxis3_of_int64_max",
       fits("8", "3", {{"NAXIS1", "2"}, {"NAXIS2", "2"}, {"NAXIS3", "9223372036854775807"}}, std::string(12, 'z')),
       mainRefuses(overflows + "NAXIS3 9223372036854775807 makes the data size overflow"), opens(2)});
  add({"naxis3_of_2_pow_62_as_rgb",
       fits("16", "3", {{"NAXIS1", "16"}, {"NAXIS2", "16"}, {"NAXIS3", "4611686018427387904"}},
            std::string(16 * 16 * 3 * 2, 'z')),
       mainRefuses(overflows + "NAXIS3 4611686018427387904 makes the data size overflow"), std::nullopt});
  add({"naxis3_naxis4_of_2_pow_32",
       fits("16", "4",
            {{"NAXIS1", "16"}, {"NAXIS2", "16"}, {"NAXIS3", "4294967296"}, {"NAXIS4", "4294967296"}},
            std::string(16 * 16 * 2, 'z')),
       mainRefuses(overflows + "NAXIS4 4294967296 makes the data size overflow"), std::nullopt});
  // A cube cut short after the planes opened is as short as one cut inside
  // them: refused before the host sizes an image, whichever planes are asked.
  // The files end where their data do, with no padding.
  auto unpadded = [](const std::string& naxis, const std::vector<std::pair<std::string, std::string>>& axes,
                     size_t dataBytes) {
    return fits("8", naxis, axes, std::string(dataBytes, 'z')).substr(0, kBlock + dataBytes);
  };
  add({"cube_of_30_planes_with_3", unpadded("3", {{"NAXIS1", "4"}, {"NAXIS2", "4"}, {"NAXIS3", "30"}}, 4 * 4 * 3),
       cut(0), std::nullopt});
  add({"cube_of_4_planes_one_byte_short",
       unpadded("3", {{"NAXIS1", "4"}, {"NAXIS2", "4"}, {"NAXIS3", "4"}}, 4 * 4 * 4 - 1), cut(0), std::nullopt});
  add({"naxis4_cut_after_its_first_plane",
       unpadded("4", {{"NAXIS1", "4"}, {"NAXIS2", "4"}, {"NAXIS3", "1"}, {"NAXIS4", "2"}}, 16), cut(0),
       std::nullopt});
  add({"cube_of_4_planes_whole_without_padding",
       unpadded("3", {{"NAXIS1", "4"}, {"NAXIS2", "4"}, {"NAXIS3", "4"}}, 4 * 4 * 4), opens(12), std::nullopt});

  // A value of 30 digits: the value field holds its first 20.
  add({"naxis1_of_30_digits",
       cards({card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 2),
              rawCard("NAXIS1  = 123456789012345678901234567890"), card("NAXIS2", 4)}) +
           padData(std::string(16, 'x')),
       mainRefuses("NAXIS1 9223372036854775807 is outside 1 to 32767"),
       legacyRefuses("NAXIS1 9223372036854775807 is outside 1 to 32767")});
  add({"bzero_of_30_digits",
       fits("16", "2", {{"NAXIS1", "2"}, {"NAXIS2", "2"}}, std::string(8, '\x01'),
            {rawCard("BZERO   = 123456789012345678901234567890")}),
       opens(2), opens(2)});

  {
    std::vector<std::string> many = imageCards(8, {1, 1});
    for (int i = 0; i < 40000; ++i) many.push_back(rawCard("COMMENT many"));
    add({"header_of_40000_cards", cards(many), std::nullopt,
         Expect{formatCannotRead,
                {{"Header Too Big",
                  "Cannot read headers > 11520 bytes. See my email address in about/plugin and call me "
                  "for an update or chop your header to 11520 bytes"}},
                0}});
  }

  // Not FITS at all.
  const Expect notFits{formatCannotRead, {{"Header Check", "Header Failure"}}, 0};
  add({"png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, '\0'), std::nullopt, notFits});
  add({"text", std::string(200, 'a'), std::nullopt, notFits});
  add({"empty", "", std::nullopt, cut(0)});
  add({"short_first_card", "SIMPLE  =                    T", std::nullopt, cut(0)});
  add({"directory", "", Expect{readErr, {}, 0}, Expect{readErr, {}, 0}, BadInput::kDirectory});
  return rows;
}

// What the file test answers for the same input.
OSErr filterCode(const BadInput& b) {
  if (b.where == BadInput::kDirectory) return readErr;
  if (b.bytes.size() < kCard) return eofErr;
  return b.bytes.compare(0, 9, "SIMPLE  =") == 0 ? noErr : formatCannotRead;
}

std::string placeFile(const BadInput& b, const std::string& dir) {
  namespace fs = std::filesystem;
  if (b.where == BadInput::kDirectory) {
    fs::create_directories(dir + "/" + b.name + ".fits");
    return dir + "/" + b.name + ".fits";
  }
  std::string folder = dir;
  if (b.where == BadInput::kLongPath) {
    while (folder.size() < 300) folder += "/" + std::string(40, 'd');
    fs::create_directories(folder);
  }
  const std::string path = writeFile(folder + "/" + b.name + ".fits", b.bytes);
  if (b.sparseLength) fs::resize_file(path, b.sparseLength);
  return path;
}

TEST(BadInput, EachEditionAnswersWithItsCodeAndMessageAndLeavesNothing) {
  const std::string dir = rig::scratch("bad-input");
  for (const BadInput& b : badInputs()) {
    const std::string path = placeFile(b, dir);
    for (Edition e : {Edition::Main, Edition::Legacy}) {
      const std::optional<Expect>& want = e == Edition::Main ? b.main : b.legacy;
      if (!want) continue;
      SCOPED_TRACE(b.name + " (" + rig::nameOf(e) + ")");
      rig::Session session(e);
      {
        plughost::Plugin filterPlugin(plughost::defaultPluginDir() +
                                      (e == Edition::Main ? "/Starvane.8bi" : "/StarvaneLegacy.8bi"));
        plughost::TestHost host(filterPlugin);
        EXPECT_EQ(host.filterFile(path).result, filterCode(b));
        EXPECT_TRUE(host.accounting().messageBoxes.empty());
      }
      rig::Outcome o = session.open(path);
      EXPECT_EQ(o.run.result, want->code);
      Shown shown;
      for (const auto& box : o.acct.messageBoxes) {
        shown.emplace_back(box.caption.value_or("(none)"), box.text);
        EXPECT_EQ(box.owner, 0);
      }
      EXPECT_EQ(shown, want->shown);
      EXPECT_EQ(o.rows, want->rows);
      if (want->hostError)
        EXPECT_NE(o.run.hostError.find(want->hostError), std::string::npos) << o.run.hostError;
      else
        EXPECT_EQ(o.run.hostError, "");
      rig::expectNothingLeft(o);
    }
  }
}

}  // namespace
