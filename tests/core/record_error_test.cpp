// The first error of a call stands: a later code never replaces it.
#include <gtest/gtest.h>

#include "shared/core.h"

namespace {

TEST(RecordError, KeepsTheFirstOfTwoCodes) {
  struct Case {
    OSErr first, second, kept;
  } cases[] = {
      {eofErr, memFullErr, eofErr},
      {userCanceledErr, noErr, userCanceledErr},
      {noErr, writErr, writErr},
      {noErr, noErr, noErr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.first << " then " << k.second);
    PluginCore g{};
    EXPECT_EQ(recordError(g, k.first), k.first == noErr);
    EXPECT_EQ(recordError(g, k.second), k.second == noErr);
    EXPECT_EQ(g.result, k.kept);
  }
}

}  // namespace
