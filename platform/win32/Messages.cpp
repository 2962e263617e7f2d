// Registered window messages on Windows: the system's atom table does it all.
#include "platform/win32/WinApi.h"

#include "platform/Messages.h"

namespace platform {

using namespace win32;

std::uint32_t registerWindowMessage(const char *name, Error *error) {
  if (faultHit(Service::MessageRegister)) {
    failWithLastError(error, "RegisterWindowMessageA");
    return 0;
  }
  // An empty name or one over 255 bytes fails with ERROR_INVALID_PARAMETER, as the atom table
  // holds no more; the caller gets 0 either way.
  if (!name) {
    fail(error, "RegisterWindowMessageA", ERROR_INVALID_PARAMETER);
    return 0;
  }
  const UINT message = RegisterWindowMessageA(name);
  if (message == 0)
    failWithLastError(error, "RegisterWindowMessageA");
  return message;
}

} // namespace platform
