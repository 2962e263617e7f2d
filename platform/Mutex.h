// Named mutexes shared between processes: recursive within one thread, and "abandoned" when the
// owner died holding one (the waiter then owns it and it is usable again), as on Windows.
#pragma once

#include "platform/Error.h"
#include "platform/Export.h"

#include <memory>
#include <string>

namespace platform {

enum class WaitResult {
  Acquired,  // WAIT_OBJECT_0
  Abandoned, // WAIT_ABANDONED: the previous owner ended without releasing; we own it now
  Failed,    // WAIT_FAILED: not owned
};

// A hold on a named mutex. Move-only; the destructor releases the hold (not the ownership: a
// holder that goes away while owning it abandons it, as a process that dies does).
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
  // Waits without time limit (WaitForSingleObject with INFINITE). Call on the owning thread only.
  WaitResult wait();
  // Gives up one level of ownership (ReleaseMutex). False when this thread does not own it.
  bool release();
  void close();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace platform
