// The Windows backend's one door to <windows.h>, private to platform/win32/: it pins the API level
// (mingw-w64's own default is not one we chose) and keeps the SDK's macros (min, max) away from the
// rest of the code. Also the small helpers every backend file shares: handle conversions, the fault
// seam in the form a real failure takes, and recording GetLastError().
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Windows 7: the oldest system whose calls we use (CancelSynchronousIo, SetThreadErrorMode).
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#undef WINVER
#define WINVER 0x0601

#include <windows.h>

#include "platform/Error.h"
#include "platform/Faults.h"
#include "platform/Window.h"

#include <cstdint>
#include <string>
#include <utility>

namespace platform::win32 {

// A 64-bit HWND carries 32 significant bits: the system hands out the same handle to 32-bit and
// 64-bit processes, sign-extended in the 64-bit ones. So a participant's identity is one number
// whatever the bitness of its process.
static_assert(sizeof(HWND) >= sizeof(WindowHandle), "a window handle fits an HWND");
static_assert(sizeof(WPARAM) == sizeof(WParam) && sizeof(LPARAM) == sizeof(LParam) &&
                  sizeof(LRESULT) == sizeof(LResult),
              "message parameters pass through unchanged");

inline HWND toHwnd(WindowHandle window) {
  return reinterpret_cast<HWND>(static_cast<std::intptr_t>(static_cast<std::int32_t>(window)));
}
inline WindowHandle fromHwnd(HWND window) {
  return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window));
}

// The fault seam, shaped like a real failure: on a hit the caller sees the chosen code through
// GetLastError(), exactly as if the system call had failed with it.
inline bool faultHit(Service service) {
  int code = 0;
  if (!injectedFault(service, &code))
    return false;
  SetLastError(static_cast<DWORD>(code));
  return true;
}

inline int lastError() { return static_cast<int>(GetLastError()); }

inline bool failWithLastError(Error *error, const char *call, std::string detail = {}) {
  return fail(error, call, lastError(), std::move(detail));
}

// CreateThread that returns only once the thread runs (or 0 with GetLastError()). Wine (8.0) can
// crash a whole process that ends while one of its threads is still being set up, and a host may
// well end right after it started its input reader.
HANDLE startThread(LPTHREAD_START_ROUTINE body, void *argument);

// A lock for the backend's own bookkeeping (BasicLockable, for std::lock_guard). Not std::mutex:
// quendar.dll is built with mingw-w64's win32-thread runtime, whose libstdc++ has none.
class Lock {
public:
  Lock() = default;
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  // For SleepConditionVariableSRW, which releases and retakes it.
  SRWLOCK *native() { return &lock_; }

private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Windows accepts '/' in most paths but not everywhere (LoadLibraryA documents backslashes only).
inline std::string nativePath(std::string path) {
  for (char &c : path)
    if (c == '/')
      c = '\\';
  return path;
}

} // namespace platform::win32
