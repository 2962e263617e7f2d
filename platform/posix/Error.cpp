// The diagnostic text of a failure of the POSIX backend.
#include "platform/Error.h"

#include <system_error>

namespace platform {

std::string Error::text() const {
  std::string result = call ? call : "";
  if (!detail.empty())
    result += ": " + detail;
  result += ": " + std::generic_category().message(code) + " (" + std::to_string(code) + ")";
  return result;
}

} // namespace platform
