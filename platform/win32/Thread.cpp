// Starting the backend's own threads: CreateThread, then wait until the thread has begun.
#include "platform/win32/WinApi.h"

namespace platform::win32 {
namespace {

struct Start {
  LPTHREAD_START_ROUTINE body;
  void *argument;
  HANDLE running;
};

DWORD WINAPI begin(void *parameter) {
  const Start start = *static_cast<Start *>(parameter);
  SetEvent(start.running); // from here on the creator's Start may be gone
  return start.body(start.argument);
}

} // namespace

HANDLE startThread(LPTHREAD_START_ROUTINE body, void *argument) {
  Start start{body, argument, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  if (!start.running)
    return nullptr;
  HANDLE thread = CreateThread(nullptr, 0, begin, &start, 0, nullptr);
  if (thread) {
    // Its end too, so that a thread that dies before it gets going cannot hang us. (Not from
    // DllMain: a new thread starts only once the loader lock is free.)
    HANDLE both[2] = {start.running, thread};
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
  }
  const DWORD code = GetLastError();
  CloseHandle(start.running);
  SetLastError(code);
  return thread;
}

} // namespace platform::win32
