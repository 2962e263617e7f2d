// Facts of another process on Windows, from its process image.
#include "platform/win32/WinApi.h"

#include "platform/Process.h"

namespace platform {

std::string processName(std::uint32_t pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process)
    return {};
  char path[MAX_PATH];
  DWORD length = sizeof path;
  const BOOL ok = QueryFullProcessImageNameA(process, 0, path, &length);
  CloseHandle(process);
  if (!ok)
    return {};
  const std::string image(path, length);
  const auto slash = image.find_last_of("\\/");
  return slash == std::string::npos ? image : image.substr(slash + 1);
}

} // namespace platform
