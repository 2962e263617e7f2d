// The message box on Windows: a real modal MessageBoxA. It runs a message loop of its own until a
// button is pressed, so under Wine without a display (the null graphics driver) it waits for a
// click that only a program can give: tests that reach it must press OK themselves.
#include "platform/win32/WinApi.h"

#include "platform/Dialogs.h"

namespace platform {

int warningBox(const char *text, const char *caption) {
  return MessageBoxA(nullptr, text, caption, MB_ICONWARNING | MB_OK);
}

} // namespace platform
