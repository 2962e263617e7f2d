// Windows on POSIX: a handle from a counter of the session (never reused), a mailbox in sealed
// memory that posters map (through /proc, as the file "w.<handle>" tells) and push records into, a
// FIFO "d.<handle>" that they ring only when the owner is about to sleep, and an OFD byte-range
// lock on byte <handle> of the file "windows" that the owning process holds while the window lives,
// so that any process can ask whether it does; the file "owners" records at 4 * <handle> the
// process id of the window's owner.
#include "platform/Window.h"
#include "platform/Faults.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"
#include "platform/posix/ThreadState.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

using posix::Fd;
using posix::retryOnEintr;

constexpr WindowHandle kLastHandle = 2147483647;
// Mailboxes a process keeps mapped for posting; the least recently used one goes beyond this. A
// map's participant section lists at most 666 participants (2000 bytes of one-digit handles), and
// a writer posts to all of them in turn: fewer would make every write map every mailbox anew. A
// mapping costs address space and page tables, not a descriptor.
constexpr std::size_t kCachedTargets = 1024;
// Doorbells kept open: only those of receivers that sleep are rung, and a descriptor per target
// would put a writer short of descriptors in a map of many participants. Opening one costs a
// lookup in the session directory, so a few are kept: at most a sixteenth of the descriptors the
// process may open, and never more than 32.
std::size_t cachedDoorbells() {
  static const std::size_t count = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return std::size_t{32};
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 16), 4, 32);
  }();
  return count;
}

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

