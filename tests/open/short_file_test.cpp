// A file too short for its data, both editions: refused at ReadStart, before
// the host sizes a document for data that are not there.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "editions.h"
#include "fits_builder.h"
#include "plughost/testing.h"

using namespace testeditions;
using namespace testfits;
using plughost::Document;
using plughost::TestHost;

namespace {

// A header-only file claiming a large image: ReadStart answers eofErr, so
// the host never sizes a document for data that is not there.
TEST(ShortFile, FileShorterThanItsDataIsRefusedBeforeTheHostSizesTheImage) {
  const std::string dir = tempDir("short-data");
  struct Case {
    const char* name;
    std::vector<std::string> cards;
  };
  const Case cases[] = {
      {"8bit_32767_square", imageCards(8, {32767, 32767})},
      {"16bit_cube", imageCards(16, {26000, 26000, 3})},
      {"float_one_row_short", imageCards(-32, {4, 3})},
  };
  for (const Edition& e : kEditions)
    for (const Case& k : cases) {
      if (std::string(e.name) == "StarvaneLegacy" && k.cards[1] != card("BITPIX", 8)) continue;
      SCOPED_TRACE(std::string(e.name) + " " + k.name);
      plughost::Plugin plugin(pluginPath(e.name));
      TestHost host(plugin);
      const std::string bytes = header(k.cards) + (k.name[0] == 'f' ? beFloat(std::vector<float>(8, 1)) : "");
      const std::string in = writeFile(dir + "/" + e.name + k.name + ".fits", bytes);
      Document doc;
      plughost::Run run = host.open(in, doc);
      EXPECT_EQ(run.resultOf(formatSelectorReadStart), std::optional<OSErr>(eofErr));
      EXPECT_FALSE(run.called(formatSelectorReadContinue));
      EXPECT_FALSE(doc.hasImage());
      EXPECT_EQ(host.accounting().rowsExchanged(), 0);
    }
}

}  // namespace
