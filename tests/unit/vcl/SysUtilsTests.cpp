// The text/integer conversions and the comparison ignoring case, as tables of inputs and results.
#include "vcl/SysUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using vcl::compareText;
using vcl::Exception;
using vcl::sameText;
using vcl::strToInt;

struct Converts {
  const char *text;
  std::int32_t value;
};

TEST(StrToInt, AcceptsEveryForm) {
  const Converts cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"007", 7},
      {"-007", -7},
      {"   42", 42},
      {"2147483647", INT_MAX},
      {"+2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"000002147483647", INT_MAX},
      {"$10", 16},
      {"x1f", 31},
      {"X1F", 31},
      {"0x10", 16},
      {"0XfF", 255},
      {"  $a", 10},
      {"$0", 0},
      {"0x0000000000000", 0},
      {"$000000010", 16},
      {"$7FFFFFFF", INT_MAX},
      {"$80000000", INT_MIN},
      {"$FFFFFFFF", -1},
      {"0x00000000FFFFFFFE", -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strToInt(c.text), c.value);
    std::int32_t value = 12345;
    EXPECT_TRUE(vcl::tryStrToInt(c.text, value));
    EXPECT_EQ(value, c.value);
  }
}

TEST(StrToInt, RejectsWithTheWholeInputInTheMessage) {
  const std::string cases[] = {
      "",           // nothing
      "   ",        // spaces only
      "\t1",        // only byte 32 is skipped
      "\n1",        //
      "1 ",         // nothing may follow the digits
      "1a",         //
      "12-",        //
      "1.0",        //
      "+",          // sign without digits
      "-",          //
      "- 1",        //
      "++1",        //
      "+$10",       // a hexadecimal prefix takes no sign
      "-0x10",      //
      "-$1",        //
      "$-1",        //
      "$",          // prefix without digits
      "x",          //
      "X",          //
      "0x",         //
      "0X",         //
      "$ 1",        //
      "$G",         //
      "0x1g",       //
      "00x10",      // the prefix is exactly 0x
      "2147483648", // out of range
      "+2147483648",
      "-2147483649",
      "99999999999999999999999",
      "$100000000", // nine significant hexadecimal digits
      "0x123456789",
      std::string("1\0", 2), // an embedded NUL is not the end of the text
  };
  for (const std::string &text : cases) {
    SCOPED_TRACE("input [" + text + "]");
    std::int32_t value = 12345;
    EXPECT_FALSE(vcl::tryStrToInt(text, value));
    try {
      strToInt(text);
      ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
      EXPECT_EQ(e.Message, "'" + text + "' is not a valid integer value");
    }
  }
}

TEST(IntToStr, DecimalWithoutPaddingAndHandlesWithoutSign) {
  EXPECT_EQ(vcl::intToStr(0), "0");
  EXPECT_EQ(vcl::intToStr(-1), "-1");
  EXPECT_EQ(vcl::intToStr(INT_MAX), "2147483647");
  EXPECT_EQ(vcl::intToStr(INT_MIN), "-2147483648");
  EXPECT_EQ(vcl::uintToStr(0), "0");
  EXPECT_EQ(vcl::uintToStr(2147483648u), "2147483648");
  EXPECT_EQ(vcl::uintToStr(4294967295u), "4294967295");
  // What the participant list round-trips: a handle's text converts back to the same value.
  EXPECT_EQ(strToInt(vcl::uintToStr(2147483647u)), INT_MAX);
}

struct Same {
  std::string a, b;
  bool equal;
};

TEST(SameText, PairsAsciiAndWindows1252Letters) {
  const Same cases[] = {
      {"abcxyz", "ABCXYZ", true},
      {"MapName", "mAPnAME", true},
      {"a", "ab", false},
      {"", "", true},
      {"@[\\]^_", "`{|}~\x7F", false},        // 0x20 apart, but not letters
      {"\xC0\xC9\xDE", "\xE0\xE9\xFE", true}, // A grave, E acute, thorn
      {"\xD7", "\xF7", false},                // multiplication and division signs
      {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF", true},
      {"\xDF", "\xFF", false}, // sharp s has no capital here
      {"\xB5", "\x95", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(sameText(c.a, c.b), c.equal);
    EXPECT_EQ(sameText(c.b, c.a), c.equal);
    EXPECT_EQ(compareText(c.a, c.b) == 0, c.equal);
  }
}

TEST(CompareText, OrdersFoldedBytesWithPrefixFirst) {
  struct Ordered {
    std::string lower, higher;
  };
  const Ordered cases[] = {
      {"1000", "200"}, {"", "0"},
      {"12", "123"},   {"a", "B"}, // folded: case alone does not order
      {"B", "c"},                  //
      {"z", "\x80"},               // bytes compare unsigned
      {"Z", "\xE0"},   {"abc", "ABD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.lower + " < " + c.higher);
    EXPECT_LT(compareText(c.lower, c.higher), 0);
    EXPECT_GT(compareText(c.higher, c.lower), 0);
  }
  EXPECT_EQ(compareText("AbC", "aBc"), 0);
}

} // namespace
