// The host's own side: finding plug-ins, reading their resources without
// loading them, documents as PNG, and saves that leave no partial file.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fits_builder.h"
#include "plughost/testing.h"
#include "test_plugins.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const std::vector<const plughost::PluginFile*>& files) {
  std::vector<std::string> out;
  for (const auto* f : files) out.push_back(f->pipl.name);
  return out;
}

TEST(Plughost, ChoosesPluginsByExtension) {
  plughost::ScanResult scan = plughost::scanPlugins(PLUGHOST_PLUGIN_DIR);
  EXPECT_TRUE(scan.failures.empty());
  ASSERT_EQ(names(claimingPlugins(scan.plugins, "x.fts", false)),
            (std::vector<std::string>{"Starvane", "FITS"}))
      << "both editions are built";
  struct Case {
    const char* file;
    std::vector<std::string> claims;  // read claims, scan order
    const char* chosen;
  } cases[] = {
      {"a.fits", {"Starvane"}, "Starvane"},
      {"a.FITS", {"Starvane"}, "Starvane"},
      {"b.Fts", {"Starvane", "FITS"}, "Starvane"},
      {"c.fit", {"Starvane", "FITS"}, "Starvane"},
      {"d.fix", {"Starvane"}, "Starvane"},  // FI* claims by prefix
      {"dir.fits/e.f", {}, nullptr},
      {"f.png", {}, nullptr},
      {"no_extension", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto claims = plughost::claimingPlugins(scan.plugins, c.file, false);
    EXPECT_EQ(names(claims), c.claims);
    EXPECT_EQ(names(plughost::claimingPlugins(scan.plugins, c.file, true)), c.claims);
    const plughost::PluginFile* chosen = plughost::preferredPlugin(claims);
    EXPECT_EQ(chosen ? chosen->pipl.name : "(none)", c.chosen ? c.chosen : "(none)");
  }
  // A plug-in that is the only one claiming is used.
  std::vector<const plughost::PluginFile*> legacyOnly;
  for (const auto& p : scan.plugins)
    if (p.pipl.name == "FITS") legacyOnly.push_back(&p);
  ASSERT_EQ(legacyOnly.size(), 1u);
  EXPECT_EQ(plughost::preferredPlugin(legacyOnly), legacyOnly[0]);
}

bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

TEST(Plughost, ReadsThePropertyListWithoutLoadingTheLibrary) {
  const std::string copy = testfits::tempDir("unloaded") + "/Copy.8bi";
  fs::copy_file(mainPluginPath(), copy);
  plughost::PluginFile file = plughost::readPluginFile(copy);
  EXPECT_EQ(file.pipl.name, "Starvane");
  EXPECT_FALSE(mapped(copy));
  plughost::Plugin loaded(copy);
  EXPECT_TRUE(mapped(copy));  // the check above can see a loaded library
}

TEST(Plughost, LibraryResourceFailuresAreReported) {
  const std::string dir = testfits::tempDir("badlibs");
  struct Case {
    const char* name;
    std::string path;
    const char* type;
  } cases[] = {
      {"missing_file", dir + "/none.8bi", "PIPL"},
      {"not_elf", testfits::writeFile(dir + "/text.8bi", "not a library"), "PIPL"},
      {"no_such_section", "/proc/self/exe", "PIPL"},
      {"no_such_type", mainPluginPath(), "XXXX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(plughost::readLibraryResource(c.path, c.type, 16000), plughost::Error);
  }
  plughost::ScanResult scan = plughost::scanPlugins(dir);
  EXPECT_TRUE(scan.plugins.empty());
  EXPECT_EQ(scan.failures.size(), 1u);  // text.8bi
}

// A library cut short is refused from its file: the loader would map its
// segments past the end of the file, and the first touch of such a page
// kills the process.
TEST(Plughost, ALibraryCutShortIsAnErrorBeforeItIsLoaded) {
  const std::string dir = testfits::tempDir("cutlibs");
  const std::string whole = testfits::readFile(mainPluginPath());
  struct Case {
    const char* name;
    size_t keep;
  } cases[] = {
      {"elf_header_only", 64},
      {"half", whole.size() / 2},
      {"all_but_the_last_byte", whole.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testfits::writeFile(dir + "/" + c.name + ".8bi", whole.substr(0, c.keep));
    EXPECT_THROW(plughost::readLibraryResource(path, "PIPL", 16000), plughost::Error);
    EXPECT_THROW(plughost::Plugin{path}, plughost::Error);
    EXPECT_FALSE(mapped(path));
  }
}

TEST(Plughost, AFailedRunIsDescribedWithThePluginsOwnWords) {
  auto box = [](const char* text) {
    plughost::MessageBoxRecord b;
    b.text = text;
    return b;
  };
  struct Case {
    const char* name;
    plughost::Run run;
    std::string said;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, OSErr result, std::vector<plughost::MessageBoxRecord> boxes,
                 bool hostCancelled, std::string said) {
    plughost::Run run;
    run.result = result;
    run.messageBoxes = std::move(boxes);
    run.hostCancelled = hostCancelled;
    cases.push_back({name, std::move(run), std::move(said)});
  };
  add("cannot_read_without_a_box", formatCannotRead, {}, false, "cannot read this file (-30501)");
  add("cannot_read_with_the_box_text", formatCannotRead, {box("NAXIS 1 is not an image\n")}, false,
      "cannot read this file (-30501): NAXIS 1 is not an image");
  add("the_last_box_is_the_reason", eofErr, {box("first"), box("Line one\nline two")}, false,
      "file ends early (-39): Line one line two");
  add("cancel_after_a_box_is_a_refusal", userCanceledErr, {box("64-bit data")}, false,
      "refused (-128): 64-bit data");
  add("cancel_the_host_asked_for", userCanceledErr, {box("Stopped")}, true, "cancelled (-128): Stopped");
  add("cancel_without_a_box", userCanceledErr, {}, false, "cancelled (-128)");
  add("unknown_code", -1234, {}, false, "error -1234 (-1234)");
  cases.push_back({"host_error_first", plughost::Run{}, "the host cannot hold it"});
  cases.back().run.result = memFullErr;
  cases.back().run.hostError = "the host cannot hold it";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.run.ok());
    EXPECT_EQ(plughost::describeFailure(c.run), c.said);
  }
}

TEST(Plughost, PlanesInTheFileComeFromTheKeptHeader) {
  auto doc = [](std::vector<std::string> cards) {
    plughost::Document d;
    for (const std::string& c : cards) d.resources[FourCC("hist")].emplace_back(c.begin(), c.end());
    return d;
  };
  using testfits::card;
  const std::string end = testfits::rawCard("END");
  // An empty primary header, a whole block, then the image's header.
  auto extension = [&](std::vector<std::string> image) {
    std::vector<std::string> cards = {card("SIMPLE", "T"), card("BITPIX", 8), card("NAXIS", 0), end};
    cards.resize(36, std::string(80, ' '));
    cards.push_back(card("XTENSION", "'IMAGE   '"));
    cards.insert(cards.end(), image.begin(), image.end());
    cards.push_back(end);
    return cards;
  };
  struct Case {
    const char* name;
    plughost::Document doc;
    std::optional<int64_t> planes;
  } cases[] = {
      {"no_cards", plughost::Document{}, std::nullopt},
      {"two_axes", doc({card("NAXIS", 2), card("NAXIS1", 4), card("NAXIS2", 3)}), 1},
      {"five_planes", doc({card("NAXIS", 3), card("NAXIS1", 4), card("NAXIS2", 3), card("NAXIS3", 5)}), 5},
      {"four_axes", doc({card("NAXIS", 4), card("NAXIS3", 3), card("NAXIS4", 2)}), 6},
      {"an_axis_missing", doc({card("NAXIS", 4), card("NAXIS3", 3)}), std::nullopt},
      {"an_empty_axis", doc({card("NAXIS", 3), card("NAXIS3", 0)}), 0},
      {"cards_after_end_do_not_count", doc({card("NAXIS", 2), end, card("NAXIS", 3), card("NAXIS3", 9)}), 1},
      {"naxis_not_a_number", doc({card("NAXIS", "'three'")}), std::nullopt},
      // As the module reads its geometry: the last of a repeated keyword.
      {"a_repeated_axis_counts_its_last", doc({card("NAXIS", 3), card("NAXIS3", 2), card("NAXIS3", 5)}), 5},
      // A value the walk would not take as an integer is no count.
      {"an_axis_not_an_integer", doc({card("NAXIS", 3), card("NAXIS3", "4.0")}), std::nullopt},
      // One count with the listing's: past any file it saturates, never wraps.
      {"planes_past_64_bits_saturate",
       doc({card("NAXIS", 4), card("NAXIS3", "4294967296"), card("NAXIS4", "4294967296")}), INT64_MAX},
      {"cube_in_an_extension",
       doc(extension({card("BITPIX", 8), card("NAXIS", 3), card("NAXIS1", 4), card("NAXIS2", 3), card("NAXIS3", 5)})),
       5},
      {"image_in_an_extension", doc(extension({card("BITPIX", 8), card("NAXIS", 2), card("NAXIS1", 4), card("NAXIS2", 3)})),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plughost::planesInFile(c.doc), c.planes);
  }
}

TEST(Plughost, HistResourcesReadAsCards) {
  const std::string whole = testfits::card("OBJECT", "'M31'", "a whole card runs to column 79");
  std::string counted = testfits::rawCard("BITPIX  =                   16");
  struct Case {
    const char* name;
    std::vector<uint8_t> resource;
    std::string card;
  } cases[] = {
      {"whole_card", std::vector<uint8_t>(whole.begin(), whole.end()), whole},
      // The earlier form: 'B' (66) is the length, columns 1 to 66 the bytes.
      {"counted_form", std::vector<uint8_t>(counted.begin() + 1, counted.begin() + 67),
       counted.substr(0, 67) + std::string(13, ' ')},
      // A length that is no card's first character: a card cut short, padded.
      {"nul_bytes_are_blanks", {'E', 0, 'D'}, std::string("E D") + std::string(77, ' ')},
      {"80_bytes_ending_in_nul_are_counted", std::vector<uint8_t>(80, 'A'), std::string(80, 'A')},
  };
  cases[3].resource.back() = 0;
  cases[3].card = "P" + std::string(79, 'A');  // 80 is 'P'
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plughost::histCard(c.resource), c.card);
  }
}

