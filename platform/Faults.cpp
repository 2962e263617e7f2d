// The fault table: a countdown per entry (services, then the backend's system calls), armed only
// by tests.
#include "platform/Faults.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

// Arming writes a countdown and an error code into one table entry and raises faultsArmed, which
// calls check without the lock. While it is up, each checked call goes through takeFault, which
// counts its own entry down and hands out the code when it reaches zero. The flag drops once no
// countdown is left. The table is only touched under faultLock, so anyArmed and arm expect the
// caller to hold it.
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
Pending pending[detail::kFaultEntries];

const char *const serviceNames[] = {
#define PLATFORM_SERVICE_NAME(name) #name,
    PLATFORM_SERVICES(PLATFORM_SERVICE_NAME)
#undef PLATFORM_SERVICE_NAME
};
static_assert(std::size(serviceNames) == detail::kServices);

const char *entryName(std::size_t entry) {
  return entry < detail::kServices ? serviceNames[entry]
                                   : detail::systemCallName(entry - detail::kServices);
}

bool anyArmed() {
  for (const Pending &p : pending)
    if (p.countdown > 0)
      return true;
  return false;
}

void arm(std::size_t entry, int nth, int nativeError) {
  // Arming an entry again replaces its countdown and code; an nth below 1 counts as 1, the next
  // call.
  pending[entry] = Pending{nth > 0 ? nth : 1, nativeError};
  detail::faultsArmed.store(true, std::memory_order_relaxed);
}

} // namespace

namespace detail {
std::atomic<bool> faultsArmed{false};

bool takeFault(std::size_t entry, int *nativeError) {
  std::lock_guard<SpinLock> guard(faultLock);
  Pending &p = pending[entry];
  // The flag is shared by all entries, so an unarmed one can get here and must not be counted
  // below 0. Armed with 2, the first call leaves 1 and goes ahead; the second reaches 0 and fails.
  if (p.countdown == 0 || --p.countdown > 0)
    return false;
  *nativeError = p.nativeError;
  faultsArmed.store(anyArmed(), std::memory_order_relaxed);
  return true;
}
} // namespace detail

void failNthCall(Service service, int nth, int nativeError) {
  std::lock_guard<SpinLock> guard(faultLock);
  arm(static_cast<std::size_t>(service), nth, nativeError);
}

bool failNthCall(const std::string &name, int nth, int nativeError) {
  std::lock_guard<SpinLock> guard(faultLock);
  for (std::size_t entry = 0; entry < detail::kFaultEntries; ++entry)
    if (const char *known = entryName(entry); known && name == known) {
      arm(entry, nth, nativeError);
      return true;
    }
  return false;
}

bool faultPending() {
  std::lock_guard<SpinLock> guard(faultLock);
  return anyArmed();
}

void clearFaults() {
  std::lock_guard<SpinLock> guard(faultLock);
  for (Pending &p : pending)
    p = Pending{};
  detail::faultsArmed.store(false, std::memory_order_relaxed);
}

std::vector<std::string> systemCallNames() {
  std::vector<std::string> names;
  for (std::size_t i = 0; const char *name = detail::systemCallName(i); ++i)
    names.emplace_back(name);
  return names;
}

} // namespace platform
