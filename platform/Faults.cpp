// The fault seam: a countdown per service, armed only by tests.
#include "platform/Faults.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

struct Pending {
  int countdown = 0; // calls left until the failing one; 0: none armed
  int nativeError = 0;
};

// Not std::mutex: quendar.dll is built with mingw-w64's win32-thread runtime, which has none. Only
// tests ever contend for it, and briefly.
class SpinLock {
public:
  void lock() {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  void unlock() { flag_.clear(std::memory_order_release); }

private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

SpinLock faultLock;
Pending pending[static_cast<int>(Service::Count)];

bool anyArmed() {
  for (const Pending &p : pending)
    if (p.countdown > 0)
      return true;
  return false;
}

} // namespace

namespace detail {
std::atomic<bool> faultsArmed{false};

bool takeFault(Service service, int *nativeError) {
  std::lock_guard<SpinLock> guard(faultLock);
  Pending &p = pending[static_cast<int>(service)];
  if (p.countdown == 0 || --p.countdown > 0)
    return false;
  *nativeError = p.nativeError;
  faultsArmed.store(anyArmed(), std::memory_order_relaxed);
  return true;
}
} // namespace detail

void failNthCall(Service service, int nth, int nativeError) {
  std::lock_guard<SpinLock> guard(faultLock);
  pending[static_cast<int>(service)] = Pending{nth > 0 ? nth : 1, nativeError};
  detail::faultsArmed.store(true, std::memory_order_relaxed);
}

void clearFaults() {
  std::lock_guard<SpinLock> guard(faultLock);
  for (Pending &p : pending)
    p = Pending{};
  detail::faultsArmed.store(false, std::memory_order_relaxed);
}

} // namespace platform
