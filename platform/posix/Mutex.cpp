// Named mutexes on POSIX: a robust, process-shared, recursive pthread mutex in a small file of the
// session directory. The kernel marks a robust mutex whose owner thread ended, which is what makes
// "abandoned" reportable.
#include "platform/Mutex.h"
#include "platform/Faults.h"
#include "platform/posix/Posix.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"

#include <atomic>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <time.h>

namespace platform {

namespace {

// The file's bytes. Every owner of a POSIX mutex is one of ours, so each advances the count.
struct Shared {
  pthread_mutex_t mutex;
  std::uint64_t changes; // read and written by the owner only
};

} // namespace

struct NamedMutex::State {
  posix::HeldFile file;
  Shared *shared = nullptr;
  pthread_mutex_t *mutex = nullptr;
  // What this object acquired, so that release() can refuse a thread that does not own it
  // without touching the mutex.
  std::atomic<std::thread::id> owner{};
  int depth = 0;

  // What a lock call's result means, and the ownership it gives.
  WaitResult taken(int code) {
    WaitResult result = WaitResult::Acquired;
    if (code == EOWNERDEAD) {
      // The owner ended holding it. We own it now (at depth 1); mark it usable again.
      pthread_mutex_consistent(mutex);
      result = WaitResult::Abandoned;
    } else if (code != 0) {
      errno = code;
      return code == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
    }
    if (depth++ == 0)
      owner.store(std::this_thread::get_id());
    return result;
  }
};

namespace {

Shared *mapShared(int fd, Error *error) {
  void *data = posix::sys::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    posix::failWith(error, "mmap", errno);
    return nullptr;
  }
  return static_cast<Shared *>(data);
}

// Runs for a new file only: an existing one was made by a holder that is still alive.
bool initialise(int fd, void *, Error *error) {
  int code = posix::sys::posix_fallocate(fd, 0, sizeof(Shared));
  if (code != 0)
    return posix::failWith(error, "posix_fallocate", code);
  Shared *shared = mapShared(fd, error);
  if (!shared)
    return false;
  pthread_mutex_t *mutex = &shared->mutex;
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  code = posix::sys::pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  ::munmap(shared, sizeof(Shared));
  return code == 0 || posix::failWith(error, "pthread_mutex_init", code);
}

} // namespace

NamedMutex::NamedMutex() = default;
NamedMutex::NamedMutex(NamedMutex &&) noexcept = default;
NamedMutex &NamedMutex::operator=(NamedMutex &&other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
NamedMutex::~NamedMutex() { close(); }

NamedMutex NamedMutex::createOrOpen(const std::string &name, Error *error) {
  int code = 0;
  if (injectedFault(Service::MutexCreate, &code)) {
    posix::failWith(error, "openat", code, name);
    return {};
  }
  auto state = std::make_unique<State>();
  if (name.empty()) {
    // No name: a mutex of its own that nobody else can open, as on Windows.
    state->file.fd.reset(posix::sys::memfd_create("quendar-mutex", MFD_CLOEXEC));
    if (!state->file.fd) {
      posix::failWith(error, "memfd_create", errno);
      return {};
    }
    if (!initialise(state->file.fd.get(), nullptr, error))
      return {};
  } else {
    if (!posix::openHeldFile('m', name, state->file, error, initialise, nullptr))
      return {};
  }
  state->shared = mapShared(state->file.fd.get(), error);
  if (!state->shared) {
    int saved = errno;
    if (!state->file.fileName.empty())
      posix::releaseHeldFile(state->file);
    errno = saved;
    return {};
  }
  state->mutex = &state->shared->mutex;
  NamedMutex mutex;
  mutex.state_ = std::move(state);
  return mutex;
}

WaitResult NamedMutex::wait() {
  int code = 0;
  if (injectedFault(Service::MutexWait, &code)) {
    errno = code;
    return WaitResult::Failed;
  }
  if (!state_) {
    errno = EBADF;
    return WaitResult::Failed;
  }
  return state_->taken(posix::sys::pthread_mutex_lock(state_->mutex)); // never EINTR
}

WaitResult NamedMutex::wait(std::uint32_t timeoutMs) {
  int code = 0;
  if (injectedFault(Service::MutexWait, &code)) {
    errno = code;
    return WaitResult::Failed;
  }
  if (!state_) {
    errno = EBADF;
    return WaitResult::Failed;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000L;
  }
  // The monotonic clock: a change of the wall clock must not stretch or cut the wait.
  return state_->taken(
      posix::sys::pthread_mutex_clocklock(state_->mutex, CLOCK_MONOTONIC, &deadline));
}

bool NamedMutex::release() {
  if (!state_ || state_->depth == 0 || state_->owner.load() != std::this_thread::get_id()) {
    errno = EPERM;
    return false;
  }
  if (--state_->depth == 0)
    state_->owner.store(std::thread::id());
  int code = posix::sys::pthread_mutex_unlock(state_->mutex);
  if (code != 0) {
    errno = code;
    return false;
  }
  return true;
}

std::optional<std::uint64_t> NamedMutex::changes() const {
  if (!state_)
    return std::nullopt;
  return state_->shared->changes;
}

void NamedMutex::countChange() {
  if (state_)
    ++state_->shared->changes;
}

void NamedMutex::close() {
  if (!state_)
    return;
  if (state_->depth == 0)
    ::munmap(state_->shared, sizeof(Shared));
  // else: still owned. The mapping stays, because the owner thread's robust list points into it:
  // the thread keeps the mutex until it ends, and then the kernel marks it abandoned for the next
  // waiter, as Windows does for a handle closed by its owner.
  if (!state_->file.fileName.empty())
    posix::releaseHeldFile(state_->file);
  state_.reset();
}

} // namespace platform
