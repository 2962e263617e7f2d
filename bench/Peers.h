// The peers a user who needs change notification between processes would pick instead of the map,
// each built only where its library was found: I, iceoryx publish/subscribe through shared memory
// (the subscriber asleep in a WaitSet), and Z, ZeroMQ PUB/SUB over ipc:// (the subscriber in
// zmq_poll). Their writer and reader roles are the same for both: only the channel differs.
#pragma once

#include "bench/Roles.h"
#include "bench/Shared.h"

#include <memory>
#include <span>
#include <string>

namespace bench {

// One publisher of a peer.
class PeerWriter {
public:
  virtual ~PeerWriter() = default;
  // Sends one message of `text`; false when the peer refused it (no chunk, queue full).
  virtual bool send(const std::string &text) = 0;
};

// One subscriber of a peer.
class PeerReader {
public:
  virtual ~PeerReader() = default;
  // Takes the next message into `text`, sleeping up to `timeoutMs` for one (0: not at all); false
  // when none came.
  virtual bool receive(int timeoutMs, std::string &text) = 0;
};

// Whether this build has the peer ("I" or "Z"), and why not when it has not.
bool peerBuilt(const std::string &peer);
std::string peerMissing(const std::string &peer);

// The peers' roles: "I-pub", "I-sub", "Z-pub", "Z-sub". One of a peer this build has not ends
// at once with 2, saying why.
std::span<const Role> peerRoles();

// The channels, defined only in a build that has the peer's library. `channel`: the iceoryx
// service or the ZeroMQ endpoint of the cell.
std::unique_ptr<PeerWriter> makeIceoryxWriter(const std::string &channel);
std::unique_ptr<PeerReader> makeIceoryxReader(const std::string &channel);
std::unique_ptr<PeerWriter> makeZeromqWriter(const std::string &channel);
std::unique_ptr<PeerReader> makeZeromqReader(const std::string &channel);

} // namespace bench
