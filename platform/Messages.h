// Registered window messages: one number per name for every process of the session.
#pragma once

#include "platform/Error.h"
#include "platform/Export.h"

#include <cstdint>

namespace platform {

// RegisterWindowMessageA: the same name (ignoring the case of a to z) yields the same number, in
// 0xC000..0xFFFF, in every process of the session. 0 for an empty name, a name over 255 bytes, or
// a full table; then `error`, when given, holds the system's reason where there is one (no space
// left for the session's table, say), and a code of 0 where there is none.
PLATFORM_API std::uint32_t registerWindowMessage(const char *name, Error *error = nullptr);

} // namespace platform
