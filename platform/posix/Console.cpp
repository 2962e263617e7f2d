// Stop requests on POSIX: a handler of SIGINT and SIGTERM that sets a flag, installed without
// SA_RESTART so that a wait in progress returns to look at it. The handler also writes to a pipe
// that the message loop's waits watch: a signal that lands between a loop's look at the flag and
// its poll would otherwise wait for the next message.
#include "platform/Console.h"
#include "platform/posix/Posix.h"
#include "platform/posix/SystemCalls.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

std::atomic<bool> stopping{false};
std::atomic<int> signalNumber{0};
std::atomic<int> wakeWrite{-1}, wakeRead{-1};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

extern "C" void onStopSignal(int signal) {
  const int saved = errno;
  int expected = 0;
  signalNumber.compare_exchange_strong(expected, signal); // the first one counts
  stopping.store(true);
  const int fd = wakeWrite.load();
  if (fd >= 0) {
    const char byte = 1;
    // Directly: nothing but the call itself belongs in a signal handler. A full pipe is
    // readable anyway.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

void install(std::initializer_list<int> signals) {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : signals)
    posix::sys::sigaction(signal, &action, nullptr);
  // A reader that went away (`quendar watch MAP | head -1`) must end the tool through its own
  // way out, which leaves the map, not through the signal.
  std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

namespace posix {
int stopDescriptor() { return wakeRead.load(); }
} // namespace posix

void catchStopRequests() { install({SIGINT, SIGTERM}); }

void catchEndSignals() {
  int fds[2];
  if (wakeRead.load() < 0 && posix::sys::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead.store(fds[0]);
    wakeWrite.store(fds[1]);
  }
  install({SIGINT, SIGTERM, SIGHUP});
}

int stopSignal() { return signalNumber.load(); }

bool stopRequested() { return stopping.load(); }

bool standardOutputIsTerminal() { return ::isatty(1) == 1; }

void showTypedKeys(bool shown) {
  termios mode;
  if (::tcgetattr(0, &mode) != 0 || ((mode.c_lflag & ECHO) != 0) == shown)
    return;
  mode.c_lflag = shown ? (mode.c_lflag | ECHO) : (mode.c_lflag & ~tcflag_t{ECHO});
  ::tcsetattr(0, TCSANOW, &mode);
}

void binaryStandardStreams() {}

} // namespace platform
