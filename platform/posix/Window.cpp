// Windows on POSIX: a handle from a counter of the session (never reused), a mailbox "w.<handle>"
// that posters map and push records into, a FIFO "d.<handle>" that they ring only when the owner
// is about to sleep, and an OFD byte-range lock on byte <handle> of the file "windows" that the
// owning process holds while the window lives, so that any process can ask whether it does; the
// file "owners" records at 4 * <handle> the process id of the window's owner.
#include "platform/Window.h"
#include "platform/Faults.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"
#include "platform/posix/ThreadState.h"

#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>

namespace platform {
namespace {

using posix::Fd;
using posix::retryOnEintr;

constexpr WindowHandle kLastHandle = 2147483647;
// Mailboxes a process keeps mapped for posting; the least recently used one goes beyond this.
constexpr std::size_t kCachedTargets = 256;

// What a WindowProc points to: every procedure is one of these, so reading, replacing and calling
// procedures works the same for the default procedure and for object instances.
struct ProcRecord {
  ObjectMethod method; // null: the default procedure, which handles nothing and returns 0
  void *object;
};
ProcRecord defaultProc{nullptr, nullptr};

struct WindowRecord {
  std::thread::id owner;
  WindowProc proc;
};

struct Process {
  std::mutex mutex;
  std::unordered_map<WindowHandle, WindowRecord> windows;
  Fd liveness; // "windows": byte H is write-locked while this process's window H lives
};

Process &process() {
  static Process *p = new Process; // never destroyed: windows of other threads may outlive it
  return *p;
}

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

std::uint32_t ownPid() { return cachedPid(); }

std::string fileOf(char kind, WindowHandle window) {
  char name[16];
  std::snprintf(name, sizeof name, "%c.%u", kind, static_cast<unsigned>(window));
  return name;
}

// The liveness file, opened once per process: its OFD locks belong to this open file description
// and so end with the process.
int livenessFd(const posix::SessionDirectory &dir) {
  Process &p = process();
  std::lock_guard<std::mutex> guard(p.mutex);
  if (!p.liveness)
    p.liveness.reset(posix::openInSession(dir, "windows", O_RDWR | O_CREAT));
  return p.liveness.get();
}

bool lockByte(int fd, WindowHandle window, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(window);
  lock.l_len = 1;
  return retryOnEintr([&] { return posix::sys::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// The owner's record: written before the window goes live, never rewritten, as handles are never
// reused. A sparse file: only the pages of handles in use take room.
int ownersFd(const posix::SessionDirectory &dir) {
  static const int fd = posix::openInSession(dir, "owners", O_RDWR | O_CREAT);
  return fd;
}

bool isLive(const posix::SessionDirectory &dir, WindowHandle window) {
  Process &p = process();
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
  return retryOnEintr([&] { return posix::sys::fcntl(fd, F_OFD_GETLK, &lock); }) == 0 &&
         lock.l_type != F_UNLCK;
}

// A window whose owner died leaves its files; they go once the session lock shows it still dead.
// A window being made takes its lock under the session lock before its files exist, so this never
// removes the files of a live one.
void removeDeadFiles(const posix::SessionDirectory &dir, WindowHandle window) {
  const int saved = errno;
  posix::SessionLock lock;
  if (lock.acquire(nullptr) && !isLive(dir, window)) {
    posix::sys::unlinkat(dir.fd(), fileOf('w', window).c_str(), 0);
    posix::sys::unlinkat(dir.fd(), fileOf('d', window).c_str(), 0);
  }
  errno = saved;
}

// Under the session lock: the next handle, and the window live under it before anyone can see it.
WindowHandle takeHandle(const posix::SessionDirectory &dir, int liveness, Error *error) {
  posix::SessionLock lock;
  if (!lock.acquire(error))
    return 0;
  Fd counter(posix::openInSession(dir, "counter", O_RDWR | O_CREAT));
  if (!counter) {
    posix::failWith(error, "openat", errno, dir.path() + "/counter");
    return 0;
  }
  std::uint32_t last = 0;
  if (retryOnEintr([&] { return posix::sys::pread(counter.get(), &last, sizeof last, 0); }) < 0) {
    posix::failWith(error, "pread", errno, dir.path() + "/counter");
    return 0;
  }
  if (last >= kLastHandle) {
    posix::failWith(error, "window handle", EOVERFLOW,
                    "every handle up to 2147483647 of the session was used");
    return 0;
  }
  const std::uint32_t next = last + 1;
  if (retryOnEintr([&] { return posix::sys::pwrite(counter.get(), &next, sizeof next, 0); }) !=
      static_cast<ssize_t>(sizeof next)) {
    posix::failWith(error, "pwrite", errno, dir.path() + "/counter");
    return 0;
  }
  const std::uint32_t pid = ownPid();
  const int owners = ownersFd(dir);
  const auto at = static_cast<off_t>(next) * 4;
  if (owners < 0 || retryOnEintr([&] {
                      return posix::sys::pwrite(owners, &pid, sizeof pid, at);
                    }) != static_cast<ssize_t>(sizeof pid)) {
    posix::failWith(error, "pwrite", errno, dir.path() + "/owners");
    return 0;
  }
  if (!lockByte(liveness, next, F_WRLCK)) {
    posix::failWith(error, "fcntl", errno, dir.path() + "/windows");
    return 0;
  }
  return next;
}

posix::Mailbox *mapMailbox(int fd) {
  void *at =
      posix::sys::mmap(nullptr, posix::kMailboxSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : static_cast<posix::Mailbox *>(at);
}

void unmapMailbox(posix::Mailbox *mailbox) {
  if (mailbox)
    ::munmap(mailbox, posix::kMailboxSize);
}

// A window's mailbox and doorbell as a poster keeps them.
struct Target {
  WindowHandle handle = 0;
  posix::Mailbox *mailbox = nullptr;
  Fd doorbell;
  Target() = default;
  Target(Target &&other) noexcept
      : handle(other.handle), mailbox(std::exchange(other.mailbox, nullptr)),
        doorbell(std::move(other.doorbell)) {}
  ~Target() { unmapMailbox(mailbox); }
};

// The mailboxes this process posts to, most recently used first.
struct Targets {
  std::mutex mutex;
  std::list<Target> order;
  std::unordered_map<WindowHandle, std::list<Target>::iterator> byHandle;

  void forget(std::list<Target>::iterator it) {
    byHandle.erase(it->handle);
    order.erase(it);
  }
};

Targets &targets() {
  static Targets *t = new Targets; // never destroyed: posts may come from threads at exit
  return *t;
}

// Maps the mailbox of `window` and opens its doorbell. False, with nothing kept, when the window
// is gone (its files removed if its owner died) or its mailbox is not one.
bool openTarget(const posix::SessionDirectory &dir, WindowHandle window, Target &target) {
  Fd fd(posix::openInSession(dir, fileOf('w', window), O_RDWR));
  if (!fd) {
    if (errno == ENOENT)
      errno = EINVAL; // no such window, as on Windows
    return false;
  }
  struct stat st;
  if (posix::sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(posix::kMailboxSize)) {
    errno = EINVAL;
    return false;
  }
  posix::Mailbox *mailbox = mapMailbox(fd.get());
  if (!mailbox)
    return false;
  target.handle = window;
  target.mailbox = mailbox;
  const bool live = isLive(dir, window);
  if (!live)
    removeDeadFiles(dir, window);
  if (!live || !posix::validMailbox(*mailbox, window)) {
    errno = EINVAL;
    return false;
  }
  // Read and write: a FIFO with a reader never raises SIGPIPE, and this end counts as one.
  target.doorbell.reset(posix::openInSession(dir, fileOf('d', window), O_RDWR | O_NONBLOCK));
  return static_cast<bool>(target.doorbell);
}

} // namespace

namespace posix {

bool posterAlive(std::uint32_t pid) {
  if (pid == ownPid())
    return true;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace posix

WindowHandle createWindow(const WindowParams &, Error *error) {
  int code = 0;
  if (injectedFault(Service::WindowCreate, &code)) {
    posix::failWith(error, "openat", code);
    return 0;
  }
  const posix::SessionDirectory *dir = posix::session(error);
  if (!dir)
    return 0;
  const int liveness = livenessFd(*dir);
  if (liveness < 0) {
    posix::failWith(error, "openat", errno, dir->path() + "/windows");
    return 0;
  }
  const WindowHandle window = takeHandle(*dir, liveness, error);
  if (window == 0)
    return 0;

  const std::string mailboxName = fileOf('w', window), doorbellName = fileOf('d', window);
  posix::Mailbox *mailbox = nullptr;
  auto fail = [&](const char *call, const std::string &file) -> WindowHandle {
    const int saved = errno;
    unmapMailbox(mailbox);
    posix::sys::unlinkat(dir->fd(), mailboxName.c_str(), 0);
    posix::sys::unlinkat(dir->fd(), doorbellName.c_str(), 0);
    lockByte(liveness, window, F_UNLCK);
    posix::failWith(error, call, saved, dir->path() + "/" + file);
    return 0;
  };
  Fd file(posix::openInSession(*dir, mailboxName, O_RDWR | O_CREAT | O_EXCL));
  if (!file)
    return fail("openat", mailboxName);
  // Reserved in full, so that a full tmpfs fails here and never as SIGBUS in a poster.
  if (const int reserved = posix::sys::posix_fallocate(file.get(), 0, posix::kMailboxSize);
      reserved != 0) {
    errno = reserved;
    return fail("posix_fallocate", mailboxName);
  }
  mailbox = mapMailbox(file.get());
  if (!mailbox)
    return fail("mmap", mailboxName);
  if (posix::sys::mkfifoat(dir->fd(), doorbellName.c_str(), 0600) != 0)
    return fail("mkfifoat", doorbellName);
  Fd doorbell(posix::openInSession(*dir, doorbellName, O_RDWR | O_NONBLOCK));
  if (!doorbell)
    return fail("openat", doorbellName);
  posix::initMailbox(*mailbox, ownPid(), window);
  {
    Process &p = process();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.windows[window] = WindowRecord{std::this_thread::get_id(), &defaultProc};
  }
  posix::ThreadState &state = posix::threadState();
  // From here on the thread's list owns the mapping and the doorbell.
  state.windows.push_back(posix::ThreadWindow{window, mailbox, doorbell.release(), 0, false});
  return window;
}

namespace posix {

ThreadState &threadState() {
  thread_local ThreadState state;
  return state;
}

ThreadState::~ThreadState() {
  while (!windows.empty())
    if (!destroyThreadWindow(*this, windows.back().handle))
      windows.pop_back();
}

bool destroyThreadWindow(ThreadState &state, WindowHandle window) {
  Process &p = process();
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    auto found = p.windows.find(window);
    if (found == p.windows.end() || found->second.owner != std::this_thread::get_id())
      return false;
    p.windows.erase(found);
  }
  const SessionDirectory *dir = session();
  for (auto it = state.windows.begin(); it != state.windows.end(); ++it)
    if (it->handle == window) {
      closeMailbox(*it->mailbox); // posters that keep it mapped fail from here on
      unmapMailbox(it->mailbox);
      ::close(it->doorbell);
      state.windows.erase(it);
      break;
    }
  posix::sys::unlinkat(dir->fd(), fileOf('w', window).c_str(), 0);
  posix::sys::unlinkat(dir->fd(), fileOf('d', window).c_str(), 0);
  lockByte(p.liveness.get(), window, F_UNLCK);
  // As on Windows, what was posted to a window dies with it.
  std::erase_if(state.queue, [&](const Delivered &d) { return d.message.window == window; });
  return true;
}

} // namespace posix

bool destroyWindow(WindowHandle window) {
  return posix::destroyThreadWindow(posix::threadState(), window);
}

bool isWindow(WindowHandle window) {
  if (window == 0 || window > kLastHandle)
    return false;
  const posix::SessionDirectory *dir = posix::session();
  if (!dir)
    return false;
  if (isLive(*dir, window))
    return true;
  // Dead: what a killed owner left goes now, so that pruning a participant clears it away.
  struct stat st;
  if (posix::sys::fstatat(dir->fd(), fileOf('w', window).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
      posix::sys::fstatat(dir->fd(), fileOf('d', window).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    removeDeadFiles(*dir, window);
  return false;
}

std::uint32_t windowProcessId(WindowHandle window) {
  if (!isWindow(window))
    return 0;
  const posix::SessionDirectory *dir = posix::session();
  const int fd = dir ? ownersFd(*dir) : -1;
  const auto at = static_cast<off_t>(window) * 4;
  std::uint32_t pid = 0;
  if (fd < 0 || retryOnEintr([&] { return posix::sys::pread(fd, &pid, sizeof pid, at); }) !=
                    static_cast<ssize_t>(sizeof pid))
    return 0;
  return pid;
}

WindowProc getWindowProc(WindowHandle window) {
  Process &p = process();
  std::lock_guard<std::mutex> guard(p.mutex);
  auto found = p.windows.find(window);
  return found == p.windows.end() ? nullptr : found->second.proc;
}

bool setWindowProc(WindowHandle window, WindowProc proc, WindowProc *previous, Error *error) {
  int code = 0;
  if (injectedFault(Service::WindowSubclass, &code))
    return posix::failWith(error, "setWindowProc", code, std::to_string(window));
  Process &p = process();
  std::lock_guard<std::mutex> guard(p.mutex);
  auto found = p.windows.find(window);
  if (found == p.windows.end())
    return posix::failWith(error, "setWindowProc", ENOENT,
                           "no window " + std::to_string(window) + " of this process");
  WindowProc old = std::exchange(found->second.proc, proc);
  if (previous)
    *previous = old;
  return true;
}

LResult callWindowProc(WindowProc proc, WindowHandle, std::uint32_t msg, WParam wParam,
                       LParam lParam) {
  const auto *record = static_cast<const ProcRecord *>(proc);
  if (!record || !record->method)
    return 0;
  Message message{msg, wParam, lParam, 0};
  record->method(record->object, message);
  return message.result;
}

WindowProc makeObjectInstance(ObjectMethod method, void *object) {
  int code = 0;
  if (injectedFault(Service::InstanceMake, &code)) {
    errno = code;
    return nullptr;
  }
  auto *record = new (std::nothrow) ProcRecord{method, object};
  if (!record)
    errno = ENOMEM;
  return record;
}

void freeObjectInstance(WindowProc instance) {
  if (instance != &defaultProc)
    delete static_cast<ProcRecord *>(instance);
}

bool postMessage(WindowHandle window, std::uint32_t msg, WParam wParam, LParam lParam) {
  int code = 0;
  if (injectedFault(Service::MessagePost, &code)) {
    errno = code;
    return false;
  }
  const posix::SessionDirectory *dir = posix::session();
  if (!dir)
    return false;
  if (window == 0 || window > kLastHandle) {
    errno = EINVAL;
    return false;
  }
  Targets &cache = targets();
  std::lock_guard<std::mutex> guard(cache.mutex);
  auto found = cache.byHandle.find(window);
  if (found != cache.byHandle.end()) {
    cache.order.splice(cache.order.begin(), cache.order, found->second);
  } else {
    Target target;
    if (!openTarget(*dir, window, target))
      return false;
    cache.order.push_front(std::move(target));
    cache.byHandle[window] = cache.order.begin();
    if (cache.order.size() > kCachedTargets)
      cache.forget(std::prev(cache.order.end()));
  }
  Target &target = cache.order.front();
  const posix::Push pushed =
      posix::pushMessage(*target.mailbox, ownPid(), msg, static_cast<std::uint64_t>(wParam),
                         static_cast<std::uint64_t>(lParam));
  switch (pushed) {
  case posix::Push::Accepted:
  case posix::Push::Merged:
    break;
  case posix::Push::Full:
    // A ring nobody takes from: perhaps its owner died awake. Only now is that worth a call.
    if (!isLive(*dir, window)) {
      cache.forget(cache.order.begin());
      removeDeadFiles(*dir, window);
      errno = EINVAL;
    } else {
      errno = EAGAIN;
    }
    return false;
  case posix::Push::Refused:
    cache.forget(cache.order.begin()); // closed: the window is gone
    errno = EINVAL;
    return false;
  case posix::Push::Abandoned:
    return false;
  }
  if (posix::mailboxArmed(*target.mailbox)) {
    const char ring = 1;
    // A full FIFO (EAGAIN) already wakes its owner; any other failure leaves the record, which
    // the owner takes at its next look.
    if (retryOnEintr([&] { return posix::sys::write(target.doorbell.get(), &ring, 1); }) < 0 &&
        errno == EAGAIN && !isLive(*dir, window)) {
      cache.forget(cache.order.begin());
      removeDeadFiles(*dir, window);
      errno = EINVAL;
      return false;
    }
  }
  return true;
}

} // namespace platform