// A document holds its samples at its depth: a byte each at 8 bits, two at
// 16, zero until written; a value above 255 written into byte storage (an
// image raised to 16 bits in place) widens it with every value kept.
TEST(Plughost, DocumentSamplesAreStoredAtTheDocumentsDepth) {
  struct Case {
    const char* name;
    int16_t depth;
    int sampleBytes;
  } cases[] = {{"8-bit", 8, 1}, {"16-bit", 16, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plughost::Document doc;
    ASSERT_TRUE(doc.allocate(plugInModeGrayScale, 3, 2, c.depth, 2));
    EXPECT_EQ(doc.samples.sampleBytes(), c.sampleBytes);
    EXPECT_EQ(doc.samples.storageBytes(), size_t(3 * 2 * 2 * c.sampleBytes));
    EXPECT_EQ(doc.samples, std::vector<uint16_t>(12, 0));
    for (size_t i = 0; i < doc.samples.size(); ++i) doc.samples[i] = uint16_t(i * 21);
    EXPECT_EQ(doc.at(1, 1, 2), 11 * 21);
    doc.at(0, 1, 0) = 40000;
    EXPECT_EQ(doc.samples.sampleBytes(), 2);
    std::vector<uint16_t> want;
    for (int i = 0; i < 12; ++i) want.push_back(uint16_t(i == 3 ? 40000 : i * 21));
    EXPECT_EQ(doc.samples, want);
  }
}

plughost::Document pattern(int16_t mode, int16_t depth, int16_t planes) {
  plughost::Document doc;
  EXPECT_TRUE(doc.allocate(mode, 7, 5, depth, planes));
  const uint32_t range = depth == 16 ? 65536 : 256;
  for (size_t i = 0; i < doc.samples.size(); ++i) doc.samples[i] = uint16_t((i * 40503u + 17) % range);
  doc.resources[FourCC("hist")] = {{'S', 'I', 'M'}, {}, std::vector<uint8_t>(80, 0xA5)};
  doc.resources[FourCC("othr")] = {{0, 1, 2, 255}};
  return doc;
}

TEST(Plughost, PngKeepsImageAndResources) {
  struct Case {
    const char* name;
    int16_t mode, depth, planes;
  } cases[] = {{"gray8", plugInModeGrayScale, 8, 1},
               {"gray16", plugInModeGray16, 16, 1},
               {"rgb8", plugInModeRGBColor, 8, 3},
               {"rgb16", plugInModeRGBColor, 16, 3}};
  const std::string dir = testfits::tempDir("png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plughost::Document doc = pattern(c.mode, c.depth, c.planes);
    const std::string path = dir + "/" + c.name + ".png";
    plughost::writePng(doc, path);
    plughost::Document back = plughost::readPng(path);
    EXPECT_EQ(back.imageMode, c.mode);
    EXPECT_EQ(back.width, doc.width);
    EXPECT_EQ(back.height, doc.height);
    EXPECT_EQ(back.depth, c.depth);
    EXPECT_EQ(back.planes, c.planes);
    EXPECT_EQ(back.samples, doc.samples);
    EXPECT_EQ(back.resources, doc.resources);
  }
  plughost::Document five;
  ASSERT_TRUE(five.allocate(plugInModeMultichannel, 2, 2, 8, 5));
  EXPECT_THROW(plughost::writePng(five, dir + "/five.png"), plughost::Error);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
}

// 68 bytes that claim 10^6 x 10^6 pixels: refused from the sizes, before
// the host allocates for them.
TEST(Plughost, APngClaimingMorePixelsThanItsBytesHoldIsNotValid) {
  const unsigned char huge[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
      0x00, 0x0f, 0x42, 0x40, 0x00, 0x0f, 0x42, 0x40, 0x08, 0x00, 0x00, 0x00, 0x00, 0x79, 0x06, 0x67,
      0xa1, 0x00, 0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x80, 0x01, 0x00,
      0x00, 0x0a, 0x00, 0x01, 0x7f, 0x80, 0x74, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
      0xae, 0x42, 0x60, 0x82};
  const std::string path = testfits::writeFile(testfits::tempDir("hugepng") + "/huge.png",
                                               std::string(reinterpret_cast<const char*>(huge), sizeof huge));
  try {
    plughost::readPng(path);
    ADD_FAILURE() << "read";
  } catch (const plughost::Error& e) {
    EXPECT_NE(std::string(e.what()).find("not a valid PNG: 1000000 x 1000000 pixels cannot come from 68 bytes"),
              std::string::npos)
        << e.what();
  }
}

// The property list's largest image, checked before the first call: the
// record's 16-bit sizes would otherwise describe another image.
TEST(Plughost, SaveRefusesImagesLargerThanThePropertyListAllows) {
  plughost::Plugin plugin(mainPluginPath());
  ASSERT_NE(plugin.properties(), nullptr);
  EXPECT_EQ(plugin.properties()->maxRows, 32767);
  EXPECT_EQ(plugin.properties()->maxColumns, 32767);
  struct Case {
    int32_t columns, rows;
    bool saved;
  } cases[] = {{1, 32767, true}, {32767, 1, true}, {1, 32768, false}, {32768, 1, false}, {1, 65537, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
    const std::string dir = testfits::tempDir("largest");
    plughost::TestHost host(plugin);
    plughost::Document doc;
    ASSERT_TRUE(doc.allocate(plugInModeGrayScale, c.columns, c.rows, 8, 1));
    plughost::Run run = host.save(doc, dir + "/out.fits");
    EXPECT_EQ(run.ok(), c.saved) << run.hostError;
    EXPECT_EQ(run.calls.empty(), !c.saved);
    EXPECT_EQ(fs::exists(dir + "/out.fits"), c.saved);
    if (!c.saved) {
      EXPECT_EQ(run.hostError, "the image is " + std::to_string(c.columns) + " x " + std::to_string(c.rows) +
                                   " pixels; the plug-in Starvane takes at most 32767 x 32767");
    }
  }
}

TEST(Plughost, SaveLeavesNoPartialFile) {
  plughost::Plugin plugin(mainPluginPath());
  struct Case {
    const char* name;
    int64_t writeLimit;
    OSErr result;
  } cases[] = {
      {"complete", -1, noErr},
      {"disk_takes_nothing", 0, writErr},
      {"cut_in_header", 1000, writErr},
      {"cut_in_rows", 2880 + 10, writErr},
  };
  for (bool named : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (named ? " (named temporary)" : ""));
    plughost::refuseUnnamedTemporaries(named);
    const std::string dir = testfits::tempDir(std::string("save_") + c.name);
    const std::string out = dir + "/out.fits";
    plughost::Faults faults;
    faults.writeLimit = c.writeLimit;
    plughost::TestHost host(plugin, faults);
    plughost::Document doc = pattern(plugInModeGrayScale, 8, 1);
    plughost::Run run = host.save(doc, out);
    EXPECT_EQ(run.result, c.result);
    EXPECT_TRUE(run.called(formatSelectorWriteFinish));
    EXPECT_EQ(fs::exists(out), c.result == noErr);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              c.result == noErr ? 1 : 0);
    if (c.result == noErr) {
      EXPECT_EQ(run.bytesWritten, int64_t(fs::file_size(out)));
    }
    EXPECT_EQ(host.accounting().outstandingHandles(), 0);
    EXPECT_EQ(host.accounting().outstandingBuffers(), 0);
  }
  plughost::refuseUnnamedTemporaries(false);
}

