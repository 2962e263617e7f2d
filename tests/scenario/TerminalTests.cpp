// vdshost at a terminal (a pseudo-terminal here): the prompt edits lines and keeps a history, an
// announcement that arrives while a line is half typed is shown without losing that line, and
// one that arrives at an empty prompt brings back no line that already ran.
// POSIX only: the Windows build has no line editor.
#include "Terminal.h"
#include "Tool.h"

namespace {
using namespace scenario;

std::size_t count(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// A prompt that has joined `map`.
void join(Terminal &terminal, const std::string &map) {
  terminal.until("vdshost> ");
  terminal.type("QUENDAR CREATE," + map + "\r");
  terminal.until("vdshost> ");
}

TEST(Terminal, ThePromptEditsLinesKeepsAHistoryAndSurvivesAnAnnouncement) {
  const std::string map = uniqueName("tty");
  Terminal terminal;
  join(terminal, map);
  terminal.type("print onx\x7f"
                "e\r"); // a backspace edits the line
  EXPECT_NE(terminal.until("vdshost> ").find("\r\none\r\n"), std::string::npos);

  terminal.type("print tw");
  terminal.until("print tw");
  EXPECT_EQ(runTool({"set", map, "x", "1"}).status, 0);
  // The event on a line of its own, then the prompt with what was typed so far.
  const std::string shown = terminal.until("vdshost> print tw");
  EXPECT_NE(shown.find("event: QUENDARCHANGED"), std::string::npos) << shown;
  // The new variable is two writes, so a second event (and a second redraw) may still come:
  // wait for the line's output itself, not for the next prompt.
  terminal.type("o\r");
  terminal.until("\r\ntwo\r\n");
  terminal.until("vdshost> ");

  terminal.type("\x1b[A"); // the previous line again
  terminal.until("print two");
  terminal.type("\r");
  terminal.until("\r\ntwo\r\n");
  terminal.until("vdshost> ");

  terminal.type("\x04"); // Ctrl+D on an empty line ends the prompt
  EXPECT_EQ(terminal.exitCode(), 0);
}

// Another participant's change printed over the prompt must not bring back a line that already
// ran: at an empty prompt right after a line, in the middle of a line, and while a line runs.
TEST(Terminal, EachTypedLineRunsOnceAsTypedWhateverEventsComeBetween) {
  const std::string map = uniqueName("tty");
  Terminal terminal;
  join(terminal, map);
  ASSERT_EQ(runTool({"set", map, "x", "0"}).status, 0);
  terminal.until("event: QUENDARCHANGED");

  // At the empty prompt that follows a line, twice, so that a kept line would pile up.
  terminal.type("print AAA\r");
  terminal.until("\r\nAAA\r\n");
  terminal.until("vdshost> ");
  for (const char *value : {"1", "2"}) {
    ASSERT_EQ(runTool({"set", map, "x", value}).status, 0);
    terminal.until("event: QUENDARCHANGED\r\nvdshost> ");
  }
  terminal.type("print BBB\r");
  terminal.until("\r\nBBB\r\n");
  terminal.until("vdshost> ");

  // In the middle of a line: the half-typed line comes back and is finished.
  terminal.type("print CC");
  terminal.until("print CC");
  ASSERT_EQ(runTool({"set", map, "x", "3"}).status, 0);
  terminal.until("event: QUENDARCHANGED\r\n");
  terminal.until("vdshost> print CC");
  terminal.type("C\r");
  terminal.until("\r\nCCC\r\n");
  terminal.until("vdshost> ");

  // Between two lines: the event comes while `wait event` runs, before the next prompt.
  terminal.type("wait event\r");
  terminal.until("wait event\r\n");
  ASSERT_EQ(runTool({"set", map, "x", "4"}).status, 0);
  terminal.until("event: QUENDARCHANGED\r\n");
  terminal.type("print DDD @QUENDAR(x)\r");
  terminal.until("\r\nDDD 4\r\n");
  terminal.until("vdshost> ");

  // The history holds each line once, newest first.
  terminal.type("\x1b[A\x1b[A\x1b[A");
  terminal.until("print CCC");
  terminal.type("\r");
  terminal.until("\r\nCCC\r\n");
  terminal.until("vdshost> ");
  terminal.type("\x04");
  EXPECT_EQ(terminal.exitCode(), 0);

  const std::string &shown = terminal.transcript();
  EXPECT_EQ(count(shown, "\r\nAAA\r\n"), 1u) << shown;
  EXPECT_EQ(count(shown, "\r\nBBB\r\n"), 1u) << shown;
  EXPECT_EQ(count(shown, "\r\nCCC\r\n"), 2u) << shown;
  EXPECT_EQ(count(shown, "\r\nDDD 4\r\n"), 1u) << shown;
}

// `quendar load` reading the terminal ends at the first Ctrl+D, as `cat` does.
TEST(Terminal, LoadFromTheTerminalEndsAtOneCtrlD) {
  const std::string map = uniqueName("ttyload");
  Host a("a");
  a.run("QUENDAR CREATE," + map);
  Terminal load("quendar", {"load", map});
  load.type("# typed by hand\rcolour=red\r");
  load.until("colour=red\r\n");
  load.type("\x04");
  EXPECT_EQ(load.exitCodeWithin(kTimeoutMs), 0) << "still reading after one Ctrl+D";
  EXPECT_EQ(runTool({"dump", map}).out, std::vector<std::string>{"colour=red"});
}

// While a line runs at the prompt, keys typed ahead wait unseen for the next prompt: an event
// printed meanwhile starts on a line of its own, and the typed line then runs as typed.
TEST(Terminal, AnEventDuringAWaitStartsOnALineOfItsOwn) {
  const std::string map = uniqueName("ttyahead");
  Terminal terminal;
  join(terminal, map);
  terminal.type("wait event,20\r");
  terminal.until("wait event,20\r\n");
  terminal.type("print ahead");
  ::usleep(100000); // the keys reach the terminal before the event does
  ASSERT_EQ(runTool({"set", map, "x", "1"}).status, 0);
  terminal.until("vdshost> ");
  terminal.type("\r");
  terminal.until("\r\nahead\r\n");
  terminal.until("vdshost> ");
  const std::vector<std::string> lines = screenLines(terminal.transcript());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "event: QUENDARCHANGED"), lines.end())
      << terminal.transcript();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "vdshost> print ahead"), lines.end())
      << terminal.transcript();
  terminal.type("\x04");
  EXPECT_EQ(terminal.exitCode(), 0);
}

