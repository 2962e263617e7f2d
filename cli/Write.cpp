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
int applyChanges(const Invocation &invocation, sharemap::ChangeText changes) {
  const std::string &mapName = checkedMapName(invocation.arguments[0]);
  ToolParticipant participant(mapName);
  const bool created = participant.join(createOption(invocation));
  try {
    participant.map().SetValues(std::move(changes)); // the map frees the batch once it holds it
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
  sharemap::ChangeText change;
  change.add(name, value);
  return applyChanges(invocation, std::move(change));
}

int runUnset(const Invocation &invocation) {
  const std::string &name = invocation.arguments[1];
  checkName(name, "");
  sharemap::ChangeText change;
  change.add(name, "");
  return applyChanges(invocation, std::move(change));
}

// Every NAME=VALUE line of a file, checked as it is read, before the map is joined: a file with a
// bad line changes nothing. The file is read a chunk at a time, so that only the changes are held,
// never its whole text beside them.
class ChangeReader {
public:
  explicit ChangeReader(const std::string &what) : what_(what) {}

  // Room for the changes of a file of `bytes` bytes, which they take at most: made once, not
  // grown by doubling, which copies what was read and leaves the old blocks behind it.
  void expect(std::size_t bytes) { changes_.reserve(0, bytes); }

  void read(std::FILE *file) {
    std::string chunk(kChunk, '\0');
    // A short read is the end (or a failure): reading on would make a terminal wait for a second
    // Ctrl+D.
    for (std::size_t n = kChunk; n == kChunk;) {
      n = std::fread(chunk.data(), 1, kChunk, file);
      std::string_view rest(chunk.data(), n);
      for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos;
           rest.remove_prefix(end + 1)) {
        if (cut_.empty()) {
          take(rest.substr(0, end));
        } else {
          cut_.append(rest.substr(0, end));
          take(cut_);
          cut_.clear();
        }
      }
      cut_.append(rest);
    }
    if (std::ferror(file))
      throw Failure("cannot read " + what_ + ": " + std::strerror(errno));
    if (!cut_.empty())
      take(cut_); // a last line without a break
  }

  sharemap::ChangeText &changes() { return changes_; }

private:
  static constexpr std::size_t kChunk = 1 << 16;

  void take(std::string_view line) {
    ++number_;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // As in a script: empty lines and lines that begin with '#' are comments. A variable whose
    // name begins with '#' is still set with `quendar set`.
    if (line.empty() || line.front() == '#')
      return;
    const auto where = [&] { return what_ + ":" + std::to_string(number_) + ": "; };
    if (line.find('=') == std::string_view::npos)
      throw Failure(where() + "not a NAME=VALUE line; nothing was changed");
    const std::string_view name = sharemap::nameOf(line);
    const std::string_view value = sharemap::valueOf(line);
    if (name.empty() || !sharemap::isValidName(name) || !sharemap::isValidValue(value)) {
      try {
        checkName(std::string(name), where());
        checkValue(std::string(value), where());
      } catch (const UsageError &error) {
        throw Failure(std::string(error.what()) + "; nothing was changed");
      }
    }
    changes_.add(name, value);
  }

  const std::string &what_;
  int number_ = 0;
  std::string cut_; // the start of a line that the chunk ended in
  sharemap::ChangeText changes_;
};

// The changes of the file (or standard input).
sharemap::ChangeText readChanges(const Invocation &invocation) {
  const bool fromFile = invocation.arguments.size() > 1 && invocation.arguments[1] != "-";
  const std::string what = fromFile ? invocation.arguments[1] : "standard input";
  ChangeReader reader(what);
  if (!fromFile) {
    reader.read(stdin);
    return std::move(reader.changes());
  }
  std::FILE *file = std::fopen(what.c_str(), "rb");
  if (!file)
    throw Failure("cannot open " + what + ": " + std::strerror(errno));
  try {
    if (std::fseek(file, 0, SEEK_END) == 0) {
      if (const long size = std::ftell(file); size > 0)
        reader.expect(static_cast<std::size_t>(size));
      std::rewind(file);
    }
    reader.read(file);
  } catch (...) {
    std::fclose(file);
    throw;
  }
  std::fclose(file);
  return std::move(reader.changes());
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
