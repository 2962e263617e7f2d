// Support.h on POSIX.
#include "tests/support/Support.h"

#include <cstdlib>
#include <unistd.h>

namespace test {

int processId() { return static_cast<int>(::getpid()); }
void setEnvironment(const std::string &name, const std::string &value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

} // namespace test
