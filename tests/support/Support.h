// What every test suite may need of its own process and of the platform: names unique per run, the
// message pump, and the few process facts that standard C++ does not offer.
#pragma once

#include "platform/MessageLoop.h"

#include <string>
#include <vector>

namespace test {

// `stem`, the process id and a counter: never the same twice in one run, nor in two runs at once.
std::string uniqueName(const std::string &stem);

// Dispatches the calling thread's messages until none is left, also those that dispatching posted.
inline void pump() {
  while (platform::dispatchPendingMessages() > 0) {
  }
}

// Takes every message queued for the calling thread, without dispatching them.
inline std::vector<platform::QueuedMessage> takeAll() {
  std::vector<platform::QueuedMessage> all;
  platform::QueuedMessage message;
  while (platform::peekMessage(message))
    all.push_back(message);
  return all;
}

int processId();
void setEnvironment(const std::string &name, const std::string &value);

// Two connected stream sockets, as a network client's wait watches them: descriptors of a socket
// pair on POSIX, Winsock sockets on loopback on Windows. Both ends are closed with the pair.
class SocketPair {
public:
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;
  bool connected() const { return ends_[0] != -1 && ends_[1] != -1; }
  int end(int which) const { return ends_[which]; }
  // One byte from one end to the other; true when it went, or came.
  bool send(int from, char byte);
  bool receive(int at, char &byte);
  // Closes one end early: the other sees the hang-up.
  void close(int which);

private:
  int ends_[2] = {-1, -1};
};

} // namespace test
