// The message box on POSIX: there is no desktop to show it on, so the caption and the text go to
// standard error, and the box counts as answered with OK at once.
#include "platform/Dialogs.h"

#include <cstdio>

namespace platform {

int warningBox(const char *text, const char *caption) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
  return kIdOk;
}

} // namespace platform
