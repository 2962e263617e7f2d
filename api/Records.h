// The change records as the C API hands them out, and the variables it reports whole. The records
// themselves are the participant's: the map puts one for each change of the others in its queue
// as it takes that change in, so that each change is reported once, with its newest value as the
// map took it in, and the participant's own changes not at all.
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

// The C view of a record, pointing into it.
quendar_change viewOf(const sharemap::Change &change);

} // namespace api
