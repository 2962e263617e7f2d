// Error::text, the same on every backend; only the system's wording of the code is the backend's.
#include "platform/Error.h"

namespace platform {

std::string Error::text() const {
  std::string result = call ? call : "";
  if (!detail.empty())
    result += ": " + detail;
  result += ": " + systemMessage(code) + " (" + std::to_string(code) + ")";
  return result;
}

} // namespace platform
