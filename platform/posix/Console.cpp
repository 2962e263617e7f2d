// Stop requests on POSIX: a handler of SIGINT and SIGTERM that sets a flag, installed without
// SA_RESTART so that a wait in progress returns to look at it.
#include "platform/Console.h"
#include "platform/posix/SystemCalls.h"

#include <atomic>
#include <csignal>
#include <signal.h>

namespace platform {
namespace {

std::atomic<bool> stopping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onStopSignal(int) { stopping.store(true); }

} // namespace

void catchStopRequests() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  posix::sys::sigaction(SIGINT, &action, nullptr);
  posix::sys::sigaction(SIGTERM, &action, nullptr);
  // A reader that went away (`quendar watch MAP | head -1`) must end the tool through its own
  // way out, which leaves the map, not through the signal.
  std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopping.load(); }

void binaryStandardStreams() {}

} // namespace platform
