// What every subcommand of `quendar` is made of: its entry in the command table (name, arguments,
// options, help), the parsed command line it runs with, and the two ways it fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A fault of the command line: "quendar: MESSAGE" and the command's usage line, exit status 2.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A failure of the command itself: "quendar: MESSAGE", exit status 1.
class Failure : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Option {
  enum class Value { None, Optional, Required };
  const char *name; // without the leading "--"
  Value value;
  const char *shown; // as the help shows it: "--create[=SIZE]"
  const char *help;
  bool needed = false; // the command cannot run without it: its usage shows it without brackets
};

struct Invocation;

struct Command {
  const char *name;
  const char *arguments; // "MAP NAME VALUE", as the usage line shows them
  const char *summary;   // one line of `quendar --help`
  const char *details;   // the rest of `quendar NAME --help`; may be empty
  std::size_t minArguments;
  std::size_t maxArguments;
  std::span<const Option> options;
  // The exit status.
  int (*run)(const Invocation &invocation);
};

// A command line as parsed for one command.
struct Invocation {
  const Command *command = nullptr;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::optional<std::string>>> given; // options, in order

  bool has(std::string_view option) const;
  // The value given with the option; nothing when it was given without one or not at all.
  std::optional<std::string> value(std::string_view option) const;
};

// Parses what follows the command's name: options ("--name", "--name=VALUE", and "--name VALUE"
// for an option that needs a value) anywhere, "--" ends them; everything else is an argument.
// Throws UsageError. `wantsHelp` is set, and nothing else is checked, when "--help" or "-h" is
// among the options.
Invocation parseCommandLine(const Command &command, std::span<char *const> words, bool &wantsHelp);

// The usage line ("usage: quendar NAME [OPTIONS] ARGUMENTS") and the full help of a command.
std::string usageOf(const Command &command);
std::string helpOf(const Command &command);

// One line of output, LF-terminated and flushed at once, so that a reader at the other end of a
// pipe sees it now. False when it could not be written (the reader went away).
bool writeLine(std::string_view line);

// How long every command waits for the map's mutex before it gives up: a writer holds it only for
// a copy, so one that keeps it longer is stuck, and a tool must say so rather than hang with it.
constexpr std::uint32_t kLockWaitMs = 5000;
// What every command says when it gave up that wait.
std::string lockGivenUpMessage();

// A map name that the map accepts, or UsageError.
const std::string &checkedMapName(const std::string &name);
// The SIZE of --create[=SIZE] (4096 when none is given), or UsageError.
std::uint32_t createSize(const Invocation &invocation);

} // namespace cli
