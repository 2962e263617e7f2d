// Each thread's windows and queue of retrieved messages, kept by Window.cpp (which also ends them
// with the thread) and drained from their mailboxes by MessageLoop.cpp. Private to the POSIX
// backend.
#pragma once

#include "platform/MessageLoop.h"
#include "platform/Window.h"
#include "platform/posix/Mailbox.h"
#include "platform/posix/Posix.h"
#include "platform/posix/Session.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace platform::posix {

// At most this many messages wait in a thread's queue, as on Windows; beyond it they stay in the
// rings, and posts that find a ring full are refused.
constexpr std::size_t kThreadQueueLimit = 10000;

// A window of the calling thread, as its message loop sees it.
struct ThreadWindow {
  WindowHandle handle;
  Mailbox *mailbox;   // its own mapping of the mailbox's memory
  int memory;         // that memory, a sealed memfd that "w.<handle>" tells posters how to open
  int doorbell;       // "d.<handle>", open for reading and writing, non-blocking
  std::uint64_t head; // the next ring position to take
  bool rung;          // the doorbell woke the last wait: empty it before the next one
  // Waited on alone (dispatchWindowMessages, waitForWindowMessage): always armed, its doorbell
  // emptied only by its own dispatch or wait.
  bool pollable = false;
  // Its descriptor was handed out (windowDescriptor): whoever polls it calls the dispatch when it
  // is readable, so each dispatch empties the doorbell.
  bool polledOutside = false;
};

// The calling thread's windows and its queue of retrieved messages. Windows left when the thread
// ends are destroyed then, as on Windows.
struct ThreadState {
  std::vector<ThreadWindow> windows;
  std::deque<Delivered> queue;
  ~ThreadState();
};
ThreadState &threadState();

// Destroys a window of the thread whose state this is. False when it is not one of them.
bool destroyThreadWindow(ThreadState &state, WindowHandle window);

// Moves what has arrived in the calling thread's mailboxes into its queue, as far as the queue
// has room. No system call unless a poster died in the middle of a post.
void drainWindows(ThreadState &state);

// Whether a poster's process still runs (its own always does).
bool posterAlive(std::uint32_t pid);

// What "w.<handle>" holds: where the owner keeps its mailbox's memory open, so that a poster can
// open the same memory through /proc. Written once, before the window is used.
struct MailboxLocator {
  std::uint32_t magic;
  std::uint32_t handle;
  std::uint32_t pid;
  std::int32_t fd;
};

// Opens the memory of the mailbox of `window` for reading and writing: -1 with errno, and `error`
// filled with the call, the file and what is wrong with it, when the locator is missing (ENOENT) or
// cannot be read, and EINVAL when it is not a regular file of this user holding a locator of this
// window, or what it names is not a mailbox sealed against shrinking. Any thread; exported for the
// tests.
PLATFORM_API int openMailboxMemory(const SessionDirectory &dir, WindowHandle window,
                                   Error *error = nullptr);

} // namespace platform::posix
