// One participant of a map, as every front end (the extension, the C API, quendar, the bench)
// makes it: a hidden form whose window is its identity, the TRkShareMap that form owns, how it
// joins, how long it waits for the map's mutex and who hears of changes. What differs between the
// front ends is said in ParticipantOptions, not built again. A look at a map that never joins is
// MapObjects::look. Used on one thread: the one that made it, which runs its message loop.
#pragma once

#include "sharemap/Changes.h"
#include "sharemap/Joining.h"
#include "sharemap/RkShareMap.h"
#include "vcl/Forms.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sharemap {

// The capacity a map gets when nobody asks for another.
constexpr std::uint32_t kDefaultMapSize = 4096;

struct ParticipantOptions {
  // The map's name and capacity until a join names others; empty and 0 keep the map's defaults.
  std::string mapName = {};
  std::uint32_t maxSize = 0;
  JoinPolicy join = JoinPolicy::Script;
  // Asked, each TRkShareMap::kLockSliceMs that the map's mutex stays held elsewhere, whether to go
  // on waiting (TRkShareMap::LockPatience); what it throws passes out of the operation that
  // waited. Unset: the wait has no limit, as a script's has.
  std::function<bool(std::uint32_t waitedMs)> lockPatience = {};
  // Each reload of the variables from the map (OnChange) and each change of the participant list
  // (OnAppListChange), on the participant's thread.
  std::function<void()> onChange = {};
  std::function<void()> onParticipantsChange = {};
  // True: the handlers hear the join itself (a script hears of the map it joined); false: only
  // what follows a join that succeeded, for a front end that starts from what it joined.
  bool hearsJoin = true;
  // Keeps a record of each change of the others from the join on (TRkShareMap::ChangeRecords),
  // for the front end to take from records(): the C API hands them out, quendar watch prints them.
  bool keepsRecords = false;
};

class Participant {
public:
  // The form (`form`, or a plain hidden one) and the map it owns, with the options applied; the
  // map is not open. Throws the map's Exception when they cannot be made, holding nothing then.
  explicit Participant(ParticipantOptions options, std::unique_ptr<vcl::TForm> form = nullptr);
  // Frees the form and with it the map, which leaves a map still open as its destructor does:
  // waiting at most TRkShareMap::kUnloadWaitMs for the mutex, firing no event. Never throws.
  ~Participant();
  Participant(const Participant &) = delete;
  Participant &operator=(const Participant &) = delete;

  TRkShareMap &map() { return *map_; }
  const TRkShareMap &map() const { return *map_; }
  // The records of the others' changes since the join, oldest first (with keepsRecords).
  ChangeQueue &records() { return records_; }
  // The participant's identity: its form's window.
  platform::WindowHandle window() const { return map_->OwnerWindow(); }

  // Joins the map by the join policy (joinMap); nothing while it is open. Script: `size`, when
  // given, is the capacity to check writes against and to make the map with. Program: `size`,
  // when given, is the capacity of a map made because none exists (without it: Missing, nothing
  // opened). Throws MapUnreadable, or the map's own Exception from Open.
  Joined join(std::optional<std::uint32_t> size = std::nullopt);
  // The same on the map `mapName` (ignored while the map is open, as MapName is).
  Joined join(const std::string &mapName, std::optional<std::uint32_t> size);
  // Leaves the map, if open (the others are told), with the options' patience; raises what Close
  // raises.
  void leave() { map_->Close(); }

private:
  void hear();

  ParticipantOptions options_;
  ChangeQueue records_; // before the form: it outlives the map that fills it
  std::unique_ptr<vcl::TForm> form_;
  TRkShareMap *map_; // owned by the form
};

} // namespace sharemap
