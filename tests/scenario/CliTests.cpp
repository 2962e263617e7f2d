// The quendar tool beside vdshost participants: what it reads of a map, what its changes do to
// the scripts, and what `watch` prints of the others' changes.
#include "Tool.h"

#include "platform/Messages.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "tests/support/FormatRows.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {
using namespace scenario;
// countEvents looks for this in what a host's settle() returns. At least one means the script
// heard of a change; zero is expected after a command that must leave the map as it was.
constexpr const char *kChanged = "QUENDARCHANGED";

// The participant section's entries, or -1 when the map does not exist. Never creates it.
int listed(const std::string &map) {
  platform::Section section = platform::Section::openExisting(map + "-AppList");
  platform::SectionView view = platform::SectionView::map(section);
  // A section that could not be opened gives no view. So -1 stays distinct from 0, which is a
  // participant list that exists but is empty.
  if (!view)
    return -1;
  // The text ends at its first NUL. strnlen also stops at the end of the view, so a list without a
  // NUL is not read past its mapping.
  const std::string text(view.data(), strnlen(view.data(), view.size()));
  // Each entry ends in CR LF, so the line feeds count the entries: "2000000000\r\n300000000\r\n"
  // gives 2.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Either section counts as a trace of the map, so a test that expects false here needs both the
// variables and the participant list to be gone.
bool exists(const std::string &map) {
  return static_cast<bool>(platform::Section::openExisting(map)) ||
         static_cast<bool>(platform::Section::openExisting(map + "-AppList"));
}

// Polls for up to 400 * 25 ms, about 10 s, then reads the list once more so that a failure shows
// the count found. A fatal failure here returns from this helper only, not from the test that
// called it.
void waitUntilListed(const std::string &map, int count) {
  for (int i = 0; i < 400 && listed(map) != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(listed(map), count) << map;
}

using Lines = std::vector<std::string>;

TEST(Tool, DumpGetAndListSeeWhatAScriptSet) {
  const std::string map = uniqueName("read");
  Host a("a");
  a.run("QUENDAR CREATE," + map);
  a.run("QUENDAR SETVAR,colour,red");
  a.run("QUENDAR SETVAR,Size,large");

  ToolRun dump = runTool({"dump", map});
  EXPECT_EQ(dump.status, 0);
  // The order matters too: a bytewise sort would put "Size" first, since 'S' comes before 'c' in
  // ASCII.
  EXPECT_EQ(dump.out, (Lines{"colour=red", "Size=large"}));
  struct Case {
    std::vector<std::string> args;
    int status;
    Lines out;
  };
  const Case cases[] = {
      {{"get", map, "size"}, 0, {"large"}}, // names ignore case
      {{"get", map, "COLOUR"}, 0, {"red"}},
      {{"get", map, "shape"}, 1, {}}, // silent, as git config is
  };
  for (const Case &c : cases) {
    ToolRun run = runTool(c.args);
    // The messages index args[1] and args[2], so a row added to this table needs at least three
    // arguments.
    EXPECT_EQ(run.status, c.status) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(run.out, c.out) << c.args[2];
    EXPECT_TRUE(run.err.empty()) << c.args[2];
  }

  // Where the platform cannot enumerate named sections, `list` must fail with status 2 and a
  // reason, rather than print an empty table that would read as "no maps".
  if (platform::sectionsCanBeListed()) {
    ToolRun list = runTool({"list"});
    EXPECT_EQ(list.status, 0);
    ASSERT_FALSE(list.out.empty());
    EXPECT_EQ(list.out[0], "name\tsize\tused\tvariables\tparticipants");
    // "colour=red\r\nSize=large\r\n" and its NUL: 25 bytes.
    EXPECT_NE(std::find(list.out.begin(), list.out.end(), map + "\t4096\t25\t2\t1"),
              list.out.end());
  } else {
    ToolRun list = runTool({"list"});
    EXPECT_EQ(list.status, 2);
    ASSERT_FALSE(list.err.empty());
    EXPECT_NE(list.err[0].find("cannot list named objects"), std::string::npos) << list.err[0];
  }
  EXPECT_EQ(countEvents(a.settle(), kChanged), 0); // reading is not joining
  EXPECT_EQ(listed(map), 1);
}

TEST(Tool, ReadOnlyCommandsLeaveNoMapBehindAndUsageErrorsSayHow) {
  const std::string map = uniqueName("none");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *error; // the start of the first line of standard error; "" for none
  };
  const Case cases[] = {
      {{"dump", map}, 1, "quendar: no map '"},
      {{"who", map}, 1, "quendar: no map '"},
      {{"get", map, "x"}, 1, "quendar: no map '"},
      {{"watch", map}, 1, "quendar: no map '"},
      {{"set", map, "x", "1"}, 1, "quendar: no map '"},
      {{"set", map, "--", "--x", "1"}, 1, "quendar: no map '"}, // "--x" an argument after "--"
      {{"load", map, "-"}, 1, "quendar: no map '"},
      {{}, 2, "usage: quendar COMMAND"},
      {{"frobnicate"}, 2, "quendar: unknown command 'frobnicate'"},
      {{"--bogus"}, 2, "quendar: unknown option --bogus;"},
      {{"dump"}, 2, "quendar: dump: too few arguments"},
      {{"get", map, "x", "y"}, 2, "quendar: get: too many arguments"},
      {{"dump", "--all", map}, 2, "quendar: dump: unknown option --all"},
      {{"watch", "--create=big", map}, 2, "quendar: watch: --create needs a positive size"},
      // 0 and its spellings are numbers that are no size, not numbers beyond the range.
      {{"set", "--create=0", map, "x", "1"}, 2, "quendar: set: --create needs a positive size"},
      {{"set", "--create=+000", map, "x", "1"}, 2, "quendar: set: --create needs a positive size"},
      {{"set", "--create=-1", map, "x", "1"}, 2, "quendar: set: --create needs a positive size"},
      {{"set", "--create=2147483648", map, "x", "1"},
       2,
       "quendar: set: --create: 2147483648 bytes is too large; the largest size is 2147483647"},
      {{"set", "--create=99999999999", map, "x", "1"},
       2,
       "quendar: set: --create: 99999999999 bytes is too large; the largest size is 2147483647"},
      {{"set", map, "a=b", "1"}, 2, "quendar: set: a variable name cannot hold '='"},
      {{"bridge", map}, 2, "quendar: bridge: --redis ADDRESS is needed"},
      {{"dump", std::string(246, 'm')}, 2, "quendar: dump: a map name has at most 245 bytes"},
  };
  for (const Case &c : cases) {
    ToolRun run = runTool(c.args, "x=1\n");
    const std::string what = c.args.empty() ? "(nothing)" : c.args[0];
    EXPECT_EQ(run.status, c.status) << what;
    EXPECT_TRUE(run.out.empty()) << what;
    if (*c.error) {
      ASSERT_FALSE(run.err.empty()) << what;
      EXPECT_EQ(run.err[0].rfind(c.error, 0), 0u) << run.err[0];
    } else {
      EXPECT_TRUE(run.err.empty()) << what;
    }
    if (c.status == 2 && c.args.size() > 1) {
      EXPECT_EQ(run.err.back().rfind("usage: quendar " + c.args[0], 0), 0u) << run.err.back();
    }
  }
  EXPECT_FALSE(exists(map));
  if (platform::sectionsCanBeListed()) {
    ToolRun list = runTool({"list"});
    EXPECT_EQ(list.status, 0);
    for (const std::string &line : list.out)
      EXPECT_NE(line.rfind(map + "\t", 0), 0u);
  }
  EXPECT_FALSE(exists(map));

  for (const char *command : {"list", "dump", "get", "set", "unset", "load", "who", "watch"}) {
    ToolRun help = runTool({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    ASSERT_FALSE(help.out.empty()) << command;
    EXPECT_EQ(help.out[0].rfind(std::string("usage: quendar ") + command, 0), 0u) << help.out[0];
  }
  ToolRun version = runTool({"--version"});
  EXPECT_EQ(version.status, 0);
  ASSERT_EQ(version.out.size(), 1u);
  EXPECT_TRUE(std::regex_match(version.out[0], std::regex("quendar [0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST(Tool, ReadingGivesUpOnAMutexHeldByAStuckWriter) {
  // A variable section whose mutex is held, as by a writer stopped in its copy. Without its
  // participant section it is no map for `list`, which the other tests run meanwhile.
  const std::string map = uniqueName("stuck");
  platform::Section section = platform::Section::createOrOpen(map, 4096);
  platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(map + ".Mtx");
  ASSERT_EQ(mutex.wait(), platform::WaitResult::Acquired);
  ToolRun dump = runTool({"dump", map});
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(dump.err, (Lines{"quendar: the map's mutex stayed held by another process for 5 s"}));
  // The same command succeeds once the mutex is free, which shows that the held mutex alone made
  // it fail. Nothing was ever written to the new section, so it reads as a map without variables.
  mutex.release();
  dump = runTool({"dump", map});
  EXPECT_EQ(dump.status, 0);
  EXPECT_TRUE(dump.out.empty());
}

TEST(Tool, SetAndUnsetReachTheScriptsAsAnyParticipantsChange) {
  const std::string map = uniqueName("set");
  Host a("a"), b("b");
  a.run("QUENDAR CREATE," + map);
  b.run("QUENDAR CREATE," + map);
  // Takes in what reached this host while the map was being joined, so that the first step below
  // does not count it.
  a.settle();
  struct Step {
    std::vector<std::string> args;
    const char *value;
  };
  // The steps build on each other. "X" must replace the value of "x" and not add a second
  // variable, a value may begin with '=' and hold more of them, and the last step removes what the
  // first two set. A script reads a removed variable as "".
  const Step steps[] = {
      {{"set", map, "x", "hello world"}, "hello world"},
      {{"set", map, "X", "=still one value="}, "=still one value="},
      {{"unset", map, "x"}, ""},
  };
  for (const Step &step : steps) {
    ToolRun run = runTool(step.args);
    EXPECT_EQ(run.status, 0) << step.args[0];
    EXPECT_TRUE(run.err.empty());
    for (Host *host : {&a, &b}) {
      EXPECT_GE(countEvents(host->settle(), kChanged), 1) << host->label() << " " << step.value;
      EXPECT_EQ(host->value("@QUENDAR(x)"), step.value) << host->label();
    }
  }
  EXPECT_EQ(listed(map), 2); // quendar left again each time

  // A write that does not fit says which map, its size, what the change needs and how to get a
  // larger map, and changes nothing. (Over 4096 bytes: on Windows a section has the size of its
  // pages, so 40 bytes there means 4096.)
  const std::string small = uniqueName("small");
  // The host leaves the first map before it makes the small one.
  a.run("QUENDAR CLOSE");
  a.run("QUENDAR CREATE," + small + ",40");
  // The change needs 5005 bytes: "v=" is 2, the value 5000, CR LF 2 and the closing NUL 1.
  ToolRun tooLarge = runTool({"set", small, "v", std::string(5000, 'v')});
  EXPECT_EQ(tooLarge.status, 1);
  ASSERT_EQ(tooLarge.err.size(), 1u);
  EXPECT_TRUE(std::regex_match(tooLarge.err[0],
                               std::regex("quendar: the change does not fit the map '" + small +
                                          "': it holds (40|4096) bytes, the variables would take "
                                          "5005; nothing was changed\\. .*--create=SIZE.*")))
      << tooLarge.err[0];
  // "Nothing was changed" is checked from both sides, in the script and in the map's own text.
  EXPECT_EQ(a.value("@QUENDAR(v)"), "");
  EXPECT_EQ(runTool({"dump", small}).out, Lines{});
  // Made by this very command: then the advice is a larger --create.
  const std::string fresh = uniqueName("fresh");
  tooLarge = runTool({"set", "--create=64", fresh, "v", std::string(5000, 'v')});
  EXPECT_EQ(tooLarge.status, 1);
  ASSERT_EQ(tooLarge.err.size(), 1u);
  EXPECT_NE(tooLarge.err[0].find("Create it larger with --create=SIZE, SIZE 5005 or more"),
            std::string::npos)
      << tooLarge.err[0];
  // The failed command was the map's only participant, so nothing of the map may outlive it.
  EXPECT_FALSE(exists(fresh));

  // --create makes the map when nobody has it: a watcher made that way keeps it.
  const std::string made = uniqueName("made");
  RunningTool watch({"watch", "--create=64", made});
  // `set` is run without --create below, so it would find no map if it came before the watcher had
  // joined.
  waitUntilListed(made, 1);
  EXPECT_EQ(runTool({"set", made, "k", "v"}).status, 0);
  // Whether the short visit of `set` shows as joined and left depends on when watch looks.
  EXPECT_NE(watch.lineWith(" new k=v"), "");
  ToolRun dump = runTool({"dump", made});
  EXPECT_EQ(dump.out, (Lines{"k=v"}));
}

TEST(Tool, LoadAppliesAFileInOneJoinOrNothingOfIt) {
  const std::string map = uniqueName("load");
  Host a("a");
  a.run("QUENDAR SETVAR,x,1");
  a.run("QUENDAR CREATE," + map);

  const std::string bad = "y=2\r\nnot a variable\nz=3\n";
  ToolRun run = runTool({"load", map}, bad);
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.err.size(), 1u);
  EXPECT_EQ(run.err[0].rfind("quendar: standard input:2: not a NAME=VALUE line", 0), 0u)
      << run.err[0];
  EXPECT_EQ(countEvents(a.settle(), kChanged), 0);
  EXPECT_EQ(runTool({"dump", map}).out, (Lines{"x=1"}));

  // From a file, with CR LF lines, a removal, an empty line and comments (a name that begins
  // with '#' is a comment here, not a variable).
  const std::string path = "quendar-load-" + std::to_string(a.pid()) + ".txt";
  {
    std::ofstream file(path, std::ios::binary);
    file << "# the shop, by hand\r\nx=\r\n\r\n#w=9\r\ny=2\r\nz=a=b\r\n#";
  }
  run = runTool({"load", map, path});
  std::remove(path.c_str());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.err.empty());
  EXPECT_GE(countEvents(a.settle(), kChanged), 1);
  EXPECT_EQ(a.value("@QUENDAR(y)"), "2");
  EXPECT_EQ(a.value("@QUENDAR(z)"), "a=b");
  EXPECT_EQ(runTool({"dump", map}).out, (Lines{"y=2", "z=a=b"}));
  EXPECT_EQ(listed(map), 1);

  // All or nothing also when the result does not fit: the line that fits is not set either.
  run = runTool({"load", map}, "first=1\nbig=" + std::string(5000, 'b') + "\n");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.err.size(), 1u);
  EXPECT_EQ(
      run.err[0].rfind("quendar: the change does not fit the map '" + map + "': it holds ", 0), 0u)
      << run.err[0];
  EXPECT_EQ(countEvents(a.settle(), kChanged), 0);
  EXPECT_EQ(runTool({"dump", map}).out, (Lines{"y=2", "z=a=b"}));
}

// The tool reads its input 64 KiB at a time: lines that the reads cut are still whole lines.
TEST(Tool, LoadTakesLinesWholeWhereTheReadsCutThem) {
  constexpr std::size_t kRead = 64 * 1024;
  const std::string map = uniqueName("loadcut");
  Host host("a");
  host.run("QUENDAR CREATE," + map + ",400000");
  const std::string a = "a=" + std::string(kRead - 3, 'x');      // its LF the read's last byte
  const std::string b = "b=" + std::string(kRead - 3, 'y');      // its CR the next read's last byte
  const std::string c = "c=" + std::string(2 * kRead + 5, 'z');  // over three reads
  const std::string input = a + "\n" + b + "\r\n" + c + "\nd=4"; // the last line without a break
  ASSERT_EQ(input[kRead - 1], '\n');
  ASSERT_EQ(input[2 * kRead - 1], '\r');
  ToolRun run = runTool({"load", map}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.err.empty()) << run.err.front();
  EXPECT_EQ(runTool({"dump", map}).out, (Lines{a, b, c, "d=4"}));

  // A bad line past the first read is named by its own number, and nothing is changed.
  run = runTool({"load", map}, a + "\nb=\nnot a variable\n");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.err.size(), 1u);
  EXPECT_EQ(run.err[0].rfind("quendar: standard input:3: not a NAME=VALUE line", 0), 0u)
      << run.err[0];
  EXPECT_EQ(runTool({"dump", map}).out.size(), 4u);
}

TEST(Tool, LoadTakesAHundredThousandLinesIntoALargeMapAtOnce) {
  const std::string map = uniqueName("loadbig");
  Host a("a");
  // The lines need about half of this. In the map, line i takes 10 bytes plus twice the digits of
  // i, with its CR LF; the digits of 1 to 100000 number 488895, so the text is 1000000 + 977790 +
  // 1 = 1977791 bytes with its NUL.
  a.run("QUENDAR CREATE," + map + ",4000000");
  std::string file;
  constexpr int kLines = 100000;
  for (int i = 1; i <= kLines; ++i)
    file += "v" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
  ToolRun run = runTool({"load", map}, file);
  EXPECT_EQ(run.status, 0);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(run.err.empty()) << run.err.front();
  // The script hears of it, and then sees the whole file.
  EXPECT_GE(countEvents(a.settle(), kChanged), 1);
  EXPECT_EQ(a.value("@QUENDAR(v1)"), "value 1");
  EXPECT_EQ(a.value("@QUENDAR(v" + std::to_string(kLines) + ")"),
            "value " + std::to_string(kLines));
  EXPECT_EQ(runTool({"dump", map}).out.size(), static_cast<std::size_t>(kLines));
}

TEST(Tool, WhoListsEachScriptsProcessAndMarksAKilledOneDead) {
  const std::string map = uniqueName("who");
  Host a("a"), b("b");
  a.run("QUENDAR CREATE," + map);
  b.run("QUENDAR CREATE," + map);

  // Splits a line at its tabs. getline yields no part for an empty last field, so such a line
  // fails the check for four parts; this is also why an unknown value has to be printed as "-".
  auto fields = [](const std::string &line) {
    std::vector<std::string> parts;
    std::stringstream in(line);
    for (std::string part; std::getline(in, part, '\t');)
      parts.push_back(part);
    return parts;
  };
  ToolRun who = runTool({"who", map});
  EXPECT_EQ(who.status, 0);
  ASSERT_EQ(who.out.size(), 2u);
  std::vector<std::string> pids;
  for (const std::string &line : who.out) {
    const auto parts = fields(line);
    ASSERT_EQ(parts.size(), 4u) << line;
    // Only the start is compared, as the program's file name may carry an extension.
    EXPECT_EQ(parts[2].rfind("vdshost", 0), 0u) << line;
    EXPECT_EQ(parts[3], "alive");
    pids.push_back(parts[1]);
  }
  // `who` orders its lines by handle, not by process id, so both lists are sorted before they are
  // compared. Sorting them as text is enough, since both are sorted the same way.
  std::sort(pids.begin(), pids.end());
  std::vector<std::string> expected{std::to_string(a.pid()), std::to_string(b.pid())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);

  // A killed process has no chance to take its entry out of the list. `who` must therefore still
  // print two lines, one of them with "-" in place of the process id.
  b.kill();
  who = runTool({"who", map});
  ASSERT_EQ(who.out.size(), 2u);
  int dead = 0;
  for (const std::string &line : who.out) {
    const auto parts = fields(line);
    ASSERT_EQ(parts.size(), 4u) << line;
    if (parts[3] == "dead") {
      ++dead;
      EXPECT_EQ(parts[1], "-");
    } else {
      EXPECT_EQ(parts[1], std::to_string(a.pid()));
    }
  }
  EXPECT_EQ(dead, 1);
}

TEST(Tool, WhoListsHandlesInNumericOrder) {
  // The map keeps its participants sorted as text: here a map of three entries that name no live
  // window, made by hand.
  const std::string map = uniqueName("order");
  platform::Section variables = platform::Section::createOrOpen(map, 4096);
  platform::Section participants = platform::Section::createOrOpen(map + "-AppList", 2000);
  platform::SectionView view = platform::SectionView::map(participants);
  ASSERT_TRUE(view);
  // In text order the largest number comes first, because '2' < '3' < '4'. Numeric order is the
  // exact reverse, so output in the stored order would fail.
  const std::string text = "2000000000\r\n300000000\r\n40000000\r\n";
  // The extra byte copies the NUL that ends the list.
  std::memcpy(view.data(), text.c_str(), text.size() + 1);
  ToolRun who = runTool({"who", map});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out,
            (Lines{"40000000\t-\t-\tdead", "300000000\t-\t-\tdead", "2000000000\t-\t-\tdead"}));
}

// What dump and watch take from a section's text is what the map takes in (the same rows are
// checked against the map in tests/unit/sharemap).
TEST(Tool, DumpAndWatchReadEveryRowAsTheMapDoes) {
  for (const test::FormatRow &row : test::formatRows()) {
    const std::string map = uniqueName("rows");
    // The watcher makes the map and so fixes its size; the test then opens both sections and
    // writes the row's bytes into the first one directly.
    RunningTool watch({"watch", "--create=" + std::to_string(test::kFormatSectionSize), map});
    waitUntilListed(map, 1);
    platform::Section section = platform::Section::openExisting(map);
    platform::SectionView view = platform::SectionView::map(section);
    platform::Section apps = platform::Section::openExisting(map + "-AppList");
    platform::SectionView appsView = platform::SectionView::map(apps);
    ASSERT_TRUE(view && appsView) << row.what;
    ASSERT_EQ(view.size(), test::kFormatSectionSize) << row.what;
    // Clears the whole section first, so the bytes after a shorter row are NUL. The copy has no
    // bound of its own: a row must not be longer than kFormatSectionSize.
    std::memset(view.data(), 0, view.size());
    std::memcpy(view.data(), row.bytes.data(), row.bytes.size());
    // The watcher is the only participant, so the first entry, up to its CR, is its window handle
    // in decimal.
    const std::string entry(appsView.data(), strcspn(appsView.data(), "\r\n"));
    // Writing to the section tells nobody. This posts the map's own registered message to the
    // watcher's window, as the notice that makes it read the text again.
    platform::postMessage(static_cast<platform::WindowHandle>(std::stoul(entry)),
                          platform::registerWindowMessage((map + "Synch-Now").c_str()), 0, 0);

    Lines seen;
    if (!row.variables.empty()) {
      for (std::size_t i = 0; i < row.variables.size(); ++i) {
        const std::string line = watch.line();
        const std::size_t at = line.find(" new ");
        // " new " is 5 characters, so what follows it is NAME=VALUE. A line without it is kept
        // whole, so that the comparison fails and shows it.
        seen.push_back(at == std::string::npos ? line : line.substr(at + 5));
      }
      EXPECT_EQ(seen, row.variables) << row.what << ": watch";
    }
    // After the expected lines nothing more may come. For a row without variables this is the
    // whole check of `watch`.
    watch.quietFor(200);
    ToolRun dump = runTool({"dump", map});
    EXPECT_EQ(dump.status, 0) << row.what;
    EXPECT_EQ(dump.out, row.variables) << row.what << ": dump";
    // interrupt() may report that it could not interrupt the process; the exit status is checked
    // only when it did.
    if (watch.process().interrupt()) {
      EXPECT_EQ(watch.process().wait(kTimeoutMs), 0) << row.what;
    }
  }
}

// 0: lines of text; 1: --json.
class Watch : public ::testing::TestWithParam<int> {};

TEST_P(Watch, PrintsEachChangeAndLeavesOnInterrupt) {
  const bool json = GetParam() == 1;
  const std::string map = uniqueName(json ? "watchjson" : "watch");
  Host a("a");
  // Set before the watcher starts, so it belongs to what the watcher finds on joining. No "new"
  // line is expected for it, only the "removed" line near the end.
  a.run("QUENDAR SETVAR,old,1");
  a.run("QUENDAR CREATE," + map);
  std::vector<std::string> args{"watch", map};
  if (json)
    args.insert(args.begin() + 1, "--json");
  RunningTool watch(args);
  // Two participants are the host and the watcher. Changes made before the watcher has joined
  // would not be reported as changes.
  waitUntilListed(map, 2);
  EXPECT_EQ(countEvents(a.settle(), kChanged), 0);

  const std::string time = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}";
  // Takes the very next line and matches all of it. The calls below therefore fix the order of the
  // events too, and an unexpected line in between makes the next call fail.
  auto expect = [&](const std::string &text, const std::string &object) {
    const std::string line = watch.line();
    const std::string pattern =
        json ? "\\{\"time\":\"" + time + "\"," + object + "\\}" : time + " " + text;
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line << "\n  !~ " << pattern;
  };

  Host b("b");
  b.run("QUENDAR CREATE," + map);
  const std::string pid = std::to_string(b.pid());
  expect("joined [0-9]+ \\(pid " + pid + " vdshost[.a-z]*\\)",
         "\"event\":\"joined\",\"handle\":[0-9]+,\"pid\":" + pid +
             ",\"program\":\"vdshost[.a-z]*\"");
  a.run("QUENDAR SETVAR,x,1");
  expect("new x=1", "\"event\":\"new\",\"name\":\"x\",\"value\":\"1\"");
  b.run("QUENDAR SETVAR,x,2 \"quoted\"");
  // After C++ and regex escaping, the JSON pattern matches a backslash before each quote: the
  // value 2 "quoted" must be printed as 2 \"quoted\".
  expect("set x=2 \"quoted\" \\(was 1\\)",
         "\"event\":\"set\",\"name\":\"x\",\"value\":\"2 \\\\\"quoted\\\\\"\",\"old\":\"1\"");
  // Two changes before watch takes either in: reported once, with the newest value.
  ASSERT_TRUE(watch.process().suspend());
  a.run("QUENDAR SETVAR,x,3");
  a.run("QUENDAR SETVAR,x,4");
  ASSERT_TRUE(watch.process().resume());
  expect("set x=4 \\(was 2 \"quoted\"\\)",
         "\"event\":\"set\",\"name\":\"x\",\"value\":\"4\",\"old\":\"2 \\\\\"quoted\\\\\"\"");
  // An empty value removes the variable, so a "removed" line is due, not a "set" line with nothing
  // after the '='.
  a.run("QUENDAR SETVAR,old,");
  expect("removed old \\(was 1\\)", "\"event\":\"removed\",\"name\":\"old\",\"old\":\"1\"");
  b.run("QUENDAR CLOSE");
  expect("left [0-9]+", "\"event\":\"left\",\"handle\":[0-9]+");
  watch.quietFor(200);

  if (watch.process().interrupt()) {
    EXPECT_EQ(watch.process().wait(kTimeoutMs), 0);
    // The one left is the first host; the second closed its map above.
    EXPECT_EQ(listed(map), 1); // it left the map
  }
}

// Names the two instances Text and Json in the test's full name, in place of the default indexes 0
// and 1.
INSTANTIATE_TEST_SUITE_P(Forms, Watch, ::testing::Values(0, 1),
                         [](const auto &p) { return p.param ? "Json" : "Text"; });

TEST(Tool, HelpSaysWhatTheReadmeSays) {
  // Binary mode leaves line endings as they are in the file; the block searched for below has bare
  // line feeds.
  std::ifstream readme(QUENDAR_README, std::ios::binary);
  ASSERT_TRUE(readme) << QUENDAR_README;
  std::stringstream text;
  text << readme.rdbuf();
  ToolRun help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  ASSERT_FALSE(help.out.empty());
  // The README shows the help as a block indented by four spaces.
  std::string block;
  // Empty lines get no indent, so the README needs no trailing spaces there.
  for (const std::string &line : help.out)
    block += line.empty() ? "\n" : "    " + line + "\n";
  // The help must appear in the README as one unbroken block, so a change to the help text needs
  // the same change there.
  EXPECT_NE(text.str().find(block), std::string::npos) << "README lacks:\n" << block;
}

} // namespace
