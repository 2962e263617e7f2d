// The table of the backend's system calls: a name and a countdown per entry, armed only by tests.
#include "platform/posix/SystemCalls.h"

#include <mutex>

namespace platform::posix {
namespace {

struct Entry {
  const char *name;
  int countdown = 0; // calls left until the failing one; 0: none armed
  int code = 0;
};

// In the order of SystemCall.
Entry table[] = {
    {"openat"},   {"mkdirat"},  {"fchmodat"},        {"fstatat"},
    {"fstat"},    {"unlinkat"}, {"posix_fallocate"}, {"flock"},
    {"fcntl"},    {"mmap"},     {"memfd_create"},    {"pthread_mutex_init"},
    {"read"},     {"write"},    {"pread"},           {"pwrite"},
    {"mkfifoat"}, {"poll"},     {"ftruncate"},       {"getrandom"},
};
static_assert(std::size(table) == static_cast<std::size_t>(SystemCall::Count));

std::mutex &tableLock() {
  static std::mutex *lock = new std::mutex; // never destroyed: threads may call during exit
  return *lock;
}

bool anyArmed() {
  for (const Entry &entry : table)
    if (entry.countdown > 0)
      return true;
  return false;
}

} // namespace

namespace detail {
std::atomic<bool> systemCallFaultsArmed{false};

bool takeSystemCallFault(SystemCall call, int *code) {
  std::lock_guard<std::mutex> guard(tableLock());
  Entry &entry = table[static_cast<int>(call)];
  if (entry.countdown == 0 || --entry.countdown > 0)
    return false;
  *code = entry.code;
  systemCallFaultsArmed.store(anyArmed(), std::memory_order_relaxed);
  return true;
}
} // namespace detail

bool failNthSystemCall(const std::string &name, int nth, int code) {
  std::lock_guard<std::mutex> guard(tableLock());
  for (Entry &entry : table)
    if (name == entry.name) {
      entry.countdown = nth > 0 ? nth : 1;
      entry.code = code;
      detail::systemCallFaultsArmed.store(true, std::memory_order_relaxed);
      return true;
    }
  return false;
}

bool systemCallFaultPending() {
  std::lock_guard<std::mutex> guard(tableLock());
  return anyArmed();
}

void clearSystemCallFaults() {
  std::lock_guard<std::mutex> guard(tableLock());
  for (Entry &entry : table)
    entry.countdown = 0;
  detail::systemCallFaultsArmed.store(false, std::memory_order_relaxed);
}

std::vector<std::string> systemCallNames() {
  std::vector<std::string> names;
  for (const Entry &entry : table)
    names.emplace_back(entry.name);
  return names;
}

} // namespace platform::posix
