// The commands that only read: list, dump, get, who. None of them creates or joins a map.
#include "cli/Command.h"
#include "cli/MapReader.h"

#include "platform/Process.h"
#include "platform/Window.h"
#include "sharemap/MapFormat.h"
#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdio>

namespace cli {
namespace {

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

// Maps are read one after another, and each whose mutex is stuck can hold up the listing for the
// whole wait of kLockWaitMs, 5 seconds.
int runList(const Invocation &) {
  // A UsageError rather than a Failure, because it gives the exit status 2 that the help promises.
  if (!platform::sectionsCanBeListed())
    throw UsageError("this system cannot list named objects through its documented API; "
                     "name the map instead (quendar dump MAP, quendar who MAP)");
  std::vector<std::string> sections;
  platform::Error error;
  if (!platform::listSections(sections, &error))
    throw Failure("cannot list the maps: " + error.text());
  // The binary search below needs this order, and the lines come out sorted by name as well.
  std::sort(sections.begin(), sections.end());
  // A map is a section beside its participant section.
  writeLine("name\tsize\tused\tvariables\tparticipants");
  int status = 0;
  for (const std::string &name : sections) {
    // Sections without a participant section in the same listing are passed over, which keeps
    // named sections that are not maps out of the output.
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
      // The failure is remembered for the exit status while the loop goes on to the next map.
      status = 1;
      continue;
    }
    if (!found)
      continue; // gone since it was listed
    // The used column is the text's length plus one, so 99 bytes of text show as 100; the size
    // column is the whole section.
    writeLine(name + "\t" + std::to_string(map.size()) + "\t" +
              std::to_string(map.variablesText().size() + 1) + "\t" +
              std::to_string(map.variables().size()) + "\t" +
              std::to_string(map.participants().size()));
  }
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
  // Inserts all the lines at the front of the empty list, replacing none, to use its lookup by
  // name.
  list.Replace(0, 0, map.variables());
  const int index = list.IndexOfName(invocation.arguments[1]); // ignoring case, as the map does
  // A missing variable returns 1 without a message, unlike a missing map, which throws; scripts
  // see the same status for both.
  if (index < 0)
    return 1;
  const std::string &line = list.Strings(index);
  // The name asked for is as long as the one stored, as they differ at most in case. Asking for
  // "Path" with the line "PATH=/bin" skips 4 + 1 characters and prints "/bin". The min() keeps
  // substr() from throwing on a shorter line.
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
  // Entries with windows 1000, 0 and 200 come out as 200, 1000, 0. Two zeros compare as equal,
  // which a valid ordering needs, and the stable sort leaves them in list order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
    return a.second != 0 && (b.second == 0 || a.second < b.second);
  });
  for (const auto &[entry, window] : entries) {
    // Each lookup depends on the one before: no window gives no process id, and no id gives no
    // program name. Missing values print as "-", so a line has four columns even when a live
    // window yields no id.
    const bool alive = window != 0 && platform::isWindow(window);
    const std::uint32_t pid = alive ? platform::windowProcessId(window) : 0;
    const std::string program = pid ? platform::processName(pid) : std::string();
    writeLine(entry + "\t" + (pid ? std::to_string(pid) : "-") + "\t" +
              (program.empty() ? "-" : program) + "\t" + (alive ? "alive" : "dead"));
  }
  return 0;
}

} // namespace

// With no options and a maximum of zero arguments, parseCommandLine refuses every word but a
// request for help and a bare "--".
extern const Command kList{
    "list",
    "",
    "the maps of this session: name, size, bytes used, variables, participants",
    "Tab-separated, one line per map after a header line. A map that nobody holds any more is\n"
    "gone and not listed. A map that cannot be read is named on standard error, and the exit\n"
    "status is 1. Not available on Windows, which cannot list named objects (exit status 2).\n",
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
    "Tab-separated, one line per entry of the participant list. A participant that ended\n"
    "without leaving stays listed, as dead, until the next participant joins.\n"
    "Exit status 1 when there is no such map.\n",
    1,
    1,
    {},
    runWho};

} // namespace cli
