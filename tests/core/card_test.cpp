// Numbers read from the value field of a card (columns 10-29).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fits/card.h"

namespace {

std::string cardWithValue(const std::string& field) {
  std::string card = "KEYWORD = " + field;
  card.resize(80, ' ');
  return card;
}

TEST(Card, IntegersStopAtTheFirstOtherCharacter) {
  struct Case {
    std::string field;
    int64_t value;
  } cases[] = {
      {"                 512", 512},
      {"  -4 / axis", -4},
      {"+17", 17},
      {"12.9", 12},
      {"T", 0},
      {"", 0},
      {"123456789012345678901234567890", INT64_MAX},   // cut at column 29 and saturated
      {"-99999999999999999999", INT64_MIN},
      {"                    7", 0},                      // the digit stands in column 30
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(readInteger(cardWithValue(c.field).c_str()), c.value);
  }
}

TEST(Card, RealsTakeFractionAndExponent) {
  struct Case {
    std::string field;
    double value;
  } cases[] = {
      {"             32768.0", 32768.0},
      {"3.2768E+04", 32768.0},
      {"3.2768e4", 32768.0},
      {"3.2768D+04", 32768.0},   // FITS double-precision exponent
      {"-1.5d-1", -0.15},
      {"32768.", 32768.0},
      {".5", 0.5},
      {"2E", 2.0},                // an exponent without digits is not one
      {"abc", 0.0},
      {"", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_DOUBLE_EQ(readReal(cardWithValue(c.field).c_str()), c.value);
  }
}

TEST(Card, SignatureIsSimpleWithAnEqualsSign) {
  EXPECT_TRUE(isFitsSignature("SIMPLE  =                    F"));
  EXPECT_FALSE(isFitsSignature("SIMPLE   =                   T"));
  EXPECT_FALSE(isFitsSignature("XTENSION= 'IMAGE   '"));
}

}  // namespace
