// The Windows backend's own entries of the fault table: none. Each of its services is one call of
// the Windows API (CreateFileMappingA, MapViewOfFile, CreateMutexA, WaitForSingleObject,
// RegisterWindowMessageA, CreateWindowExA, SetWindowLongPtrA, PostMessageA), so it is faulted at
// that call through the services of the same table, shaped as that call's failure (WinApi.h).
#include "platform/Faults.h"

namespace platform::detail {

const char *systemCallName(std::size_t) { return nullptr; }

} // namespace platform::detail
