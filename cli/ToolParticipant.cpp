// Joining a map as one participant, without ever making one by accident.
#include "cli/ToolParticipant.h"

#include "cli/Command.h"
#include "platform/Section.h"

namespace cli {

ToolParticipant::ToolParticipant(const std::string &mapName)
    : name_(mapName), form_(std::make_unique<vcl::TForm>(nullptr)),
      map_(new TRkShareMap(form_.get())) {
  map_->SetMapName(mapName);
}

ToolParticipant::~ToolParticipant() {
  try {
    leave();
  } catch (...) {
    // The form's destruction closes what is still open and never throws.
  }
}

void ToolParticipant::join(std::optional<std::uint32_t> createSize) {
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
  }
  map_->Open();
}

void ToolParticipant::leave() {
  if (map_)
    map_->Close();
}

} // namespace cli
