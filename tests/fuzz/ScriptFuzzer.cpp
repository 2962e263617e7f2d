// The script-line parser under arbitrary bytes. The first byte chooses what the rest is:
//  - even: a raw line. It parses or raises ScriptError, nothing else; a parsed line keeps the
//    shape the host relies on (print: one parameter; the extension's command: at least one;
//    every extension function call fits the argument block);
//  - odd: parameters, separated by NUL bytes, that are quoted into a command line. Parsing it
//    gives back exactly those parameters, as literal text, whatever bytes they hold.
#include "host/Extension.h"
#include "host/Script.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kWord = "QUENDAR";

void check(bool holds, const char *what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

void rawLine(std::string_view text) {
  host::Line line;
  try {
    line = host::parseLine(text, kWord);
  } catch (const host::ScriptError &) {
    return;
  }
  if (line.verb == host::Verb::Print)
    check(line.params.size() == 1, "print has one parameter");
  if (line.verb == host::Verb::Extension)
    check(!line.params.empty(), "the extension's command has at least one parameter");
  for (const host::Text &param : line.params)
    for (const host::Piece &piece : param)
      if (piece.kind == host::Piece::Kind::Extension)
        check(host::makeBlock(piece.args).has_value(), "a function call fits the block");
}

void quotedParameters(std::string_view text) {
  std::vector<std::string> params;
  for (std::size_t start = 0;;) {
    const std::size_t nul = text.find('\0', start);
    params.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos)
      break;
    start = nul + 1;
  }
  std::string line = std::string(kWord) + " ";
  for (std::size_t i = 0; i < params.size(); ++i) {
    line += i ? "," : "";
    line += '"';
    for (char c : params[i])
      line += c == '"' ? std::string("\"\"") : std::string(1, c);
    line += '"';
  }
  const host::Line parsed = host::parseLine(line, kWord); // must not throw
  check(parsed.verb == host::Verb::Extension, "a line of the command word is the extension's");
  check(parsed.params.size() == params.size(), "one parameter per quoted text");
  for (std::size_t i = 0; i < params.size(); ++i) {
    const host::Text &param = parsed.params[i];
    check(param.size() == 1 && param[0].kind == host::Piece::Kind::Literal &&
              param[0].text == params[i],
          "a quoted parameter is its text, literally");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (data[0] % 2 == 0)
    rawLine(rest);
  else
    quotedParameters(rest);
  return 0;
}
