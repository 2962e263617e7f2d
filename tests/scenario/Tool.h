// The quendar tool run as a separate process: once to its end (its output, errors and exit
// status), or started and read line by line, as `watch` is.
#pragma once

#include "Host.h"

#include <string>
#include <vector>

namespace scenario {

inline std::string toolPath() {
  return platform::executableDirectory() + "/quendar" VDSHOST_SUFFIX;
}

struct ToolRun {
  int status = -1;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// What a started child prints, to its end, and its exit status.
inline ToolRun finishRun(platform::ChildProcess &child) {
  ToolRun run;
  std::string line;
  while (child.readLine(line, kTimeoutMs))
    run.out.push_back(line);
  while (child.readErrorLine(line, kTimeoutMs))
    run.err.push_back(line);
  run.status = child.wait(kTimeoutMs);
  return run;
}

// Runs `quendar ARGS...` with `input` on its standard input, to its end.
inline ToolRun runTool(const std::vector<std::string> &args, const std::string &input = "") {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::Error error;
  platform::ChildProcess child = platform::ChildProcess::spawn(argv, {}, &error);
  EXPECT_TRUE(child) << error.text();
  if (!child)
    return {};
  if (!input.empty())
    child.write(input);
  child.closeInput();
  return finishRun(child);
}

// A tool left running: `quendar watch`.
class RunningTool {
public:
  explicit RunningTool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Error error;
    process_ = platform::ChildProcess::spawn(argv, {}, &error);
    EXPECT_TRUE(process_) << error.text();
  }
  // The next line of output; empty, failing the test, when none comes in time.
  std::string line() {
    std::string text;
    if (!process_.readLine(text, kTimeoutMs))
      ADD_FAILURE() << "quendar printed no further line";
    return text;
  }
  // The next line that holds `text`, past others; empty, failing the test, when none comes.
  std::string lineWith(const std::string &text) {
    std::string line;
    while (process_.readLine(line, kTimeoutMs))
      if (line.find(text) != std::string::npos)
        return line;
    ADD_FAILURE() << "quendar printed no line with '" << text << "'";
    return {};
  }
  // True when no line comes within `ms`.
  bool quietFor(int ms) {
    std::string text;
    if (!process_.readLine(text, ms))
      return true;
    ADD_FAILURE() << "unexpected line '" << text << "'";
    return false;
  }
  platform::ChildProcess &process() { return process_; }

private:
  platform::ChildProcess process_;
};

} // namespace scenario
