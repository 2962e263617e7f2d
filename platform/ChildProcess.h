// Child processes with their standard streams on pipes, for the tests and the bench, which drive
// other processes (a script host, or the test binary started again as a helper). Nothing that
// ships starts one: this is a static library of its own, linked only by them.
#pragma once

#include "platform/Error.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

class ChildProcess {
public:
  ChildProcess();
  ChildProcess(ChildProcess &&) noexcept;
  ChildProcess &operator=(ChildProcess &&) noexcept;
  // Kills the child if it still runs, and reaps it.
  ~ChildProcess();

  // Starts argv[0] (a path) with argv, the environment of this process plus `environment`
  // (name, value) pairs, standard input and output on pipes, standard error on a pipe of its own.
  static ChildProcess
  spawn(const std::vector<std::string> &argv,
        const std::vector<std::pair<std::string, std::string>> &environment = {},
        Error *error = nullptr);

  explicit operator bool() const { return state_ != nullptr; }
  // Writes text to the child's standard input (add the line break yourself).
  bool write(const std::string &text);
  void closeInput();
  // Reads one line of standard output (or error) without its line break, waiting up to
  // `timeoutMs` (-1: no limit). False on time-out or end of output.
  bool readLine(std::string &line, int timeoutMs);
  bool readErrorLine(std::string &line, int timeoutMs);
  // Ends the child at once (SIGKILL, TerminateProcess).
  void kill();
  // Asks the child to stop, as Ctrl+C at a terminal does (SIGINT). False where a child started
  // without a console cannot be reached that way (Windows).
  bool interrupt();
  // Stops every thread of the child until resume() (SIGSTOP / SIGCONT off Windows): a test's way
  // to have a participant that takes nothing off its queue for a while.
  bool suspend();
  bool resume();
  // Waits for the child to end, up to `timeoutMs` (-1: no limit); its exit code, or -1 on
  // time-out, or 128 + signal when a signal ended it.
  int wait(int timeoutMs = -1);
  int pid() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace platform
