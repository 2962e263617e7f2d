// Parsing script lines. The rules, in brief:
//  - a line is trimmed of spaces and tabs; empty lines and lines starting with '#' are skipped;
//  - the command word ends at the first space; the rest of the line is its parameters;
//  - parameters are split at commas and kept byte for byte; a parameter whose first byte other
//    than blanks is a double quote is quoted: it runs to the closing quote, "" inside stands for
//    one quote, commas inside are text, and only blanks may follow before the next comma;
//  - @NAME(ARGS) is a function call; its arguments are literal text split by the same rules (a
//    quoted argument may hold ')' too), and nested parentheses must balance.
// A line's parameters are split first and functions are replaced inside each parameter
// afterwards, so that a reply holding commas or quotes stays one parameter, as its text.
// Quoted text is literal: no function is called inside quotes, so a script can pass "@ok()".
#include "host/Script.h"

#include "host/Extension.h"

#include <optional>

namespace host {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

class Parser {
public:
  Parser(std::string_view text, std::string_view word) : s_(text), word_(word) {}

  // The parameters of a command line: split at the commas outside quotes and function calls.
  std::vector<Text> parameters() {
    std::vector<Text> params;
    for (;;) {
      if (std::optional<std::string> value = quoted(","))
        params.push_back(Text{Piece{Piece::Kind::Literal, std::move(*value), {}}});
      else
        params.push_back(text(true));
      if (atEnd())
        return params;
      ++pos_; // the comma
    }
  }

  // Literal text and function calls up to a comma (when `stopAtComma`) or the end.
  Text text(bool stopAtComma) {
    Text pieces;
    std::string literal;
    auto flushLiteral = [&] {
      if (!literal.empty())
        pieces.push_back(Piece{Piece::Kind::Literal, std::move(literal), {}});
      literal.clear();
    };
    while (!atEnd()) {
      char c = s_[pos_];
      if (stopAtComma && c == ',')
        break;
      if (c == '@' && atCall()) {
        flushLiteral();
        pieces.push_back(call());
        continue;
      }
      literal += c;
      ++pos_;
    }
    flushLiteral();
    return pieces;
  }

private:
  bool atEnd() const { return pos_ >= s_.size(); }

  // '@', a name, '(': anything else with an '@' in it (an address, say) is plain text.
  bool atCall() const {
    std::size_t p = pos_ + 1;
    while (p < s_.size() && isNameChar(s_[p]))
      ++p;
    return p > pos_ + 1 && p < s_.size() && s_[p] == '(';
  }

  Piece call() {
    std::size_t open = s_.find('(', pos_);
    std::string name(s_.substr(pos_ + 1, open - pos_ - 1));
    pos_ = open + 1;
    std::vector<std::string> args;
    for (;;) {
      if (std::optional<std::string> value = quoted(",)"))
        args.push_back(std::move(*value));
      else
        args.push_back(argument());
      if (atEnd())
        throw ScriptError("unbalanced parenthesis");
      if (s_[pos_++] == ')')
        break;
    }
    return resolve(name, std::move(args));
  }

  // An unquoted function argument: up to a comma or the closing parenthesis at its own level.
  std::string argument() {
    std::string value;
    int depth = 0;
    while (!atEnd()) {
      char c = s_[pos_];
      if (depth == 0 && (c == ',' || c == ')'))
        break;
      if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
      value += c;
      ++pos_;
    }
    return value;
  }

  // When the text at the cursor is blanks and then a quote: the quoted text, with the cursor
  // left on the byte in `closers` (or the end) that follows the closing quote and its blanks.
  std::optional<std::string> quoted(std::string_view closers) {
    std::size_t p = pos_;
    while (p < s_.size() && isBlank(s_[p]))
      ++p;
    if (p >= s_.size() || s_[p] != '"')
      return std::nullopt;
    std::string value;
    for (++p;;) {
      if (p >= s_.size())
        throw ScriptError("unbalanced quote");
      if (s_[p] == '"') {
        if (p + 1 < s_.size() && s_[p + 1] == '"') {
          value += '"';
          p += 2;
          continue;
        }
        ++p;
        break;
      }
      value += s_[p++];
    }
    while (p < s_.size() && isBlank(s_[p]))
      ++p;
    if (p < s_.size() && closers.find(s_[p]) == std::string_view::npos)
      throw ScriptError("text after closing quote");
    pos_ = p;
    return value;
  }

  Piece resolve(const std::string &name, std::vector<std::string> args) {
    struct Builtin {
      const char *name;
      Piece::Kind kind;
    };
    static constexpr Builtin builtins[] = {
        {"event", Piece::Kind::Event}, {"ok", Piece::Kind::Ok}, {"status", Piece::Kind::Status}};
    for (const Builtin &builtin : builtins) {
      if (equalsIgnoringCase(name, builtin.name)) {
        if (args.size() != 1 || !args[0].empty())
          throw ScriptError("@" + std::string(builtin.name) + "() takes no parameters");
        return Piece{builtin.kind, {}, {}};
      }
    }
    if (equalsIgnoringCase(name, word_)) {
      // The arguments are literal, so whether they fit is known now, before anything runs.
      if (!makeBlock(args))
        throw ScriptError("parameters do not fit the " + std::to_string(kBlockSize) +
                          "-byte argument block");
      return Piece{Piece::Kind::Extension, {}, std::move(args)};
    }
    throw ScriptError("unknown function '@" + name + "'");
  }

  std::string_view s_;
  std::string_view word_;
  std::size_t pos_ = 0;
};

} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i]))
      return false;
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

Line parseLine(std::string_view raw, std::string_view word) {
  std::string_view s = trimBlanks(raw);
  Line line;
  if (s.empty() || s.front() == '#')
    return line;

  std::size_t space = s.find(' ');
  std::string_view command = s.substr(0, space);
  const bool hasRest = space != std::string_view::npos;
  std::string_view rest = hasRest ? s.substr(space + 1) : std::string_view();

  if (equalsIgnoringCase(command, "print")) {
    line.verb = Verb::Print;
    line.params.push_back(Parser(rest, word).text(false));
  } else if (equalsIgnoringCase(command, "wait") || equalsIgnoringCase(command, "exit")) {
    line.verb = equalsIgnoringCase(command, "wait") ? Verb::Wait : Verb::Exit;
    if (hasRest)
      line.params = Parser(rest, word).parameters();
  } else if (!word.empty() && equalsIgnoringCase(command, word)) {
    line.verb = Verb::Extension;
    // The word alone passes one empty keyword.
    line.params = hasRest ? Parser(rest, word).parameters() : std::vector<Text>(1);
  } else {
    throw ScriptError("unknown command '" + std::string(command) + "'");
  }
  return line;
}

} // namespace host
