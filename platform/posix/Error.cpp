// The system's wording of an errno value on POSIX.
#include "platform/Error.h"

#include <system_error>

namespace platform {

std::string systemMessage(int code) { return std::generic_category().message(code); }

} // namespace platform
