// Joining a map as one participant, without ever making one by accident.
#include "cli/ToolParticipant.h"

#include "cli/Command.h"
#include "platform/Console.h"
#include "sharemap/Joining.h"

namespace cli {

ToolParticipant::ToolParticipant(const std::string &mapName)
    : name_(mapName), form_(std::make_unique<vcl::TForm>(nullptr)),
      map_(new TRkShareMap(form_.get())) {
  map_->SetMapName(mapName);
  map_->LockPatience = [this](std::uint32_t waitedMs) { return keepWaiting(waitedMs); };
}

ToolParticipant::~ToolParticipant() {
  try {
    leave();
  } catch (...) {
    // The form's destruction closes what is still open and never throws.
  }
  form_.reset(); // while keepWaiting still has its object
}

bool ToolParticipant::keepWaiting(std::uint32_t waitedMs) {
  if (platform::stopRequested())
    throw Failure("stopped while waiting for the map's mutex, which another process holds");
  if (gaveUp_ || waitedMs >= kLockWaitMs) {
    gaveUp_ = true;
    throw Failure(lockGivenUpMessage());
  }
  return true;
}

void ToolParticipant::throwIfGaveUp() const {
  if (gaveUp_)
    throw Failure(lockGivenUpMessage());
}

bool ToolParticipant::join(std::optional<std::uint32_t> createSize) {
  const sharemap::Joined joined = sharemap::joinMap(*map_, createSize);
  if (joined == sharemap::Joined::Missing)
    throw Failure("no map '" + name_ + "'");
  return joined == sharemap::Joined::Created;
}

void ToolParticipant::leave() {
  if (map_)
    map_->Close();
}

} // namespace cli
