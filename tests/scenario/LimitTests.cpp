// The tool and the scripts at the limits of a map: a holder of the map's mutex that was stopped,
// a session directory without room, a participant section without room, and values that are not
// text a strict JSON reader takes. POSIX: the holder is stopped with SIGSTOP, the full directory
// is a small tmpfs, and the JSON reader is Debian's python3.
#include "Tool.h"

#include "platform/Mutex.h"
#include "platform/Section.h"
#include "platform/Window.h"
#include "tests/support/Harness.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {
using namespace scenario;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char *kGaveUp = "the map's mutex stayed held by another process for 5 s";

// A holder of the map's mutex, stopped as a participant stopped in the middle of its copy.
class StoppedHolder {
public:
  explicit StoppedHolder(const std::string &map)
      : child_(test::startChild("holdMutex", {map + ".Mtx"})) {
    EXPECT_EQ(test::nextLine(child_), "held");
    EXPECT_TRUE(child_.suspend());
  }
  ~StoppedHolder() { release(); }
  void release() {
    if (released_)
      return;
    released_ = true;
    EXPECT_TRUE(child_.resume());
    EXPECT_TRUE(child_.write("done\n"));
    EXPECT_EQ(child_.wait(kTimeoutMs), 0);
  }

private:
  platform::ChildProcess child_;
  bool released_ = false;
};

platform::ChildProcess startTool(const std::vector<std::string> &args) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Error error;
  platform::ChildProcess child = platform::ChildProcess::spawn(argv, {}, &error);
  EXPECT_TRUE(child) << error.text();
  return child;
}

void waitForParticipants(const std::string &map, std::size_t count) {
  for (int i = 0; i < 400 && runTool({"who", map}).out.size() != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(runTool({"who", map}).out.size(), count) << map;
}

TEST(Limits, EveryCommandGivesUpOnAStoppedHolderOfTheMutexWithOneMessage) {
  const std::string map = uniqueName("stuck");
  Host script("script");
  script.run("QUENDAR CREATE," + map);
  script.run("QUENDAR SETVAR,k,1");
  StoppedHolder holder(map);
  // A script keeps waiting as long as it takes.
  script.send("QUENDAR SETVAR,k,2");
  script.send("print ok=@ok()");

  const std::vector<std::vector<std::string>> commands = {
      {"get", map, "k"},
      {"dump", map},
      {"list"},
      {"who", map},
      {"set", map, "k", "3"},
      {"unset", map, "k"},
      {"load", map, "/dev/null"},
      {"watch", map},
      {"bridge", map, "--redis", "unix:/nonexistent/redis.sock"},
  };
  const Clock::time_point start = Clock::now();
  std::vector<platform::ChildProcess> running;
  for (const auto &args : commands)
    running.push_back(startTool(args));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const ToolRun run = finishRun(running[i]);
    const std::string &command = commands[i][0];
    EXPECT_EQ(run.status, 1) << command;
    const std::string expected =
        command == "list" ? "quendar: " + map + ": " + kGaveUp : std::string("quendar: ") + kGaveUp;
    EXPECT_EQ(run.err, Lines{expected}) << command;
  }
  // Each waited its 5 s at once; none waited a second time on its way out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));

  holder.release();
  EXPECT_EQ(script.until("ok=1"), Lines{});
  EXPECT_EQ(script.value("@QUENDAR(k)"), "2");
  ToolRun set = runTool({"set", map, "k", "4"});
  EXPECT_EQ(set.status, 0);
  EXPECT_TRUE(set.err.empty());
  EXPECT_EQ(runTool({"dump", map}).out, Lines{"k=4"});
  // Those that gave up left no entry behind: the script alone is listed.
  EXPECT_EQ(runTool({"who", map}).out.size(), 1u);
}

