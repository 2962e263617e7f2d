// The names of the POSIX backend's entries of the fault table, from its list of system calls.
#include "platform/posix/SystemCalls.h"

namespace platform::detail {

const char *systemCallName(std::size_t index) {
  static const char *const names[] = {
#define PLATFORM_SYSTEM_CALL_NAME(call, failure) #call,
      PLATFORM_POSIX_SYSTEM_CALLS(PLATFORM_SYSTEM_CALL_NAME)
#undef PLATFORM_SYSTEM_CALL_NAME
  };
  return index < std::size(names) ? names[index] : nullptr;
}

} // namespace platform::detail
