// Support.h on POSIX.
#include "tests/support/Support.h"

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

int processId() { return static_cast<int>(::getpid()); }
void setEnvironment(const std::string &name, const std::string &value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

SocketPair::SocketPair() {
  // On failure both slots go back to -1, which connected() reports as false and close() skips.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends_) != 0)
    ends_[0] = ends_[1] = -1;
}
SocketPair::~SocketPair() {
  close(0);
  close(1);
}
bool SocketPair::send(int from, char byte) { return ::write(ends_[from], &byte, 1) == 1; }
bool SocketPair::receive(int at, char &byte) { return ::read(ends_[at], &byte, 1) == 1; }
// Marking the slot -1 lets a test close an end early: the destructor's second call then skips it,
// and cannot close an unrelated descriptor that reused the number.
void SocketPair::close(int which) {
  if (ends_[which] != -1)
    ::close(ends_[which]);
  ends_[which] = -1;
}

} // namespace test
