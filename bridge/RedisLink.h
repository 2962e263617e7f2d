// The bridge's connections to Redis, served by a thread of their own: one that runs the writes (in
// order, pipelined) and one subscribed to the map's channel. What happens there reaches the map's
// thread as events, with a wake-up call; the map's thread never waits for the network.
#pragma once

#include "bridge/Address.h"
#include "bridge/Mirror.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridge {

struct LinkEvent {
  enum class Kind {
    Written,  // `name` reached Redis as change `number`
    Heard,    // `text` arrived on the channel
    Snapshot, // subscribed afresh: `hash` after change `number`; everything later is heard
    Lost,     // Redis cannot be reached (`text` says why); once per outage
  };
  Kind kind = Kind::Heard;
  std::string name;
  std::uint64_t number = 0;
  std::string text;
  Variables hash;
};

class RedisLink {
public:
  struct Settings {
    Address address;
    Credentials credentials;
    std::string map;
    std::string origin;
  };

  // Starts the thread, which connects (and reconnects, waiting at most 5 s between tries) until
  // stop. `wake` is called on that thread when events start to wait; it must not block, and
  // returns false when the wake-up could not be delivered (the next event tries again).
  RedisLink(Settings settings, std::function<bool()> wake);
  // Stops without waiting for queued writes.
  ~RedisLink();
  RedisLink(const RedisLink &) = delete;
  RedisLink &operator=(const RedisLink &) = delete;

  // Queues a write; writes reach Redis in the order queued, each once it is connected (a write
  // whose reply was lost with the connection runs again after the reconnect). Any thread.
  void send(Change change);
  // The events since the last call, oldest first. Any thread.
  std::vector<LinkEvent> take();
  // Ends the thread. While connected it first waits up to `drain` for the queued writes.
  void stop(std::chrono::milliseconds drain);

private:
  struct Connection;
  void run();
  void push(LinkEvent event);
  void sleepFor(std::chrono::milliseconds delay);

  Settings settings_;
  std::function<bool()> wake_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::mutex mutex_; // guards what follows
  std::deque<Change> outbox_;
  std::vector<LinkEvent> inbox_;
  bool wakePending_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drainUntil_;

  std::thread thread_;
};

} // namespace bridge
