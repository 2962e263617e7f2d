// The socket on Windows: TCP over a non-blocking Winsock socket, waited for with select. A read
// until the socket would block is also what re-arms Winsock's FD_READ for the caller's wait
// (WSAEventSelect in the platform's message wait), and Winsock posts FD_READ again after a recv
// that left data behind.
#include "bridge/Socket.h"
#include "bridge/WindowsApi.h"
#include "platform/Error.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace bridge {
namespace {

static_assert(sizeof(SOCKET) <= sizeof(int), "the 32-bit build's SOCKET passes as an int");

std::string socketError(const char *call, int code) {
  return std::string(call) + " failed (" + std::to_string(code) +
         "): " + platform::systemMessage(code);
}

// Winsock is started once per process and left running: the process ends it.
bool startWinsock(std::string &why) {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0)
    why = socketError("WSAStartup", started);
  return started == 0;
}

bool ready(SOCKET socket, bool forWriting, int timeoutMs) {
  fd_set set, errors;
  FD_ZERO(&set);
  FD_ZERO(&errors);
  FD_SET(socket, &set);
  FD_SET(socket, &errors);
  timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::select(0, forWriting ? nullptr : &set, forWriting ? &set : nullptr, &errors,
                  timeoutMs < 0 ? nullptr : &wait) > 0;
}

class WinsockSocket final : public Socket {
public:
  explicit WinsockSocket(SOCKET socket) : socket_(socket) {}
  ~WinsockSocket() override { ::closesocket(socket_); }

  Io send(std::string_view bytes, std::size_t &sent) override {
    sent = 0;
    const int count = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int done = ::send(socket_, bytes.data(), count, 0);
    if (done >= 0) {
      sent = static_cast<std::size_t>(done);
      return Io::Done;
    }
    return outcome("send");
  }
  Io receive(char *buffer, std::size_t size, std::size_t &got) override {
    got = 0;
    const int done =
        ::recv(socket_, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    if (done > 0) {
      got = static_cast<std::size_t>(done);
      return Io::Done;
    }
    return done == 0 ? Io::Closed : outcome("recv");
  }
  bool wait(bool forWriting, int timeoutMs) override {
    return ready(socket_, forWriting, timeoutMs);
  }
  int descriptor() const override { return static_cast<int>(socket_); }
  std::string error() const override { return error_; }

private:
  Io outcome(const char *call) {
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK)
      return Io::WouldBlock;
    error_ = socketError(call, code);
    return Io::Failed;
  }

  SOCKET socket_;
  std::string error_;
};

// Connects a new socket to one address and waits for it; INVALID_SOCKET with `why`. While no
// attempt has been answered a fresh one starts every kFreshAttemptMs, as on POSIX: the system
// sends a lost SYN again only after a while, and a link that heals meanwhile would wait that out.
// The attempts all end `timeoutMs` after the first; the first answer decides, a refusal too.
SOCKET connectOne(const addrinfo &at, int timeoutMs, const Stop &stop, std::string &why) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto fresh = Clock::now();
  std::vector<SOCKET> attempts;
  SOCKET connected = INVALID_SOCKET;
  int code = 0;
  const char *call = "connect";
  while (connected == INVALID_SOCKET && code == 0) {
    if (stop && stop()) {
      code = WSAEINTR;
      break;
    }
    const auto now = Clock::now();
    if (now >= end) {
      code = WSAETIMEDOUT;
      break;
    }
    if (now >= fresh && attempts.size() < FD_SETSIZE) {
      fresh = now + std::chrono::milliseconds(kFreshAttemptMs);
      const SOCKET socket = ::socket(at.ai_family, at.ai_socktype, at.ai_protocol);
      if (socket == INVALID_SOCKET) {
        code = WSAGetLastError();
        call = "socket";
        break;
      }
      attempts.push_back(socket);
      u_long nonBlocking = 1;
      ::ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking);
      if (::connect(socket, at.ai_addr, static_cast<int>(at.ai_addrlen)) == 0)
        connected = socket;
      else if (WSAGetLastError() != WSAEWOULDBLOCK)
        code = WSAGetLastError();
      continue;
    }
    // Winsock tells of a connect that succeeded as writable, and of one that failed as an
    // exception.
    fd_set done, failed;
    FD_ZERO(&done);
    FD_ZERO(&failed);
    for (const SOCKET socket : attempts) {
      FD_SET(socket, &done);
      FD_SET(socket, &failed);
    }
    const auto until = std::min({end, fresh, now + std::chrono::milliseconds(100)});
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    timeval wait{static_cast<long>(waitMs / 1000), static_cast<long>((waitMs % 1000) * 1000)};
    if (::select(0, nullptr, &done, &failed, &wait) <= 0)
      continue;
    for (const SOCKET socket : attempts) {
      if (FD_ISSET(socket, &done)) {
        connected = socket;
        break;
      }
      if (FD_ISSET(socket, &failed)) {
        int error = 0, length = sizeof error;
        ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length);
        code = error != 0 ? error : WSAECONNREFUSED;
      }
    }
  }
  for (const SOCKET socket : attempts)
    if (socket != connected)
      ::closesocket(socket);
  if (connected == INVALID_SOCKET)
    why = socketError(call, code);
  return connected;
}

struct AddressInfoFree {
  void operator()(addrinfo *info) const { ::freeaddrinfo(info); }
};

} // namespace

bool Socket::reachesUnixSockets() { return false; }

std::unique_ptr<Socket> Socket::connect(const Address &address, int timeoutMs, const Stop &stop,
                                        std::string &why) {
  if (address.isUnix()) {
    why = "unix: addresses are not reached from Windows";
    return nullptr;
  }
  if (!startWinsock(why))
    return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int code = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found)) {
    why = socketError("getaddrinfo", code);
    return nullptr;
  }
  std::unique_ptr<addrinfo, AddressInfoFree> addresses(found);
  for (const addrinfo *at = found; at; at = at->ai_next) {
    const SOCKET socket = connectOne(*at, timeoutMs, stop, why);
    if (socket != INVALID_SOCKET) {
      // Each change is one small write: Nagle's wait would only delay it.
      const BOOL on = TRUE;
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                   sizeof on);
      ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
                   sizeof on);
      return std::make_unique<WinsockSocket>(socket);
    }
    if (stop && stop())
      return nullptr;
  }
  return nullptr;
}

} // namespace bridge
