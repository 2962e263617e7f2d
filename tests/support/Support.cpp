// The portable part of Support.h.
#include "tests/support/Support.h"

#include <atomic>

namespace test {

std::string uniqueName(const std::string &stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(processId()) + "-" + std::to_string(++counter);
}

} // namespace test
