// Support.h on Windows, through the C runtime.
#include "tests/support/Support.h"

#include <process.h>
#include <stdlib.h>

namespace test {

int processId() { return _getpid(); }
void setEnvironment(const std::string &name, const std::string &value) {
  _putenv_s(name.c_str(), value.c_str());
}

} // namespace test
