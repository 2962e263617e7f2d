// The system's wording of a GetLastError() code on Windows, from FormatMessageA, and which codes
// mean that there was no room left.
#include "platform/win32/WinApi.h"

#include "platform/Error.h"

namespace platform {

std::string systemMessage(int code) {
  char *buffer = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
  std::string text = length != 0 ? std::string(buffer, length) : std::string("unknown error");
  if (buffer)
    LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

bool isOutOfSpace(const Error &error) {
  return error.code == ERROR_DISK_FULL || error.code == ERROR_COMMITMENT_LIMIT;
}

std::string namedObjectsDirectory() { return {}; }

std::string sessionNote() { return {}; }

} // namespace platform