#if !defined(_WIN32)
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// While a save writes, its file has no name where the file system has
// unnamed files, and the temporary name otherwise; either way the output
// appears only whole, over the file it replaces, with that file's mode.
TEST(Plughost, ASaveIsNamedOnlyWhenWhole) {
  plughost::Plugin plugin(mainPluginPath());
  const std::string dir = testfits::tempDir("named_when_whole");
  const bool unnamedHere = plughost::unnamedTemporariesIn(dir);
  for (bool named : {false, true}) {
    if (!named && !unnamedHere) continue;  // the file system here has none: the fallback alone
    SCOPED_TRACE(named ? "named temporary" : "unnamed file");
    plughost::refuseUnnamedTemporaries(named);
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
      const std::string out = dir + "/out.fits";
      fs::remove(out);
      if (replacing) {
        std::ofstream(out) << "old";
        fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      }
      const std::vector<std::string> before = folderEntries(dir);
      std::vector<std::vector<std::string>> seen;
      plughost::TestHost host(plugin);
      host.onProgress = [&](int32_t, int32_t) { seen.push_back(folderEntries(dir)); };
      plughost::Document doc = pattern(plugInModeGrayScale, 8, 1);
      plughost::Run run = host.save(doc, out);
      ASSERT_TRUE(run.ok()) << plughost::describeFailure(run);
      ASSERT_FALSE(seen.empty());
      for (const std::vector<std::string>& entries : seen) {
        if (!named) {
          EXPECT_EQ(entries, before);
        } else {
          std::vector<std::string> withTemporary = before;
          withTemporary.push_back("out.fits.plughost-" + std::to_string(::getpid()) + "-0");
          std::sort(withTemporary.begin(), withTemporary.end());
          EXPECT_EQ(entries, withTemporary);
        }
      }
      EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"out.fits"});
      EXPECT_EQ(testfits::readFile(out).substr(0, 9), "SIMPLE  =");
      if (replacing) {
        EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      }
    }
  }
  plughost::refuseUnnamedTemporaries(false);
}

