// Loading libraries on Windows: LoadLibraryA, GetProcAddress, GetModuleFileNameA.
#include "platform/win32/WinApi.h"

#include "platform/Library.h"

namespace platform {

using namespace win32;

Library Library::load(const std::string &path, Error *error) {
  Library library;
  // No "insert a disk" or "cannot find" box from the loader: a failure is a result, not a dialog
  // (under Wine without a display nobody could close one).
  DWORD previousMode = 0;
  const bool modeSet =
      SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != FALSE;
  HMODULE module = LoadLibraryA(nativePath(path).c_str());
  const int code = lastError();
  if (modeSet)
    SetThreadErrorMode(previousMode, nullptr);
  if (!module) {
    fail(error, "LoadLibraryA", code, path + ": " + systemMessage(code));
    return library;
  }
  library.handle_ = module;
  return library;
}

void *Library::symbol(const char *name) const {
  if (!handle_)
    return nullptr;
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void Library::unload() {
  if (handle_) {
    FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
  }
}

std::string executablePath() {
  // GetModuleFileNameA truncates silently when the buffer is short (and reports that only through
  // the length it returns), so grow until the name fits.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0)
      return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string executableDirectory() {
  std::string path = executablePath();
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace platform
