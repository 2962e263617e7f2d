// Posting on POSIX: the poster's cache of the mailboxes it maps and of the doorbells it keeps
// open, most recently used first, and the post itself: push the record into the target's mailbox
// (no system call), then ring the doorbell only when the owner is about to sleep.
#include "platform/Faults.h"
#include "platform/Window.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"
#include "platform/posix/ThreadState.h"
#include "platform/posix/WindowRegistry.h"

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unordered_map>

namespace platform {
namespace {

using posix::Fd;
using posix::isLive;
using posix::kLastHandle;
using posix::mapMailbox;
using posix::ownPid;
using posix::removeDeadFiles;
using posix::retryOnEintr;
using posix::unmapMailbox;
using posix::windowFileName;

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
  const std::string file = windowFileName('w', window);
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
    const std::string file = windowFileName('d', window);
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
  return failed(error, "write", code, dir.path() + "/" + windowFileName('d', window));
}

} // namespace

namespace posix {

int openMailboxMemory(const SessionDirectory &dir, WindowHandle window) {
  MailboxLocator locator{};
  {
    Fd file(openInSession(dir, windowFileName('w', window), O_RDONLY | O_NONBLOCK));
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

} // namespace posix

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