TEST(Limits, WatchEndsOnInterruptWhileItWaitsForTheMutex) {
  const std::string map = uniqueName("stuckwatch");
  Host script("script");
  script.run("QUENDAR CREATE," + map);
  RunningTool interrupted({"watch", map});
  RunningTool patient({"watch", map});
  waitForParticipants(map, 3);
  script.run("QUENDAR SETVAR,k,0");
  EXPECT_NE(interrupted.lineWith(" new k=0"), "");
  EXPECT_NE(patient.lineWith(" new k=0"), "");
  // A new variable is announced twice, and a watcher may print it and then take the mutex for
  // the second: stopped there, it would hold the mutex and the script's next write would wait for
  // ever. A change of a value is announced once, and printed after the mutex was let go.
  script.run("QUENDAR SETVAR,k,1");
  EXPECT_NE(interrupted.lineWith(" set k=1"), "");
  EXPECT_NE(patient.lineWith(" set k=1"), "");

  // Both watchers take the next change in only once the mutex is held by a stopped process.
  ASSERT_TRUE(interrupted.process().suspend());
  ASSERT_TRUE(patient.process().suspend());
  script.run("QUENDAR SETVAR,k,2");
  StoppedHolder holder(map);
  ASSERT_TRUE(interrupted.process().resume());
  ASSERT_TRUE(patient.process().resume());
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the wait
  const Clock::time_point asked = Clock::now();
  ASSERT_TRUE(interrupted.process().interrupt());
  ToolRun run = finishRun(interrupted.process());
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err,
      Lines{"quendar: stopped while waiting for the map's mutex, which another process holds"});

  // The other one gives up by itself, as every command does.
  run = finishRun(patient.process());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Lines{std::string("quendar: ") + kGaveUp});
}

// Runs `argv` with its session directory on a tmpfs of `size` of its own (in a mount namespace of
// its own, so nothing outside sees it); afterwards lists what the directory holds on standard
// output. False when this machine lets no test mount one.
bool runOnSmallTmpfs(const std::string &size, const std::vector<std::string> &argv, ToolRun &run) {
  const std::string mountPoint = test::freshDirectory();
  std::vector<std::string> command{
      "/usr/bin/unshare",
      "-rm",
      "/bin/sh",
      "-c",
      "mount -t tmpfs -o size=$0,mode=0700 tmpfs \"$1\" || exit 99; shift;"
      " XDG_RUNTIME_DIR=\"$M\" \"$@\"; status=$?; ls \"$M/quendar\"; exit $status",
      size,
      mountPoint};
  command.insert(command.end(), argv.begin(), argv.end());
  platform::Error error;
  platform::ChildProcess child =
      platform::ChildProcess::spawn(command, {{"M", mountPoint}}, &error);
  if (!child)
    return false;
  run = finishRun(child);
  return run.status != 99;
}

TEST(Limits, AFullSessionDirectoryIsNamed) {
  // Too small for the window's records; then room for the window but not for the map's section.
  ToolRun run;
  if (!runOnSmallTmpfs("8k", {toolPath(), "set", "--create", "m", "k", "v"}, run))
    GTEST_SKIP() << "cannot mount a tmpfs here: " << (run.err.empty() ? "" : run.err[0]);
  const std::string full = "quendar: No space left in the session directory ";
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.err.size(), 1u);
  EXPECT_EQ(run.err[0].rfind(full, 0), 0u) << run.err[0];
  EXPECT_NE(run.err[0].find("/quendar"), std::string::npos) << run.err[0];

  ASSERT_TRUE(runOnSmallTmpfs("256k", {toolPath(), "set", "--create=1000000", "m", "k", "v"}, run));
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(run.err.size(), 1u);
  EXPECT_EQ(run.err[0].rfind(full, 0), 0u) << run.err[0];
  for (const std::string &file : run.out)
    EXPECT_NE(file.rfind("s.", 0), 0u) << "a section was left behind: " << file;

  // A script's CREATE is refused as the map's other refusals are; the next participant of a
  // map that fits works in the same directory.
  const std::string script = "QUENDAR CREATE,m,1000000\nprint ok=@ok()\n"
                             "QUENDAR CREATE,m,64\nQUENDAR SETVAR,k,v\nprint ok=@ok()\n";
  const std::string path = test::freshDirectory() + "/full.vds";
  {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    std::fputs(script.c_str(), file);
    std::fclose(file);
  }
  const std::string host = platform::executableDirectory() + "/vdshost";
  ASSERT_TRUE(runOnSmallTmpfs("256k", {host, path}, run));
  EXPECT_EQ(run.status, 0);
  ASSERT_GE(run.out.size(), 2u);
  EXPECT_EQ(run.out[0], "ok=0");
  EXPECT_EQ(run.out[1], "ok=1");
}

