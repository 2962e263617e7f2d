// Child processes on POSIX: posix_spawn with the three standard streams on pipes, line reads with
// time-outs, and reaping. The parent's ends of the pipes are close-on-exec, so that a second child
// never inherits the first one's pipes (which would keep its input open after closeInput).
#include "platform/ChildProcess.h"
#include "platform/LineBuffer.h"
#include "platform/posix/SystemCalls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char **environ;

namespace platform {
namespace {

namespace sys = posix::sys;

using Clock = std::chrono::steady_clock;

void closeFd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The time left until `deadline` in milliseconds for poll, or -1 for no limit.
int remainingMs(bool limited, Clock::time_point deadline) {
  if (!limited)
    return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One output stream of the child with what has been read of it but not yet returned as a line.
struct Stream {
  int fd = -1;
  LineBuffer buffer;
  bool ended = false;

  bool readLine(std::string &line, int timeoutMs) {
    const bool limited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (buffer.takeLine(line))
        return true;
      // A last line without a break still counts; after it, the end of output.
      if (ended || fd < 0)
        return buffer.takeRest(line);
      pollfd p{fd, POLLIN, 0};
      int ready = sys::poll(&p, 1, remainingMs(limited, deadline));
      if (ready < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      if (ready == 0)
        return false;
      char chunk[4096];
      ssize_t n = sys::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
          continue;
        ended = true;
      } else if (n == 0) {
        ended = true;
      } else {
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
};

int exitCodeOf(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  return -1;
}

// Writes to a pipe whose reader is gone must fail with EPIPE rather than end this process.
// Pipes know no MSG_NOSIGNAL, and ignoring SIGPIPE for the whole process would change the
// behaviour of code that is not ours; so the calling thread blocks SIGPIPE around the write and
// takes back the signal that the write raised, if any.
class SigpipeBlock {
public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (raised_ && !wasPending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock &) = delete;
  SigpipeBlock &operator=(const SigpipeBlock &) = delete;
  void raised() { raised_ = true; }

private:
  sigset_t old_;
  bool wasPending_ = false;
  bool raised_ = false;
};

} // namespace

struct ChildProcess::State {
  pid_t pid = -1;
  int input = -1;
  Stream output;
  Stream errors;
  bool reaped = false;
  int exitCode = -1;

  ~State() {
    closeFd(input);
    closeFd(output.fd);
    closeFd(errors.fd);
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (sys::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess &&) noexcept = default;
ChildProcess &ChildProcess::operator=(ChildProcess &&) noexcept = default;
ChildProcess::~ChildProcess() = default;

ChildProcess
ChildProcess::spawn(const std::vector<std::string> &argv,
                    const std::vector<std::pair<std::string, std::string>> &environment,
                    Error *error) {
  ChildProcess child;
  if (argv.empty()) {
    fail(error, "posix_spawn", EINVAL, "no program");
    return child;
  }

  // [0] read, [1] write. Every end is close-on-exec; the child's ends reach it through dup2 in the
  // file actions, which clears the flag on the copy.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int *fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]})
      closeFd(*fd);
  };
  if (sys::pipe2(in, O_CLOEXEC) < 0 || sys::pipe2(out, O_CLOEXEC) < 0 ||
      sys::pipe2(err, O_CLOEXEC) < 0) {
    int code = errno;
    closeAll();
    fail(error, "pipe2", code, argv[0]);
    return child;
  }

  std::vector<std::string> env;
  for (char **entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto &pair : environment)
      overridden = overridden || pair.first == name;
    if (!overridden)
      env.push_back(std::move(text));
  }
  for (const auto &pair : environment)
    env.push_back(pair.first + "=" + pair.second);

  std::vector<char *> args, envp;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  for (std::string &entry : env)
    envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // The child starts with default signal handling and nothing blocked, whatever this process
  // (or a test framework) did with SIGPIPE and friends: ignored signals survive exec otherwise.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = sys::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    closeAll();
    fail(error, "posix_spawn", rc, argv[0]);
    return child;
  }

  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  child.state_ = std::make_unique<State>();
  child.state_->pid = pid;
  child.state_->input = in[1];
  child.state_->output.fd = out[0];
  child.state_->errors.fd = err[0];
  return child;
}

bool ChildProcess::write(const std::string &text) {
  if (!state_ || state_->input < 0)
    return false;
  SigpipeBlock block;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = sys::write(state_->input, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EPIPE)
        block.raised();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (state_)
    closeFd(state_->input);
}

bool ChildProcess::readLine(std::string &line, int timeoutMs) {
  return state_ && state_->output.readLine(line, timeoutMs);
}

bool ChildProcess::readErrorLine(std::string &line, int timeoutMs) {
  return state_ && state_->errors.readLine(line, timeoutMs);
}

void ChildProcess::kill() {
  if (state_ && state_->pid > 0 && !state_->reaped)
    ::kill(state_->pid, SIGKILL);
}

bool ChildProcess::interrupt() {
  return state_ && state_->pid > 0 && !state_->reaped && ::kill(state_->pid, SIGINT) == 0;
}

bool ChildProcess::suspend() {
  return state_ && state_->pid > 0 && !state_->reaped && ::kill(state_->pid, SIGSTOP) == 0;
}

bool ChildProcess::resume() {
  return state_ && state_->pid > 0 && !state_->reaped && ::kill(state_->pid, SIGCONT) == 0;
}

int ChildProcess::wait(int timeoutMs) {
  if (!state_)
    return -1;
  State &s = *state_;
  if (s.reaped)
    return s.exitCode;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // There is no waitpid with a time-out; poll with a short, growing sleep instead.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t done = sys::waitpid(s.pid, &status, timeoutMs < 0 ? 0 : WNOHANG);
    if (done == s.pid) {
      s.reaped = true;
      s.exitCode = exitCodeOf(status);
      return s.exitCode;
    }
    if (done < 0 && errno != EINTR)
      return -1;
    if (done == 0) {
      if (Clock::now() >= deadline)
        return -1;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
}

int ChildProcess::pid() const { return state_ ? static_cast<int>(state_->pid) : -1; }

} // namespace platform