// The plug-in is told the output's path in a counted string of 255 bytes
// and picks the layout (.fz, .gz) by the name's end: a longer path would
// reach it cut, and a .fz be written plain. Refused before any call.
TEST(Plughost, SaveRefusesAPathThePluginWouldBeToldCutShort) {
  plughost::Plugin plugin(mainPluginPath());
  std::string dir = testfits::tempDir("long_output");
  while (dir.size() < 200) dir += "/" + std::string(40, 'd');
  fs::create_directories(dir);
  for (size_t length : {plughost::kFileSpecBytes, plughost::kFileSpecBytes + 1, plughost::kFileSpecBytes + 40}) {
    SCOPED_TRACE(length);
    const std::string name = "/" + std::string(length - dir.size() - 9, 'n') + ".fits.fz";
    const std::string out = dir + name;
    ASSERT_EQ(out.size(), length);
    plughost::TestHost host(plugin);
    plughost::Document doc = pattern(plugInModeGrayScale, 8, 1);
    plughost::Run run = host.save(doc, out);
    const bool fits = length <= plughost::kFileSpecBytes;
    EXPECT_EQ(run.ok(), fits) << run.hostError;
    EXPECT_EQ(run.calls.empty(), !fits);
    EXPECT_EQ(fs::exists(out), fits);
    if (fits) {
      // Tile-compressed, as the name asks: the image is a binary table.
      EXPECT_NE(testfits::readFile(out).find("XTENSION= 'BINTABLE'"), std::string::npos);
    } else {
      EXPECT_EQ(run.hostError, out + ": the path is " + std::to_string(length) +
                                   " bytes, more than the 255 a plug-in is told, which chooses the layout by "
                                   "the name's end; give a shorter path (a relative one)");
    }
    fs::remove(out);
  }
}

