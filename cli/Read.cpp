// The commands that only read: list, dump, get, who. None of them creates or joins a map.
#include "cli/Command.h"
#include "cli/MapReader.h"

#include "platform/Console.h"
#include "platform/Process.h"
#include "platform/Window.h"
#include "sharemap/MapFormat.h"
#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

using Row = std::vector<std::string>;

// Rows for a person at a terminal: a header and columns that line up. For a pipe the cells are
// tab-separated, with the header only when `headerInPipe` (list has always had one, who never).
class Table {
public:
  Table(Row header, bool headerInPipe)
      : header_(std::move(header)), aligned_(platform::standardOutputIsTerminal()) {
    if (aligned_)
      rows_.push_back(header_);
    else if (headerInPipe)
      writeRow(header_);
  }
  // A row: at once into a pipe, so that a reader sees it now; at a terminal with the others.
  void add(Row row) {
    if (aligned_)
      rows_.push_back(std::move(row));
    else
      writeRow(row);
  }
  // Writes the rows kept for a terminal.
  void finish() {
    std::vector<std::size_t> widths(header_.size(), 0);
    for (const Row &row : rows_)
      for (std::size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], row[i].size());
    for (const Row &row : rows_) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i)
        line +=
            i + 1 < row.size() ? row[i] + std::string(widths[i] - row[i].size() + 2, ' ') : row[i];
      writeLine(line);
    }
  }

private:
  static void writeRow(const Row &row) {
    std::string line = row.front();
    for (std::size_t i = 1; i < row.size(); ++i)
      line += "\t" + row[i];
    writeLine(line);
  }

  Row header_;
  bool aligned_;
  std::vector<Row> rows_;
};

// Prints what maps hold from copies of their text, so no mutex is held while output is written.
// Commands reach a map through openMap, which checks the name, opens the sections and, if the map
// exists, copies both texts under a single hold of the mutex. A missing map comes back as found ==
// false with nothing read: dump, get and who turn that into a Failure, while list skips the name.
// A map that exists but cannot be read throws from the reader instead.
MapReader openMap(const std::string &name, bool &found) {
  MapReader reader;
  found = reader.open(checkedMapName(name));
  if (found)
    reader.read();
  return reader;
}

int runList(const Invocation &) {
  if (!platform::sectionsCanBeListed())
    throw UsageError("this system cannot list named objects through its documented API; "
                     "name the map instead (quendar dump MAP, quendar who MAP)");
  std::vector<std::string> sections;
  platform::Error error;
  if (!platform::listSections(sections, &error))
    throw Failure("cannot list the maps: " + error.text());
  std::sort(sections.begin(), sections.end());
  // Which session this is matters when a user looks for a map that another session holds.
  if (platform::standardOutputIsTerminal() && !platform::namedObjectsDirectory().empty())
    writeLine("session: " + platform::namedObjectsDirectory());
  // A map is a section beside its participant section.
  Table table({"name", "size", "used", "variables", "participants"}, true);
  int status = 0;
  for (const std::string &name : sections) {
    if (!std::binary_search(sections.begin(), sections.end(),
                            sharemap::participantSectionName(name)))
      continue;
    bool found = false;
    MapReader map;
    try {
      map = openMap(name, found);
    } catch (const Failure &failure) {
      // One map that cannot be read (a stuck writer holds its mutex) hides none of the others.
      std::fprintf(stderr, "quendar: %s: %s\n", name.c_str(), failure.what());
      status = 1;
      continue;
    }
    if (!found)
      continue; // gone since it was listed
    table.add({name, std::to_string(map.size()), std::to_string(map.variablesText().size() + 1),
               std::to_string(map.variables().size()), std::to_string(map.participants().size())});
  }
  table.finish();
  return status;
}

int runDump(const Invocation &invocation) {
  bool found = false;
  const MapReader map = openMap(invocation.arguments[0], found);
  if (!found)
    throw Failure("no map '" + invocation.arguments[0] + "'");
  // A failed write means the reader went away, as when piped into head; the loop stops early and
  // the status stays 0.
  for (const std::string &line : map.variables())
    if (!writeLine(line))
      break;
  return 0;
}

int runGet(const Invocation &invocation) {
  bool found = false;
  const MapReader map = openMap(invocation.arguments[0], found);
  if (!found)
    throw Failure("no map '" + invocation.arguments[0] + "'");
  vcl::TStringList list;
  list.Replace(0, 0, map.variables());
  const int index = list.IndexOfName(invocation.arguments[1]); // ignoring case, as the map does
  if (index < 0)
    return 1;
  const std::string_view line = list.Strings(index);
  writeLine(line.substr(std::min(line.size(), invocation.arguments[1].size() + 1)));
  return 0;
}

int runWho(const Invocation &invocation) {
  bool found = false;
  const MapReader map = openMap(invocation.arguments[0], found);
  if (!found)
    throw Failure("no map '" + invocation.arguments[0] + "'");
  // The list keeps its entries in text order (1000 before 200); people read numbers. An entry
  // that names no window comes last.
  std::vector<std::pair<std::string, platform::WindowHandle>> entries;
  for (const std::string &entry : map.participants())
    entries.emplace_back(entry, sharemap::windowOf(entry));
  std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
    return a.second != 0 && (b.second == 0 || a.second < b.second);
  });
  Table table({"handle", "pid", "program", "state"}, false);
  for (const auto &[entry, window] : entries) {
    const bool alive = window != 0 && platform::isWindow(window);
    const std::uint32_t pid = alive ? platform::windowProcessId(window) : 0;
    const std::string program = pid ? platform::processName(pid) : std::string();
    table.add({entry, pid ? std::to_string(pid) : "-", program.empty() ? "-" : program,
               alive ? "alive" : "dead"});
  }
  table.finish();
  return 0;
}

} // namespace

extern const Command kList{
    "list",
    "",
    "the maps of this session: name, size, bytes used, variables, participants",
    "At a terminal the session's directory first, then columns under a header; into a pipe\n"
    "tab-separated, one line per map after a header line. A map that nobody holds any more is gone "
    "and not listed. A map\n"
    "that cannot be read is named on standard error, and the exit status is 1. Not\n"
    "available on Windows, which cannot list named objects (exit status 2).\n",
    0,
    0,
    {},
    runList};

extern const Command kDump{
    "dump",
    "MAP",
    "the variables, one NAME=VALUE line each",
    "Read under the map's mutex, without joining the map: nobody hears of it.\n"
    "Exit status 1 when there is no such map.\n",
    1,
    1,
    {},
    runDump};

// Two arguments are required, so runGet can index both. A variable name that starts with two
// dashes has to follow a bare "--", as in "get m -- --x"; otherwise it is refused as an unknown
// option.
extern const Command kGet{
    "get",
    "MAP NAME",
    "the value of one variable",
    "Names ignore letter case, as in the map. A variable that does not exist prints nothing\n"
    "and exits with status 1 (as git config does); a map that does not exist says so and\n"
    "exits with status 1.\n",
    2,
    2,
    {},
    runGet};

extern const Command kWho{
    "who",
    "MAP",
    "the participants: handle, process id, program, alive or dead",
    "At a terminal in columns under a header; into a pipe tab-separated, one line per entry\n"
    "of the participant list, without a header. A participant that ended without leaving\n"
    "stays listed, as dead, until the next participant joins.\n"
    "Exit status 1 when there is no such map.\n",
    1,
    1,
    {},
    runWho};

} // namespace cli
