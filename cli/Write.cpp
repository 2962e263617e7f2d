// The commands that change a map: set, unset, load. Each joins once, makes its changes as the
// script command SETVAR does, and leaves; the others hear of it as of any participant's change.
#include "cli/Command.h"
#include "cli/ToolParticipant.h"
#include "sharemap/MapFormat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace cli {
namespace {

constexpr Option kCreate{"create", Option::Value::Optional, "--create[=SIZE]",
                         "create the map (SIZE bytes, default 4096) when it does not exist"};
const Option kWriteOptions[] = {kCreate};

using Assignment = std::pair<std::string, std::string>;

// The name of a change, checked before the map is joined, so that a bad one changes nothing.
void checkName(const std::string &name, const std::string &where) {
  if (name.empty())
    throw UsageError(where + "the variable name is empty");
  if (!sharemap::isValidName(name))
    throw UsageError(where + "a variable name cannot hold '=', CR or LF");
}

void checkValue(const std::string &value, const std::string &where) {
  if (!sharemap::isValidValue(value))
    throw UsageError(where + "a value cannot hold CR or LF");
}

std::optional<std::uint32_t> createOption(const Invocation &invocation) {
  if (!invocation.has("create"))
    return std::nullopt;
  return createSize(invocation);
}

// The map's own message says only that the text is too large; at a shell, say which map, how
// large, and what to do about it. A map keeps the size its creator gave it while anyone holds it.
Failure tooLarge(const std::string &mapName, const sharemap::TooLarge &error, bool created) {
  const std::string needed = std::to_string(error.needed());
  std::string message = "the change does not fit the map '" + mapName + "': it holds " +
                        std::to_string(error.capacity()) + " bytes, the variables would take " +
                        needed + "; nothing was changed. ";
  const std::string larger = "--create=SIZE, SIZE " + needed + " or more";
  message += created ? "Create it larger with " + larger
                     : "A map keeps its size while anyone holds it; once nobody does, " + larger +
                           " makes it anew";
  return Failure(message);
}

// All the changes as one write: the others hear of it at once, and a change that does not fit
// leaves the map as it was.
int applyChanges(const Invocation &invocation, const std::vector<Assignment> &changes) {
  const std::string &mapName = checkedMapName(invocation.arguments[0]);
  ToolParticipant participant(mapName);
  const bool created = participant.join(createOption(invocation));
  try {
    participant.map().SetValues(changes);
  } catch (const sharemap::TooLarge &error) {
    throw tooLarge(mapName, error, created);
  }
  participant.leave();
  return 0;
}

int runSet(const Invocation &invocation) {
  const std::string &name = invocation.arguments[1];
  const std::string &value = invocation.arguments[2];
  checkName(name, "");
  checkValue(value, "");
  return applyChanges(invocation, std::vector<Assignment>{{name, value}});
}

int runUnset(const Invocation &invocation) {
  const std::string &name = invocation.arguments[1];
  checkName(name, "");
  return applyChanges(invocation, std::vector<Assignment>{{name, ""}});
}

std::string readAll(std::FILE *file, const std::string &what) {
  std::string text;
  char chunk[4096];
  // A short read is the end (or a failure): reading on would make a terminal wait for a second
  // Ctrl+D.
  for (std::size_t n = sizeof chunk; n == sizeof chunk;) {
    n = std::fread(chunk, 1, sizeof chunk, file);
    text.append(chunk, n);
  }
  if (std::ferror(file))
    throw Failure("cannot read " + what + ": " + std::strerror(errno));
  return text;
}

// Every NAME=VALUE line of the text, checked before the map is joined: a file with a bad line
// changes nothing.
std::vector<Assignment> changesOf(std::string_view text, const std::string &what) {
  std::vector<Assignment> changes;
  std::size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // As in a script: empty lines and lines that begin with '#' are comments. A variable whose
    // name begins with '#' is still set with `quendar set`.
    if (line.empty() || line.front() == '#')
      continue;
    const auto where = [&] { return what + ":" + std::to_string(number) + ": "; };
    if (line.find('=') == std::string_view::npos)
      throw Failure(where() + "not a NAME=VALUE line; nothing was changed");
    std::string name(sharemap::nameOf(line));
    std::string value(sharemap::valueOf(line));
    if (name.empty() || !sharemap::isValidName(name) || !sharemap::isValidValue(value)) {
      try {
        checkName(name, where());
        checkValue(value, where());
      } catch (const UsageError &error) {
        throw Failure(std::string(error.what()) + "; nothing was changed");
      }
    }
    changes.emplace_back(std::move(name), std::move(value));
  }
  return changes;
}

// The changes of the file (or standard input); its text is gone again before they are made.
std::vector<Assignment> readChanges(const Invocation &invocation) {
  const bool fromFile = invocation.arguments.size() > 1 && invocation.arguments[1] != "-";
  const std::string what = fromFile ? invocation.arguments[1] : "standard input";
  if (!fromFile)
    return changesOf(readAll(stdin, what), what);
  std::FILE *file = std::fopen(what.c_str(), "rb");
  if (!file)
    throw Failure("cannot open " + what + ": " + std::strerror(errno));
  std::string text;
  try {
    text = readAll(file, what);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  return changesOf(text, what);
}

int runLoad(const Invocation &invocation) {
  return applyChanges(invocation, readChanges(invocation));
}

} // namespace

extern const Command kSet{
    "set",
    "MAP NAME VALUE",
    "join, set a variable (an empty VALUE removes it), leave",
    "Set as the script command SETVAR sets it; the other participants hear of it as of any\n"
    "participant's change. Exit status 1 when the map does not exist (unless --create) or\n"
    "the write fails. A map that quendar creates ends when quendar leaves it, unless\n"
    "someone else has joined it meanwhile.\n",
    3,
    3,
    kWriteOptions,
    runSet};

extern const Command kUnset{"unset",
                            "MAP NAME",
                            "join, remove a variable, leave",
                            "The same as: quendar set MAP NAME \"\"\n",
                            2,
                            2,
                            kWriteOptions,
                            runUnset};

extern const Command kLoad{
    "load",
    "MAP [FILE]",
    "join, set every NAME=VALUE line of FILE (or standard input), leave",
    "Each line is set as quendar set sets it (an empty VALUE removes the variable), all in\n"
    "one write, which the others hear of at once. Empty lines and lines that begin with #\n"
    "are comments, as in a script (a variable whose name begins with # is set with quendar\n"
    "set). All or nothing: a file with a bad line, or whose variables would not fit the map,\n"
    "changes nothing (exit status 1). FILE \"-\" is standard input.\n",
    1,
    2,
    kWriteOptions,
    runLoad};

} // namespace cli
