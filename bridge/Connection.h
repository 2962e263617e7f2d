// One connection to Redis, as the link uses it: commands queued and sent, replies taken in when
// its socket is readable, and a few commands that wait for their reply while a connection is set
// up. RESP2 through the project's own codec (bridge/Resp.h), so that every reply is bounded on
// every system, over the system's socket (bridge/Socket.h). One thread only: the one that opened
// it.
#pragma once

#include "bridge/Address.h"
#include "bridge/Resp.h"
#include "bridge/Socket.h"
#include "bridge/Tls.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// How long connecting, a command that waits for its reply, or a send to a full socket may take.
constexpr int kIoTimeoutMs = 2000;

class Connection {
public:
  // Connects (waiting at most kIoTimeoutMs), runs the TLS handshake when `tls` is given, and,
  // when `login` has a password, logs in with AUTH. Every wait of the connection's asks `stop` at
  // least every 100 ms and ends when it says so. Null on failure, with the reason in `why`; the
  // reason never holds the password.
  static std::unique_ptr<Connection> open(const Address &address, const Credentials &login,
                                          const TlsContext *tls, Stop stop, std::string &why);
  // Whether this build reaches unix:PATH addresses.
  static bool reachesUnixSockets() { return Socket::reachesUnixSockets(); }

  explicit Connection(std::unique_ptr<Socket> socket, Stop stop);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Sends the command and waits for its reply while Redis makes progress (kIoTimeoutMs at most
  // without any, as progressAt() counts it); an error reply is a reply.
  // Nothing when the connection failed (error() says why), after which it is to be dropped.
  std::optional<resp::Reply> call(const std::vector<std::string> &words);
  // The next reply, waited for as call() waits: for a command sent with append() and flush()
  // while the caller did something else meanwhile.
  std::optional<resp::Reply> reply();
  // Queues a command behind the others; flush() sends them.
  void append(const std::vector<std::string> &words);
  // Sends what is queued, waiting (at most kIoTimeoutMs) while the socket takes no more. False
  // when the connection failed.
  bool flush();
  // True when read() has something to take (or the peer hung up), waiting at most `timeoutMs`.
  bool readable(int timeoutMs);
  // Reads what arrived without waiting (at most a bounded amount per call: the rest stays
  // readable) and appends every whole reply, oldest first. False when the connection failed or
  // the peer sent what is not RESP or is over the codec's bounds.
  bool read(std::vector<resp::Reply> &replies);
  // The socket, for the caller's wait (platform::waitForMessageOrDescriptors).
  int descriptor() const { return socket_->descriptor(); }
  // Why the connection failed.
  const std::string &error() const { return error_; }
  // When Redis last made progress on this connection: the opening, a whole reply, or a good
  // share of a long one (a reply that trickles in byte by byte is no progress).
  std::chrono::steady_clock::time_point progressAt() const { return progressAt_; }

private:
  bool receive();

  std::unique_ptr<Socket> socket_;
  Stop stop_;
  std::string output_;
  resp::Decoder decoder_;
  std::vector<resp::Reply> taken_; // decoded, not yet read (a call's reply may bring more)
  std::string error_;
  std::chrono::steady_clock::time_point progressAt_;
  std::size_t bytesSinceProgress_ = 0;
};

// The text of a status, error or bulk reply; empty for the others.
std::string textOf(const resp::Reply &reply);
// What a reply is, for a message about one that was not what was asked for: "an integer (5)",
// "an error (ERR ...)", "an array of 3 elements".
std::string describe(const resp::Reply &reply);

} // namespace bridge
