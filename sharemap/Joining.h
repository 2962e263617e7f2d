// How a participant comes into a map: as a script's CREATE does, or as a program or a tool does,
// where a map that exists is joined and never made anew by accident, and a write to it may use
// all of its section.
#pragma once

#include "sharemap/RkShareMap.h"

#include <cstdint>
#include <optional>

namespace sharemap {

enum class Joined { Existing, Created, Missing };

enum class JoinPolicy {
  // As a script's CREATE: the map is joined when it exists and made when it does not, and this
  // participant's writes are checked against its own MaxSize.
  Script,
  // As a program or a tool: a map that exists is joined, and never made anew by accident, with
  // MaxSize the size its creator chose; one that does not exist is made only when a size is given.
  Program,
};

// Opens `map` under its MapName by `policy`; nothing while it is open. Script: `size`, when
// given, becomes MaxSize first; then Open. Program: a map that exists now is joined even if its
// last participant leaves before Open is done (its section is held from the look until then),
// with MaxSize set to the size its creator chose, so that a change that fits it is not refused;
// one that does not exist is created with `size` bytes when given, and without it nothing is
// opened (Missing). Throws MapUnreadable, or the map's own Exception from Open. On the map's
// thread.
Joined joinMap(TRkShareMap &map, JoinPolicy policy, std::optional<std::uint32_t> size);

} // namespace sharemap
