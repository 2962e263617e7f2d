// Run-time loading of libraries on POSIX: dlopen, dlsym, dlclose, and the path of the running
// executable from /proc/self/exe.
// RTLD_LOCAL keeps each library's symbols to itself, so that two extensions with the same entry
// point names can never bind to each other's functions.
#include "platform/Library.h"
#include "platform/posix/SystemCalls.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

Library Library::load(const std::string &path, Error *error) {
  // dlerror() reports the last failure of any dl call of this thread; clear it first so that the
  // text read below is this dlopen's own.
  dlerror();
  Library library;
  library.handle_ = posix::sys::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library.handle_) {
    // dlopen does not promise to set errno; keep it anyway, it is often the underlying cause.
    int code = errno;
    const char *reason = dlerror();
    fail(error, "dlopen", code, reason ? reason : path);
  }
  return library;
}

void *Library::symbol(const char *name) const {
  if (!handle_ || !name)
    return nullptr;
  return dlsym(handle_, name);
}

void Library::unload() {
  if (handle_)
    dlclose(std::exchange(handle_, nullptr));
}

std::string executablePath() {
  // readlink neither terminates the text nor says whether it was cut: grow until it fits.
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = posix::sys::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0)
      return {};
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string executableDirectory() {
  std::string path = executablePath();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {};
  // The executable in the root folder: keep "/" rather than return an empty folder.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace platform
