// quendar as one participant of a map: a hidden form of its own that owns the map, the map joined
// (or, when asked, created) and left again when this object goes. Used on the main thread, which
// runs the message loop while it waits.
#pragma once

#include "sharemap/RkShareMap.h"
#include "vcl/Forms.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cli {

class ToolParticipant {
public:
  // The form and the map, not yet open. Throws the map's Exception when they cannot be made.
  // Every wait of the map for its mutex gives up with Failure after kLockWaitMs, and at once
  // when a stop was requested (where stop requests are caught).
  explicit ToolParticipant(const std::string &mapName);
  // Leaves the map if joined (the others hear of it), then frees the form and with it the map.
  ~ToolParticipant();
  ToolParticipant(const ToolParticipant &) = delete;
  ToolParticipant &operator=(const ToolParticipant &) = delete;

  TRkShareMap &map() { return *map_; }

  // Joins the map. When it does not exist: creates it with `createSize` bytes when given, else
  // throws Failure ("no map 'NAME'"). The map's own failures pass out as its Exception. True when
  // it created the map.
  bool join(std::optional<std::uint32_t> createSize);
  void leave();

  // True once a wait for the mutex was given up, also one inside a reception, which the map ends
  // without passing the failure on. Later waits then give up after their first slice.
  bool gaveUp() const { return gaveUp_; }
  // Throws that failure, if any.
  void throwIfGaveUp() const;

private:
  bool keepWaiting(std::uint32_t waitedMs);

  std::string name_;
  bool gaveUp_ = false;
  std::unique_ptr<vcl::TForm> form_;
  TRkShareMap *map_ = nullptr; // owned by the form
};

} // namespace cli
