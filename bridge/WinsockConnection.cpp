// The connection on Windows: RESP over a non-blocking Winsock socket, since no hiredis is packaged
// for mingw-w64. Reads take everything the socket holds until it would block, which is also what
// re-arms Winsock's FD_READ for the caller's wait (WSAEventSelect in the platform's message wait).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601

#include "bridge/Connection.h"
#include "platform/Error.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <deque>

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

// Waits until the socket is readable (or writable), at most `timeoutMs`; an error or a hang-up
// counts as ready, so that the call after it reports what happened.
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

class WinsockConnection final : public Connection {
public:
  explicit WinsockConnection(SOCKET socket) : socket_(socket) {}
  ~WinsockConnection() override { ::closesocket(socket_); }

  std::optional<resp::Reply> call(const std::vector<std::string> &words) override {
    append(words);
    if (!flush())
      return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    while (taken_.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !ready(socket_, false, static_cast<int>(left))) {
        error_ = "no reply from Redis within " + std::to_string(kIoTimeoutMs / 1000) + " s";
        return std::nullopt;
      }
      if (!receive())
        return std::nullopt;
    }
    resp::Reply reply = std::move(taken_.front());
    taken_.pop_front();
    return reply;
  }

  void append(const std::vector<std::string> &words) override {
    resp::encodeCommand(words, output_);
  }

  bool flush() override {
    std::size_t sent = 0;
    while (sent < output_.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(output_.size() - sent, 1 << 20));
      const int done = ::send(socket_, output_.data() + sent, count, 0);
      if (done > 0) {
        sent += static_cast<std::size_t>(done);
        continue;
      }
      const int code = WSAGetLastError();
      // A full send buffer: wait for room, as long as a blocking send would.
      if (code != WSAEWOULDBLOCK || !ready(socket_, true, kIoTimeoutMs)) {
        error_ = code == WSAEWOULDBLOCK
                     ? "Redis took nothing for " + std::to_string(kIoTimeoutMs / 1000) + " s"
                     : socketError("send", code);
        output_.clear();
        return false;
      }
    }
    output_.clear();
    return true;
  }

  bool readable(int timeoutMs) override {
    return !taken_.empty() || ready(socket_, false, timeoutMs);
  }

  bool read(std::vector<resp::Reply> &replies) override {
    const bool ok = receive();
    for (resp::Reply &reply : taken_)
      replies.push_back(std::move(reply));
    taken_.clear();
    return ok;
  }

  int descriptor() const override { return static_cast<int>(socket_); }
  std::string error() const override { return error_; }

private:
  // Reads until the socket would block, decoding as it goes.
  bool receive() {
    char buffer[16384];
    for (;;) {
      const int got = ::recv(socket_, buffer, sizeof buffer, 0);
      if (got == 0) {
        error_ = "Redis closed the connection";
        return false;
      }
      if (got < 0) {
        const int code = WSAGetLastError();
        if (code == WSAEWOULDBLOCK)
          return true;
        error_ = socketError("recv", code);
        return false;
      }
      decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
      resp::Reply reply;
      resp::Decoder::Result result;
      while ((result = decoder_.next(reply)) == resp::Decoder::Result::Reply)
        taken_.push_back(std::move(reply));
      if (result == resp::Decoder::Result::Failed) {
        error_ = "Redis sent what is not RESP: " + decoder_.error();
        return false;
      }
    }
  }

  SOCKET socket_;
  std::string output_;
  resp::Decoder decoder_;
  std::deque<resp::Reply> taken_; // decoded, not yet read (a call's reply may bring more)
  std::string error_;
};

struct AddressInfoFree {
  void operator()(addrinfo *info) const { ::freeaddrinfo(info); }
};

// A connected non-blocking socket to one of the host's addresses, or INVALID_SOCKET.
SOCKET connectTo(const Address &address, std::string &why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  const std::string port = std::to_string(address.port);
  if (const int code = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found)) {
    why = socketError("getaddrinfo", code);
    return INVALID_SOCKET;
  }
  std::unique_ptr<addrinfo, AddressInfoFree> addresses(found);
  for (const addrinfo *at = found; at; at = at->ai_next) {
    SOCKET socket = ::socket(at->ai_family, at->ai_socktype, at->ai_protocol);
    if (socket == INVALID_SOCKET) {
      why = socketError("socket", WSAGetLastError());
      continue;
    }
    u_long nonBlocking = 1;
    ::ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking);
    int code = 0;
    if (::connect(socket, at->ai_addr, static_cast<int>(at->ai_addrlen)) != 0) {
      code = WSAGetLastError();
      if (code == WSAEWOULDBLOCK) {
        if (!ready(socket, true, kIoTimeoutMs)) {
          code = WSAETIMEDOUT;
        } else {
          int length = sizeof code;
          ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length);
        }
      }
    }
    if (code == 0) {
      // Each change is one small write: Nagle's wait would only delay it.
      const BOOL on = TRUE;
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                   sizeof on);
      ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
                   sizeof on);
      return socket;
    }
    why = socketError("connect", code);
    ::closesocket(socket);
  }
  return INVALID_SOCKET;
}

} // namespace

bool Connection::reachesUnixSockets() { return false; }

std::unique_ptr<Connection> Connection::open(const Address &address, const Credentials &login,
                                             std::string &why) {
  if (address.isUnix()) {
    why = "unix: addresses are not reached from Windows";
    return nullptr;
  }
  if (!startWinsock(why))
    return nullptr;
  const SOCKET socket = connectTo(address, why);
  if (socket == INVALID_SOCKET)
    return nullptr;
  auto connection = std::make_unique<WinsockConnection>(socket);
  if (!login.password.empty() && !logIn(*connection, login, why))
    return nullptr;
  return connection;
}

} // namespace bridge
