// A program at a pseudo-terminal of its own, as a person runs it: keys are typed one at a time,
// and what it shows is read back raw or as the lines a screen would hold. POSIX only.
#pragma once

#include "Host.h"

#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace scenario {

// The lines a terminal shows for `bytes`, without trailing blanks: carriage return, line feed,
// backspace, and the few control sequences a line editor draws with (cursor to a column, right
// and left, erase to the end of the line); other sequences are dropped.
inline std::vector<std::string> screenLines(const std::string &bytes) {
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  auto put = [&](char c) {
    std::string &line = lines.back();
    if (line.size() <= column)
      line.resize(column + 1, ' ');
    line[column++] = c;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\b') {
      column -= column > 0 ? 1 : 0;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~'))
        ++end;
      if (end == bytes.size())
        break;
      const std::string parameter = bytes.substr(i + 2, end - i - 2);
      const std::size_t n = parameter.empty() ? 1 : std::stoul("0" + parameter);
      switch (bytes[end]) {
      case 'G':
        column = n > 0 ? n - 1 : 0;
        break;
      case 'C':
        column += n;
        break;
      case 'D':
        column -= n < column ? n : column;
        break;
      case 'K':
        if (parameter.empty() || parameter == "0")
          lines.back().resize(std::min(column, lines.back().size()));
        break;
      default:
        break;
      }
      i = end;
    } else if (static_cast<unsigned char>(c) >= ' ') {
      put(c);
    }
  }
  for (std::string &line : lines)
    line.erase(line.find_last_not_of(' ') + 1);
  if (lines.back().empty())
    lines.pop_back();
  return lines;
}

class Terminal {
public:
  // `program` is a file of the build's bin directory; `args` follow it.
  explicit Terminal(const std::string &program = "vdshost",
                    const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv{platform::executableDirectory() + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> pointers;
    for (std::string &arg : argv)
      pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm", 1);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
      ::close(fd_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;

  // One key at a time, as a person types them.
  void type(const std::string &keys) {
    for (char key : keys)
      EXPECT_EQ(::write(fd_, &key, 1), 1);
  }
  // Everything shown until `text` appears (included); fails the test on time-out.
  std::string until(const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    std::size_t at;
    while ((at = screen_.find(text)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readFor(100)) {
        ADD_FAILURE() << "no '" << text << "' in '" << screen_ << "'";
        return std::exchange(screen_, {});
      }
    }
    const std::size_t end = at + text.size();
    std::string shown = screen_.substr(0, end);
    screen_.erase(0, end);
    return shown;
  }
  // Reads what comes until `done` holds for the lines shown, or for at most `ms`; whether it did.
  template <typename Done> bool waitFor(Done done, int ms = kTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done(screenLines(transcript_))) {
      if (std::chrono::steady_clock::now() > deadline || !readFor(50))
        return done(screenLines(transcript_));
    }
    return true;
  }
  // Everything the terminal has shown so far.
  const std::string &transcript() const { return transcript_; }
  int pid() const { return pid_; }
  int exitCode() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit status once the program ended within `ms` (128 + the signal that ended it), reading
  // what it shows meanwhile; -2 when it is still running then.
  int exitCodeWithin(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // What it wrote last may still wait in the terminal: read it to the hang-up.
        for (int i = 0; i < 100 && readFor(20); ++i) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline)
        return -2;
      if (!readFor(20))
        ::usleep(10000);
    }
  }

private:
  // False once the program's side is closed and everything it wrote has been read.
  bool readFor(int ms) {
    pollfd p{fd_, POLLIN, 0};
    char chunk[512];
    if (::poll(&p, 1, ms) != 1)
      return true;
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got <= 0)
      return false;
    screen_.append(chunk, static_cast<std::size_t>(got));
    transcript_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
  std::string transcript_;
};

} // namespace scenario
