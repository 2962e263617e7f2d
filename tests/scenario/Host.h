// A vdshost participant driven through its standard streams: the test writes script lines and
// reads what the host prints. Waits are bounded, so a hung host fails the test instead of hanging.
#pragma once

#include "platform/ChildProcess.h"
#include "platform/Library.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace scenario {

constexpr int kTimeoutMs = 20000;

using test::uniqueName;

class Host {
public:
  // `environment` adds to the test's own (another XDG_RUNTIME_DIR is another machine's session);
  // `program` is another vdshost than the one beside the test.
  explicit Host(std::string label,
                const std::vector<std::pair<std::string, std::string>> &environment = {},
                const std::string &program = {})
      : Host(std::move(label),
             {program.empty() ? platform::executableDirectory() + "/vdshost" VDSHOST_SUFFIX
                              : program,
              "-"},
             environment) {}
  // A host started by `command` (another build's vdshost, say, under Wine), reading its script
  // from standard input as `vdshost -` does.
  Host(std::string label, const std::vector<std::string> &command,
       const std::vector<std::pair<std::string, std::string>> &environment)
      : label_(std::move(label)) {
    platform::Error error;
    process_ = platform::ChildProcess::spawn(command, environment, &error);
    EXPECT_TRUE(process_) << label_ << ": " << error.text();
  }
  ~Host() {
    if (process_ && !ended_) {
      process_.closeInput();
      process_.wait(kTimeoutMs);
    }
  }
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  void send(const std::string &line) { EXPECT_TRUE(process_.write(line + "\n")) << label_; }

  // The lines printed before `wanted`, which is taken too; fails the test on time-out.
  std::vector<std::string> until(const std::string &wanted) {
    std::vector<std::string> before;
    std::string line;
    while (process_.readLine(line, kTimeoutMs)) {
      if (line == wanted)
        return before;
      before.push_back(line);
    }
    ADD_FAILURE() << label_ << ": no line '" << wanted << "' after " << before.size() << " lines";
    return before;
  }

  // Runs the message loop over what is queued, then returns every line printed meanwhile. Once
  // a writer has printed after its write, its announcements are queued here, so this sees them.
  std::vector<std::string> settle() {
    const std::string mark = "mark-" + std::to_string(++marks_);
    send("wait 0");
    send("print " + mark);
    return until(mark);
  }

  // Runs a command and waits until the host has done it.
  void run(const std::string &line) {
    send(line);
    const std::string mark = "done-" + std::to_string(++marks_);
    send("print " + mark);
    unexpected(until(mark));
  }

  std::string value(const std::string &expression) {
    const std::string mark = "value-" + std::to_string(++marks_);
    send("print " + mark + "=" + expression);
    std::string line;
    while (process_.readLine(line, kTimeoutMs)) {
      if (line.rfind(mark + "=", 0) == 0)
        return line.substr(mark.size() + 1);
      if (line.rfind("event: ", 0) != 0)
        ADD_FAILURE() << label_ << ": unexpected line '" << line << "'";
    }
    ADD_FAILURE() << label_ << ": no value for " << expression;
    return {};
  }

  void kill() {
    process_.kill();
    process_.wait(kTimeoutMs);
    ended_ = true;
  }
  void suspend() { EXPECT_TRUE(process_.suspend()) << label_; }
  void resume() { EXPECT_TRUE(process_.resume()) << label_; }
  int exit() {
    process_.closeInput();
    ended_ = true;
    return process_.wait(kTimeoutMs);
  }

  const std::string &label() const { return label_; }
  int pid() const { return process_.pid(); }

private:
  void unexpected(const std::vector<std::string> &lines) {
    for (const std::string &line : lines)
      if (line.rfind("event: ", 0) != 0)
        ADD_FAILURE() << label_ << ": unexpected line '" << line << "'";
  }

  std::string label_;
  platform::ChildProcess process_;
  bool ended_ = false;
  int marks_ = 0;
};

inline int countEvents(const std::vector<std::string> &lines, const std::string &name) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), "event: " + name));
}

} // namespace scenario
