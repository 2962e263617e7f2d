// The windows of the session as every process sees them: handles from a counter of the session
// (never reused), an OFD lock on byte <handle> of the file "windows" that the owning process holds
// while the window lives, the owner's process id at 4 * <handle> of the file "owners", and the
// sweep of the files that dead windows left. Also this process's own windows, with their owning
// thread and procedure. Private to the POSIX backend.
#pragma once

#include "platform/Error.h"
#include "platform/Window.h"
#include "platform/posix/Mailbox.h"
#include "platform/posix/Posix.h"
#include "platform/posix/Session.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace platform::posix {

constexpr WindowHandle kLastHandle = 2147483647;

struct WindowRecord {
  std::thread::id owner;
  WindowProc proc;
};

// The windows of this process. Never destroyed: windows of other threads may outlive static
// clean-up.
struct OwnWindows {
  std::mutex mutex;
  std::unordered_map<WindowHandle, WindowRecord> windows;
  Fd liveness; // "windows": byte H is write-locked while this process's window H lives
};
OwnWindows &ownWindows();

// This process's id, kept (getpid is a system call) and taken anew in a forked child.
std::uint32_t ownPid();

// "w.<handle>" (kind 'w', the mailbox's locator) or "d.<handle>" (kind 'd', the doorbell).
std::string windowFileName(char kind, WindowHandle window);

// The liveness file, opened once per process; -1 with errno when it cannot be.
int livenessFd(const SessionDirectory &dir);
// Takes (F_WRLCK) or gives up (F_UNLCK) the liveness lock of `window`.
bool lockWindowByte(int fd, WindowHandle window, short type);
// The owners file, opened once per process; -1 when it cannot be.
int ownersFd(const SessionDirectory &dir);

// Whether some process holds `window` live. Any thread.
bool isLive(const SessionDirectory &dir, WindowHandle window);
// Removes the files of `window` once the session lock shows it dead; keeps errno.
void removeDeadFiles(const SessionDirectory &dir, WindowHandle window);
// Once per process, at its first window: the files of every dead window of the session go.
void removeFilesOfDeadWindows(const SessionDirectory &dir);
// Under the session lock: the next handle, made live (locked in `liveness`) before anyone can see
// it, its owner recorded. 0, with `error` filled, on failure.
WindowHandle takeHandle(const SessionDirectory &dir, int liveness, Error *error);

// Maps a mailbox's memory for reading and writing; null, with errno, when it cannot be.
Mailbox *mapMailbox(int fd);
// Unmaps what mapMailbox mapped; null is no mailbox.
void unmapMailbox(Mailbox *mailbox);

} // namespace platform::posix
