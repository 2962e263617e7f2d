// quendar as one participant of a map: joined as a program joins (never made by accident unless
// asked), with the tool's patience for the map's mutex, and left again when this object goes.
// Used on the main thread, which runs the message loop while it waits.
#pragma once

#include "sharemap/Participant.h"

#include <cstdint>
#include <optional>
#include <string>

namespace cli {

class ToolParticipant {
public:
  // The participant, not yet joined. Throws the map's Exception when it cannot be made.
  // Every wait of the map for its mutex gives up with Failure after kLockWaitMs, and at once
  // when a stop was requested (where stop requests are caught). With `keepsRecords`, records()
  // holds the others' changes from the join on.
  explicit ToolParticipant(const std::string &mapName, bool keepsRecords = false);
  // Leaves the map if joined (the others hear of it), then frees the participant.
  ~ToolParticipant();
  ToolParticipant(const ToolParticipant &) = delete;
  ToolParticipant &operator=(const ToolParticipant &) = delete;

  TRkShareMap &map() { return participant_.map(); }
  sharemap::ChangeQueue &records() { return participant_.records(); }

  // Joins the map. When it does not exist: creates it with `createSize` bytes when given, else
  // throws Failure ("no map 'NAME'"). The map's own failures pass out as its Exception. True when
  // it created the map.
  bool join(std::optional<std::uint32_t> createSize);
  void leave() { participant_.leave(); }

  // True once a wait for the mutex was given up, also one inside a reception, which the map ends
  // without passing the failure on. Later waits then give up after their first slice.
  bool gaveUp() const { return gaveUp_; }
  // Throws that failure, if any.
  void throwIfGaveUp() const;

private:
  bool keepWaiting(std::uint32_t waitedMs);

  std::string name_;
  bool gaveUp_ = false;
  // Declared last, so gone first: its map still asks keepWaiting as it leaves.
  sharemap::Participant participant_;
};

} // namespace cli
