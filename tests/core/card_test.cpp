// Numbers read from the value field of a card (columns 10-29).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
    EXPECT_EQ(lenientInteger(cardWithValue(c.field).c_str()), c.value);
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
    EXPECT_DOUBLE_EQ(lenientReal(cardWithValue(c.field).c_str()), c.value);
  }
}

TEST(Card, StrictValuesAreOnlyOfTheirKind) {
  auto card = [](std::string s) {
    s.resize(80, ' ');
    return s;
  };
  struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
  } ints[] = {{"NAXIS1  =                  512 / width", true, 512},
              {"NAXIS1  = -7", true, -7},
              {"NAXIS1  =                  +17", true, 17},
              {"NAXIS1  =                 12.0", false, 0},
              {"NAXIS1  =  9223372036854775807", true, INT64_MAX},
              {"NAXIS1  =  9223372036854775808", false, 0},
              {"NAXIS1  = -9223372036854775808", true, INT64_MIN},
              {"NAXIS1  =                     ", false, 0},
              {"NAXIS1    512", false, 0},
              {"NAXIS1  = 'five'", false, 0}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.text);
    int64_t v = 0;
    EXPECT_EQ(strictInteger(card(c.text).c_str(), &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct RealCase {
    const char* text;
    bool ok;
    double value;
  } reals[] = {{"ZZERO   =   3.5E+02 / offset", true, 350.0}, {"ZZERO   = -1.25D-1", true, -0.125},
               {"ZZERO   =                   42", true, 42.0}, {"ZZERO   = NAN", false, 0.0},
               {"ZZERO   = 0x10", false, 0.0}, {"ZZERO   = 1.5.2", false, 0.0},
               {"ZZERO   =                  2.5", true, 2.5}, {"ZZERO   = +2.5E-3", true, 0.0025},
               {"ZZERO   = 2,5", false, 0.0}, {"ZZERO   = +-2.5", false, 0.0},
               {"ZZERO   = inf", false, 0.0}, {"ZZERO   = 1E999", true, HUGE_VAL},
               {"ZZERO   = -1E999", true, -HUGE_VAL}, {"ZZERO   = 1E-999", true, 0.0}};
  for (const RealCase& c : reals) {
    SCOPED_TRACE(c.text);
    double v = 0;
    EXPECT_EQ(strictReal(card(c.text).c_str(), &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct StringCase {
    const char* text;
    bool ok;
    const char* value;
  } strings[] = {{"ZCMPTYPE= 'RICE_1  '           / compression", true, "RICE_1"},
                 {"OBJECT  = 'O''Brien''s star'", true, "O'Brien's star"},
                 {"OBJECT  = ''", true, ""},
                 {"OBJECT  = 'no end", false, ""},
                 {"OBJECT  = 42", false, ""}};
  for (const StringCase& c : strings) {
    SCOPED_TRACE(c.text);
    char v[72] = "";
    EXPECT_EQ(strictString(card(c.text).c_str(), v, sizeof v), c.ok);
    if (c.ok) {
      EXPECT_STREQ(v, c.value);
    }
  }
  bool b = false;
  EXPECT_TRUE(strictLogical(card("ZIMAGE  =                    T").c_str(), &b) && b);
  EXPECT_TRUE(strictLogical(card("ZIMAGE  =                    F / no").c_str(), &b) && !b);
  EXPECT_FALSE(strictLogical(card("ZIMAGE  =                    1").c_str(), &b));
  EXPECT_TRUE(keywordIs(card("NAXIS   = 2").c_str(), "NAXIS"));
  EXPECT_FALSE(keywordIs(card("NAXIS1  = 2").c_str(), "NAXIS"));
}

TEST(Card, KeywordsArePaddedToEightColumns) {
  const std::string naxis = cardWithValue("2").replace(0, 8, "NAXIS   ");
  const std::string naxis1 = cardWithValue("2").replace(0, 8, "NAXIS1  ");
  struct Case {
    const std::string& card;
    const char* keyword;
    bool is;
  } cases[] = {{naxis, "NAXIS", true},      {naxis, "NAXIS   ", true}, {naxis1, "NAXIS", false},
               {naxis1, "NAXIS1", true},    {naxis, "NAX", false},     {naxis, "NAXIS    X", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.card, 0, 8) + " / " + c.keyword);
    EXPECT_EQ(keywordIs(c.card.c_str(), c.keyword), c.is);
  }
}

// Numbered keywords: the stem, digits, blanks to column 8; the number 0 and
// trailing characters are no number.
TEST(Card, NumberedKeywordsAreStemThenDigits) {
  struct Case {
    const char* keyword;
    const char* stem;
    int number;
  } cases[] = {{"NAXIS1  ", "NAXIS", 1},  {"NAXIS999", "NAXIS", 999}, {"NAXIS   ", "NAXIS", 0},
               {"NAXIS0  ", "NAXIS", 0},  {"NAXIS1X ", "NAXIS", 0},   {"ZNAXIS2 ", "NAXIS", 0},
               {"ZTILE12 ", "ZTILE", 12}, {"TFORM3  ", "TFORM", 3},   {"NAXIS 1 ", "NAXIS", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " / " + c.stem);
    EXPECT_EQ(keywordNumber(cardWithValue("1").replace(0, 8, c.keyword).c_str(), c.stem), c.number);
  }
  char name[32];
  numberedKeyword(name, sizeof name, "ZTILE", 12);
  EXPECT_STREQ(name, "ZTILE12");
  // A name too long for a keyword stays too long: no lookup finds a shorter one.
  numberedKeyword(name, sizeof name, "TFORM", 1000);
  EXPECT_STREQ(name, "TFORM1000");
}

TEST(Card, CaseIsIgnoredForAsciiLettersOnly) {
  EXPECT_TRUE(equalIgnoringCase("Compressed_Data", "COMPRESSED_DATA", 15));
  EXPECT_TRUE(equalIgnoringCase("x.FZ", "x.fz", 4));
  EXPECT_FALSE(equalIgnoringCase("SCI", "SCJ", 3));
  EXPECT_FALSE(equalIgnoringCase("[", "{", 1));  // 0x5B and 0x7B differ by the case bit
  EXPECT_TRUE(equalIgnoringCase("ab", "AX", 1));  // only the first n bytes
  EXPECT_FALSE(equalIgnoringCase("\xe9", "\xc9", 1));  // Latin-1 letters are not ASCII
}

// Integer cards in fixed format: the value ends in column 30, the comment
// follows " / " and is cut at column 80.
TEST(Card, IntegerCardsAreFixedFormat) {
  char card[80];
  formatIntegerCard(card, "NAXIS1", 4096, "length of data axis");
  EXPECT_EQ(std::string(card, 80), cardWithValue("                4096 / length of data axis").replace(0, 8, "NAXIS1  "));
  formatIntegerCard(card, "BLANK", INT64_MIN);
  EXPECT_EQ(std::string(card, 80), cardWithValue("-9223372036854775808").replace(0, 8, "BLANK   "));
  formatIntegerCard(card, "GCOUNT", 1, std::string(70, 'c').c_str());
  EXPECT_EQ(std::string(card, 80),
            cardWithValue("                   1 / " + std::string(47, 'c')).replace(0, 8, "GCOUNT  "));
}

// A value set into a card keeps the old card's comment, never the tail of a
// longer old value or text that is no comment, and says "= " before it.
TEST(Card, ValuesSetKeepOnlyTheComment) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"comment_kept", "BZERO   =                32768 / offset", "BZERO   =              32768.0 / offset"},
      {"longer_old_value", "BZERO   = 32768.000000000000000000000000000 / offset",
       "BZERO   =              32768.0" + std::string(14, ' ') + "/ offset"},
      {"text_that_is_no_comment", "BZERO   =                32768          x", "BZERO   =              32768.0"},
      {"no_equals_sign", "BZERO   X                32768", "BZERO   =              32768.0"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.before.resize(80, ' ');
    k.after.resize(80, ' ');
    std::string card = k.before;
    setCardValue(&card[0], "32768.0");
    EXPECT_EQ(card, k.after);
  }
}

// A header of 80-column cards from their texts.
std::string header(const std::vector<std::string>& texts) {
  std::string cards;
  for (std::string t : texts) {
    t.resize(80, ' ');
    cards += t;
  }
  return cards;
}

TEST(Card, KeywordLookupsTakeTheFirstOrTheLastBeforeEnd) {
  const std::string h = header({"NAXIS3  =                    2", "NAXIS3  =                    5",
                                "BAD     = 'text'", "END", "NAXIS3  =                    9",
                                "LATE    =                    1"});
  const int64_t count = int64_t(h.size()) / 80;
  struct Case {
    const char* keyword;
    int first, last;          // 1 read, 0 no card, -1 no integer
    int64_t firstValue, lastValue;
  } cases[] = {
      {"NAXIS3", 1, 1, 2, 5},   // the last stops at END
      {"BAD", -1, -1, 0, 0},
      {"LATE", 1, 0, 1, 0},     // only after END
      {"NONE", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    int64_t v = 0;
    EXPECT_EQ(firstInteger(h.data(), count, c.keyword, &v), c.first);
    if (c.first > 0) {
      EXPECT_EQ(v, c.firstValue);
    }
    v = 0;
    EXPECT_EQ(lastInteger(h.data(), count, c.keyword, &v), c.last);
    if (c.last > 0) {
      EXPECT_EQ(v, c.lastValue);
    }
  }
  EXPECT_EQ(findCard(h.data(), count, "END"), 3);
  EXPECT_EQ(findEnd(h.data(), count), 3);
  EXPECT_EQ(findEnd(h.data(), 3), 3);  // no END among the first three
  EXPECT_EQ(findLastCard(h.data(), 3, "NAXIS3"), 1);
}

TEST(Card, LenientAndStrictReadingsDifferWhereTheyShould) {
  // The module's own header rules take the leading number; the walk takes a
  // value of the kind or nothing.
  struct Case {
    const char* field;
    int64_t lenient;
    bool strictOk;
    int64_t strict;
  } cases[] = {{"12", 12, true, 12},   {"12.9", 12, false, 0}, {"'7'", 0, false, 0},
               {"", 0, false, 0},      {"-3 / c", -3, true, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string card = cardWithValue(c.field);
    EXPECT_EQ(lenientInteger(card.c_str()), c.lenient);
    int64_t v = 0;
    EXPECT_EQ(strictInteger(card.c_str(), &v), c.strictOk);
    if (c.strictOk) {
      EXPECT_EQ(v, c.strict);
    }
  }
}

TEST(Card, CheckedMultiplyRefusesNegativesAndOverflow) {
  struct Case {
    int64_t a, b;
    bool ok;
    int64_t product;
  } cases[] = {{0, INT64_MAX, true, 0},       {INT64_MAX, 1, true, INT64_MAX},
               {INT64_MAX / 2, 2, true, INT64_MAX - 1}, {INT64_MAX / 2 + 1, 2, false, 0},
               {-1, 5, false, 0},             {5, -1, false, 0},
               {3037000500, 3037000500, false, 0}, {3037000499, 3037000499, true, 9223372030926249001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " x " + std::to_string(c.b));
    int64_t out = -7;
    EXPECT_EQ(checkedMultiply(c.a, c.b, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.product : -7);  // untouched on failure
  }
}

TEST(Card, SignatureIsSimpleWithAnEqualsSign) {
  EXPECT_TRUE(isFitsSignature("SIMPLE  =                    F"));
  EXPECT_FALSE(isFitsSignature("SIMPLE   =                   T"));
  EXPECT_FALSE(isFitsSignature("XTENSION= 'IMAGE   '"));
}

}  // namespace

namespace {

// The C locale's %.*G, the form cards have always been written in.
TEST(Card, RealsAreFormattedAsTheCLocaleWritesThem) {
  struct Case {
    double value;
    int digits;
    const char* text;
  } cases[] = {
      {5.32447041204267e-05, 15, "5.32447041204267E-05"},
      {100.90032105425853, 17, "100.90032105425853"},
      {32768.0, 17, "32768"},
      {-2.5, 9, "-2.5"},
      {-1.5e+100, 9, "-1.5E+100"},
      {1e-300, 6, "1E-300"},
      {HUGE_VAL, 6, "INF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    char text[32];
    EXPECT_EQ(formatGeneral(k.value, k.digits, text, sizeof text), int(std::strlen(k.text)));
    EXPECT_STREQ(text, k.text);
  }
}

// An 80-byte resource ending in a byte is a whole card; a length that is a
// printable character the earlier form (column 0 from the length); any other
// a card cut short, padded with blanks.
TEST(Card, ResourcesCutShortArePadded) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string card;
    bool padded;
  } cases[] = {
      {"whole", std::string(79, 'A') + "B", std::string(79, 'A') + "B", false},
      {"ten_bytes", "COMMENT ab", "COMMENT ab", true},
      {"one_byte", "X", "X", true},
      {"earlier_form", std::string(67, 'x'), "C" + std::string(67, 'x'), false},
      {"earlier_form_with_zero", std::string("BITPIX  =\0", 10) + std::string(57, ' '),
       "CBITPIX  = ", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<unsigned char> b(k.bytes.begin(), k.bytes.end());
    char card[kCardBytes];
    // The earlier form's length is column 0: 'C' is 67.
    EXPECT_EQ(cardFromResource(b.data(), int(b.size()), card), k.padded);
    std::string expected = k.card;
    expected.resize(kCardBytes, ' ');
    EXPECT_EQ(std::string(card, kCardBytes), expected);
  }
}

}  // namespace