// An input that is not a regular file is refused at once with what it is,
// by every reader: a pipe without a writer would hold the open forever.
TEST(Plughost, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  plughost::Plugin plugin(mainPluginPath());
  const std::string dir = testfits::tempDir("not_regular_input");
  const std::string fifo = dir + "/in.fits";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* kind;
  } inputs[] = {{fifo, "a named pipe (FIFO)"}, {"/dev/null", "a character device"}};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.path);
    const std::string why = in.path + ": is " + in.kind + ", not a regular file; only files are read";
    plughost::TestHost host(plugin);
    plughost::Document doc;
    const std::function<void()> readers[] = {
        [&] { host.open(in.path, doc); },
        [&] { host.filterFile(in.path); },
        [&] { plughost::readPng(in.path); },
    };
    for (const auto& read : readers) {
      try {
        read();
        ADD_FAILURE() << "read";
      } catch (const plughost::Error& e) {
        EXPECT_EQ(std::string(e.what()), why);
      }
    }
    EXPECT_TRUE(host.accounting().calls.empty());
  }
}
#endif

#if !defined(_WIN32)
// An output that exists and is not a regular file is refused before the
// plug-in is called or anything is written, and stays what it was: the save
// and the PNG writer would put a regular file in its place.
TEST(Plughost, OutputsThatAreNotRegularFilesAreRefused) {
  plughost::Plugin plugin(mainPluginPath());
  struct Case {
    const char* name;
    bool pipe;  // else a folder
    bool png;   // writePng, else Host::save
    const char* kind;
  } cases[] = {
      {"pipe_save", true, false, "a named pipe (FIFO)"},
      {"pipe_png", true, true, "a named pipe (FIFO)"},
      {"folder_save", false, false, "a folder"},
      {"folder_png", false, true, "a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testfits::tempDir(std::string("not_regular_") + c.name);
    const std::string out = dir + "/out";
    if (c.pipe)
      ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    else
      fs::create_directory(out);
    const std::string why = out + ": is " + c.kind +
                            ", not a regular file; outputs are written whole and renamed into place, which would "
                            "replace it";
    EXPECT_EQ(plughost::refusedOutput(out).value_or("(accepted)"), why);
    plughost::Document doc = pattern(plugInModeGrayScale, 8, 1);
    if (c.png) {
      try {
        plughost::writePng(doc, out);
        ADD_FAILURE() << "written";
      } catch (const plughost::Error& e) {
        EXPECT_EQ(std::string(e.what()), why);
      }
    } else {
      plughost::TestHost host(plugin);
      plughost::Run run = host.save(doc, out);
      EXPECT_EQ(run.hostError, why);
      EXPECT_TRUE(run.calls.empty());
    }
    EXPECT_EQ(fs::status(out).type(), c.pipe ? fs::file_type::fifo : fs::file_type::directory);
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"out"});
  }
  // A regular file and a name not yet taken are outputs.
  const std::string dir = testfits::tempDir("regular_output");
  std::ofstream(dir + "/there") << "x";
  EXPECT_EQ(plughost::refusedOutput(dir + "/there"), std::nullopt);
  EXPECT_EQ(plughost::refusedOutput(dir + "/absent"), std::nullopt);
}

