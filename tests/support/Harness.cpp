// The test binary's own main: runs a helper when started with --child=NAME, otherwise the tests in
// a session of their own (XDG_RUNTIME_DIR at a fresh directory, which the helpers inherit).
#include "tests/support/Harness.h"

#include "platform/Library.h"
#include "platform/Mutex.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

namespace test {
namespace {

// Runs one binary in two roles, helper or test run, chosen in main by its first argument. Helpers
// enter this registry from static constructors before main looks them up by name, and startChild
// launches the same executable with that name. The map is a function-local static so that it
// exists by the first registration, whatever order the source files initialize in.
std::map<std::string, ChildMain> &children() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

std::atomic<int> directories{0};
std::filesystem::path runDirectory;

} // namespace

// A second helper registered under the same name replaces the first without any message.
ChildRegistrar::ChildRegistrar(const char *name, ChildMain main) { children()[name] = main; }

std::string freshDirectory() {
  // The counter is raised first, so the names run d1, d2 and so on, distinct even between threads.
  // Only the test branch of main sets runDirectory; in a helper it is empty.
  std::filesystem::path dir = runDirectory / ("d" + std::to_string(++directories));
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return dir.string();
}

platform::ChildProcess
startChild(const std::string &name, const Args &args,
           const std::vector<std::pair<std::string, std::string>> &environment) {
  Args argv{platform::executablePath(), "--child=" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> env = environment;
  const char *session = std::getenv("XDG_RUNTIME_DIR");
  // A session given by the caller wins; the inherited one is added only when the list has none.
  if (session && std::none_of(env.begin(), env.end(),
                              [](const auto &pair) { return pair.first == "XDG_RUNTIME_DIR"; }))
    env.emplace_back("XDG_RUNTIME_DIR", session);
  platform::Error error;
  platform::ChildProcess child = platform::ChildProcess::spawn(argv, env, &error);
  EXPECT_TRUE(child) << "cannot start helper " << name << ": " << error.text();
  return child;
}

std::string nextLine(platform::ChildProcess &child, int timeoutMs) {
  std::string line;
  if (!child || !child.readLine(line, timeoutMs)) {
    std::string err, all;
    // A timeout of 0 collects the error lines already there without a second long wait.
    while (child && child.readErrorLine(err, 0))
      all += err + "\n";
    ADD_FAILURE() << "the helper printed no line in time; its standard error:\n" << all;
    return {};
  }
  return line;
}

// std::endl flushes; without it a line could stay in the buffer of a pipe while the parent waits
// for it.
void say(const std::string &line) { std::cout << line << std::endl; }

bool hear(std::string &line) { return static_cast<bool>(std::getline(std::cin, line)); }

PLATFORM_CHILD(holdMutex) {
  platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(args.at(0));
  if (!mutex || mutex.wait() == platform::WaitResult::Failed)
    return 2;
  say("held");
  std::string line;
  hear(line);
  mutex.release();
  return 0;
}

} // namespace test

int main(int argc, char **argv) {
  // Helpers return from this branch before the directory code below, which would otherwise set up
  // a session of their own.
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    auto found = test::children().find(argv[1] + 8);
    if (found == test::children().end()) {
      std::cerr << "no helper " << argv[1] + 8 << "\n";
      return 2;
    }
    return found->second(test::Args(argv + 2, argv + argc));
  }
  // Each test process (CTest runs one per test) gets a session of its own.
  test::runDirectory = std::filesystem::temp_directory_path() /
                       ("quendar-tests-" + std::to_string(test::processId()));
  // Process ids are reused, so a directory left by an earlier run may have this name.
  std::filesystem::remove_all(test::runDirectory);
  std::filesystem::create_directory(test::runDirectory);
  std::filesystem::permissions(test::runDirectory, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  test::setEnvironment("XDG_RUNTIME_DIR", test::runDirectory.string());

  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  // With an error code, a failed removal does not throw and the test result is still returned.
  std::filesystem::remove_all(test::runDirectory, ignored);
  return result;
}
