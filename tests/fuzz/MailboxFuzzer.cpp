// Any bytes as a window's mailbox, as a process of the same user could leave them in the shared
// file: the owner drains it and a poster pushes to it without crashing, hanging or reaching past
// the mailbox, whatever the header, the indices and the records say.
#include "platform/posix/Mailbox.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  platform::posix::exerciseMailbox(data, size);
  return 0;
}
