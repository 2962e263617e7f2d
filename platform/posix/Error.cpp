// The system's wording of an errno value on POSIX, and what a failure for want of room names.
#include "platform/Error.h"
#include "platform/posix/Session.h"

#include <cerrno>
#include <system_error>

namespace platform {

std::string systemMessage(int code) { return std::generic_category().message(code); }

// EDQUOT too: a quota on the session directory's file system is as full for us as the disk.
bool isOutOfSpace(const Error &error) { return error.code == ENOSPC || error.code == EDQUOT; }

std::string namedObjectsDirectory() {
  const posix::SessionDirectory *directory = posix::session();
  return directory ? directory->path() : std::string();
}

std::string sessionNote() {
  const posix::SessionDirectory *directory = posix::session();
  return directory ? directory->note() : std::string();
}

} // namespace platform
