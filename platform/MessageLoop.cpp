// The loop that hosts, tools and the bridge run, on the backend's dispatch and wait.
#include "platform/MessageLoop.h"

namespace platform {

int runMessageLoop(const std::function<bool()> &stop, const std::function<LoopWait()> &wait) {
  int total = 0;
  for (;;) {
    const bool stopping = stop();
    const int dispatched = dispatchPendingMessages();
    total += dispatched;
    if (stopping)
      return total;
    if (dispatched > 0)
      continue;
    const LoopWait next = wait();
    if (next.timeoutMs == 0)
      continue;
    if (next.input)
      waitForMessageOrInput(next.input, next.timeoutMs);
    else
      waitForMessageOrDescriptors(next.descriptors, next.timeoutMs);
  }
}

} // namespace platform
