// The line buffer that every reader of lines shares: breaks, pieces that split a line or a CR LF,
// and the last line without a break.
#include "platform/LineBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::LineBuffer;

namespace {

struct Row {
  const char *name;
  std::vector<std::string> pieces; // appended one after the other
  std::vector<std::string> lines;  // complete lines, taken after every piece
  std::vector<std::string> rest;   // what takeRest gives at the end of the input
};

TEST(LineBuffer, SplitsPiecesIntoLines) {
  const Row rows[] = {
      {"nothing", {}, {}, {}},
      {"one line", {"a\n"}, {"a"}, {}},
      {"CR LF is one break", {"a\r\nb\r\n"}, {"a", "b"}, {}},
      {"CR LF split between pieces", {"a\r", "\nb"}, {"a"}, {"b"}},
      {"a line in many pieces", {"ab", "c", "d\nef"}, {"abcd"}, {"ef"}},
      {"empty lines stay", {"\n\r\n\n"}, {"", "", ""}, {}},
      {"a CR inside a line stays", {"a\rb\n"}, {"a\rb"}, {}},
      {"the last line's CR goes", {"a\r"}, {}, {"a"}},
      {"a break only at the end", {"x", "y"}, {}, {"xy"}},
  };
  for (const Row &row : rows) {
    LineBuffer buffer;
    std::vector<std::string> lines;
    std::string line;
    for (const std::string &piece : row.pieces) {
      buffer.append(piece.data(), piece.size());
      while (buffer.takeLine(line))
        lines.push_back(line);
    }
    EXPECT_EQ(lines, row.lines) << row.name;
    std::vector<std::string> rest;
    while (buffer.takeRest(line))
      rest.push_back(line);
    EXPECT_EQ(rest, row.rest) << row.name;
    EXPECT_TRUE(buffer.empty()) << row.name;
  }
}

// Many lines taken while more arrive: none is lost or cut when the taken text is dropped.
TEST(LineBuffer, KeepsOrderAcrossCompaction) {
  LineBuffer buffer;
  std::vector<std::string> got;
  std::string line;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
    // Each line arrives in two pieces, and a line is taken only every other piece.
    buffer.append(text.data(), 1);
    buffer.append(text.data() + 1, text.size() - 1);
    if (i % 2 == 1)
      while (buffer.takeLine(line))
        got.push_back(line);
  }
  while (buffer.takeRest(line))
    got.push_back(line);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
}

} // namespace
