// A participant assembled once for every front end.
#include "sharemap/Participant.h"

#include <utility>

namespace sharemap {

Participant::Participant(ParticipantOptions options, std::unique_ptr<vcl::TForm> form)
    : options_(std::move(options)),
      form_(form ? std::move(form) : std::make_unique<vcl::TForm>(nullptr)),
      map_(new TRkShareMap(form_.get())) {
  if (!options_.mapName.empty())
    map_->SetMapName(options_.mapName);
  if (options_.maxSize != 0)
    map_->SetMaxSize(options_.maxSize);
  map_->LockPatience = options_.lockPatience;
  if (options_.hearsJoin)
    hear();
}

Participant::~Participant() = default; // the form frees the map, which closes an open one

void Participant::hear() {
  if (options_.onChange)
    map_->OnChange = [this](vcl::TObject *) { options_.onChange(); };
  if (options_.onParticipantsChange)
    map_->OnAppListChange = [this](vcl::TObject *) { options_.onParticipantsChange(); };
}

Joined Participant::join(const std::string &mapName, std::optional<std::uint32_t> size) {
  map_->SetMapName(mapName);
  return join(size);
}

Joined Participant::join(std::optional<std::uint32_t> size) {
  const Joined joined = joinMap(*map_, options_.join, size);
  if (joined == Joined::Missing)
    return joined;
  // What the join took in is where the records start from.
  if (options_.keepsRecords)
    map_->ChangeRecords = &records_;
  if (!options_.hearsJoin)
    hear();
  return joined;
}

} // namespace sharemap
