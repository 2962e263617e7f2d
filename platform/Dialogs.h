// A modal message box. Off Windows it writes the caption and the text to standard error.
#pragma once

#include "platform/Export.h"

namespace platform {

constexpr int kIdOk = 1;

// MessageBoxA with no owner window, a warning icon and an OK button. Returns the button pressed.
PLATFORM_API int warningBox(const char *text, const char *caption);

} // namespace platform
