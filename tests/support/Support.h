// What every test suite may need of its own process and of the platform: names unique per run, the
// message pump, and the few process facts that standard C++ does not offer.
#pragma once

#include "platform/MessageLoop.h"

#include <string>
#include <vector>

namespace test {

// `stem`, the process id and a counter: never the same twice in one run, nor in two runs at once.
std::string uniqueName(const std::string &stem);

// Dispatches the calling thread's messages until none is left, also those that dispatching posted.
inline void pump() {
  while (platform::dispatchPendingMessages() > 0) {
  }
}

// Takes every message queued for the calling thread, without dispatching them.
inline std::vector<platform::QueuedMessage> takeAll() {
  std::vector<platform::QueuedMessage> all;
  platform::QueuedMessage message;
  while (platform::peekMessage(message))
    all.push_back(message);
  return all;
}

int processId();
void setEnvironment(const std::string &name, const std::string &value);

} // namespace test
