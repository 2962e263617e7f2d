// Joining a map as a program or a tool does, rather than as a script's CREATE: a map that exists
// is joined and never made anew by accident, and a write to it may use all of its section.
#pragma once

#include "sharemap/RkShareMap.h"

#include <cstdint>
#include <optional>

namespace sharemap {

enum class Joined { Existing, Created, Missing };

// Opens `map` under its MapName. A map that exists now is joined even if its last participant
// leaves before Open is done (its section is held from the look until then), with MaxSize set to
// the size its creator chose, so that a change that fits it is not refused. One that does not
// exist is created with `createSize` bytes when given; without it nothing is opened (Missing).
// Throws MapUnreadable, or the map's own Exception from Open. On the map's thread.
Joined joinMap(TRkShareMap &map, std::optional<std::uint32_t> createSize);

} // namespace sharemap
