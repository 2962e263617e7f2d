// The bridge: one more participant of a local map, which mirrors the map variable by variable to
// the Redis hash quendar:{MAP} and takes in what the other machines' bridges publish on the channel
// of the same name. Local scripts keep using the map as before; only the bridge talks to Redis, and
// losing Redis never stops the local map.
#pragma once

#include "bridge/Address.h"
#include "bridge/Tls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TRkShareMap;

namespace bridge {

class Bridge {
public:
  struct Options {
    Address redis;
    Credentials credentials;
    // Takes one line (no line break) for standard error: status, warnings. Never given a
    // password. Called on the thread that made the bridge.
    std::function<void(const std::string &)> log;
    // Null: plain RESP.
    std::shared_ptr<const TlsContext> tls;
    // Instead of `redis`: sentinels to ask for the master of this name, whose failovers are
    // followed.
    std::vector<Address> sentinels;
    std::string master;
  };

  // Mirrors `map`, which the caller has opened on the calling thread and keeps open while the
  // bridge lives; takes over the map's OnChange. Talks to Redis only inside run().
  Bridge(TRkShareMap &map, Options options);
  // Gives the writes on their way up to a second to reach Redis, and OnChange back empty; the
  // caller then leaves the map.
  ~Bridge();
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;

  // Runs the calling thread's message loop, which also serves the connections to Redis, until
  // `stop` returns true; it is asked at least every 200 ms. Call on the thread that made the
  // bridge. Connecting (at start and after a loss, backing off) waits at most 2 s each time.
  void run(const std::function<bool()> &stop);

  // This bridge's name in the messages it publishes.
  const std::string &origin() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace bridge
