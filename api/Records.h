// The change records of one participant: the map puts a record of each change of the others in
// a queue as it takes that change in, so that each change is reported once, with its newest value
// as the map took it in, and the participant's own changes not at all.
#pragma once

#include "quendar/quendar.h"
#include "sharemap/Changes.h"
#include "sharemap/RkShareMap.h"
#include "vcl/Classes.h"

#include <cstdint>
#include <vector>

namespace api {

// The variables of the map as New records, in its order, as its lookups see them (the first line
// of a name counts; a line without a name is no variable).
std::vector<sharemap::Change> variablesOf(const TRkShareMap &map);
// The handles of a participant list in its order; entries that name no window are left out.
std::vector<std::uint32_t> participantsOf(const vcl::TStringList &list);

// The C view of a record, pointing into it.
quendar_change viewOf(const sharemap::Change &change);

class Records {
public:
  // From now on the map's records come here: what it holds now is where they start from. The
  // map must be told to stop (`stop`) before this goes.
  void start(TRkShareMap &map) { map.ChangeRecords = &queue_; }
  static void stop(TRkShareMap &map) { map.ChangeRecords = nullptr; }

  bool ready() const { return !queue_.empty(); }
  std::vector<sharemap::Change> take() { return queue_.take(); }

private:
  sharemap::ChangeQueue queue_;
};

} // namespace api
