// Named mutexes on Windows: the system's own, which already are recursive and report abandonment.
#include "platform/win32/WinApi.h"

#include "platform/Mutex.h"

namespace platform {

using namespace win32;

struct NamedMutex::State {
  HANDLE handle = nullptr;
};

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
  NamedMutex mutex;
  if (faultHit(Service::MutexCreate)) {
    failWithLastError(error, "CreateMutexA", name);
    return mutex;
  }
  // Opening an existing mutex succeeds (with ERROR_ALREADY_EXISTS), so there is nothing to tell
  // apart here. A section of the same name makes it fail: they share one namespace.
  HANDLE handle = CreateMutexA(nullptr, FALSE, name.c_str());
  if (!handle) {
    failWithLastError(error, "CreateMutexA", name);
    return mutex;
  }
  mutex.state_ = std::make_unique<State>(State{handle});
  return mutex;
}

namespace {

WaitResult waitFor(HANDLE handle, DWORD milliseconds) {
  if (faultHit(Service::MutexWait))
    return WaitResult::Failed;
  switch (WaitForSingleObject(handle, milliseconds)) {
  case WAIT_OBJECT_0:
    return WaitResult::Acquired;
  case WAIT_ABANDONED:
    return WaitResult::Abandoned;
  case WAIT_TIMEOUT:
    return WaitResult::TimedOut;
  default:
    return WaitResult::Failed;
  }
}

} // namespace

WaitResult NamedMutex::wait() {
  return state_ ? waitFor(state_->handle, INFINITE) : WaitResult::Failed;
}

WaitResult NamedMutex::wait(std::uint32_t timeoutMs) {
  // INFINITE is 0xFFFFFFFF: the longest limit still ends.
  const DWORD limit = timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs;
  return state_ ? waitFor(state_->handle, limit) : WaitResult::Failed;
}

bool NamedMutex::release() { return state_ && ReleaseMutex(state_->handle) != FALSE; }

// A named mutex here is also held by programs that would never advance a count.
std::optional<std::uint64_t> NamedMutex::changes() const { return std::nullopt; }
void NamedMutex::countChange() {}

void NamedMutex::close() {
  // Windows ties ownership to the thread, not to the handle: closing the handle while owning the
  // mutex leaves it owned by this thread, and another holder sees it abandoned only once this
  // thread ends. If this was the last handle anywhere, the mutex simply ceases to exist.
  if (state_) {
    CloseHandle(state_->handle);
    state_.reset();
  }
}

} // namespace platform
