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
    stopping.store(true);
    return TRUE;
  case CTRL_CLOSE_EVENT:
    // The system ends the process as soon as this returns; the main thread gets a moment to see
    // the flag and finish (leaving a map, say), which ends the process before this does.
    stopping.store(true);
    Sleep(3000);
    return TRUE;
  default:
    return FALSE;
  }
}

} // namespace

void catchStopRequests() { SetConsoleCtrlHandler(onControl, TRUE); }

bool stopRequested() { return stopping.load(); }

void catchEndSignals() {}

int stopSignal() { return 0; }

bool standardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

void showTypedKeys(bool) {}

void binaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace platform
