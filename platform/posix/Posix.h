// What every file of the POSIX backend shares: the one EINTR retry, an owning descriptor, the
// failure convention (Error filled and errno kept), and the held-file scheme that gives named
// sections and mutexes their lifetime.
#pragma once

#include "platform/Error.h"

#include <cerrno>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::posix {

class SessionDirectory;

// The read end of the pipe that a caught end signal makes readable (catchEndSignals), or -1:
// the waits of the message loop watch it, and return once it is readable. Never drained.
int stopDescriptor();

// Repeats a call that a signal interrupted (result -1 with EINTR).
template <typename Call> auto retryOnEintr(Call &&call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR))
      return result;
  }
}

// An owned file descriptor; the destructor closes it. close() is never retried: on Linux the
// descriptor is gone even when close reports EINTR.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other)
      reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno; // closing must not clobber the code a failure is reporting
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// Fills `error` and leaves `code` in errno, as every failing call of the backend does.
inline bool failWith(Error *error, const char *call, int code, std::string detail = {}) {
  fail(error, call, code, std::move(detail));
  errno = code;
  return false;
}

// Opens a file of the session directory without following links, close-on-exec, mode 0600.
int openInSession(const SessionDirectory &session, const std::string &fileName, int flags);

// A named object's file held by this process: its descriptor carries a shared flock for as long
// as it is held, so the kernel drops the hold of a process that dies.
struct HeldFile {
  Fd fd;
  std::string fileName;
  bool created = false; // new, or found with every holder gone (then made anew)
};

// Under the session lock: opens the file of the object `name` of `kind` ('s', 'm'; see
// objectFileName), or creates it when it is missing or every holder of it died, and takes a hold.
// `initialise` runs for a new file while the session lock is still held, so no other process can
// see it half made; when it fails the file is removed again. On failure nothing is held and
// nothing is left behind.
bool openHeldFile(char kind, const std::string &name, HeldFile &out, Error *error,
                  bool (*initialise)(int fd, void *context, Error *error), void *context);
// Under the session lock: opens the object's file and takes a hold only when it exists and someone
// holds it; never creates it. A file whose holders all died is removed and reported missing
// (ENOENT). On failure nothing is held.
bool openExistingHeldFile(char kind, const std::string &name, HeldFile &out, Error *error);
// The names of the files in the session directory, "." and ".." left out. False, with errno, when
// it cannot be read.
bool sessionFileNames(const SessionDirectory &dir, std::vector<std::string> &names);
// Under the session lock: the names of the objects of one kind ('s', 'm') that someone holds, as
// they were before objectFileName escaped them (or cut them to fit).
bool listHeldObjects(char kind, std::vector<std::string> &names, Error *error);
// Under the session lock: gives up the hold and removes the file when no other process holds it.
void releaseHeldFile(HeldFile &file);

} // namespace platform::posix
