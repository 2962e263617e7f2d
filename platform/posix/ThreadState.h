// Each thread's windows and queue of retrieved messages, kept by Window.cpp (which also ends them
// with the thread) and drained by MessageLoop.cpp, and the records posts travel in. Private to the
// POSIX backend.
#pragma once

#include "platform/MessageLoop.h"
#include "platform/Window.h"
#include "platform/posix/Posix.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace platform::posix {

// What travels in one datagram, and in one record of an overflow file: fixed-width fields, so a
// 32-bit and a 64-bit process would read each other.
struct Packet {
  std::uint32_t msg;
  std::uint32_t reserved;
  std::uint64_t wParam;
  std::int64_t lParam;
};
static_assert(sizeof(Packet) == 24);

// The overflow file "o.<handle>": messages that did not fit into the window's datagram queue.
// Changed only under a flock of the file itself.
struct OverflowHeader {
  std::uint32_t count;
  std::uint32_t reserved;
};
constexpr std::uint32_t kOverflowRecords = 1024;
constexpr off_t kOverflowSize =
    static_cast<off_t>(sizeof(OverflowHeader) + kOverflowRecords * sizeof(Packet));

// A window of the calling thread, as its message loop sees it.
struct ThreadWindow {
  WindowHandle handle;
  int socket;   // bound at "w.<handle>", non-blocking
  int overflow; // the open overflow file
};

// The calling thread's windows and its queue of retrieved messages. Windows left when the thread
// ends are destroyed then, as on Windows.
struct ThreadState {
  std::vector<ThreadWindow> windows;
  std::deque<QueuedMessage> queue;
  ~ThreadState();
};
ThreadState &threadState();

// Destroys a window of the thread whose state this is. False when it is not one of them.
bool destroyThreadWindow(ThreadState &state, WindowHandle window);

// Moves everything that has arrived for the calling thread's windows into its queue.
void drainWindows(ThreadState &state);

} // namespace platform::posix
