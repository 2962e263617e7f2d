// Named mutexes shared between processes: recursive within one thread, and "abandoned" when the
// owner died holding one (the waiter then owns it and it is usable again), as on Windows.
#pragma once

#include "platform/Error.h"
#include "platform/Export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class WaitResult {
  Acquired,  // WAIT_OBJECT_0
  Abandoned, // WAIT_ABANDONED: the previous owner ended without releasing; we own it now
  Failed,    // WAIT_FAILED: not owned
  TimedOut,  // WAIT_TIMEOUT: another owner kept it for the whole time allowed; not owned
};

// A hold on a named mutex. Move-only; the destructor releases the hold, not the ownership, as
// CloseHandle does: a thread that still owns the mutex keeps it until it ends, and then the mutex
// is abandoned to the next waiter, as when the owner's process dies. The last hold released (by
// close or by death) ends the mutex: the name is new, and not owned, at the next createOrOpen.
// An empty name makes a mutex of its own that nobody else can open.
class PLATFORM_API NamedMutex {
public:
  NamedMutex();
  NamedMutex(NamedMutex &&) noexcept;
  NamedMutex &operator=(NamedMutex &&) noexcept;
  ~NamedMutex();

  // Creates the mutex `name`, not owned, or opens the existing one (CreateMutexA with no security
  // attributes, not initially owned). On failure returns an empty object and fills `error`.
  static NamedMutex createOrOpen(const std::string &name, Error *error = nullptr);

  explicit operator bool() const { return state_ != nullptr; }
  // Waits without time limit (WaitForSingleObject with INFINITE). Ownership belongs to the
  // calling thread; waiting again on that thread adds a level. Failed: nothing is owned.
  WaitResult wait();
  // Waits at most `timeoutMs` milliseconds (WaitForSingleObject with that limit), else the same.
  // For a caller that must not hang on another process, such as one that is unloading.
  WaitResult wait(std::uint32_t timeoutMs);
  // Gives up one level of ownership (ReleaseMutex). False, changing nothing, when the calling
  // thread does not own it through this object.
  bool release();
  void close();

  // A count kept with the mutex for everyone who opens it, which its owners advance whenever they
  // change what it guards: an owner that finds the count where its own last hold left it knows
  // that nobody changed anything since. Read and advanced only while owning the mutex. None where
  // the backend cannot have every owner keep it (Windows, where programs that know nothing of it
  // share the mutex); advancing it there does nothing.
  std::optional<std::uint64_t> changes() const;
  void countChange();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace platform
