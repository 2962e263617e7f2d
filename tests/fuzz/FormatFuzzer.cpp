// The map's reload by difference under arbitrary texts: the lines it ends with must be the lines a
// whole load of the new text gives, and the text it then holds must be the new text.
//  - before: the variable lines of the input's first part, written as a writer writes them;
//  - after: that text with a range replaced by the input's other bytes (so that the two mostly
//    agree, as a map's successive texts do), or those bytes alone;
//  - the splice's lines replace the range of before's lines, and the result is compared with
//    variableLines(after); when the splice says its text was clean, writing the lines back gives
//    `after` again.
#include "sharemap/MapFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool holds, const char *what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 5)
    return 0;
  const bool edit = (data[0] & 1) == 0;
  const std::size_t split = (size - 5) * data[1] / 255;
  const std::string_view rest(reinterpret_cast<const char *>(data) + 5, size - 5);
  const std::vector<std::string> lines =
      sharemap::variableLines(rest.substr(0, split), rest.size() + 1);
  const std::string before = sharemap::textOf(lines);
  const std::string_view bytes = rest.substr(split);
  std::string after;
  if (edit) {
    const std::size_t from = before.size() * data[2] / 255;
    const std::size_t to = from + (before.size() - from) * data[3] / 255;
    after = before.substr(0, from) + std::string(bytes) + before.substr(to);
  } else {
    after = std::string(bytes);
  }
  // A section's text ends at its NUL: the map never compares past it.
  after = std::string(sharemap::sectionText(after.data(), after.size()));

  const sharemap::LineSplice splice = sharemap::diffLines(before, after, lines.size());
  check(splice.firstLine + splice.lineCount <= lines.size(), "the range lies in before's lines");
  check(splice.offset + splice.length <= before.size(), "the bytes lie in before");
  std::string text = before;
  text.replace(splice.offset, splice.length, splice.text);
  check(text == after, "the splice makes the new text of the old one");

  std::vector<std::string> middle;
  const bool clean = sharemap::appendVariableLines(splice.text, middle);
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(splice.firstLine);
  std::vector<std::string> spliced(lines.begin(), first);
  spliced.insert(spliced.end(), middle.begin(), middle.end());
  spliced.insert(spliced.end(), first + static_cast<std::ptrdiff_t>(splice.lineCount), lines.end());
  check(spliced == sharemap::variableLines(after, after.size() + 1),
        "the lines after the splice are the lines of a whole load");
  if (clean)
    check(sharemap::textOf(spliced) == after, "a clean splice leaves the lines the text's lines");
  check(!splice.unchanged() || before == after, "only an equal text is unchanged");
  return 0;
}
