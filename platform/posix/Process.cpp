// Facts of another process on POSIX, from /proc.
#include "platform/Process.h"
#include "platform/posix/SystemCalls.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {
namespace sys = posix::sys;
} // namespace

std::string processName(std::uint32_t pid) {
  if (pid == 0)
    return {};
  // The kernel's name of the program: at most 15 bytes of the executable's file name.
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = sys::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  char name[64];
  const ssize_t got = sys::read(fd, name, sizeof name);
  ::close(fd);
  if (got <= 0)
    return {};
  std::string text(name, static_cast<std::size_t>(got));
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

} // namespace platform
