// GoogleTest's hook for a port, used by the builds on mingw-w64's win32-thread runtime (the 64-bit
// Windows build), whose libstdc++ has no std::mutex or std::condition_variable. GoogleTest needs
// them only for its Notification, which serves its own tests alone; this one takes its place.
#pragma once

#include <atomic>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing::internal {

class Notification {
public:
  void Notify() { notified_.store(true); }
  void WaitForNotification() {
    while (!notified_.load()) {
    }
  }

private:
  std::atomic<bool> notified_{false};
};

} // namespace testing::internal
