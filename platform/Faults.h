// The one fault seam of the platform layer, for tests: make the N-th call of a platform service,
// or of a system call of the backend, fail with a chosen native error, so that every failure path
// above the platform layer and every clean-up path inside a service can be reached. One table
// holds both: the services below, faulted at their entry by both backends, then the calls of the
// backend's own list (platform/posix/SystemCalls.h). Off unless a test turns it on, and then it
// costs one relaxed atomic load per call.
#pragma once

#include "platform/Export.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Named object first, then the action: <windows.h> defines CreateMutex, CreateWindow and
// PostMessage as macros, which would spell these differently in different files of one build.
// Off Windows, MessagePush makes a post stop after it reserved its slot and before it published
// it, as a poster killed there would (the post fails; the slot stays claimed by this process).
#define PLATFORM_SERVICES(X)                                                                       \
  X(SectionCreate)                                                                                 \
  X(ViewMap)                                                                                       \
  X(MutexCreate)                                                                                   \
  X(MutexWait)                                                                                     \
  X(MessageRegister)                                                                               \
  X(WindowCreate)                                                                                  \
  X(InstanceMake)                                                                                  \
  X(WindowSubclass)                                                                                \
  X(MessagePost)                                                                                   \
  X(MessagePush)

enum class Service {
#define PLATFORM_SERVICE_ENUM(name) name,
  PLATFORM_SERVICES(PLATFORM_SERVICE_ENUM)
#undef PLATFORM_SERVICE_ENUM
      Count,
};

// The `nth` call of `service` from now on (1: the next one) fails with `nativeError` (errno or
// GetLastError()). Later calls succeed again. Calls of other threads count too.
PLATFORM_API void failNthCall(Service service, int nth, int nativeError);
// The same by name: a service ("SectionCreate") or a system call of the backend ("openat"). False
// for a name not in the table.
PLATFORM_API bool failNthCall(const std::string &name, int nth, int nativeError);
// True while a fault armed by failNthCall has not been taken yet.
PLATFORM_API bool faultPending();
// Turns every pending fault off.
PLATFORM_API void clearFaults();
// The names of the backend's system calls in the table, as failNthCall takes them.
PLATFORM_API std::vector<std::string> systemCallNames();

namespace detail {
constexpr std::size_t kServices = static_cast<std::size_t>(Service::Count);
// Room for the services and the backend's calls: each backend checks that its list fits.
constexpr std::size_t kFaultEntries = 64;
PLATFORM_API extern std::atomic<bool> faultsArmed;
PLATFORM_API bool takeFault(std::size_t entry, int *nativeError);
// The name of the backend's system call `index` (0, 1, ...), or null past the last: defined by
// the backend from its list.
const char *systemCallName(std::size_t index);
} // namespace detail

// For the backends: true when this call must fail; then *nativeError holds the code to report.
inline bool injectedFault(Service service, int *nativeError) {
  return detail::faultsArmed.load(std::memory_order_relaxed) &&
         detail::takeFault(static_cast<std::size_t>(service), nativeError);
}

} // namespace platform
