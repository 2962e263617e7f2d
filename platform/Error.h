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
