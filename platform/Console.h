// The process's side of its terminal or console: requests to stop (Ctrl+C), and standard streams
// that carry bytes unchanged. For command-line tools that run until they are told to stop.
#pragma once

#include "platform/Export.h"

namespace platform {

// From now on SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the closing of the console)
// only set the flag that stopRequested() reads; off Windows a write to a pipe whose reader is gone
// also fails with EPIPE instead of ending the process. Call once, on the main thread.
PLATFORM_API void catchStopRequests();
// True once a stop was requested. Any thread.
PLATFORM_API bool stopRequested();

// For a program that runs a message loop and must end through its own way out (a host that
// leaves its map, so that the others hear of it at once): as catchStopRequests, and SIGHUP too;
// every wait of the message loop (MessageLoop.h) then returns as soon as a stop was requested.
// Windows: nothing changes, as there the system ends the process on Ctrl+C and on the close of
// the console, which unloads its libraries in order. Call once, on the main thread.
PLATFORM_API void catchEndSignals();
// The signal that requested the stop (SIGINT 2, SIGTERM 15, SIGHUP 1); 0 when none did.
PLATFORM_API int stopSignal();

// True when standard output is a terminal or a console, where a person reads it.
PLATFORM_API bool standardOutputIsTerminal();
// When standard input is a terminal: whether it shows the keys typed (a line editor that keeps
// them unseen outside its own lines gives them back with this as it ends). Nothing elsewhere
// (and on Windows).
PLATFORM_API void showTypedKeys(bool shown);

// Standard input and output without the CR LF translation of Windows' text mode, so that a line
// ends in LF alone everywhere. Nothing to do elsewhere.
PLATFORM_API void binaryStandardStreams();

} // namespace platform
