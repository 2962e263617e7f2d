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
// a writer posts to all of them in turn, in each map it writes to: a cache smaller than all of
// its targets maps every mailbox anew at every write, since least-recently-used is the worst
// order for a round robin. A mapping costs address space (about 74 KiB) and page tables for the
// pages touched, not a descriptor; a 32-bit process keeps fewer.
constexpr std::size_t kCachedTargets = sizeof(void *) >= 8 ? 4096 : 1024;

// Doorbells a process keeps open, and where their descriptors go. A writer rings the doorbell of
// every reader that sleeps, and one that is not open costs an open and a close in the session
// directory, more than the ring itself. So as many are kept as mailboxes are (a round robin over
// more targets than the cache holds would miss at every ring), within a part of the descriptors
// the process may open: at the first ring the soft limit of descriptors is raised towards the
// hard one (by twice the doorbells at most), and the doorbells take numbers above the old soft
// limit, so that a host that counts on its low descriptors (for select, say) finds them as free as
// before. Without a raise, an eighth of the limit.
constexpr std::size_t kMostDoorbells = kCachedTargets;

struct DoorbellBudget {
  std::size_t count = 32;
  int lowest = 0; // the lowest descriptor number a doorbell takes
};

const DoorbellBudget &doorbellBudget() {
  static const DoorbellBudget budget = [] {
    DoorbellBudget b;
    struct rlimit limit {};
    if (posix::sys::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return b;
    const rlim_t old = limit.rlim_cur;
    const rlim_t wanted = old + 2 * kMostDoorbells;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted)
      limit.rlim_cur = wanted;
    else
      limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur <= old || posix::sys::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      limit.rlim_cur = old;
    b.count = std::clamp<std::size_t>(
        static_cast<std::size_t>((limit.rlim_cur - old) / 2 + old / 8), 4, kMostDoorbells);
    b.lowest = limit.rlim_cur > old && old <= INT_MAX ? static_cast<int>(old) : 0;
    return b;
  }();
  return budget;
}

