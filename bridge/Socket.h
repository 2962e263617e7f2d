// A non-blocking stream socket to Redis: the part of a connection that is the OS's. One backend
// per system, chosen by the build: PosixSocket.cpp (TCP and Unix-domain sockets) and
// WinsockSocket.cpp (TCP). Every wait is bounded and, taken in slices, ends early when the
// caller's stop says so. One thread only.
#pragma once

#include "bridge/Address.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace bridge {

// Asked during every wait on the network; true ends the wait at once.
using Stop = std::function<bool()>;

// How often a connect that has no answer yet starts afresh beside the attempts on their way.
constexpr int kFreshAttemptMs = 250;

class Socket {
public:
  virtual ~Socket() = default;

  // Connects to the address (each of a host's addresses in turn), waiting at most `timeoutMs` for
  // each, with a fresh attempt every kFreshAttemptMs while none was answered. Null on failure (or
  // when `stop` said so), with the reason in `why`.
  static std::unique_ptr<Socket> connect(const Address &address, int timeoutMs, const Stop &stop,
                                         std::string &why);
  // Whether this backend reaches unix:PATH addresses.
  static bool reachesUnixSockets();

  enum class Io { Done, WouldBlock, Closed, Failed };
  // Sends what the socket takes of `bytes` now; `sent` says how much.
  virtual Io send(std::string_view bytes, std::size_t &sent) = 0;
  // Bytes a send took that are still on their way to the system (a TLS record half sent); a
  // send of nothing pushes them on.
  virtual bool pending() const { return false; }
  // Takes what arrived, at most `size` bytes, without waiting.
  virtual Io receive(char *buffer, std::size_t size, std::size_t &got) = 0;
  // Waits at most `timeoutMs` until the socket is readable (or writable); an error or a hang-up
  // counts as ready, so that the next call reports it. False on time-out.
  virtual bool wait(bool forWriting, int timeoutMs) = 0;
  // What the caller's wait watches (platform::waitForMessageOrDescriptors).
  virtual int descriptor() const = 0;
  // Why the last call failed, worded by the system.
  virtual std::string error() const = 0;
};

// Calls `slice` (a wait of at most the milliseconds given, true when it saw what it waited for)
// until it succeeds or `timeoutMs` has passed, asking `stop` between slices of at most 100 ms.
// False on time-out or when stopped (`stopped` then true).
bool waitInSlices(const std::function<bool(int)> &slice, int timeoutMs, const Stop &stop,
                  bool &stopped);
// Socket::wait in such slices.
bool waitFor(Socket &socket, bool forWriting, int timeoutMs, const Stop &stop, bool &stopped);

} // namespace bridge
