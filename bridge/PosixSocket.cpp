// The socket on POSIX: TCP or a Unix-domain stream, non-blocking, waited for with poll.
#include "bridge/Socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bridge {
namespace {

std::string systemError(const char *call, int code) {
  return std::string(call) + " failed: " + std::generic_category().message(code);
}

// Repeats a system call that a signal interrupted. The call must report failure as -1 with errno;
// any other result, errors included, goes back to the caller with errno untouched.
template <typename Call> auto retried(Call call) {
  for (;;) {
    const auto result = call();
    if (!(result == -1 && errno == EINTR))
      return result;
  }
}

// An error or hang-up counts as ready too, because poll reports those unasked; the send or recv
// that follows then tells what happened. A timeout and a failed poll both give false.
bool pollFor(int fd, bool forWriting, int timeoutMs) {
  pollfd entry{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  return retried([&] { return ::poll(&entry, 1, timeoutMs); }) > 0;
}

// Owns the descriptor from construction on and closes it once, in the destructor. The descriptor
// is expected to be non-blocking already, as connectOne makes it.
class PosixSocket final : public Socket {
public:
  explicit PosixSocket(int fd) : fd_(fd) {}
  ~PosixSocket() override { ::close(fd_); }

  Io send(std::string_view bytes, std::size_t &sent) override {
    sent = 0;
    // MSG_NOSIGNAL: a Redis that hung up is an error to report, not a SIGPIPE that ends us.
    const ssize_t done =
        retried([&] { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    // The kernel may take only part of the bytes; `sent` says how many, and the rest is the
    // caller's to send again.
    if (done >= 0) {
      sent = static_cast<std::size_t>(done);
      return Io::Done;
    }
    return outcome("send");
  }
  Io receive(char *buffer, std::size_t size, std::size_t &got) override {
    got = 0;
    const ssize_t done = retried([&] { return ::recv(fd_, buffer, size, 0); });
    if (done > 0) {
      got = static_cast<std::size_t>(done);
      return Io::Done;
    }
    // recv returns 0 when the peer has ended its stream, but also for a buffer of size 0, so
    // `size` must be above zero.
    return done == 0 ? Io::Closed : outcome("recv");
  }
  bool wait(bool forWriting, int timeoutMs) override { return pollFor(fd_, forWriting, timeoutMs); }
  int descriptor() const override { return fd_; }
  std::string error() const override { return error_; }

private:
  // Reads errno, so nothing may come between the failed call and this one. A full or empty kernel
  // buffer is no error and leaves error_ as it was.
  Io outcome(const char *call) {
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return Io::WouldBlock;
    error_ = systemError(call, errno);
    return Io::Failed;
  }

  int fd_;
  std::string error_;
};

// Connects a new socket to the address and waits for it; the socket, or -1 with `why`. While no
// attempt has been answered a fresh one starts every kFreshAttemptMs: the kernel sends a lost SYN
// again only after a second, then three more, so a link that heals meanwhile would wait that out.
// The attempts all end `timeoutMs` after the first; the first answer decides, a refusal too.
int connectOne(int family, int type, int protocol, const sockaddr *address, socklen_t length,
               int timeoutMs, const Stop &stop, std::string &why) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Already due, so the first pass opens a socket at once instead of polling an empty list.
  auto fresh = Clock::now();
  std::vector<pollfd> attempts;
  int connected = -1, code = 0;
  const char *call = "connect";
  // Ends with exactly one outcome that counts: a connected descriptor, or a code that says why
  // there is none.
  while (connected < 0 && code == 0) {
    if (stop && stop()) {
      code = ECANCELED;
      break;
    }
    const auto now = Clock::now();
    if (now >= end) {
      code = ETIMEDOUT;
      break;
    }
    if (now >= fresh) {
      fresh = now + std::chrono::milliseconds(kFreshAttemptMs);
      const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
      if (fd < 0) {
        code = errno;
        call = "socket";
        break;
      }
      // Listed before connect is called, so that the clean-up below closes it however the attempt
      // ends.
      attempts.push_back({fd, POLLOUT, 0});
      // A connect that succeeds at once, as is usual for a Unix socket, needs no poll. EINPROGRESS
      // leaves both results unset, and the attempt joins those polled.
      if (retried([&] { return ::connect(fd, address, length); }) == 0)
        connected = fd;
      else if (errno != EINPROGRESS)
        code = errno;
      continue;
    }
    // Sleeps until the nearest event: the deadline, the next fresh attempt, or 100 ms, so that
    // `stop` is asked at least that often. With 40 ms to the deadline the wait is 40 ms.
    const auto until = std::min({end, fresh, now + std::chrono::milliseconds(100)});
    // Rounded up, since a remainder below 1 ms would become a poll of 0 and the loop would spin.
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (retried([&] {
          return ::poll(attempts.data(), attempts.size(), static_cast<int>(waitMs));
        }) <= 0)
      continue;
    for (pollfd &attempt : attempts) {
      if (attempt.revents == 0)
        continue;
      // Being writable only means that the attempt has finished; SO_ERROR tells how, with 0 for
      // connected.
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(attempt.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error == 0) {
        connected = attempt.fd;
        break;
      }
      // The scan goes on after a refusal: if another attempt in the same poll has connected, it
      // wins and this code is ignored.
      code = error;
    }
  }
  // Closes the losing attempts; when none connected, `connected` is -1 and all of them go.
  for (const pollfd &attempt : attempts)
    if (attempt.fd != connected)
      ::close(attempt.fd);
  if (connected < 0)
    why = systemError(call, code);
  return connected;
}

struct AddressInfoFree {
  void operator()(addrinfo *info) const { ::freeaddrinfo(info); }
};

} // namespace

bool Socket::reachesUnixSockets() { return true; }

std::unique_ptr<Socket> Socket::connect(const Address &address, int timeoutMs, const Stop &stop,
                                        std::string &why) {
  if (address.isUnix()) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // One byte is kept for the terminating zero: an array of 108 bytes takes a path of at most
    // 107.
    if (address.path.size() >= sizeof where.sun_path) {
      why = "the socket's path is longer than " + std::to_string(sizeof where.sun_path - 1) +
            " bytes";
      return nullptr;
    }
    std::memcpy(where.sun_path, address.path.c_str(), address.path.size() + 1);
    const int fd = connectOne(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr *>(&where),
                              sizeof where, timeoutMs, stop, why);
    return fd < 0 ? nullptr : std::make_unique<PosixSocket>(fd);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *found = nullptr;
  const std::string port = std::to_string(address.port);
  // EAI_SYSTEM means that the reason is in errno; the other codes have their own texts.
  if (const int code = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found)) {
    why = std::string("getaddrinfo failed: ") +
          (code == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(code));
    return nullptr;
  }
  // Frees the whole list on every return; connectOne only borrows addresses from it.
  std::unique_ptr<addrinfo, AddressInfoFree> addresses(found);
  // Addresses are tried in the resolver's order, each with its own timeoutMs. The first that
  // connects is used; if none does, `why` tells of the last one.
  for (const addrinfo *at = found; at; at = at->ai_next) {
    const int fd = connectOne(at->ai_family, at->ai_socktype, at->ai_protocol, at->ai_addr,
                              at->ai_addrlen, timeoutMs, stop, why);
    if (fd < 0) {
      // A stop ends the search, whereas an ordinary failure moves on to the next address.
      if (stop && stop())
        return nullptr;
      continue;
    }
    // Each change is one small write: Nagle's wait would only delay it.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return std::make_unique<PosixSocket>(fd);
  }
  return nullptr;
}

} // namespace bridge