// A small cache of values by window handle, most recently used first.
template <typename Value> class ByWindow {
public:
  // The value of `window`, now the most recently used; null when there is none.
  Value *find(WindowHandle window) {
    auto found = index_.find(window);
    if (found == index_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->second;
  }
  // Adds the value of a window that has none, then drops the least recently used beyond
  // `capacity` (at least 1).
  Value &add(WindowHandle window, Value value, std::size_t capacity) {
    order_.emplace_front(window, std::move(value));
    index_[window] = order_.begin();
    while (order_.size() > capacity)
      dropOldest();
    return order_.front().second;
  }
  void forget(WindowHandle window) {
    auto found = index_.find(window);
    if (found != index_.end()) {
      order_.erase(found->second);
      index_.erase(found);
    }
  }
  bool dropOldest() {
    if (order_.empty())
      return false;
    index_.erase(order_.back().first);
    order_.pop_back();
    return true;
  }

private:
  using Entries = std::list<std::pair<WindowHandle, Value>>;
  Entries order_;
  std::unordered_map<WindowHandle, typename Entries::iterator> index_;
};

// A window's mailbox as a poster keeps it mapped.
class MappedMailbox {
public:
  MappedMailbox() = default;
  explicit MappedMailbox(posix::Mailbox *mailbox) : mailbox_(mailbox) {}
  MappedMailbox(MappedMailbox &&other) noexcept
      : mailbox_(std::exchange(other.mailbox_, nullptr)) {}
  MappedMailbox &operator=(MappedMailbox &&other) noexcept {
    std::swap(mailbox_, other.mailbox_);
    return *this;
  }
  ~MappedMailbox() { unmapMailbox(mailbox_); }
  posix::Mailbox *get() const { return mailbox_; }

private:
  posix::Mailbox *mailbox_ = nullptr;
};

// The mailboxes this process posts to, and the doorbells it keeps open.
struct Targets {
  std::mutex mutex;
  ByWindow<MappedMailbox> mailboxes;
  ByWindow<Fd> doorbells;

  void forget(WindowHandle window) {
    mailboxes.forget(window);
    doorbells.forget(window);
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

// A file of a window that could not be used: the window's failure to deliver when it lives (its
// owner can no longer be told anything: the write fails and says why), else it is gone and what
// its owner left goes too.
Outcome failedUnlessDead(const posix::SessionDirectory &dir, WindowHandle window, Error *error,
                         const Error &why) {
  if (!isLive(dir, window)) {
    removeDeadFiles(dir, window);
    return gone(error);
  }
  return failed(error, why.call, why.code, why.detail);
}

// Maps the mailbox of `window`. Nothing kept unless it is delivered to.
Outcome openTarget(const posix::SessionDirectory &dir, WindowHandle window, MappedMailbox &target,
                   Error *error) {
  Error why;
  Fd fd(posix::openMailboxMemory(dir, window, &why));
  if (!fd)
    return failedUnlessDead(dir, window, error, why);
  target = MappedMailbox(mapMailbox(fd.get()));
  if (!target.get()) {
    posix::failWith(&why, "mmap", errno, dir.path() + "/" + windowFileName('w', window));
    return failedUnlessDead(dir, window, error, why);
  }
  if (!isLive(dir, window)) {
    removeDeadFiles(dir, window);
    return gone(error);
  }
  const posix::Mailbox &box = *target.get();
  if (posix::validMailbox(box, window))
    return Outcome::Delivered;
  // Closed: the owner is destroying the window, which is gone. Anything else was damaged.
  if (posix::mailboxClosed(box))
    return gone(error);
  return failed(error, "mmap", EINVAL,
                dir.path() + "/" + windowFileName('w', window) + " names no mailbox of window " +
                    std::to_string(window));
}

// Opens the doorbell of `window` to be rung: only a FIFO of this user with one link, so that a
// name replaced by a hard link to some other file gets no byte written into it. Read and write: a
// FIFO with a reader never raises SIGPIPE, and this end counts as one. A descriptor short of the
// budget's lowest number is moved above it.
Fd openDoorbell(const posix::SessionDirectory &dir, WindowHandle window, Error *why) {
  const std::string file = windowFileName('d', window);
  const std::string where = dir.path() + "/" + file;
  Fd fd(posix::openInSession(dir, file, O_RDWR | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    posix::failWith(why, "openat", errno, where);
    return fd;
  }
  struct stat st;
  if (posix::sys::fstat(fd.get(), &st) != 0) {
    posix::failWith(why, "fstat", errno, where);
    return Fd();
  }
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    posix::failWith(why, "fstat", EINVAL,
                    where + " is not a FIFO of uid " + std::to_string(::geteuid()) +
                        " with one link");
    return Fd();
  }
  const int lowest = doorbellBudget().lowest;
  if (lowest > 0 && fd.get() < lowest)
    if (const int high = posix::sys::fcntl(fd.get(), F_DUPFD_CLOEXEC, lowest); high >= 0)
      fd.reset(high);
  return fd;
}

// Wakes the owner of a mailbox that was armed. Under the cache's mutex.
Outcome ring(const posix::SessionDirectory &dir, Targets &cache, WindowHandle window,
             Error *error) {
  Fd *doorbell = cache.doorbells.find(window);
  if (!doorbell) {
    Error why;
    Fd fd = openDoorbell(dir, window, &why);
    // Short of descriptors: ours go first, the least recently rung one by one, as they are only a
    // cache.
    while (!fd && (why.code == EMFILE || why.code == ENFILE) && cache.doorbells.dropOldest())
      fd = openDoorbell(dir, window, &why);
    if (!fd)
      return failedUnlessDead(dir, window, error, why);
    doorbell = &cache.doorbells.add(window, std::move(fd), doorbellBudget().count);
  }
  const char byte = 1;
  const int bell = doorbell->get();
  if (retryOnEintr([&] { return posix::sys::write(bell, &byte, 1); }) == 1)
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

int openMailboxMemory(const SessionDirectory &dir, WindowHandle window, Error *error) {
  const std::string where = dir.path() + "/" + windowFileName('w', window);
  auto refuse = [&](const char *call, int code, const std::string &detail) {
    failWith(error, call, code, detail);
    return -1;
  };
  MailboxLocator locator{};
  {
    // Non-blocking: a FIFO put in its place must not make the open wait.
    Fd file(openInSession(dir, windowFileName('w', window), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file)
      return refuse("openat", errno, where);
    struct stat st;
    if (sys::fstat(file.get(), &st) != 0)
      return refuse("fstat", errno, where);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      return refuse("fstat", EINVAL,
                    where + " is not a regular file of uid " + std::to_string(::geteuid()));
    const ssize_t got =
        retryOnEintr([&] { return sys::read(file.get(), &locator, sizeof locator); });
    if (got < 0)
      return refuse("read", errno, where);
    // Short, or not about this window: damaged, or still being written by its owner.
    if (got != static_cast<ssize_t>(sizeof locator) || locator.magic != kMailboxMagic ||
        locator.handle != window || locator.fd < 0)
      return refuse("read", EINVAL,
                    where + " holds no locator of window " + std::to_string(window) + " (" +
                        std::to_string(got) + " bytes)");
  }
  const std::string path =
      "/proc/" + std::to_string(locator.pid) + "/fd/" + std::to_string(locator.fd);
  // Non-blocking: whatever a damaged locator names, opening it must not wait (a FIFO, a device).
  Fd memory(retryOnEintr([&] {
    return sys::openat(AT_FDCWD, path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!memory) {
    int code = errno;
    if (code == ENOENT || code == ENXIO || code == ENOTDIR)
      code = EINVAL; // its owner (or that descriptor) is no more
    return refuse("openat", code, path + " (named by " + where + ")");
  }
  // Only a memory that nobody can shrink is mapped: see createWindow.
  struct stat st;
  const int seals = sys::fcntl(memory.get(), F_GET_SEALS, 0);
  if (sys::fstat(memory.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kMailboxSize) || seals < 0 || (seals & F_SEAL_SHRINK) == 0)
    return refuse("fcntl", EINVAL, path + " (named by " + where + ") is no sealed mailbox");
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
  MappedMailbox *target = cache.mailboxes.find(window);
  if (!target) {
    MappedMailbox opened;
    if (openTarget(*dir, window, opened, error) != Outcome::Delivered)
      return false;
    target = &cache.mailboxes.add(window, std::move(opened), kCachedTargets);
  }
  posix::Mailbox &mailbox = *target->get();
  const posix::Push pushed =
      posix::pushMessage(mailbox, ownPid(), msg, static_cast<std::uint64_t>(wParam),
                         static_cast<std::uint64_t>(lParam), options.mergeAfter);
  switch (pushed) {
  case posix::Push::Accepted:
  case posix::Push::Merged:
  case posix::Push::Marked:
    break;
  case posix::Push::Full:
    // A ring nobody takes from: perhaps its owner died awake. Only now is that worth a call.
    if (!isLive(*dir, window)) {
      cache.forget(window);
      removeDeadFiles(*dir, window);
      gone(error);
      return false;
    }
    return posix::failWith(error, "post", EAGAIN,
                           "the mailbox of window " + std::to_string(window) + " is full");
  case posix::Push::Refused:
    cache.forget(window); // closed: the window is gone
    gone(error);
    return false;
  case posix::Push::Abandoned:
    return posix::failWith(error, "post", errno);
  }
  if (!posix::mailboxArmed(mailbox))
    return true;
  const Outcome rung = ring(*dir, cache, window, error);
  if (rung == Outcome::Gone)
    cache.forget(window);
  return rung == Outcome::Delivered;
}

} // namespace platform
