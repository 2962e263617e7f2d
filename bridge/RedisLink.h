// The bridge's connections to Redis, on the map's thread: one that runs the writes (in order,
// pipelined) and one subscribed to the map's channel. The caller's message loop waits on their
// sockets beside its messages and pumps the link; only connecting waits for the network. The same
// on every system: only the connection below it differs (bridge/Connection.h).
#pragma once

#include "bridge/Address.h"
#include "bridge/Mirror.h"
#include "bridge/Sentinel.h"
#include "bridge/Socket.h"
#include "bridge/Tls.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace bridge {

struct LinkEvent {
  enum class Kind {
    Written,  // `name` reached Redis as change `number` (0: a fill that found it set since)
    Heard,    // `text` arrived on the channel
    Snapshot, // subscribed afresh: `hash` after change `number`; everything later is heard
    Lost,     // Redis cannot be reached (`text` says why): at once, then every kRemindEvery while
              // the outage lasts (`lasted` long so far, 0 the first time)
    Reset,    // Redis lost its data (FLUSHALL, a restart with nothing saved): `text` says how
              // that showed; a fresh connection and its Snapshot follow at once
  };
  Kind kind = Kind::Heard;
  std::string name;
  std::uint64_t number = 0;
  std::string text;
  Variables hash;
  std::chrono::seconds lasted{0};
};

// How often the outage line is repeated while Redis cannot be reached.
constexpr std::chrono::seconds kRemindEvery{10};
// A connection that has had nothing to do for this long is asked whether Redis still answers; a
// command, or that question, without a reply for kIoTimeoutMs (bridge/Connection.h) loses it.
constexpr std::chrono::milliseconds kIdleBeforeHeartbeat{1000};

class RedisLink {
public:
  struct Settings {
    Address address;
    Credentials credentials;
    std::string map;
    std::string origin;
    // Asked during every wait on Redis; true ends it at once.
    Stop stop;
    // Null: plain RESP.
    std::shared_ptr<const TlsContext> tls;
    // Given sentinels, the link asks them for the master named so (`address` unused) and follows
    // its failovers.
    std::vector<Address> sentinels;
    std::string master;
  };

  // Not connected yet: the first pump() tries.
  explicit RedisLink(Settings settings);
  ~RedisLink();
  RedisLink(const RedisLink &) = delete;
  RedisLink &operator=(const RedisLink &) = delete;

  // Queues a write and, while connected, sends it at once. Writes reach Redis in the order
  // queued; one whose reply was lost with the connection runs again after the reconnect.
  void send(Change change);
  // Connects when a try is due (waiting at most 2 s for Redis; after a try that nothing answered
  // the next comes 250 ms later, after a refusal the tries back off, at most 5 s apart), then
  // takes in whatever the sockets hold and keeps the heartbeat. Never waits otherwise.
  void pump();
  // The events since the last call, oldest first.
  std::vector<LinkEvent> take();

  // What the caller's wait watches: the sockets while connected, and how long it may sleep
  // before pump() has a try to make (-1: no limit).
  std::vector<int> descriptors() const;
  int timeoutMs() const;

  // While connected, pumps until every write has its reply or `limit` has passed.
  void drain(std::chrono::milliseconds limit);

private:
  struct Pair;
  struct Pending {
    enum class Kind { Write, Snapshot, Counter } kind = Kind::Write;
    Change change;             // Write
    std::uint64_t atLeast = 0; // Counter: what the counter cannot be below unless Redis was reset
  };

  void connect();
  // `unanswered`: a try that nothing answered within its time, soon followed by the next.
  void lose(std::string why, bool unanswered = false);
  // Redis lost what it held: says so, drops the connection and connects again at once.
  void reset(std::string how);
  void heartbeat();
  // The highest change number this connection has seen Redis give out.
  std::uint64_t highestSeen() const;
  void appendWrite(const Change &change);
  // Appends the queued writes behind those in flight.
  void appendQueued();
  // Leaves a master that a sentinel says was replaced, and tries the new one at once.
  void followSentinel();
  void readReplies();
  void readMessages();

  Settings settings_;
  std::string channel_, counter_;
  std::unique_ptr<SentinelWatch> sentinel_; // null without sentinels
  std::unique_ptr<Pair> link_;              // null while not connected
  std::deque<Change> outbox_;               // not yet sent
  std::deque<Pending> inFlight_;            // sent, no reply yet
  std::vector<LinkEvent> events_;
  std::chrono::steady_clock::time_point nextTry_, connectedAt_, lostAt_, remindedAt_;
  std::chrono::milliseconds delay_;
  bool lossReported_ = false;
  std::string lossWhy_;
};

} // namespace bridge
