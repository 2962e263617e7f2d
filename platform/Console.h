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

// Standard input and output without the CR LF translation of Windows' text mode, so that a line
// ends in LF alone everywhere. Nothing to do elsewhere.
PLATFORM_API void binaryStandardStreams();

} // namespace platform
