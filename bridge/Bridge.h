// The bridge: one more participant of a local map, which mirrors the map variable by variable to
// the Redis hash quendar:{MAP} and takes in what the other machines' bridges publish on the channel
// of the same name. Local scripts keep using the map as before; only the bridge talks to Redis, and
// losing Redis never stops the local map.
#pragma once

#include "bridge/Address.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bridge {

class Bridge {
public:
  struct Options {
    std::string map;
    Address redis;
    Credentials credentials;
    // The capacity of the map's variable section when this bridge is the one that creates it.
    std::uint32_t maxSize = 4096;
    // Takes one line (no line break) for standard error: status, warnings. Never given a
    // password. Called on the thread that made the bridge.
    std::function<void(const std::string &)> log;
  };

  // Joins the map on the calling thread (creating it when nobody holds it: the caller checks
  // first whether it may) and starts connecting to Redis in the background. Raises vcl::Exception
  // with the map's message when the map cannot be opened; nothing is held then.
  explicit Bridge(Options options);
  // Stops talking to Redis (queued writes get a moment to go out) and leaves the map, so that the
  // other participants hear.
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Runs the calling thread's message loop until `stop` becomes true; it is looked at at least
  // every 200 ms, so a signal handler may set it. Call on the thread that made the bridge.
  void run(const std::atomic<bool> &stop);

  // This bridge's name in the messages it publishes.
  const std::string &origin() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace bridge