// The files of windows whose owners died. A participant's are found at the next post or pruning
// join, but a process killed before it joined a map is in no participant list, and nobody would
// ever look at its window again: so each process, as it makes its first window, looks at every
// window file of the session once.
void removeFilesOfDeadWindows(const posix::SessionDirectory &dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    const int saved = errno;
    std::vector<std::string> files;
    if (posix::sessionFileNames(dir, files)) {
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

// A window's mailbox as a poster keeps it mapped.
struct Target {
  WindowHandle handle = 0;
  posix::Mailbox *mailbox = nullptr;
  Target() = default;
  Target(Target &&other) noexcept
      : handle(other.handle), mailbox(std::exchange(other.mailbox, nullptr)) {}
  ~Target() { unmapMailbox(mailbox); }
};

struct Doorbell {
  WindowHandle handle = 0;
  Fd fd;
};

// The mailboxes this process posts to, and the doorbells it rang last, most recently used first.
struct Targets {
  std::mutex mutex;
  std::list<Target> order;
  std::unordered_map<WindowHandle, std::list<Target>::iterator> byHandle;
  std::list<Doorbell> doorbells;

  void forget(std::list<Target>::iterator it) {
    forgetDoorbell(it->handle);
    byHandle.erase(it->handle);
    order.erase(it);
  }
  void forgetDoorbell(WindowHandle handle) {
    doorbells.remove_if([&](const Doorbell &d) { return d.handle == handle; });
  }
};

Targets &targets() {
  static Targets *t = new Targets; // never destroyed: posts may come from threads at exit
  return *t;
}

// What a post found: delivered, a window that does not exist (silent), or a failure to deliver.
enum class Outcome { Delivered, Gone, Failed };

Outcome gone(Error *error) {
  fail(error, "", 0);
  errno = EINVAL; // no such window, as on Windows
  return Outcome::Gone;
}

Outcome failed(Error *error, const char *call, int code, std::string detail) {
  posix::failWith(error, call, code, std::move(detail));
  return Outcome::Failed;
}

// A call that failed for a window that may be live: a failure to deliver only when it is.
Outcome failedUnlessDead(const posix::SessionDirectory &dir, WindowHandle window, Error *error,
                         const char *call, int code, const std::string &file) {
  if (!isLive(dir, window)) {
    removeDeadFiles(dir, window);
    return gone(error);
  }
  return failed(error, call, code, dir.path() + "/" + file);
}

// Maps the mailbox of `window`. Nothing kept unless it is delivered to: a window that is gone has
// its files removed if its owner died, and a mailbox file that is not one is taken for gone.
Outcome openTarget(const posix::SessionDirectory &dir, WindowHandle window, Target &target,
                   Error *error) {
  const std::string file = fileOf('w', window);
  Fd fd(posix::openMailboxMemory(dir, window));
  if (!fd) {
    const int code = errno;
    if (code == ENOENT)
      return gone(error);
    // A damaged mailbox of a live owner is taken for gone as well: nothing can be delivered there.
    return code == EINVAL && isLive(dir, window)
               ? gone(error)
               : failedUnlessDead(dir, window, error, "openat", code, file);
  }
  posix::Mailbox *mailbox = mapMailbox(fd.get());
  if (!mailbox)
    return failedUnlessDead(dir, window, error, "mmap", errno, file);
  target.handle = window;
  target.mailbox = mailbox;
  const bool live = isLive(dir, window);
  if (!live)
    removeDeadFiles(dir, window);
  if (!live || !posix::validMailbox(*mailbox, window))
    return gone(error);
  return Outcome::Delivered;
}

// Wakes the owner of a mailbox that was armed. Under the cache's mutex.
Outcome ring(const posix::SessionDirectory &dir, Targets &cache, WindowHandle window,
             Error *error) {
  auto found = std::find_if(cache.doorbells.begin(), cache.doorbells.end(),
                            [&](const Doorbell &d) { return d.handle == window; });
  if (found != cache.doorbells.end()) {
    cache.doorbells.splice(cache.doorbells.begin(), cache.doorbells, found);
  } else {
    const std::string file = fileOf('d', window);
    // Read and write: a FIFO with a reader never raises SIGPIPE, and this end counts as one.
    Fd fd(posix::openInSession(dir, file, O_RDWR | O_NONBLOCK));
    if (!fd && (errno == EMFILE || errno == ENFILE) && !cache.doorbells.empty()) {
      cache.doorbells.clear(); // ours first: they are only a cache
      fd.reset(posix::openInSession(dir, file, O_RDWR | O_NONBLOCK));
    }
    if (!fd)
      return errno == ENOENT ? gone(error)
                             : failedUnlessDead(dir, window, error, "openat", errno, file);
    cache.doorbells.push_front(Doorbell{window, std::move(fd)});
    if (cache.doorbells.size() > cachedDoorbells())
      cache.doorbells.pop_back();
  }
  const char byte = 1;
  const int doorbell = cache.doorbells.front().fd.get();
  if (retryOnEintr([&] { return posix::sys::write(doorbell, &byte, 1); }) == 1)
    return Outcome::Delivered;
  const int code = errno;
  if (!isLive(dir, window)) {
    removeDeadFiles(dir, window);
    return gone(error);
  }
  // A full FIFO already wakes its owner.
  if (code == EAGAIN)
    return Outcome::Delivered;
  return failed(error, "write", code, dir.path() + "/" + fileOf('d', window));
}

} // namespace

namespace posix {

int openMailboxMemory(const SessionDirectory &dir, WindowHandle window) {
  MailboxLocator locator{};
  {
    Fd file(openInSession(dir, fileOf('w', window), O_RDONLY | O_NONBLOCK));
    if (!file)
      return -1;
    const ssize_t got =
        retryOnEintr([&] { return sys::read(file.get(), &locator, sizeof locator); });
    if (got < 0)
      return -1;
    // Short, or not about this window: damaged, or still being written by its owner.
    if (got != static_cast<ssize_t>(sizeof locator) || locator.magic != kMailboxMagic ||
        locator.handle != window || locator.fd < 0) {
      errno = EINVAL;
      return -1;
    }
  }
  const std::string path =
      "/proc/" + std::to_string(locator.pid) + "/fd/" + std::to_string(locator.fd);
  // Non-blocking: whatever a damaged locator names, opening it must not wait (a FIFO, a device).
  Fd memory(retryOnEintr([&] {
    return sys::openat(AT_FDCWD, path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!memory) {
    if (errno == ENOENT || errno == ENXIO || errno == ENOTDIR)
      errno = EINVAL; // its owner (or that descriptor) is no more
    return -1;
  }
  // Only a memory that nobody can shrink is mapped: see createWindow.
  struct stat st;
  const int seals = sys::fcntl(memory.get(), F_GET_SEALS, 0);
  if (sys::fstat(memory.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kMailboxSize) || seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    errno = EINVAL;
    return -1;
  }
  return memory.release();
}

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
  removeFilesOfDeadWindows(*dir);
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
    posix::failWith(error, call, saved, file.empty() ? file : dir->path() + "/" + file);
    return 0;
  };
  // Every poster maps the mailbox, and a file of the session directory could be shrunk under
  // them by any process of the user: each access past the new end would then kill the poster (and
  // the owner) with SIGBUS. A memfd sealed against shrinking and growing cannot be, whoever opens
  // it; posters reach it through /proc/<pid>/fd/<n>, which the file "w.<handle>" names. Sealing
  // needs a memfd (a file of a tmpfs cannot be sealed), and guarding every access instead would
  // cost a check per post where none is made today.
  Fd memory(posix::sys::memfd_create("quendar-mailbox", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory)
    return fail("memfd_create", "");
  // Reserved in full, so that a machine short of memory fails here and never as SIGBUS later.
  if (const int reserved = posix::sys::posix_fallocate(memory.get(), 0, posix::kMailboxSize);
      reserved != 0) {
    errno = reserved;
    return fail("posix_fallocate", "");
  }
  if (posix::sys::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return fail("fcntl", "");
  mailbox = mapMailbox(memory.get());
  if (!mailbox)
    return fail("mmap", "");
  posix::initMailbox(*mailbox, ownPid(), window);
  if (posix::sys::mkfifoat(dir->fd(), doorbellName.c_str(), 0600) != 0)
    return fail("mkfifoat", doorbellName);
  Fd doorbell(posix::openInSession(*dir, doorbellName, O_RDWR | O_NONBLOCK));
  if (!doorbell)
    return fail("openat", doorbellName);
  {
    const posix::MailboxLocator locator{posix::kMailboxMagic, window, ownPid(), memory.get()};
    Fd file(posix::openInSession(*dir, mailboxName, O_WRONLY | O_CREAT | O_EXCL));
    if (!file)
      return fail("openat", mailboxName);
    const ssize_t put =
        retryOnEintr([&] { return posix::sys::write(file.get(), &locator, sizeof locator); });
    if (put != static_cast<ssize_t>(sizeof locator)) {
      if (put >= 0)
        errno = ENOSPC;
      return fail("write", mailboxName);
    }
  }
  {
    Process &p = process();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.windows[window] = WindowRecord{std::this_thread::get_id(), &defaultProc};
  }
  posix::ThreadState &state = posix::threadState();
  // From here on the thread's list owns the mapping, the memory and the doorbell.
  state.windows.push_back(
      posix::ThreadWindow{window, mailbox, memory.release(), doorbell.release(), 0, false});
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
      ::close(it->memory);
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

std::uint32_t currentProcessId() { return ownPid(); }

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

bool postMessage(WindowHandle window, std::uint32_t msg, WParam wParam, LParam lParam,
                 const PostOptions &options) {
  Error *error = options.error;
  fail(error, "", 0);
  int code = 0;
  if (injectedFault(Service::MessagePost, &code))
    return posix::failWith(error, "post", code);
  Error sessionError;
  const posix::SessionDirectory *dir = posix::session(&sessionError);
  if (!dir)
    return posix::failWith(error, sessionError.call, sessionError.code, sessionError.detail);
  if (window == 0 || window > kLastHandle) {
    gone(error);
    return false;
  }
  Targets &cache = targets();
  std::lock_guard<std::mutex> guard(cache.mutex);
  auto found = cache.byHandle.find(window);
  if (found != cache.byHandle.end()) {
    cache.order.splice(cache.order.begin(), cache.order, found->second);
  } else {
    Target target;
    if (openTarget(*dir, window, target, error) != Outcome::Delivered)
      return false;
    cache.order.push_front(std::move(target));
    cache.byHandle[window] = cache.order.begin();
    if (cache.order.size() > kCachedTargets)
      cache.forget(std::prev(cache.order.end()));
  }
  Target &target = cache.order.front();
  const posix::Push pushed =
      posix::pushMessage(*target.mailbox, ownPid(), msg, static_cast<std::uint64_t>(wParam),
                         static_cast<std::uint64_t>(lParam), options.mergeAfter);
  switch (pushed) {
  case posix::Push::Accepted:
  case posix::Push::Merged:
  case posix::Push::Marked:
    break;
  case posix::Push::Full:
    // A ring nobody takes from: perhaps its owner died awake. Only now is that worth a call.
    if (!isLive(*dir, window)) {
      cache.forget(cache.order.begin());
      removeDeadFiles(*dir, window);
      gone(error);
      return false;
    }
    return posix::failWith(error, "post", EAGAIN,
                           "the mailbox of window " + std::to_string(window) + " is full");
  case posix::Push::Refused:
    cache.forget(cache.order.begin()); // closed: the window is gone
    gone(error);
    return false;
  case posix::Push::Abandoned:
    return posix::failWith(error, "post", errno);
  }
  if (!posix::mailboxArmed(*target.mailbox))
    return true;
  const Outcome rung = ring(*dir, cache, window, error);
  if (rung == Outcome::Gone)
    cache.forget(cache.order.begin());
  return rung == Outcome::Delivered;
}

} // namespace platform
