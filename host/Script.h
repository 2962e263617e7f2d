// The script language of vdshost: a line becomes a command with its parameters, each parameter a
// run of literal text and function calls that are evaluated just before the line runs.
// A line is parsed whole before any of it runs, so a line with a syntax error calls nothing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// A fault of the script itself (or of what it asked for), shown as "vdshost: LINE: MESSAGE".
class ScriptError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One piece of a parameter: literal text, or a function call that is replaced by its value.
struct Piece {
  enum class Kind { Literal, Extension, Event, Ok, Status };
  Kind kind = Kind::Literal;
  std::string text;              // the literal text
  std::vector<std::string> args; // the arguments of an extension function call, literal text
};
using Text = std::vector<Piece>;

enum class Verb { Skip, Extension, Print, Wait, Exit };

struct Line {
  Verb verb = Verb::Skip;
  // The parameters; `print` has exactly one, its whole text. The extension's command always has
  // at least one (an empty keyword when the line is the command word alone).
  std::vector<Text> params;
};

// Parses one line; `word` is the extension's command word (the text Init returned), also the name
// of its function. Throws ScriptError for an unknown command or function, an unbalanced quote or
// parenthesis, or a function call whose arguments do not fit the argument block.
Line parseLine(std::string_view line, std::string_view word);

// Comparison that folds only the letters a to z, as the extension does with its keywords.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Without the spaces and tabs at both ends.
std::string_view trimBlanks(std::string_view text);

} // namespace host
