// The session directory of the POSIX backend: the one private directory that holds every named
// object of the user, and the mapping from object names to file names inside it. Internal to the
// backend; exported only so that the POSIX-only tests can check these facts.
#pragma once

#include "platform/Error.h"
#include "platform/Export.h"

#include <mutex>
#include <string>
#include <sys/types.h>

namespace platform::posix {

// An open session directory. Move-only; the destructor closes it.
class PLATFORM_API SessionDirectory {
public:
  SessionDirectory() = default;
  SessionDirectory(SessionDirectory &&other) noexcept;
  SessionDirectory &operator=(SessionDirectory &&other) noexcept;
  ~SessionDirectory();

  // Resolves the directory from the environment as it is now, creates it if missing, gives it the
  // mode 0700 whatever the umask (also when an earlier run left it without the owner's
  // permissions) and opens it: $XDG_RUNTIME_DIR/quendar when XDG_RUNTIME_DIR names a directory
  // owned by the user with mode 0700, else /dev/shm/quendar-<uid> when /dev/shm is a directory,
  // else /tmp/quendar-<uid>. Refuses, with an error that names the path and the reason, a directory
  // that is a symbolic link, not a directory, owned by another user or open to group or others.
  // The shared name /dev/shm/quendar-<uid> can be taken by any user first: then (and from then on,
  // while it exists) the session is a private one beside it whose name only the user knows,
  // /dev/shm/quendar-<uid>-<32 hex digits>, kept in the user's file $HOME/.quendar-session. On
  // failure nothing is held, and a directory that this call made is removed again.
  static SessionDirectory open(Error *error = nullptr);

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }
  // Why the session is not the one a user would look for first (XDG_RUNTIME_DIR refused, the
  // shared name taken), ending with the session that is used; empty when there is nothing to say.
  const std::string &note() const { return note_; }

private:
  // Opens (making it if missing) the directory `leaf` of `base` and checks it, as open describes.
  static SessionDirectory openAt(std::string base, const std::string &leaf, uid_t uid,
                                 Error *error);

  int fd_ = -1;
  std::string path_;
  std::string note_;
};

// The session directory of this process: resolved at the first call and kept, refusal included.
// Null when refused; then `error` holds the reason.
PLATFORM_API const SessionDirectory *session(Error *error = nullptr);

// The file name of the object `name` of the given kind ('s' section, 'm' mutex): the kind, a dot,
// then the name (up to its first NUL) with '/', '%' and a leading '.' written as %XX and every
// other byte kept. A result longer than a file name may be is cut to a fixed prefix followed by
// "%#" and a hash of the whole name, so names of any length stay distinct objects.
PLATFORM_API std::string objectFileName(char kind, const std::string &name);

// Serialises the making, opening and removing of named objects among every process of the session
// (a flock on the file "lock") and every thread of this one (a flock belongs to an open file
// description, which the threads share, so it does not exclude them from each other).
class SessionLock {
public:
  SessionLock() = default;
  SessionLock(const SessionLock &) = delete;
  SessionLock &operator=(const SessionLock &) = delete;
  ~SessionLock();
  // False, with nothing held, when the session is refused or its lock file cannot be opened.
  bool acquire(Error *error);

private:
  std::unique_lock<std::mutex> threads_;
  int fd_ = -1;
};

} // namespace platform::posix
