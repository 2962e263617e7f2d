// A seam for tests: make the N-th call of a platform service fail with a chosen native error, so
// that every failure path above the platform layer can be reached. Off unless a test turns it on,
// and then it costs one relaxed atomic load per call.
#pragma once

#include "platform/Export.h"

#include <atomic>

namespace platform {

// Named object first, then the action: <windows.h> defines CreateMutex, CreateWindow and
// PostMessage as macros, which would spell these differently in different files of one build.
enum class Service {
  SectionCreate,
  ViewMap,
  MutexCreate,
  MutexWait,
  MessageRegister,
  WindowCreate,
  InstanceMake,
  WindowSubclass,
  MessagePost,
  // Off Windows: a post stops after it reserved its slot and before it published it, as a poster
  // killed there would (the post fails; the slot stays claimed by this process).
  MessagePush,
  Count,
};

// The `nth` call of `service` from now on (1: the next one) fails with `nativeError` (errno or
// GetLastError()). Later calls succeed again. Calls of other threads count too.
PLATFORM_API void failNthCall(Service service, int nth, int nativeError);
// Turns every pending fault off.
PLATFORM_API void clearFaults();

namespace detail {
PLATFORM_API extern std::atomic<bool> faultsArmed;
PLATFORM_API bool takeFault(Service service, int *nativeError);
} // namespace detail

// For the backends: true when this call must fail; then *nativeError holds the code to report.
inline bool injectedFault(Service service, int *nativeError) {
  return detail::faultsArmed.load(std::memory_order_relaxed) &&
         detail::takeFault(service, nativeError);
}

} // namespace platform
