// Joining a map as one participant, without ever making one by accident.
#include "cli/ToolParticipant.h"

#include "cli/Command.h"
#include "platform/Console.h"
#include "platform/Section.h"

#include <algorithm>
#include <limits>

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
  // Held across the map's Open, so that a map that exists now is joined, not made anew, even if
  // its last participant leaves meanwhile.
  platform::Error error;
  platform::Section existing = platform::Section::openExisting(name_, &error);
  if (!existing) {
    if (!platform::isMissingSection(error))
      throw Failure("cannot open the map '" + name_ + "': " + error.text());
    if (!createSize)
      throw Failure("no map '" + name_ + "'");
    map_->SetMaxSize(*createSize);
  } else if (platform::SectionView view = platform::SectionView::map(existing)) {
    // The map checks a write against its own MaxSize, 4096 unless told: take the size the
    // creator chose, or a change that fits a larger map would be refused.
    map_->SetMaxSize(static_cast<std::uint32_t>(
        std::min<std::size_t>(view.size(), std::numeric_limits<std::uint32_t>::max())));
  }
  map_->Open();
  return !existing;
}

void ToolParticipant::leave() {
  if (map_)
    map_->Close();
}

} // namespace cli
