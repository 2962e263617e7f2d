// What every test suite may need of its own process and of the platform: names unique per run, the
// message pump, and the few process facts that standard C++ does not offer.
#pragma once

#include "platform/MessageLoop.h"

#include <string>

namespace test {

// `stem`, the process id and a counter: never the same twice in one run, nor in two runs at once.
std::string uniqueName(const std::string &stem);

// Dispatches the calling thread's messages until none is left, also those that dispatching posted.
inline void pump() {
  while (platform::dispatchPendingMessages() > 0) {
  }
}

int processId();
void setEnvironment(const std::string &name, const std::string &value);

} // namespace test
