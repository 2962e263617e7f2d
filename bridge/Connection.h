// One connection to Redis, as the link uses it: commands queued and sent, replies taken in when
// its socket is readable, and a few commands that wait for their reply while a connection is set
// up. Two backends with this shape, chosen by the build: hiredis's (POSIX) and a RESP codec over
// Winsock (Windows, where no hiredis is packaged). One thread only: the one that opened it.
#pragma once

#include "bridge/Address.h"
#include "bridge/Resp.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

// How long connecting, a command that waits for its reply, or a send to a full socket may take.
constexpr int kIoTimeoutMs = 2000;

class Connection {
public:
  virtual ~Connection() = default;

  // Connects (waiting at most kIoTimeoutMs) and, when `login` has a password, logs in with AUTH.
  // Null on failure, with the reason in `why`; the reason never holds the password.
  static std::unique_ptr<Connection> open(const Address &address, const Credentials &login,
                                          std::string &why);
  // Whether this backend reaches unix:PATH addresses.
  static bool reachesUnixSockets();

  // Sends the command and waits (at most kIoTimeoutMs) for its reply; an error reply is a reply.
  // Nothing when the connection failed (error() says why), after which it is to be dropped.
  virtual std::optional<resp::Reply> call(const std::vector<std::string> &words) = 0;
  // Queues a command behind the others; flush() sends them.
  virtual void append(const std::vector<std::string> &words) = 0;
  // Sends what is queued, waiting (at most kIoTimeoutMs) while the socket takes no more. False
  // when the connection failed.
  virtual bool flush() = 0;
  // True when read() has something to take (or the peer hung up), waiting at most `timeoutMs`.
  virtual bool readable(int timeoutMs) = 0;
  // Reads what arrived without waiting and appends every whole reply, oldest first. False when
  // the connection failed or the peer sent what is not RESP.
  virtual bool read(std::vector<resp::Reply> &replies) = 0;
  // The socket, for the caller's wait (platform::waitForMessageOrDescriptors).
  virtual int descriptor() const = 0;
  // Why the connection failed.
  virtual std::string error() const = 0;
};

// AUTH with the login's password (and user, for a Redis ACL), for the backends' open(). False
// with the reason in `why`: Redis's own text, which names no password.
bool logIn(Connection &connection, const Credentials &login, std::string &why);

// The text of a status, error or bulk reply; empty for the others.
std::string textOf(const resp::Reply &reply);

} // namespace bridge