TEST(Limits, AFullParticipantSectionIsNamedToTheJoiningTool) {
  // A map whose participant section lists as many live windows as it holds.
  const std::string map = uniqueName("crowd");
  platform::Section variables = platform::Section::createOrOpen(map, 4096);
  platform::Section participants = platform::Section::createOrOpen(map + "-AppList", 2000);
  platform::SectionView view = platform::SectionView::map(participants);
  ASSERT_TRUE(view);
  std::vector<platform::WindowHandle> windows;
  std::string text;
  for (;;) {
    const platform::WindowHandle window = platform::createWindow({});
    ASSERT_NE(window, 0u);
    windows.push_back(window);
    const std::string entry = std::to_string(window) + "\r\n";
    if (text.size() + entry.size() + 1 > view.size())
      break;
    text += entry;
  }
  std::memcpy(view.data(), text.c_str(), text.size() + 1);
  const std::size_t held = windows.size() - 1;

  ToolRun run = runTool({"set", map, "k", "v"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, Lines{"quendar: The map has no room for another participant: its "
                           "participant list holds " +
                           std::to_string(held) + ", in 2000 bytes"});
  EXPECT_EQ(std::string(view.data()), text);
  for (platform::WindowHandle window : windows)
    platform::destroyWindow(window);
}

// Each line through Python's strict json module: its objects' (name, value) as ASCII JSON, or
// "invalid" with the reason.
Lines throughStrictJson(const Lines &lines) {
  const char *program = "import json, sys\n"
                        "for raw in sys.stdin.buffer:\n"
                        "    try:\n"
                        "        o = json.loads(raw.rstrip(b'\\n').decode('utf-8'))\n"
                        "        print(json.dumps([o.get('name'), o.get('value')]))\n"
                        "    except ValueError as e:\n"
                        "        print('invalid: %s' % e)\n";
  platform::Error error;
  platform::ChildProcess python =
      platform::ChildProcess::spawn({"/usr/bin/python3", "-c", program}, {}, &error);
  EXPECT_TRUE(python) << error.text();
  std::string input;
  for (const std::string &line : lines)
    input += line + "\n";
  python.write(input);
  python.closeInput();
  Lines out;
  std::string line;
  while (python.readLine(line, kTimeoutMs))
    out.push_back(line);
  EXPECT_EQ(python.wait(kTimeoutMs), 0);
  return out;
}

TEST(Limits, WatchJsonIsValidUtf8JsonWhateverTheValuesHold) {
  const std::string map = uniqueName("json");
  RunningTool watch({"watch", "--json", "--create", map});
  waitForParticipants(map, 1);
  struct Case {
    std::string name, value;
    const char *decoded; // [name, value] as Python's json.dumps gives them back
  };
  const Case cases[] = {
      {"controls",
       "a\tb\x01"
       "c\x1b"
       "d\x7f",
       R"(["controls", "a\tb\u0001c\u001bd\u007f"])"},
      {"overlong", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
       R"(["overlong", "\u00c0\u00af \u00e0\u0080\u00af \u00f0\u0080\u0080\u00af"])"},
      {"surrogate", "\xed\xa0\x80", R"(["surrogate", "\u00ed\u00a0\u0080"])"},
      {"beyond", "\xf4\x90\x80\x80 \xf8\x88\x80\x80\x80",
       R"(["beyond", "\u00f4\u0090\u0080\u0080 \u00f8\u0088\u0080\u0080\u0080"])"},
      {"cut", "x\xe2\x82 \x80 \xff", R"(["cut", "x\u00e2\u0082 \u0080 \u00ff"])"},
      {"valid", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       R"(["valid", "\u00e9 \u20ac \ud83d\ude00 \udbff\udfff"])"},
      {"caf\xe9", "\"\\", R"(["caf\u00e9", "\"\\"])"},
  };
  Lines printed, expected;
  for (const Case &c : cases) {
    ToolRun set = runTool({"set", map, c.name, c.value});
    EXPECT_EQ(set.status, 0) << c.decoded;
    EXPECT_TRUE(set.err.empty()) << c.decoded;
    printed.push_back(watch.lineWith("\"event\":\"new\""));
    expected.push_back(c.decoded);
  }
  EXPECT_EQ(throughStrictJson(printed), expected);
}

} // namespace
