// What this system tells of another process: the program it runs, for the tool and the C API,
// which name the process behind a window.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <string>

namespace platform {

// The name of the program that process `pid` runs (/proc/PID/comm, or the file name of the
// process image on Windows); empty when there is no such process or it cannot be asked.
PLATFORM_API std::string processName(std::uint32_t pid);

} // namespace platform
