// A host program's use of plughost, through plughost/plughost.h alone: the
// plug-in found by scanning, a document opened and saved, the plug-in's boxes
// and progress heard through the callbacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fits_builder.h"
#include "plughost/plughost.h"
#include "test_plugins.h"

namespace fs = std::filesystem;

namespace {

std::string grayFits(const std::string& path) {
  std::vector<int> samples;
  for (int i = 0; i < 12; ++i) samples.push_back(i * 1000);
  return testfits::writeFile(path, testfits::header(testfits::imageCards(16, {4, 3})) +
                                       testfits::padData(testfits::be16(samples)));
}

TEST(HostProgram, OpensAndSavesWithTheCallbacksAndNoRecords) {
  const std::string dir = testfits::tempDir("host_program");
  const std::string in = grayFits(dir + "/in.fts");
  plughost::ScanResult scan = plughost::scanPlugins(PLUGHOST_PLUGIN_DIR);
  const plughost::PluginFile* legacy = nullptr;
  for (const plughost::PluginFile& f : scan.plugins)
    if (f.pipl.name == "FITS") legacy = &f;
  ASSERT_NE(legacy, nullptr);

  plughost::Plugin plugin(legacy->path);
  plughost::Host host(plugin);  // keeps no records of its runs
  std::vector<std::string> boxes;
  int32_t lastDone = -1, lastTotal = -1;
  int steps = 0;
  host.onMessageBox = [&](const plughost::MessageBoxRecord& box) { boxes.push_back(box.text); };
  host.onProgress = [&](int32_t done, int32_t total) {
    ++steps;
    lastDone = done;
    lastTotal = total;
  };

  plughost::Document doc;
  ASSERT_TRUE(host.open(in, doc).ok());
  EXPECT_EQ(doc.width, 4);
  EXPECT_EQ(doc.height, 3);
  EXPECT_GT(steps, 0);
  EXPECT_EQ(lastDone, lastTotal);
  EXPECT_TRUE(boxes.empty());
  // The legacy edition warns on every open after the first: its held header goes.
  plughost::Document again;
  plughost::Run second = host.open(in, again);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("Will Overwrite previous header!"), std::string::npos) << boxes[0];
  ASSERT_EQ(second.messageBoxes.size(), 1u);
  EXPECT_EQ(second.messageBoxes[0].text, boxes[0]);

  const std::string out = dir + "/out.fts";
  plughost::Run saved = host.save(again, out);
  ASSERT_TRUE(saved.ok()) << plughost::describeFailure(saved);
  EXPECT_EQ(saved.bytesWritten, int64_t(fs::file_size(out)));
  plughost::Document back;
  ASSERT_TRUE(host.open(out, back).ok());
  EXPECT_EQ(back.samples, doc.samples);
}

}  // namespace
