// The system calls of the POSIX backend, in one list from which their entries of the fault table
// (platform/Faults.h), their names and their wrappers in `sys` are made, so that a test can make
// the N-th call of a given name fail with a chosen errno and reach every clean-up path inside a
// service. Unarmed, a call costs one relaxed atomic load more. Each wrapper fails as its call
// does: -1 and errno, the error code as the result, MAP_FAILED, or a null pointer with errno.
// Made directly, since their failure leaves nothing to clean up or is their answer: close, munmap,
// closedir, readdir, getpid, geteuid, isatty, tcgetattr and tcsetattr (a terminal's echo, left
// as it was when they fail), write in a signal handler, dlsym, dlclose, kill (a child, or pid 0
// to ask), pthread_atfork, pthread_mutex_consistent, and the calls that only fill a structure of
// this process or change this thread's signal mask (sigemptyset, sigaddset, pthread_sigmask,
// sigpending, sigtimedwait, pthread_mutexattr_*, posix_spawn_file_actions_*, posix_spawnattr_*).
#pragma once

#include "platform/Faults.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::posix {

// How a call reports failure.
enum class Failure {
  Errno,   // -1, errno set
  Code,    // the error code as the result, 0 on success
  Mapping, // MAP_FAILED, errno set
  Null,    // a null pointer, errno set
};

// Name, and how it fails. The name is the call's own, and the name a test fails it by.
#define PLATFORM_POSIX_SYSTEM_CALLS(X)                                                             \
  X(openat, Errno)                                                                                 \
  X(mkdirat, Errno)                                                                                \
  X(fchmodat, Errno)                                                                               \
  X(fstatat, Errno)                                                                                \
  X(fstat, Errno)                                                                                  \
  X(unlinkat, Errno)                                                                               \
  X(posix_fallocate, Code)                                                                         \
  X(flock, Errno)                                                                                  \
  X(fcntl, Errno)                                                                                  \
  X(mmap, Mapping)                                                                                 \
  X(memfd_create, Errno)                                                                           \
  X(pthread_mutex_init, Code)                                                                      \
  X(read, Errno)                                                                                   \
  X(write, Errno)                                                                                  \
  X(pread, Errno)                                                                                  \
  X(pwrite, Errno)                                                                                 \
  X(mkfifoat, Errno)                                                                               \
  X(poll, Errno)                                                                                   \
  X(ftruncate, Errno)                                                                              \
  X(getrandom, Errno)                                                                              \
  X(fdopendir, Null)                                                                               \
  X(getrlimit, Errno)                                                                              \
  X(setrlimit, Errno)                                                                              \
  X(pthread_mutex_lock, Code)                                                                      \
  X(pthread_mutex_clocklock, Code)                                                                 \
  X(pthread_mutex_unlock, Code)                                                                    \
  X(dlopen, Null)                                                                                  \
  X(readlink, Errno)                                                                               \
  X(sigaction, Errno)                                                                              \
  X(pipe2, Errno)                                                                                  \
  X(posix_spawn, Code)                                                                             \
  X(waitpid, Errno)

// The entries of the table, in the order of the list.
enum class SystemCall {
#define PLATFORM_SYSTEM_CALL_ENUM(call, failure) call,
  PLATFORM_POSIX_SYSTEM_CALLS(PLATFORM_SYSTEM_CALL_ENUM)
#undef PLATFORM_SYSTEM_CALL_ENUM
      Count,
};
static_assert(detail::kServices + static_cast<std::size_t>(SystemCall::Count) <=
              detail::kFaultEntries);

// True when this call must fail; *code holds the errno to fail with.
inline bool injected(SystemCall call, int *code) {
  return detail::faultsArmed.load(std::memory_order_relaxed) &&
         detail::takeFault(detail::kServices + static_cast<std::size_t>(call), code);
}

// For the tests that name system calls: the seam of platform/Faults.h, by name.
inline bool failNthSystemCall(const std::string &name, int nth, int code) {
  for (const std::string &known : systemCallNames())
    if (known == name)
      return failNthCall(name, nth, code);
  return false;
}
inline bool systemCallFaultPending() { return faultPending(); }
inline void clearSystemCallFaults() { clearFaults(); }
using platform::systemCallNames;

namespace sys {

// What a call that fails as `failure` returns, with errno set where it reports one there.
template <Failure failure, typename Result> Result failedWith(int code) {
  if constexpr (failure == Failure::Code) {
    return Result(code);
  } else {
    errno = code;
    if constexpr (failure == Failure::Errno)
      return Result(-1);
    else if constexpr (failure == Failure::Mapping)
      return MAP_FAILED;
    else
      return nullptr;
  }
}

// sys::call(...) is ::call(...), unless a test made this call fail. A function object with the
// call's own parameter types, so that arguments convert at the call site as they would for the
// call itself (a C function's trailing "..." passes on whatever it is given).
template <SystemCall call, Failure failure, auto function, typename = decltype(function)>
struct Wrapper;

template <SystemCall call, Failure failure, auto function, typename Result, typename... Params,
          bool nothrow>
struct Wrapper<call, failure, function, Result (*)(Params...) noexcept(nothrow)> {
  Result operator()(Params... params) const {
    if (int code = 0; injected(call, &code))
      return failedWith<failure, Result>(code);
    return function(params...);
  }
};
template <SystemCall call, Failure failure, auto function, typename Result, typename... Params,
          bool nothrow>
struct Wrapper<call, failure, function, Result (*)(Params..., ...) noexcept(nothrow)> {
  template <typename... Rest> Result operator()(Params... params, Rest... rest) const {
    if (int code = 0; injected(call, &code))
      return failedWith<failure, Result>(code);
    return function(params..., rest...);
  }
};

#define PLATFORM_SYSTEM_CALL_WRAPPER(call, failure)                                                \
  inline constexpr Wrapper<SystemCall::call, Failure::failure, &::call> call{};
// The C library's attributes on these declarations (nonnull, access) are checks at a call, not
// part of a type, so a template argument goes without them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
PLATFORM_POSIX_SYSTEM_CALLS(PLATFORM_SYSTEM_CALL_WRAPPER)
#pragma GCC diagnostic pop
#undef PLATFORM_SYSTEM_CALL_WRAPPER

} // namespace sys
} // namespace platform::posix
