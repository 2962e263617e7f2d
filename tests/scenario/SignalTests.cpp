// vdshost ended by a signal, at a prompt or in a script's wait: it leaves the map as `exit` does,
// so the others hear of it at once (`watch` prints its `left`, `who` lists no dead entry), then
// ends with the status a shell gives a program the signal ended. POSIX only: signals.
#include "Terminal.h"
#include "Tool.h"

#include <csignal>
#include <memory>

namespace {
using namespace scenario;

struct Stop {
  int signal;
  int status;
};
constexpr Stop kStops[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};

// A `watch --create` of its own in `map`, before the participant it is to see joins.
std::unique_ptr<RunningTool> watching(const std::string &map) {
  auto watch = std::make_unique<RunningTool>(std::vector<std::string>{"watch", "--create", map});
  for (int i = 0; i < kTimeoutMs / 20; ++i) {
    for (const std::string &line : runTool({"who", map}).out)
      if (line.find("\tquendar\t") != std::string::npos)
        return watch;
    ::usleep(20000);
  }
  ADD_FAILURE() << "quendar watch never joined " << map;
  return watch;
}

// `watch` of `map` has printed the join of a participant: its handle.
std::string joinedHandle(RunningTool &watch) {
  const std::string line = watch.lineWith(" joined ");
  const std::size_t at = line.find(" joined ") + 8;
  return line.substr(at, line.find(' ', at) - at);
}

void expectLeftAtOnce(RunningTool &watch, const std::string &map, const std::string &handle) {
  EXPECT_NE(watch.lineWith(" left ").find(" left " + handle), std::string::npos);
  const ToolRun who = runTool({"who", map});
  for (const std::string &line : who.out)
    EXPECT_EQ(line.rfind(handle + "\t", 0), std::string::npos) << line;
}

TEST(Signals, AScriptInAWaitLeavesTheMapAndEndsWithTheSignalsStatus) {
  for (const Stop &stop : kStops) {
    SCOPED_TRACE(stop.signal);
    const std::string map = uniqueName("sig");
    std::unique_ptr<RunningTool> watch = watching(map);
    Host host("host");
    host.run("QUENDAR CREATE," + map);
    const std::string handle = joinedHandle(*watch);
    host.send("wait 20");
    host.send("print never");
    ::usleep(100000);
    ASSERT_EQ(::kill(host.pid(), stop.signal), 0);
    expectLeftAtOnce(*watch, map, handle);
    EXPECT_EQ(host.exit(), stop.status);
  }
}

TEST(Signals, CtrlCAtThePromptLeavesTheMap) {
  const std::string map = uniqueName("sigtty");
  std::unique_ptr<RunningTool> watch = watching(map);
  Terminal terminal;
  terminal.until("vdshost> ");
  terminal.type("QUENDAR CREATE," + map + "\r");
  const std::string handle = joinedHandle(*watch);
  terminal.until("vdshost> ");
  terminal.type("print half");
  terminal.until("print half");
  terminal.type("\x03");
  expectLeftAtOnce(*watch, map, handle);
  EXPECT_EQ(terminal.exitCodeWithin(kTimeoutMs), 130);
}

} // namespace
