// The waits every socket backend shares: bounded, and in slices that ask the caller's stop.
#include "bridge/Socket.h"

#include <algorithm>
#include <chrono>

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long a stop can go unnoticed while a slice waits.
constexpr int kSliceMs = 100;

} // namespace

bool waitInSlices(const std::function<bool(int)> &slice, int timeoutMs, const Stop &stop,
                  bool &stopped) {
  stopped = false;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Asked before the time is checked, so a stop is reported as such even when the time has run
    // out too.
    if (stop && stop()) {
      stopped = true;
      return false;
    }
    // Rounded up, so that a last 0.4 ms becomes a slice of 1 ms instead of an early time-out. A
    // wait of 250 ms runs as slices of about 100, 100 and 50; one of 0 calls no slice.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0)
      return false;
    if (slice(static_cast<int>(std::min<decltype(left)>(left, kSliceMs))))
      return true;
  }
}

bool waitFor(Socket &socket, bool forWriting, int timeoutMs, const Stop &stop, bool &stopped) {
  return waitInSlices([&](int sliceMs) { return socket.wait(forWriting, sliceMs); }, timeoutMs,
                      stop, stopped);
}

} // namespace bridge
