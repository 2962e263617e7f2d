// Compiled into every test program of the cross build: at exit, waits until each thread of the
// process has got as far as its first Windows code. Wine (8.0) can crash the whole process with
// SIGSEGV when it exits while a thread it just created is still setting itself up; GoogleTest
// starts such a thread (the watcher of its thread-local values) just before a test that may take
// a millisecond, and under load the process reaches its end first.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>

namespace {

// Threads that have started: recorded by the loader's thread-attach callback, which runs once
// Wine has finished setting the thread up. A fixed table, so that it works before any constructor.
constexpr int kTableSize = 1024;
std::atomic<DWORD> startedThreads[kTableSize];
std::atomic<int> startedCount{0};

void NTAPI threadStarted(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_ATTACH)
    return;
  const int slot = startedCount.fetch_add(1);
  if (slot < kTableSize)
    startedThreads[slot].store(GetCurrentThreadId());
}

bool hasStarted(DWORD thread) {
  const int count = startedCount.load();
  if (count >= kTableSize)
    return true; // too many to tell: do not hold the exit up
  for (int i = 0; i < count; ++i)
    if (startedThreads[i].load() == thread)
      return true;
  return false;
}

// True when some other thread of this process exists that has not started yet.
bool threadStillStarting() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return false;
  bool starting = false;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more && !starting;
       more = Thread32Next(snapshot, &entry))
    starting = entry.th32OwnerProcessID == GetCurrentProcessId() &&
               entry.th32ThreadID != GetCurrentThreadId() && !hasStarted(entry.th32ThreadID);
  CloseHandle(snapshot);
  return starting;
}

struct ExitGuard {
  // The thread that runs the constructors started long ago, without a thread-attach call.
  ExitGuard() { threadStarted(nullptr, DLL_THREAD_ATTACH, nullptr); }
  ExitGuard(const ExitGuard &) = delete;
  ExitGuard &operator=(const ExitGuard &) = delete;
  ~ExitGuard() {
    // Bounded: a thread that never reports (none is known) costs this much at exit, no more.
    for (int waited = 0; waited < 5000 && threadStillStarting(); ++waited)
      Sleep(1);
  }
} exitGuard;

} // namespace

// mingw-w64's start-up code provides the TLS directory; every pointer placed between its
// .CRT$XLA and .CRT$XLZ markers is called for each thread that starts and ends.
extern "C" __attribute__((section(".CRT$XLQ"), used))
const PIMAGE_TLS_CALLBACK quendarThreadStartedCallback = threadStarted;
