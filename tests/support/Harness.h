// The harness of the suites with helper processes: a session of its own for the run, and helpers,
// which are this test binary started again with --child=NAME, so that the same tests run on every
// backend. Linking it (test_harness) gives the binary its main.
#pragma once

#include "platform/ChildProcess.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace test {

using Args = std::vector<std::string>;
using ChildMain = int (*)(const Args &args);

// Registers a helper that `startChild(name)` runs in a process of its own.
struct ChildRegistrar {
  ChildRegistrar(const char *name, ChildMain main);
};
#define PLATFORM_CHILD(name)                                                                       \
  static int child_##name(const ::test::Args &args);                                               \
  static ::test::ChildRegistrar registrar_##name(#name, child_##name);                             \
  static int child_##name([[maybe_unused]] const ::test::Args &args)

// Every binary with the harness has the helper "holdMutex": it takes the named mutex of its first
// argument, says "held", and releases it when a line (or the end of input) comes from the parent.

// A new empty directory (mode 0700) inside the run's temporary directory.
std::string freshDirectory();

// Starts the helper `name` with `args`; its session is this process's unless `environment` says
// otherwise. Fails the test (and returns an empty child) when it cannot be started.
platform::ChildProcess
startChild(const std::string &name, const Args &args = {},
           const std::vector<std::pair<std::string, std::string>> &environment = {});
// The next line the child prints; fails the test (and returns "") when none comes in time.
std::string nextLine(platform::ChildProcess &child, int timeoutMs = 60000);

// In a helper: prints a line for the parent, at once.
void say(const std::string &line);
// In a helper: waits for a line from the parent; false at the end of input.
bool hear(std::string &line);

} // namespace test
