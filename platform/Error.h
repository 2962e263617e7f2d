// How the platform layer reports a failure: which call failed and with which native code.
// The layer above chooses the message that the user sees; this is only for diagnosis and tests.
#pragma once

#include "platform/Export.h"

#include <string>
#include <utility>

namespace platform {

struct Error {
  const char *call = ""; // the OS call (or step) that failed, e.g. "open" or "CreateFileMappingA"
  int code = 0;          // errno, or GetLastError()
  std::string detail;    // what it was about (a path, a name, a reason), may be empty

  // "call: detail: system text (code)", for diagnostics.
  PLATFORM_API std::string text() const;
};

// The system's own wording of a native code (from each backend's OS), without the full stop and
// line break it may end in.
PLATFORM_API std::string systemMessage(int code);

// True when `error` says that there was no room left for a named object (a section, a mutex, a
// window's mailbox): off Windows the file system of the session directory is full (ENOSPC), on
// Windows the disk or the system's commit limit is (ERROR_DISK_FULL, ERROR_COMMITMENT_LIMIT).
PLATFORM_API bool isOutOfSpace(const Error &error);
// Where the session's named objects take their room: the session directory off Windows. Empty on
// Windows, where they are kernel objects, and where the session directory is refused.
// Off Windows it is also the session in use, for a user who asks which one that is.
PLATFORM_API std::string namedObjectsDirectory();
// Why the session in use is not the one a user would look for first (XDG_RUNTIME_DIR refused, the
// shared name taken by another user), ending with the session used instead, as the first use of a
// named object says it once on standard error. Empty when there is nothing to say, and on Windows.
PLATFORM_API std::string sessionNote();

// Stores a failure when the caller asked for one; returns false so that callers can `return
// fail(...)`.
inline bool fail(Error *error, const char *call, int code, std::string detail = {}) {
  if (error) {
    error->call = call;
    error->code = code;
    error->detail = std::move(detail);
  }
  return false;
}

} // namespace platform
