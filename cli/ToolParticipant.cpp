// Joining a map as one participant, without ever making one by accident.
#include "cli/ToolParticipant.h"

#include "cli/Command.h"
#include "platform/Console.h"

namespace cli {

ToolParticipant::ToolParticipant(const std::string &mapName, bool keepsRecords)
    : name_(mapName),
      participant_(
          {.mapName = mapName,
           .join = sharemap::JoinPolicy::Program,
           .lockPatience = [this](std::uint32_t waitedMs) { return keepWaiting(waitedMs); },
           .keepsRecords = keepsRecords}) {}

ToolParticipant::~ToolParticipant() {
  try {
    leave();
  } catch (...) {
    // The participant's destruction closes what is still open and never throws.
  }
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
  const sharemap::Joined joined = participant_.join(createSize);
  if (joined == sharemap::Joined::Missing)
    throw Failure("no map '" + name_ + "'");
  return joined == sharemap::Joined::Created;
}

} // namespace cli
