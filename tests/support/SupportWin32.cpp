// Support.h on Windows, through the C runtime and Winsock.
#include "tests/support/Support.h"

#include <winsock2.h>

#include <process.h>
#include <stdlib.h>

namespace test {

int processId() { return _getpid(); }
void setEnvironment(const std::string &name, const std::string &value) {
  _putenv_s(name.c_str(), value.c_str());
}

// Windows has no socketpair(): a listener on a loopback port, connected to and accepted.
SocketPair::SocketPair() {
  // Winsock must be started before the first socket call; when that fails, both ends keep their
  // initial -1 and connected() is false.
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return;
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The port stays zero, so bind picks a free one; getsockname then writes the chosen port back
  // into address, where connect needs it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
  if (listener != INVALID_SOCKET &&
      ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
    client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // One thread can do both steps: the listener's backlog lets connect finish before accept is
    // called.
    if (client != INVALID_SOCKET &&
        ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
      server = ::accept(listener, nullptr, nullptr);
  }
  if (listener != INVALID_SOCKET)
    ::closesocket(listener);
  // A failed connect or accept leaves server invalid while client may be open, so client is closed
  // here and the ends stay -1.
  if (client == INVALID_SOCKET || server == INVALID_SOCKET) {
    if (client != INVALID_SOCKET)
      ::closesocket(client);
    return;
  }
  ends_[0] = static_cast<int>(client);
  ends_[1] = static_cast<int>(server);
}
SocketPair::~SocketPair() {
  close(0);
  close(1);
}
bool SocketPair::send(int from, char byte) {
  return ::send(static_cast<SOCKET>(ends_[from]), &byte, 1, 0) == 1;
}
bool SocketPair::receive(int at, char &byte) {
  return ::recv(static_cast<SOCKET>(ends_[at]), &byte, 1, 0) == 1;
}
void SocketPair::close(int which) {
  if (ends_[which] != -1)
    ::closesocket(static_cast<SOCKET>(ends_[which]));
  ends_[which] = -1;
}

} // namespace test
