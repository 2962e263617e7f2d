// vdshost as a script host, driven as a child process: its script language and its error
// messages, checked byte for byte against a fake extension whose replies show exactly what the
// host passed it. Every run must end with the extension unloaded, whatever ended the script.
#include "platform/ChildProcess.h"
#include "platform/Library.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The fake prints this from a static destructor, and only once Init has run. Output that ends with
// it shows that the library was started and then unloaded; output without it shows that Init was
// not called.
const std::string kUnloaded = "fake: unloaded\n";
// The limit applies to each read or wait separately, not to a whole run.
constexpr int kTimeoutMs = 30000;

std::string besideTest(const char *file) { return platform::executableDirectory() + "/" + file; }

const std::string &hostPath() {
  static const std::string path = besideTest(VDSHOST_FILE);
  return path;
}
const std::string &fakePath() {
  static const std::string path = besideTest(FAKE_EXTENSION_FILE);
  return path;
}

// A private session folder and scratch space for this test process.
const fs::path &scratch() {
  static const fs::path dir = [] {
    fs::path path = fs::temp_directory_path() / test::uniqueName("vdshost-test");
    fs::create_directories(path / "session");
    // The XDG rules want the runtime directory open to its owner alone, so the default permissions
    // are replaced, not added to.
    fs::permissions(path / "session", fs::perms::owner_all, fs::perm_options::replace);
    return path;
  }();
  return dir;
}

struct HostRun {
  std::string out;
  std::string err;
  // Stays -1 when the child could not be started, which is none of the exit codes the tests
  // expect.
  int code = -1;
};

