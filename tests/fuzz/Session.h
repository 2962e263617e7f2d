// A session of the harness's own, so that nothing of the user's own maps is touched: a fresh
// directory as XDG_RUNTIME_DIR, removed again when the harness ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fuzz {

inline void useSessionOfItsOwn() {
  static char dir[] = "/tmp/quendar-fuzz-XXXXXX";
  if (!mkdtemp(dir))
    std::abort();
  setenv("XDG_RUNTIME_DIR", dir, 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
}

} // namespace fuzz
