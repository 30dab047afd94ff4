// ENTRYPOINT through the built main edition: the record in the data word,
// the dispatch and the result word.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/globals.h"
#include "fits_builder.h"
#include "plughost/testing.h"
#include "test_plugins.h"

namespace {

using plughost::TestHost;
using plughost::Plugin;

constexpr unsigned kIconMask = 0xF0, kButtonMask = 0x0F;
constexpr unsigned kIconInformation = 0x40, kButtonsOk = 0x00;

PluginGlobals globalsOf(const Plugin& plugin) {
  PluginGlobals g{};
  auto h = reinterpret_cast<Handle>(plugin.dataWord());
  if (h) std::memcpy(&g, *h, sizeof g);
  return g;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

TEST(Entry, FirstCallAboutCreatesTheRecordAndShowsTheBox) {
  Plugin plugin(mainPluginPath());
  TestHost host(plugin);
  ASSERT_EQ(plugin.dataWord(), 0);
  plughost::Run run = host.about();
  EXPECT_EQ(run.result, noErr);
  EXPECT_NE(plugin.dataWord(), 0);

  const auto& boxes = host.accounting().messageBoxes;
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, std::optional<std::string>("Starvane"));
  EXPECT_EQ(boxes[0].owner, plughost::kHostWindow);
  EXPECT_EQ(boxes[0].type & kIconMask, kIconInformation);
  EXPECT_EQ(boxes[0].type & kButtonMask, kButtonsOk);
  // Name, empty line, version line, empty line, description, empty line, the
  // gzip coders the module runs; each line ends in a line feed.
  std::vector<std::string> text = lines(boxes[0].text);
  ASSERT_EQ(text.size(), 7u) << boxes[0].text;
  EXPECT_EQ(text[0], "Starvane");
  EXPECT_EQ(text[1], "");
  EXPECT_FALSE(text[2].empty());
  EXPECT_EQ(text[3], "");
  EXPECT_FALSE(text[4].empty());
  EXPECT_EQ(text[5], "");
  EXPECT_EQ(text[6].rfind("gzip: ", 0), 0u) << text[6];
  EXPECT_EQ(boxes[0].text.back(), '\n');
  EXPECT_LE(boxes[0].text.size(), 254u);
}

TEST(Entry, FailedFirstAllocationLeavesTheDataWordForTheNextCall) {
  // NewPrivateHandle takes a master block, then the data block.
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    Plugin plugin(mainPluginPath());
    plughost::Faults faults;
    faults.failPrivateAllocation = failing;
    TestHost host(plugin, faults);
    EXPECT_EQ(host.about().result, memFullErr);
    EXPECT_EQ(plugin.dataWord(), 0);
    EXPECT_TRUE(host.accounting().messageBoxes.empty());
    EXPECT_EQ(host.accounting().privateAllocationsRefused, 1);

    EXPECT_EQ(host.about().result, noErr);
    EXPECT_NE(plugin.dataWord(), 0);
    EXPECT_EQ(host.accounting().messageBoxes.size(), 1u);
  }
}

TEST(Entry, SelectorsOutsideTheTableAreBadParametersAndKeepTheRecord) {
  Plugin plugin(mainPluginPath());
  // An open leaves the size of its row buffer in the record to keep.
  std::vector<std::string> cards = testfits::imageCards(8, {3, 2});
  for (int i = 0; i < 36; ++i) cards.push_back(testfits::rawCard("COMMENT filler"));
  std::string path = testfits::writeFile(testfits::tempDir("entry") + "/two_blocks.fits",
                                         testfits::header(cards) + testfits::padData("abcdef"));
  TestHost host(plugin);
  plughost::Document doc;
  ASSERT_TRUE(host.open(path, doc).ok());
  const int32_t rowBufferBytes = globalsOf(plugin).rowBufferBytes;
  ASSERT_EQ(rowBufferBytes, 3);
  const intptr_t dataWord = plugin.dataWord();

  for (int16_t selector : {int16_t(18), int16_t(-1), int16_t(100), int16_t(INT16_MIN), int16_t(INT16_MAX)}) {
    SCOPED_TRACE(selector);
    host.setUp(nullptr, false);
    EXPECT_EQ(host.call(selector), formatBadParameters);
    EXPECT_EQ(plugin.resultWord(), formatBadParameters);
    EXPECT_EQ(plugin.dataWord(), dataWord);
    EXPECT_EQ(globalsOf(plugin).rowBufferBytes, rowBufferBytes);
  }
  EXPECT_TRUE(host.accounting().messageBoxes.empty());
}

TEST(Entry, EveryCallStartsAtResultZero) {
  Plugin plugin(mainPluginPath());
  TestHost host(plugin);
  plughost::Document doc;
  ASSERT_TRUE(doc.allocate(plugInModeGrayScale, 4, 4, 8, 1));
  host.setUp(&doc, true);
  struct Step {
    int16_t selector;
    OSErr expected;
  } steps[] = {
      {18, formatBadParameters}, {formatSelectorOptionsContinue, noErr},
      {-1, formatBadParameters}, {formatSelectorOptionsFinish, noErr},
      {18, formatBadParameters}, {formatSelectorEstimatePrepare, noErr},
      {-1, formatBadParameters}, {formatSelectorEstimateContinue, noErr},
      {18, formatBadParameters}, {formatSelectorEstimateFinish, noErr},
      {-1, formatBadParameters}, {formatSelectorWriteContinue, noErr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.selector);
    EXPECT_EQ(host.call(s.selector), s.expected);
  }
  EXPECT_TRUE(host.accounting().messageBoxes.empty());
}

TEST(Entry, OptionsPrepareClearsMaxData) {
  Plugin plugin(mainPluginPath());
  TestHost host(plugin);
  plughost::Document doc;
  ASSERT_TRUE(doc.allocate(plugInModeGrayScale, 4, 4, 8, 1));
  host.setUp(&doc, true);
  ASSERT_NE(host.record().maxData, 0);
  EXPECT_EQ(host.call(formatSelectorOptionsPrepare), noErr);
  EXPECT_EQ(host.record().maxData, 0);
}

}  // namespace
