#include "bridge/Protocol.h"

#include <gtest/gtest.h>

namespace {

using bridge::parsePublished;

TEST(Protocol, KeysOfOneMapShareTheirClusterSlot) {
  EXPECT_EQ(bridge::hashKey("shop"), "quendar:{shop}");
  EXPECT_EQ(bridge::counterKey("shop").rfind("quendar:{shop}", 0), 0u);
}

TEST(Protocol, ReadsTheMessagesOfItsFormat) {
  struct Case {
    std::string text;
    std::uint64_t number;
    const char *origin;
    std::string name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"quendar1 7 ab12 set 4 open yes", 7, "ab12", "open", "yes"},
      {"quendar1 8 ab12 del 4 open", 8, "ab12", "open", std::nullopt},
      // The length keeps spaces in names and values apart from the separators.
      {"quendar1 9 o set 5 a b c d e ", 9, "o", "a b c", "d e "},
      {"quendar1 10 o set 1 x ", 10, "o", "x", ""},
      // The format carries any byte; whether the map takes it is decided later.
      {std::string("quendar1 11 o set 3 a=b v\r\n", 27), 11, "o", "a=b", "v\r\n"},
  };
  for (const Case &c : cases) {
    const auto message = parsePublished(c.text);
    ASSERT_TRUE(message) << c.text;
    EXPECT_EQ(message->number, c.number) << c.text;
    EXPECT_EQ(message->origin, c.origin) << c.text;
    EXPECT_EQ(message->name, c.name) << c.text;
    EXPECT_EQ(message->value, c.value) << c.text;
  }
}

TEST(Protocol, RefusesWhatIsNotItsFormat) {
  const char *const cases[] = {
      "",
      "hello",
      "quendar2 7 o set 1 x y", // another version
      "quendar1 -7 o set 1 x y",
      "quendar1 7x o set 1 x y",
      "quendar1 7 o put 1 x y",
      "quendar1 7 o set 0  y",  // no name
      "quendar1 7 o set 9 x y", // longer than what follows
      "quendar1 7 o set 1 xy",  // no space before the value
      "quendar1 7 o set 1 x",   // a set without a value
      "quendar1 7 o del 1 x y", // a removal with one
      "quendar1  7 o set 1 x y",
  };
  for (const char *text : cases)
    EXPECT_FALSE(parsePublished(text)) << text;
}

TEST(Protocol, LogLinesShowControlBytesAndStayShort) {
  EXPECT_EQ(bridge::printable("a\r\nb"), "a\\x0d\\x0ab");
  EXPECT_EQ(bridge::printable(std::string(100, 'x')), std::string(60, 'x') + "...");
}

} // namespace
