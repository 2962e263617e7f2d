// Windows on POSIX: a handle from a counter of the session (never reused), a datagram socket
// "w.<handle>" per window that posts are sent to, an overflow file "o.<handle>" for what the short
// kernel queue cannot take, and an OFD byte-range lock on byte <handle> of the file "windows" that
// the owning process holds while the window lives, so that any process can ask whether it does;
// the file "owners" records at 4 * <handle> the process id of the window's owner.
#include "platform/Window.h"
#include "platform/Faults.h"
#include "platform/posix/Session.h"
#include "platform/posix/ThreadState.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unordered_map>

namespace platform {
namespace {

using posix::Fd;
using posix::retryOnEintr;

constexpr WindowHandle kLastHandle = 2147483647;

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

std::string fileOf(char kind, WindowHandle window) {
  char name[16];
  std::snprintf(name, sizeof name, "%c.%u", kind, static_cast<unsigned>(window));
  return name;
}

// The socket path of a window. Unix socket paths are short (sun_path) and are never cut here: a
// session directory too deep for them fails with ENAMETOOLONG.
bool socketAddress(const posix::SessionDirectory &dir, WindowHandle window, sockaddr_un &address,
                   socklen_t &length) {
  const std::string leaf = "/" + fileOf('w', window);
  const std::size_t size = dir.path().size() + leaf.size();
  if (size >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, dir.path().data(), dir.path().size());
  std::memcpy(address.sun_path + dir.path().size(), leaf.data(), leaf.size());
  address.sun_path[size] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
  return true;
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
  return retryOnEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// The owner's record: written before the window goes live, never rewritten, as handles are never
// reused. A sparse file: only the pages of handles in use take room.
int ownersFd(const posix::SessionDirectory &dir) {
  static const int fd = posix::openInSession(dir, "owners", O_RDWR | O_CREAT);
  return fd;
}

WindowHandle nextHandle(const posix::SessionDirectory &dir, Error *error) {
  posix::SessionLock lock;
  if (!lock.acquire(error))
    return 0;
  Fd counter(posix::openInSession(dir, "counter", O_RDWR | O_CREAT));
  if (!counter) {
    posix::failWith(error, "openat", errno, dir.path() + "/counter");
    return 0;
  }
  std::uint32_t last = 0;
  if (retryOnEintr([&] { return ::pread(counter.get(), &last, sizeof last, 0); }) < 0) {
    posix::failWith(error, "pread", errno, dir.path() + "/counter");
    return 0;
  }
  if (last >= kLastHandle) {
    posix::failWith(error, "window handle", EOVERFLOW,
                    "every handle up to 2147483647 of the session was used");
    return 0;
  }
  const std::uint32_t next = last + 1;
  if (retryOnEintr([&] { return ::pwrite(counter.get(), &next, sizeof next, 0); }) !=
      static_cast<ssize_t>(sizeof next)) {
    posix::failWith(error, "pwrite", errno, dir.path() + "/counter");
    return 0;
  }
  return next;
}

// The socket every post of this process goes out on; made once, so a post is a single sendto.
int senderSocket() {
  static const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd;
}

// A zero-length datagram that makes the receiver look at its overflow file. It goes out on a fresh
// socket: on the shared one, EAGAIN may also mean that its own send buffer is full of datagrams
// still queued at other receivers, while on a fresh one it can only mean that this receiver's
// queue is full, and then the receiver has datagrams to drain and will look after them.
void wake(const sockaddr_un &address, socklen_t length) {
  Fd fresh(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int fd = fresh ? fresh.get() : senderSocket(); // out of descriptors: the shared one
  retryOnEintr([&] {
    return ::sendto(fd, nullptr, 0, 0, reinterpret_cast<const sockaddr *>(&address), length);
  });
}

// The kernel queue of the window is full: keep the message in its overflow file, unless an
// identical one is still pending there, then wake the receiver.
bool postToOverflow(const posix::SessionDirectory &dir, WindowHandle window,
                    const posix::Packet &packet, const sockaddr_un &address, socklen_t length) {
  Fd fd(posix::openInSession(dir, fileOf('o', window), O_RDWR));
  if (!fd || retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0)
    return false;
  posix::OverflowHeader header = {};
  if (::pread(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    return false;
  const std::uint32_t count = std::min(header.count, posix::kOverflowRecords);
  std::vector<posix::Packet> pending(count);
  const auto bytes = static_cast<ssize_t>(count * sizeof(posix::Packet));
  if (::pread(fd.get(), pending.data(), static_cast<std::size_t>(bytes), sizeof header) != bytes)
    return false;
  bool merged = false;
  for (const posix::Packet &p : pending)
    merged = merged || std::memcmp(&p, &packet, sizeof packet) == 0;
  if (!merged) {
    if (count == posix::kOverflowRecords) {
      errno = EAGAIN;
      return false;
    }
    const auto at = static_cast<off_t>(sizeof header + count * sizeof(posix::Packet));
    // The record first, then the count: a sender killed in between leaves the count as it was.
    header.count = count + 1;
    if (::pwrite(fd.get(), &packet, sizeof packet, at) != static_cast<ssize_t>(sizeof packet) ||
        ::pwrite(fd.get(), &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
      return false;
  }
  ::flock(fd.get(), LOCK_UN);
  wake(address, length);
  return true;
}

} // namespace

WindowHandle createWindow(const WindowParams &, Error *error) {
  int code = 0;
  if (injectedFault(Service::WindowCreate, &code)) {
    posix::failWith(error, "socket", code);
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
  const WindowHandle window = nextHandle(*dir, error);
  if (window == 0)
    return 0;

  sockaddr_un address;
  socklen_t length = 0;
  if (!socketAddress(*dir, window, address, length)) {
    posix::failWith(error, "bind", ENAMETOOLONG,
                    dir->path() + "/" + fileOf('w', window) + " is longer than a socket path (" +
                        std::to_string(sizeof address.sun_path - 1) + " bytes)");
    return 0;
  }
  const std::string overflowName = fileOf('o', window);
  auto removeFiles = [&] {
    ::unlinkat(dir->fd(), fileOf('w', window).c_str(), 0);
    ::unlinkat(dir->fd(), overflowName.c_str(), 0);
  };
  // The overflow file comes first, so that whoever can reach the socket finds it.
  Fd overflow(posix::openInSession(*dir, overflowName, O_RDWR | O_CREAT | O_EXCL));
  if (!overflow || ::ftruncate(overflow.get(), posix::kOverflowSize) != 0) {
    posix::failWith(error, "openat", errno, dir->path() + "/" + overflowName);
    if (overflow)
      removeFiles();
    return 0;
  }
  Fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) {
    posix::failWith(error, "socket", errno);
    removeFiles();
    return 0;
  }
  if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0) {
    posix::failWith(error, "bind", errno, address.sun_path);
    removeFiles();
    return 0;
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const int owners = ownersFd(*dir);
  const auto at = static_cast<off_t>(window) * 4;
  if (owners < 0 || retryOnEintr([&] { return ::pwrite(owners, &pid, sizeof pid, at); }) !=
                        static_cast<ssize_t>(sizeof pid)) {
    posix::failWith(error, "pwrite", errno, dir->path() + "/owners");
    removeFiles();
    return 0;
  }
  // Live from here on, for every process of the session.
  if (!lockByte(liveness, window, F_WRLCK)) {
    posix::failWith(error, "fcntl", errno, dir->path() + "/windows");
    removeFiles();
    return 0;
  }
  {
    Process &p = process();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.windows[window] = WindowRecord{std::this_thread::get_id(), &defaultProc};
  }
  posix::ThreadState &state = posix::threadState();
  // From here on the thread's list owns both descriptors.
  state.windows.push_back(posix::ThreadWindow{window, socket.release(), overflow.release()});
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
  ::unlinkat(dir->fd(), fileOf('w', window).c_str(), 0); // posts fail from here on
  lockByte(p.liveness.get(), window, F_UNLCK);
  ::unlinkat(dir->fd(), fileOf('o', window).c_str(), 0);

  for (auto it = state.windows.begin(); it != state.windows.end(); ++it)
    if (it->handle == window) {
      ::close(it->socket);
      ::close(it->overflow);
      state.windows.erase(it);
      break;
    }
  // As on Windows, what was posted to a window dies with it.
  std::erase_if(state.queue, [&](const QueuedMessage &m) { return m.window == window; });
  return true;
}

} // namespace posix

bool destroyWindow(WindowHandle window) {
  return posix::destroyThreadWindow(posix::threadState(), window);
}

bool isWindow(WindowHandle window) {
  if (window == 0 || window > kLastHandle)
    return false;
  Process &p = process();
  {
    // Our own windows: the lock query below cannot see locks of our own open file description.
    std::lock_guard<std::mutex> guard(p.mutex);
    if (p.windows.count(window) != 0)
      return true;
  }
  const posix::SessionDirectory *dir = posix::session();
  if (!dir)
    return false;
  const int fd = livenessFd(*dir);
  if (fd < 0)
    return false;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(window);
  lock.l_len = 1;
  return retryOnEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &lock); }) == 0 &&
         lock.l_type != F_UNLCK;
}

std::uint32_t windowProcessId(WindowHandle window) {
  if (!isWindow(window))
    return 0;
  const posix::SessionDirectory *dir = posix::session();
  const int fd = dir ? ownersFd(*dir) : -1;
  const auto at = static_cast<off_t>(window) * 4;
  std::uint32_t pid = 0;
  if (fd < 0 || retryOnEintr([&] { return ::pread(fd, &pid, sizeof pid, at); }) !=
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
  sockaddr_un address;
  socklen_t length = 0;
  if (!socketAddress(*dir, window, address, length))
    return false;
  const posix::Packet packet{msg, 0, static_cast<std::uint64_t>(wParam),
                             static_cast<std::int64_t>(lParam)};
  const ssize_t sent = retryOnEintr([&] {
    return ::sendto(senderSocket(), &packet, sizeof packet, MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr *>(&address), length);
  });
  if (sent == static_cast<ssize_t>(sizeof packet))
    return true;
  if (errno == EAGAIN)
    return postToOverflow(*dir, window, packet, address, length);
  if (errno == ECONNREFUSED) {
    // Nothing is bound to the socket any more, and handles are never reused: its owner died
    // without destroying it. Its files can go.
    int saved = errno;
    ::unlinkat(dir->fd(), fileOf('w', window).c_str(), 0);
    ::unlinkat(dir->fd(), fileOf('o', window).c_str(), 0);
    errno = saved;
  }
  return false;
}

} // namespace platform