platform::ChildProcess start(const std::vector<std::string> &args) {
  std::vector<std::string> argv{hostPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Error error;
  platform::ChildProcess child = platform::ChildProcess::spawn(
      argv, {{"XDG_RUNTIME_DIR", (scratch() / "session").string()}}, &error);
  EXPECT_TRUE(child) << error.text();
  return child;
}

HostRun runHost(const std::vector<std::string> &args, const std::string &input = {}) {
  HostRun run;
  platform::ChildProcess child = start(args);
  if (!child)
    return run;
  child.write(input);
  // End of input is what finishes a script without `exit`. With the pipe left open, a host reading
  // from standard input would wait for more lines and the reads below would run into their
  // timeout.
  child.closeInput();
  std::string line;
  // readLine gives a line without its end, so the newline is put back to match the expected text.
  while (child.readLine(line, kTimeoutMs))
    run.out += line + "\n";
  while (child.readErrorLine(line, kTimeoutMs))
    run.err += line + "\n";
  run.code = child.wait(kTimeoutMs);
  return run;
}

std::string writeFile(const std::string &name, const std::string &text) {
  fs::path path = scratch() / name;
  // Binary mode keeps LF and CR LF exactly as given; text mode on Windows would turn each LF into
  // CR LF. The temporary stream closes at the end of the statement, so the file is complete before
  // a host opens it.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// Takes text with bare LF ends: "a\n" becomes "a\r\n", but "a\r\n" would become "a\r\r\n".
std::string withCrLf(const std::string &text) {
  std::string out;
  for (char c : text)
    out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The same script through each way of feeding it: standard input with "-", standard input
// without a script argument (with CR LF line ends), and a file (with LF and with CR LF).
std::vector<std::pair<std::string, HostRun>> runEveryWay(const std::string &script) {
  // Numbers the files of each call, as in script1-lf.txt and script1-crlf.txt, so that later calls
  // in this process do not overwrite them.
  static int counter = 0;
  std::string base = "script" + std::to_string(++counter);
  const std::string lf = writeFile(base + "-lf.txt", script);
  const std::string crlf = writeFile(base + "-crlf.txt", withCrLf(script));
  // The four hosts run one after the other, in this order. The last one also covers the
  // --extension=FILE spelling.
  return {
      {"stdin -", runHost({"--extension", fakePath(), "-"}, script)},
      {"stdin, CR LF", runHost({"--extension", fakePath()}, withCrLf(script))},
      {"file", runHost({"--extension", fakePath(), lf})},
      {"file, CR LF", runHost({"--extension=" + fakePath(), crlf})},
  };
}

struct Case {
  const char *name;
  std::string script;
  std::string out; // without the extension's unload line, which every run ends with
  int code = 0;
};

// Sized to fill the 256-byte block exactly, with a NUL after each string: 255 + 1 = 256, and 127 +
// 1 + 127 + 1 = 256. They must stay above the tables, which copy them during static
// initialisation.
const std::string k255(255, 'x');
const std::string k127a(127, 'a'), k127b(127, 'b');

// The event rows tell printing from taking. An event is printed when it is raised, while `wait
// event` takes the oldest queued one for @event(); after one and two are taken, the third wait
// times out and leaves @event() empty. A plain `wait` prints q but takes nothing, so @event()
// stays empty there too. @ok() gives 1 after a result of 0, and 0 after any other result or before
// the first command.
const Case kScripts[] = {
    {"commas split parameters byte for byte", "FAKE SETVAR, a ,b,,c\nprint @FAKE(LAST)\n",
     "[SETVAR][ a ][b][][c]\n"},
    {"quoted parameters",
     "FAKE SETVAR,\"a,b\",\"say \"\"hi\"\"\",  \"x\"  ,\"\",say \"hi\"\nprint @FAKE(LAST)\n",
     "[SETVAR][a,b][say \"hi\"][x][][say \"hi\"]\n"},
    {"the word alone passes an empty keyword", "FAKE EVENT,x\nFAKE\nprint [@FAKE(LAST)]\n",
     "event: x\n[]\n"},
    {"trimming, comments, empty lines and the case of words",
     " \t# a comment\n\n#print no\n\t  PRINT   two spaces kept \t\nfake EVENT,e\n"
     "Print @fake(LAST)\n",
     "  two spaces kept\nevent: e\n[EVENT][e]\n"},
    {"print alone writes an empty line", "print\nprint x\n", "\nx\n"},
    {"function arguments are literal and split like parameters",
     "print @FAKE(ECHO,@ok(),\"a,b)\",x y , z)\n", "[ECHO][@ok()][a,b)][x y ][ z]\n"},
    {"a reply holding commas stays one parameter",
     "FAKE SETVAR,@FAKE(REPLY,\"a,b\"),c\nprint @FAKE(LAST)\n", "[SETVAR][a,b][c]\n"},
    {"text around calls, and what is no call",
     "print <@FAKE(REPLY,x)@FAKE(REPLY,y)> me@example.org @ (1) @(2)\n",
     "<xy> me@example.org @ (1) @(2)\n"},
    {"quoted text calls nothing", "FAKE SETVAR,\"@ok()\"\nprint @FAKE(LAST)\n",
     "[SETVAR][@ok()]\n"},
    {"ok follows the latest command's result",
     "print @ok()\nFAKE RESULT,3\nprint @ok()\nFAKE RESULT,0\nprint @ok() @OK()\n", "0\n0\n1 1\n"},
    {"status asks StatProc at each call", "print @status()\nFAKE STATUS,7\nprint @status(),@ok()\n",
     "0\n7,1\n"},
    {"a block filled to its last byte",
     "FAKE " + k255 + "\nprint @FAKE(COUNT)\nFAKE " + k127a + "," + k127b +
         "\nprint @FAKE(COUNT)\n",
     "1 256\n2 256\n"},
    {"events raised inside a command are printed at once and queued in order",
     "FAKE EVENT,one,two\nprint before\nwait event\nprint got @event()\nwait event,5\n"
     "print got @event()\nwait event,0.2\nprint got [@event()]\n",
     "event: one\nevent: two\nbefore\ngot one\ngot two\ngot []\n"},
    {"wait event runs the message loop until an event is raised",
     "FAKE POST,late\nwait EVENT\nprint got @event()\n", "event: late\ngot late\n"},
    {"wait dispatches what is queued",
     "FAKE POST,p\nwait\nprint after\nFAKE POST,q\nwait 0.05\nprint @event()|\n",
     "event: p\nafter\nevent: q\n|\n"},
    {"exit with a code stops the script", "print a\nexit 3\nprint b\n", "a\n", 3},
    {"exit alone", "exit\nprint b\n", "", 0},
    {"exit takes functions", "FAKE STATUS,5\nexit @status()\n", "", 5},
};

// Test names and failure reports show a row by its name.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Scripts : public testing::TestWithParam<Case> {};

TEST_P(Scripts, RunAsWritten) {
  const Case &c = GetParam();
  for (const auto &[way, run] : runEveryWay(c.script)) {
    SCOPED_TRACE(way);
    // The unload line has to come last even when `exit` cuts the script short.
    EXPECT_EQ(run.out, c.out + kUnloaded);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.code, c.code);
  }
}

// GoogleTest takes only letters, digits and underscores in these names, so "exit alone" becomes
// exit_alone. Names must also be unique: two rows that differ only in punctuation would clash. The
// cast is needed because isalnum is undefined for negative char values.
std::string testName(const testing::TestParamInfo<Case> &info) {
  std::string name;
  for (const char *p = info.param.name; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Host, Scripts, testing::ValuesIn(kScripts), testName);

struct ErrorCase {
  const char *name;
  std::string script;
  std::string out; // what ran before the error, without the unload line
  std::string err;
};

// Holds line number 1, so it fits only scripts whose first line is the one that fails.
const std::string kTooBig = "vdshost: 1: parameters do not fit the 256-byte argument block\n";

// Sizes count a NUL for each string. 255 + 1 characters need 257 bytes, and 127 with 128
// characters need 128 + 129 = 257. In the row with a reply, SETVAR, 200 and 60 characters need 7 +
// 201 + 61 = 269, which shows only once the function has answered. The row with EVENT,x expects no
// "event: x", because an unknown function stops the line before its command runs.
const ErrorCase kErrors[] = {
    {"unknown command, counting every line", "print a\n# c\n\nbogus x\nprint b\n", "a\n",
     "vdshost: 4: unknown command 'bogus'\n"},
    {"unknown function", "print @nope()\n", "", "vdshost: 1: unknown function '@nope'\n"},
    {"a line with an error calls nothing", "FAKE EVENT,x,@nope()\n", "",
     "vdshost: 1: unknown function '@nope'\n"},
    {"unbalanced quote", "FAKE SETVAR,\"abc\n", "", "vdshost: 1: unbalanced quote\n"},
    {"unbalanced quote in a function", "print @FAKE(\"a)\n", "", "vdshost: 1: unbalanced quote\n"},
    {"unbalanced parenthesis", "print @FAKE(a,(b)\n", "", "vdshost: 1: unbalanced parenthesis\n"},
    {"text after a closing quote", "FAKE SETVAR,\"a\"b\n", "",
     "vdshost: 1: text after closing quote\n"},
    {"one byte over the block", "FAKE " + k255 + "x\n", "", kTooBig},
    {"two parameters one byte over the block", "FAKE " + k127a + "," + k127b + "b\n", "", kTooBig},
    {"a function's arguments over the block", "print @FAKE(" + k255 + "x)\n", "", kTooBig},
    {"a reply that makes the parameters too long",
     "FAKE SETVAR,@FAKE(REPLY," + std::string(200, 'y') + ")," + std::string(60, 'z') + "\n", "",
     kTooBig},
    {"seconds that are not a number", "wait soon\n", "",
     "vdshost: 1: bad number of seconds 'soon'\n"},
    {"negative seconds", "wait event, -1\n", "", "vdshost: 1: bad number of seconds ' -1'\n"},
    {"an exit code that is not a number", "exit x\n", "", "vdshost: 1: bad exit code 'x'\n"},
    {"an exit code out of range", "exit 256\n", "", "vdshost: 1: bad exit code '256'\n"},
    {"a built-in function with parameters", "print @ok(1)\n", "",
     "vdshost: 1: @ok() takes no parameters\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, StopTheScriptWithCode2) {
  const ErrorCase &c = GetParam();
  for (const auto &[way, run] : runEveryWay(c.script)) {
    SCOPED_TRACE(way);
    // Output from before the error must survive it, and the extension is still unloaded in the
    // normal way.
    EXPECT_EQ(run.out, c.out + kUnloaded);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.code, 2);
  }
}

// The same mapping as testName; the generator's parameter type follows the suite's, so each suite
// has its own.
std::string errorName(const testing::TestParamInfo<ErrorCase> &info) {
  std::string name;
  for (const char *p = info.param.name; *p; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Host, Errors, testing::ValuesIn(kErrors), errorName);

// The reason the platform layer gives for a library that does not load, as the host must show it.
std::string loadFailure(const std::string &path) {
  // Loading the same path in this process yields the loader's own wording, which differs between
  // platforms and so cannot be written out as a constant.
  platform::Error error;
  EXPECT_FALSE(platform::Library::load(path, &error));
  return error.detail;
}

TEST(HostLoading, LibraryThatDoesNotLoad) {
  const std::string missing = (scratch() / "no-such-extension.so").string();
  // A file that exists but holds plain text makes the loader fail for another reason than a
  // missing one.
  const std::string notALibrary = writeFile("not-a-library.so", "print hello\n");
  for (const std::string &path : {missing, notALibrary}) {
    SCOPED_TRACE(path);
    HostRun run = runHost({"--extension", path, "-"}, "print never\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vdshost: cannot load " + path + ": " + loadFailure(path) + "\n");
    EXPECT_EQ(run.code, 2);
  }
}

TEST(HostLoading, MissingEntryPointIsNamed) {
  // This fake is built without StatProc. The empty output below shows that the host looks up its
  // entry points before it calls Init.
  const std::string path = besideTest(FAKE_WITHOUT_STATPROC_FILE);
  HostRun run = runHost({"--extension", path, "-"}, "print never\n");
  // Init never ran, so the fake has nothing to report at unload either.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vdshost: cannot load " + path + ": missing entry point 'StatProc'\n");
  EXPECT_EQ(run.code, 2);
}

TEST(HostLoading, ScriptThatCannotBeRead) {
  const std::string path = (scratch() / "no-such-script.txt").string();
  HostRun run = runHost({"--extension", fakePath(), path});
  // No unload line either: Init had not been called when the script turned out to be unreadable.
  EXPECT_EQ(run.out, "");
  // Only the start is compared, since the reason after it is the system's text. rfind with
  // position 0 can match nowhere but at the beginning.
  EXPECT_EQ(run.err.rfind("vdshost: cannot read " + path + ": ", 0), 0u) << run.err;
  EXPECT_EQ(run.code, 2);
}

TEST(HostLoading, BadArgumentsSayWhatWasWrong) {
  const std::string usage = "usage: vdshost [--extension FILE] [SCRIPT | -]\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b"}, "vdshost: one SCRIPT at a time, and 'b' is a second one\n"},
      {{"--bogus"}, "vdshost: unknown option --bogus\n"},
      {{"-x", "a"}, "vdshost: unknown option -x\n"},
      {{"--extension"}, "vdshost: --extension needs a FILE\n"},
  };
  for (const auto &[args, message] : cases) {
    HostRun run = runHost(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, message + usage);
    EXPECT_EQ(run.code, 2);
  }
  HostRun version = runHost({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("vdshost [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << version.out;
  EXPECT_EQ(version.err, "");
}

// Another program drives the host through a pipe: each line runs as it arrives, and messages are
// dispatched while the host waits for the next line, with no `wait` in the script.
TEST(HostPipe, DispatchesMessagesWhileWaitingForInput) {
  // runHost would close the input before reading anything, so this test starts the child itself
  // and keeps the pipe open.
  platform::ChildProcess child = start({"--extension", fakePath(), "-"});
  ASSERT_TRUE(child);
  std::string line;
  ASSERT_TRUE(child.write("FAKE POST,ping\n"));
  // Nothing more is sent before this read. A host that only blocked on its input would leave the
  // posted message undispatched, and the read would time out.
  ASSERT_TRUE(child.readLine(line, kTimeoutMs));
  EXPECT_EQ(line, "event: ping");
  ASSERT_TRUE(child.write("print @FAKE(LAST)\n"));
  ASSERT_TRUE(child.readLine(line, kTimeoutMs));
  // `print` sends no command block, so the latest one is still the POST from before.
  EXPECT_EQ(line, "[POST][ping]");
  ASSERT_TRUE(child.write("exit 4\n"));
  // The input is still open here, so it is `exit` that ends the host, not the end of the script.
  ASSERT_TRUE(child.readLine(line, kTimeoutMs));
  EXPECT_EQ(line, "fake: unloaded");
  EXPECT_EQ(child.wait(kTimeoutMs), 4);
}

} // namespace
