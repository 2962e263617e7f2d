// Texts of a map's variable section, each with the variables every reader must take from it: the
// map's reload, `quendar dump` and `quendar watch` are checked against the same rows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test {

struct FormatRow {
  const char *what;
  std::string bytes; // from the section's first byte; a row as long as the section has no NUL
  std::vector<std::string> variables;
};

// The section every row is written into has this many bytes: a page, since a view on Windows
// reaches to the end of the section's last page.
constexpr std::size_t kFormatSectionSize = 4096;

inline std::vector<FormatRow> formatRows() {
  using namespace std::string_literals;
  const std::string xs(kFormatSectionSize - 7, 'x'); // after "a=1\r\nb=": fills the section
  return {
      {"CR LF lines", "a=1\r\nb=2\r\n", {"a=1", "b=2"}},
      {"lone LF, lone CR, no break at the end", "a=1\nb=2\rc=3", {"a=1", "b=2", "c=3"}},
      {"LF CR is two breaks: an empty line between", "a=1\n\rb=2\r\n", {"a=1", "b=2"}},
      {"lines without a name or without =", "=1\r\nx\r\n\r\na=1\r\n", {"a=1"}},
      {"nothing trimmed, = in the value", " k =a=b \r\n", {" k =a=b "}},
      {"8-bit bytes", "\xe9t\xe9=\xff\r\n", {"\xe9t\xe9=\xff"}},
      {"bytes after the NUL are leftovers", "a=1\r\n\0b=2\r\n"s, {"a=1"}},
      {"the section filled without a NUL: the cut line goes", "a=1\r\nb=" + xs, {"a=1"}},
      {"filled, ending in a break: the last line is whole",
       "a=1\r\nb=" + xs.substr(1) + "\r",
       {"a=1", "b=" + xs.substr(1)}},
      {"one line as long as the section", std::string(kFormatSectionSize, 'z'), {}},
      {"0xFF bytes", std::string(kFormatSectionSize, '\xff'), {}},
      {"empty", "", {}},
  };
}

} // namespace test
