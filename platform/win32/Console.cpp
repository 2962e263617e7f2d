// Stop requests on Windows: a console control handler, which the system runs on a thread of its
// own, sets the flag; binary mode through the C runtime, which does the CR LF translation.
#include "platform/win32/WinApi.h"

#include "platform/Console.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace platform {
namespace {

std::atomic<bool> stopping{false};

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT:
    stopping.store(true);
    return TRUE;
  default:
    return FALSE;
  }
}

} // namespace

void catchStopRequests() { SetConsoleCtrlHandler(onControl, TRUE); }

bool stopRequested() { return stopping.load(); }

void binaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace platform
