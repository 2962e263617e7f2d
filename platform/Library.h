// Loading a library at run time and finding its exported entry points.
#pragma once

#include "platform/Error.h"
#include "platform/Export.h"

#include <string>

namespace platform {

// A loaded library. Move-only; the destructor unloads it.
class PLATFORM_API Library {
public:
  Library() = default;
  Library(Library &&) noexcept;
  Library &operator=(Library &&) noexcept;
  ~Library();

  // dlopen / LoadLibraryA. On failure returns an empty Library; error->detail holds the reason.
  static Library load(const std::string &path, Error *error = nullptr);
  explicit operator bool() const { return handle_ != nullptr; }
  // The exported entry point, or nullptr.
  void *symbol(const char *name) const;
  void unload();

private:
  void *handle_ = nullptr;
};

// The full path of the running executable, and the folder that holds it (without the last slash).
PLATFORM_API std::string executablePath();
PLATFORM_API std::string executableDirectory();

} // namespace platform
