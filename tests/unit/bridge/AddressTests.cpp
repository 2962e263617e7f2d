/*
 * Two tables drive the parsers of a single address and of a comma-separated list. Each row is
 * parsed and compared with the outcome it states; accepted text must come back unchanged from
 * text(), and a refusal must leave an error message.
 */
#include "bridge/Address.h"
#include "bridge/Sentinel.h"

#include <gtest/gtest.h>

namespace {

TEST(Address, ParsesTheFormsItAcceptsAndRefusesTheRest) {
  struct Case {
    const char *text;
    bool ok;
    const char *host, *path;
    int port;
  };
  // Accepted ports reach from 1 to 65535; a unix: path keeps its own colons and goes with an empty
  // host and port 0.
  const Case cases[] = {
      {"localhost:6379", true, "localhost", "", 6379},
      {"10.0.0.5:1", true, "10.0.0.5", "", 1},
      {"[::1]:65535", true, "::1", "", 65535},
      {"unix:/run/redis/redis.sock", true, "", "/run/redis/redis.sock", 0},
      {"unix:relative:with:colons", true, "", "relative:with:colons", 0},
      {"localhost", false, "", "", 0},
      {"localhost:", false, "", "", 0},
      {":6379", false, "", "", 0},
      {"localhost:0", false, "", "", 0},
      {"localhost:65536", false, "", "", 0},
      {"localhost:63 79", false, "", "", 0},
      {"localhost:+6379", false, "", "", 0},
      {"::1:6379", false, "", "", 0}, // ambiguous without brackets
      {"[::1]6379", false, "", "", 0},
      {"unix:", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const Case &c : cases) {
    std::string error;
    const auto address = bridge::Address::parse(c.text, error);
    // Fatal on a mismatch, because the checks below dereference the optional.
    ASSERT_EQ(address.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->path, c.path) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->text(), c.text); // the log shows what the user wrote
  }
}

TEST(SentinelList, ParsesEveryAddressOrNamesTheOneThatIsNot) {
  struct Case {
    std::string text;
    std::vector<std::string> addresses; // none: refused
  };
  const Case cases[] = {
      {"10.0.0.1:26379", {"10.0.0.1:26379"}},
      {"a:1,[::1]:2,b:3", {"a:1", "[::1]:2", "b:3"}},
      {"a:1,", {}}, // an empty last entry
      {",a:1", {}},
      {"a:1,b", {}},
  };
  for (const Case &c : cases) {
    // Fresh for each row, so an earlier refusal's message cannot fail a later accepted one.
    std::string error;
    const std::vector<bridge::Address> parsed = bridge::parseSentinels(c.text, error);
    std::vector<std::string> texts;
    for (const bridge::Address &address : parsed)
      texts.push_back(address.text());
    // One bad entry empties the whole result: "a:1,b" gives no addresses, not a:1 alone.
    EXPECT_EQ(texts, c.addresses) << c.text;
    EXPECT_EQ(error.empty(), !c.addresses.empty()) << c.text << ": " << error;
  }
}

} // namespace
