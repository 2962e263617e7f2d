// Parsing a subcommand's command line, its help, and line-by-line output.
#include "cli/Command.h"

#include "sharemap/MapFormat.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace cli {
namespace {

// The map ignores a longer name and keeps its old one, which would be the wrong map.
constexpr std::size_t kLongestMapName = sharemap::kMaxMapNameLength;
// The help text of --create states this number too, so change both together.
constexpr std::uint32_t kDefaultSize = 4096;

// Names match exactly, with case and without abbreviations. The result points into the command's
// own option table; null means unknown.
const Option *findOption(const Command &command, std::string_view name) {
  for (const Option &option : command.options)
    if (name == option.name)
      return &option;
  return nullptr;
}

} // namespace

bool Invocation::has(std::string_view option) const {
  return std::any_of(given.begin(), given.end(), [&](const auto &g) { return g.first == option; });
}

// An occurrence without a value also replaces an earlier one: after "--create=8192 --create" the
// result is empty, and createSize falls back to 4096.
std::optional<std::string> Invocation::value(std::string_view option) const {
  std::optional<std::string> found;
  for (const auto &[name, value] : given)
    if (name == option)
      found = value; // the last one given counts
  return found;
}

Invocation parseCommandLine(const Command &command, std::span<char *const> words, bool &wantsHelp) {
  Invocation invocation;
  // Only the address is kept, so the command must outlive the invocation.
  invocation.command = &command;
  wantsHelp = false;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string word = words[i];
    if (!optionsEnded && (word == "--help" || word == "-h")) {
      wantsHelp = true;
      return invocation;
    }
    // Words under three characters, such as "-" or "-5", are arguments. The first "--" is dropped,
    // and a later one is an argument like any other word.
    if (optionsEnded || word.size() < 3 || word.compare(0, 2, "--") != 0) {
      if (!optionsEnded && word == "--")
        optionsEnded = true;
      else
        invocation.arguments.push_back(word);
      continue;
    }
    const std::size_t equals = word.find('=');
    // For "--create=8192" the '=' is at 8, so the name is the 6 characters from 2 on, "create".
    // Without '=' the npos length takes the rest. Only the first '=' splits, so a value may
    // contain more.
    const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
    std::optional<std::string> value;
    if (equals != std::string::npos)
      value = word.substr(equals + 1);
    const Option *option = findOption(command, name);
    if (!option)
      throw UsageError("unknown option --" + name);
    if (option->value == Option::Value::None && value)
      throw UsageError("--" + name + " takes no value");
    if (option->value == Option::Value::Required && !value) {
      if (i + 1 == words.size())
        throw UsageError("--" + name + " needs a value");
      // The next word is taken whatever it looks like: in "--redis --tls" the address is "--tls".
      value = words[++i];
    }
    invocation.given.emplace_back(name, std::move(value));
  }
  for (const Option &option : command.options)
    if (option.needed && !invocation.has(option.name))
      throw UsageError(std::string(option.shown) + " is needed");
  // These bounds let each command's run function index its required arguments without a test of
  // its own.
  if (invocation.arguments.size() < command.minArguments)
    throw UsageError("too few arguments");
  if (invocation.arguments.size() > command.maxArguments)
    throw UsageError("too many arguments");
  return invocation;
}

std::string usageOf(const Command &command) {
  std::string usage = std::string("usage: quendar ") + command.name;
  for (const Option &option : command.options)
    usage +=
        option.needed ? std::string(" ") + option.shown : std::string(" [") + option.shown + "]";
  if (*command.arguments)
    usage += std::string(" ") + command.arguments;
  return usage;
}

std::string helpOf(const Command &command) {
  std::string help = usageOf(command) + "\n\n" + command.summary + ".\n";
  if (*command.details)
    help += std::string("\n") + command.details;
  help += "\noptions:\n";
  auto add = [&](std::string shown, const char *text) {
    // Pads to 20 columns but leaves at least two spaces: 15 characters grow to 20, 25 grow to 27.
    shown.resize(std::max<std::size_t>(shown.size() + 2, 20), ' ');
    help += "  " + shown + text + "\n";
  };
  for (const Option &option : command.options)
    add(option.shown, option.help);
  // parseCommandLine handles --help itself, so no option table holds it and it is added by hand.
  add("--help", "this text");
  return help;
}

// The line goes out by length, as a string_view need not end in a NUL. The flush is part of the
// result because buffered output may fail only there.
bool writeLine(std::string_view line) {
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
         std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
}

std::string lockGivenUpMessage() {
  return "the map's mutex stayed held by another process for " +
         std::to_string(kLockWaitMs / 1000) + " s";
}

// Returns the very reference it was given, so the result lives only as long as the caller's
// string.
const std::string &checkedMapName(const std::string &name) {
  if (name.empty())
    throw UsageError("the map name is empty");
  if (name.size() > kLongestMapName)
    throw UsageError("a map name has at most " + std::to_string(kLongestMapName) + " bytes");
  return name;
}

std::uint32_t createSize(const Invocation &invocation) {
  const std::optional<std::string> text = invocation.value("create");
  if (!text)
    return kDefaultSize;
  std::int32_t size = 0;
  // The same numbers as the size of the script command CREATE.
  const bool converted = vcl::tryStrToInt(*text, size);
  if (converted && size > 0)
    return static_cast<std::uint32_t>(size);
  // Decimal digits that do not convert are a number beyond the range; 0 converts, and is no size.
  const std::size_t start = std::min(text->find_first_not_of(' '), text->size());
  // For " +3000000000" start is 1 and digits is 2. Text of spaces alone gives start equal to the
  // size, where compare is still allowed.
  const std::size_t digits = start + (text->compare(start, 1, "+") == 0 ? 1 : 0);
  // The test against the size keeps a lone "+" out: its empty rest also has no non-digit and would
  // be reported as too large.
  if (!converted && digits < text->size() &&
      text->find_first_not_of("0123456789", digits) == std::string::npos)
    throw UsageError("--create: " + *text + " bytes is too large; the largest size is " +
                     std::to_string(std::numeric_limits<std::int32_t>::max()));
  throw UsageError("--create needs a positive size, not '" + *text + "'");
}

} // namespace cli