// A signal that arrives while a save writes (raised from a known row, not
// sent at a guessed moment) under the program's signal handling: one whose
// default action ends the process removes the temporary file and ends it as
// that signal does; the file the save would replace stays as it was. The
// first SIGINT cancels the save instead, and an ignored signal stays ignored.
TEST(PlughostDeathTest, SignalsDuringASaveLeaveNoTemporaryFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into the folder the parent checks
  struct Case {
    const char* name;
    int signal;
    bool ignored;  // SIG_IGN before the handlers are installed, as nohup does
    bool ends;     // the process ends by the signal
    bool saved;
  } cases[] = {
      {"SIGTERM", SIGTERM, false, true, false},
      {"SIGHUP", SIGHUP, false, true, false},
      {"SIGPIPE", SIGPIPE, false, true, false},
      {"SIGALRM", SIGALRM, false, true, false},
      {"SIGUSR1", SIGUSR1, false, true, false},
      {"SIGUSR2", SIGUSR2, false, true, false},
      {"SIGQUIT", SIGQUIT, false, true, false},
      {"SIGXCPU", SIGXCPU, false, true, false},
      {"SIGXFSZ", SIGXFSZ, false, true, false},
      {"SIGVTALRM", SIGVTALRM, false, true, false},
      {"SIGPROF", SIGPROF, false, true, false},
      {"first_SIGINT_cancels", SIGINT, false, false, false},
      {"ignored_SIGHUP", SIGHUP, true, false, true},
      {"ignored_SIGINT", SIGINT, true, false, true},
  };
  const std::string old = "the file the save would replace\n";
  for (bool named : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (named ? " (named temporary)" : ""));
    const std::string dir = testfits::tempDir(std::string("signal_") + c.name);
    const std::string out = dir + "/out.fits";
    std::ofstream(out) << old;
    auto saveRaising = [&] {
      const rlimit noCore{0, 0};  // SIGQUIT, SIGXCPU and SIGXFSZ dump core by default
      setrlimit(RLIMIT_CORE, &noCore);
      if (c.ignored) std::signal(c.signal, SIG_IGN);
      plughost::installSignalHandlers();
      plughost::refuseUnnamedTemporaries(named);
      plughost::Plugin plugin(mainPluginPath());
      plughost::Faults faults;
      faults.raiseSignalCall = 3;  // the header is written, rows are going out
      faults.raiseSignal = c.signal;
      plughost::TestHost host(plugin, faults);
      plughost::Document doc = pattern(plugInModeGrayScale, 8, 1);
      plughost::Run run = host.save(doc, out);
      std::fprintf(stderr, "saved: %d, cancelled: %d\n", int(run.ok()), int(run.hostCancelled));
      std::_Exit(0);
    };
    if (c.ends)
      EXPECT_EXIT(saveRaising(), testing::KilledBySignal(c.signal), "");
    else
      EXPECT_EXIT(saveRaising(), testing::ExitedWithCode(0),
                  c.saved ? "saved: 1, cancelled: 0" : "saved: 0, cancelled: 1");
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"out.fits"});
    std::ifstream in(out);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (c.saved)
      EXPECT_EQ(now.substr(0, 9), "SIMPLE  =");
    else
      EXPECT_EQ(now, old);
  }
}

// SIGKILL, which no handler hears, in the middle of a save: where the file
// system has unnamed files the save's file never had a name, and nothing is
// left beside the file it would have replaced.
TEST(PlughostDeathTest, SigkillDuringASaveLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = testfits::tempDir("sigkill");
  if (!plughost::unnamedTemporariesIn(dir)) GTEST_SKIP() << "the file system of " << dir << " has no unnamed files";
  const std::string out = dir + "/out.fits";
  const std::string old = "the file the save would replace\n";
  std::ofstream(out) << old;
  auto saveKilled = [&] {
    plughost::installSignalHandlers();
    plughost::Plugin plugin(mainPluginPath());
    plughost::Faults faults;
    faults.raiseSignalCall = 3;  // the header is written, rows are going out
    faults.raiseSignal = SIGKILL;
    plughost::TestHost host(plugin, faults);
    plughost::Document doc = pattern(plugInModeGrayScale, 8, 1);
    host.save(doc, out);
    std::_Exit(0);
  };
  EXPECT_EXIT(saveKilled(), testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"out.fits"});
  EXPECT_EQ(testfits::readFile(out), old);
}
#endif

}  // namespace
