// Which windows of the session live, and whose they are: the handle counter, the liveness locks,
// the owners' record, and the sweep of the files of windows whose owners died. A question about
// liveness is one fcntl; nothing here maps or opens a window's mailbox or doorbell.
#include "platform/posix/WindowRegistry.h"
#include "platform/posix/SystemCalls.h"
#include "platform/posix/ThreadState.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <vector>

namespace platform::posix {
namespace {

// Kept, since getpid is a system call, and taken anew in a forked child, whose posts must not
// claim slots in its parent's name.
std::uint32_t &cachedPid() {
  static std::uint32_t pid = [] {
    ::pthread_atfork(nullptr, nullptr,
                     [] { cachedPid() = static_cast<std::uint32_t>(::getpid()); });
    return static_cast<std::uint32_t>(::getpid());
  }();
  return pid;
}

} // namespace

OwnWindows &ownWindows() {
  static OwnWindows *p = new OwnWindows; // never destroyed: windows of other threads may outlive it
  return *p;
}

std::uint32_t ownPid() { return cachedPid(); }

std::string windowFileName(char kind, WindowHandle window) {
  char name[16];
  std::snprintf(name, sizeof name, "%c.%u", kind, static_cast<unsigned>(window));
  return name;
}

// The liveness file, opened once per process: its OFD locks belong to this open file description
// and so end with the process.
int livenessFd(const SessionDirectory &dir) {
  OwnWindows &p = ownWindows();
  std::lock_guard<std::mutex> guard(p.mutex);
  if (!p.liveness)
    p.liveness.reset(openInSession(dir, "windows", O_RDWR | O_CREAT));
  return p.liveness.get();
}

bool lockWindowByte(int fd, WindowHandle window, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(window);
  lock.l_len = 1;
  return retryOnEintr([&] { return sys::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// The owner's record: written before the window goes live, never rewritten, as handles are never
// reused. A sparse file: only the pages of handles in use take room.
int ownersFd(const SessionDirectory &dir) {
  static const int fd = openInSession(dir, "owners", O_RDWR | O_CREAT);
  return fd;
}

bool isLive(const SessionDirectory &dir, WindowHandle window) {
  OwnWindows &p = ownWindows();
  {
    // Our own windows: the lock query below cannot see locks of our own open file description.
    std::lock_guard<std::mutex> guard(p.mutex);
    if (p.windows.count(window) != 0)
      return true;
  }
  const int fd = livenessFd(dir);
  if (fd < 0)
    return false;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(window);
  lock.l_len = 1;
  return retryOnEintr([&] { return sys::fcntl(fd, F_OFD_GETLK, &lock); }) == 0 &&
         lock.l_type != F_UNLCK;
}

// A window whose owner died leaves its files; they go once the session lock shows it still dead.
// A window being made takes its lock under the session lock before its files exist, so this never
// removes the files of a live one.
void removeDeadFiles(const SessionDirectory &dir, WindowHandle window) {
  const int saved = errno;
  SessionLock lock;
  if (lock.acquire(nullptr) && !isLive(dir, window)) {
    sys::unlinkat(dir.fd(), windowFileName('w', window).c_str(), 0);
    sys::unlinkat(dir.fd(), windowFileName('d', window).c_str(), 0);
  }
  errno = saved;
}

// The files of windows whose owners died. A participant's are found at the next post or pruning
// join, but a process killed before it joined a map is in no participant list, and nobody would
// ever look at its window again: so each process, as it makes its first window, looks at every
// window file of the session once.
void removeFilesOfDeadWindows(const SessionDirectory &dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const int saved = errno;
    std::vector<std::string> files;
    if (sessionFileNames(dir, files)) {
      std::vector<WindowHandle> dead;
      for (const std::string &file : files) {
        const char *name = file.c_str();
        if ((name[0] != 'w' && name[0] != 'd') || name[1] != '.')
          continue;
        char *end = nullptr;
        errno = 0;
        const unsigned long handle = std::strtoul(name + 2, &end, 10);
        if (errno == 0 && *end == '\0' && end != name + 2 && handle > 0 && handle <= kLastHandle &&
            !isLive(dir, static_cast<WindowHandle>(handle)))
          dead.push_back(static_cast<WindowHandle>(handle));
      }
      std::sort(dead.begin(), dead.end());
      dead.erase(std::unique(dead.begin(), dead.end()), dead.end());
      for (WindowHandle window : dead)
        removeDeadFiles(dir, window); // looks again under the session lock
    }
    errno = saved;
  });
}

WindowHandle takeHandle(const SessionDirectory &dir, int liveness, Error *error) {
  SessionLock lock;
  if (!lock.acquire(error))
    return 0;
  Fd counter(openInSession(dir, "counter", O_RDWR | O_CREAT));
  if (!counter) {
    failWith(error, "openat", errno, dir.path() + "/counter");
    return 0;
  }
  std::uint32_t last = 0;
  if (retryOnEintr([&] { return sys::pread(counter.get(), &last, sizeof last, 0); }) < 0) {
    failWith(error, "pread", errno, dir.path() + "/counter");
    return 0;
  }
  if (last >= kLastHandle) {
    failWith(error, "window handle", EOVERFLOW,
             "every handle up to 2147483647 of the session was used");
    return 0;
  }
  const std::uint32_t next = last + 1;
  if (retryOnEintr([&] { return sys::pwrite(counter.get(), &next, sizeof next, 0); }) !=
      static_cast<ssize_t>(sizeof next)) {
    failWith(error, "pwrite", errno, dir.path() + "/counter");
    return 0;
  }
  const std::uint32_t pid = ownPid();
  const int owners = ownersFd(dir);
  const auto at = static_cast<off_t>(next) * 4;
  if (owners < 0 || retryOnEintr([&] { return sys::pwrite(owners, &pid, sizeof pid, at); }) !=
                        static_cast<ssize_t>(sizeof pid)) {
    failWith(error, "pwrite", errno, dir.path() + "/owners");
    return 0;
  }
  if (!lockWindowByte(liveness, next, F_WRLCK)) {
    failWith(error, "fcntl", errno, dir.path() + "/windows");
    return 0;
  }
  return next;
}

Mailbox *mapMailbox(int fd) {
  void *at = sys::mmap(nullptr, kMailboxSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<Mailbox *>(at);
}

void unmapMailbox(Mailbox *mailbox) {
  if (mailbox)
    ::munmap(mailbox, kMailboxSize);
}

bool posterAlive(std::uint32_t pid) {
  if (pid == ownPid())
    return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace platform::posix
