// The system calls of the POSIX backend that can fail, each behind an entry of one table of named
// entries, so that a test can make the N-th call of a given name fail with a chosen errno and
// reach every clean-up path inside a service. Unarmed, a call costs one relaxed atomic load more.
// Each wrapper fails as its call does: -1 and errno, MAP_FAILED and errno, or the code as result.
// Calls whose failure leaves nothing to clean up are made directly: close, munmap, getpid, isatty,
// and kill(pid, 0), whose failure is its answer.
#pragma once

#include "platform/Export.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::posix {

// The entries of the table; systemCallNames() gives their names in this order.
enum class SystemCall {
  Openat,
  Mkdirat,
  Fchmodat,
  Fstatat,
  Fstat,
  Unlinkat,
  Fallocate, // posix_fallocate
  Flock,
  Fcntl,
  Mmap,
  MemfdCreate,
  MutexInit, // pthread_mutex_init
  Read,
  Write,
  Pread,
  Pwrite,
  Mkfifoat,
  Poll,
  Ftruncate,
  Getrandom,
  Count,
};

// For tests. Makes the `nth` call named `name` from now on (1: the next one) fail with `code`;
// calls of every thread count, and later calls succeed again. False for a name not in the table.
PLATFORM_API bool failNthSystemCall(const std::string &name, int nth, int code);
// True while a fault armed by failNthSystemCall has not been taken yet.
PLATFORM_API bool systemCallFaultPending();
// Turns every pending fault off.
PLATFORM_API void clearSystemCallFaults();
// The names of the table, as failNthSystemCall takes them.
PLATFORM_API std::vector<std::string> systemCallNames();

namespace detail {
extern std::atomic<bool> systemCallFaultsArmed;
bool takeSystemCallFault(SystemCall call, int *code);
} // namespace detail

// True when this call must fail; *code holds the errno to fail with.
inline bool injected(SystemCall call, int *code) {
  return detail::systemCallFaultsArmed.load(std::memory_order_relaxed) &&
         detail::takeSystemCallFault(call, code);
}

namespace sys {

// True, with errno set, when this call must fail.
inline bool failsNow(SystemCall call) {
  int code = 0;
  if (!injected(call, &code))
    return false;
  errno = code;
  return true;
}

inline int openat(int dir, const char *path, int flags, mode_t mode = 0) {
  if (failsNow(SystemCall::Openat))
    return -1;
  return ::openat(dir, path, flags, mode);
}
inline int mkdirat(int dir, const char *path, mode_t mode) {
  if (failsNow(SystemCall::Mkdirat))
    return -1;
  return ::mkdirat(dir, path, mode);
}
inline int fchmodat(int dir, const char *path, mode_t mode, int flags) {
  if (failsNow(SystemCall::Fchmodat))
    return -1;
  return ::fchmodat(dir, path, mode, flags);
}
inline int fstatat(int dir, const char *path, struct stat *st, int flags) {
  if (failsNow(SystemCall::Fstatat))
    return -1;
  return ::fstatat(dir, path, st, flags);
}
inline int fstat(int fd, struct stat *st) {
  if (failsNow(SystemCall::Fstat))
    return -1;
  return ::fstat(fd, st);
}
inline int unlinkat(int dir, const char *path, int flags) {
  if (failsNow(SystemCall::Unlinkat))
    return -1;
  return ::unlinkat(dir, path, flags);
}
inline int flock(int fd, int operation) {
  if (failsNow(SystemCall::Flock))
    return -1;
  return ::flock(fd, operation);
}
inline int fcntl(int fd, int command, struct flock *lock) {
  if (failsNow(SystemCall::Fcntl))
    return -1;
  return ::fcntl(fd, command, lock);
}
inline int fcntl(int fd, int command, int argument) {
  if (failsNow(SystemCall::Fcntl))
    return -1;
  return ::fcntl(fd, command, argument);
}
inline int memfd_create(const char *name, unsigned flags) {
  if (failsNow(SystemCall::MemfdCreate))
    return -1;
  return ::memfd_create(name, flags);
}
inline ssize_t read(int fd, void *buffer, std::size_t size) {
  if (failsNow(SystemCall::Read))
    return -1;
  return ::read(fd, buffer, size);
}
inline ssize_t write(int fd, const void *buffer, std::size_t size) {
  if (failsNow(SystemCall::Write))
    return -1;
  return ::write(fd, buffer, size);
}
inline ssize_t pread(int fd, void *buffer, std::size_t size, off_t offset) {
  if (failsNow(SystemCall::Pread))
    return -1;
  return ::pread(fd, buffer, size, offset);
}
inline ssize_t pwrite(int fd, const void *buffer, std::size_t size, off_t offset) {
  if (failsNow(SystemCall::Pwrite))
    return -1;
  return ::pwrite(fd, buffer, size, offset);
}
inline int mkfifoat(int dir, const char *path, mode_t mode) {
  if (failsNow(SystemCall::Mkfifoat))
    return -1;
  return ::mkfifoat(dir, path, mode);
}
inline int poll(struct pollfd *fds, nfds_t count, int timeoutMs) {
  if (failsNow(SystemCall::Poll))
    return -1;
  return ::poll(fds, count, timeoutMs);
}

inline int ftruncate(int fd, off_t length) {
  if (failsNow(SystemCall::Ftruncate))
    return -1;
  return ::ftruncate(fd, length);
}
inline ssize_t getrandom(void *buffer, std::size_t size, unsigned flags) {
  if (failsNow(SystemCall::Getrandom))
    return -1;
  return ::getrandom(buffer, size, flags);
}

// These report failure differently: MAP_FAILED, or the error code as the result.
inline void *mmap(void *address, std::size_t length, int protection, int flags, int fd,
                  off_t offset) {
  if (failsNow(SystemCall::Mmap))
    return MAP_FAILED;
  return ::mmap(address, length, protection, flags, fd, offset);
}
inline int posix_fallocate(int fd, off_t offset, off_t length) {
  if (int code = 0; injected(SystemCall::Fallocate, &code))
    return code;
  return ::posix_fallocate(fd, offset, length);
}
inline int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attributes) {
  if (int code = 0; injected(SystemCall::MutexInit, &code))
    return code;
  return ::pthread_mutex_init(mutex, attributes);
}

} // namespace sys
} // namespace platform::posix