// Where each column of a line printed in columns begins: after two blanks or more.
std::vector<std::size_t> columnStarts(const std::string &line) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] != ' ' && (i == 0 || (i >= 2 && line[i - 1] == ' ' && line[i - 2] == ' ')))
      starts.push_back(i);
  return starts;
}

// At a terminal `list` and `who` print columns that line up under a header (`list` after the
// session in use); into a pipe they stay tab-separated (the other tests read them so).
TEST(Terminal, ListAndWhoLineUpUnderAHeader) {
  const std::string map = uniqueName("ttycolumns-with-a-long-name");
  Host a("a");
  a.run("QUENDAR CREATE," + map);
  a.run("QUENDAR SETVAR,colour,red");
  RunningTool watch({"watch", map});
  struct Case {
    std::vector<std::string> args;
    std::string header;
    std::string row;   // the start of the row that must be there
    std::string first; // a line before the header, if any
  };
  const std::string session =
      std::string("session: ") + std::getenv("XDG_RUNTIME_DIR") + "/quendar";
  const Case cases[] = {
      {{"who", map}, "handle  pid", "", ""},
      {{"list"}, "name", map + "  ", session},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    for (int tries = 0; tries < 100; ++tries) { // until watch has joined
      if (runTool({"who", map}).out.size() == 2)
        break;
      ::usleep(20000);
    }
    Terminal tool("quendar", c.args);
    EXPECT_NE(tool.exitCodeWithin(kTimeoutMs), -2);
    std::vector<std::string> lines = screenLines(tool.transcript());
    if (!c.first.empty()) {
      ASSERT_FALSE(lines.empty()) << tool.transcript();
      EXPECT_EQ(lines[0], c.first);
      lines.erase(lines.begin());
    }
    ASSERT_GE(lines.size(), c.args[0] == "who" ? 3u : 2u) << tool.transcript();
    EXPECT_EQ(lines[0].rfind(c.header, 0), 0u) << lines[0];
    EXPECT_EQ(tool.transcript().find('\t'), std::string::npos) << tool.transcript();
    // Other tests' maps may be listed too, and one that cannot be read is named on standard
    // error, at the same terminal: only this test's rows are looked at.
    bool found = c.row.empty();
    for (const std::string &line : lines) {
      const bool ours = c.row.empty() || line.rfind(c.row, 0) == 0;
      if (ours) {
        EXPECT_EQ(columnStarts(line), columnStarts(lines[0])) << line;
      }
      found = found || (!c.row.empty() && ours);
    }
    EXPECT_TRUE(found) << tool.transcript();
  }
}

} // namespace
