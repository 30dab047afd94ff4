// Runs a test executable under the locale STARVANE_TEST_LOCALE names (a
// decimal-comma one), as a host that sets its user's locale does. A locale
// that cannot be set fails the run: passing in the C locale again would
// prove nothing.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace {

class DecimalCommaLocale : public testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("STARVANE_TEST_LOCALE");
    if (!name || !*name) return;
    ASSERT_NE(std::setlocale(LC_ALL, name), nullptr)
        << "locale " << name << " cannot be set (LOCPATH=" << (std::getenv("LOCPATH") ? std::getenv("LOCPATH") : "")
        << ")";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",") << "locale " << name << " has no decimal comma";
  }
};

testing::Environment* const kLocale = testing::AddGlobalTestEnvironment(new DecimalCommaLocale);

}  // namespace
