// Windows on POSIX and their procedures: making a window (its handle and liveness lock, a mailbox
// in sealed memory that posters map through /proc as the file "w.<handle>" tells, and a FIFO
// doorbell "d.<handle>"), destroying it with its thread, and reading, replacing and calling its
// window procedure.
#include "platform/Window.h"
#include "platform/Faults.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"
#include "platform/posix/ThreadState.h"
#include "platform/posix/WindowRegistry.h"

#include <algorithm>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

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

// What a WindowProc points to: every procedure is one of these, so reading, replacing and calling
// procedures works the same for the default procedure and for object instances.
struct ProcRecord {
  ObjectMethod method; // null: the default procedure, which handles nothing and returns 0
  void *object;
};
ProcRecord defaultProc{nullptr, nullptr};

} // namespace

WindowHandle createWindow(const WindowParams &, Error *error) {
  int code = 0;
  if (injectedFault(Service::WindowCreate, &code)) {
    posix::failWith(error, "openat", code);
    return 0;
  }
  const posix::SessionDirectory *dir = posix::session(error);
  if (!dir)
    return 0;
  const int liveness = posix::livenessFd(*dir);
  if (liveness < 0) {
    posix::failWith(error, "openat", errno, dir->path() + "/windows");
    return 0;
  }
  posix::removeFilesOfDeadWindows(*dir);
  const WindowHandle window = posix::takeHandle(*dir, liveness, error);
  if (window == 0)
    return 0;

  const std::string mailboxName = windowFileName('w', window),
                    doorbellName = windowFileName('d', window);
  posix::Mailbox *mailbox = nullptr;
  auto fail = [&](const char *call, const std::string &file) -> WindowHandle {
    const int saved = errno;
    unmapMailbox(mailbox);
    posix::sys::unlinkat(dir->fd(), mailboxName.c_str(), 0);
    posix::sys::unlinkat(dir->fd(), doorbellName.c_str(), 0);
    posix::lockWindowByte(liveness, window, F_UNLCK);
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
    posix::OwnWindows &p = posix::ownWindows();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.windows[window] = posix::WindowRecord{std::this_thread::get_id(), &defaultProc};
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
  posix::OwnWindows &p = posix::ownWindows();
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    auto found = p.windows.find(window);
    if (found == p.windows.end() || found->second.owner != std::this_thread::get_id())
      return false;
    p.windows.erase(found);
  }
  const SessionDirectory *dir = session();
  auto it = std::find_if(state.windows.begin(), state.windows.end(),
                         [&](const ThreadWindow &w) { return w.handle == window; });
  if (it != state.windows.end())
    closeMailbox(*it->mailbox); // posters that keep it mapped fail from here on
  // Dead before its memory and its files go: a poster that finds what a live window's files name
  // missing reports the write failed, and finding a dead one's missing is only a window gone.
  posix::lockWindowByte(p.liveness.get(), window, F_UNLCK);
  if (it != state.windows.end()) {
    unmapMailbox(it->mailbox);
    ::close(it->memory);
    ::close(it->doorbell);
    state.windows.erase(it);
  }
  posix::sys::unlinkat(dir->fd(), windowFileName('w', window).c_str(), 0);
  posix::sys::unlinkat(dir->fd(), windowFileName('d', window).c_str(), 0);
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
  if (posix::sys::fstatat(dir->fd(), windowFileName('w', window).c_str(), &st,
                          AT_SYMLINK_NOFOLLOW) == 0 ||
      posix::sys::fstatat(dir->fd(), windowFileName('d', window).c_str(), &st,
                          AT_SYMLINK_NOFOLLOW) == 0)
    removeDeadFiles(*dir, window);
  return false;
}

std::uint32_t windowProcessId(WindowHandle window) {
  if (!isWindow(window))
    return 0;
  const posix::SessionDirectory *dir = posix::session();
  const int fd = dir ? posix::ownersFd(*dir) : -1;
  const auto at = static_cast<off_t>(window) * 4;
  std::uint32_t pid = 0;
  if (fd < 0 || retryOnEintr([&] { return posix::sys::pread(fd, &pid, sizeof pid, at); }) !=
                    static_cast<ssize_t>(sizeof pid))
    return 0;
  return pid;
}

std::uint32_t currentProcessId() { return ownPid(); }

WindowProc getWindowProc(WindowHandle window) {
  posix::OwnWindows &p = posix::ownWindows();
  std::lock_guard<std::mutex> guard(p.mutex);
  auto found = p.windows.find(window);
  return found == p.windows.end() ? nullptr : found->second.proc;
}

bool setWindowProc(WindowHandle window, WindowProc proc, WindowProc *previous, Error *error) {
  int code = 0;
  if (injectedFault(Service::WindowSubclass, &code))
    return posix::failWith(error, "setWindowProc", code, std::to_string(window));
  posix::OwnWindows &p = posix::ownWindows();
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
} // namespace platform
