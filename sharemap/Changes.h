// What changed between two looks at a map, as records: a variable new, set or removed, a
// participant joined or left. `quendar watch` prints them; a program that hears of a change
// compares the lists it saw before and after. Pure functions on lists; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sharemap {

struct Change {
  enum class Kind { New, Set, Removed, Joined, Left } kind;
  // Variables: the name and, as they apply, the new value and the old one. Participants: the
  // entry as the participant section spells it, in `name`.
  std::string name, value, old;
  std::uint32_t handle = 0; // participants: the window handle; 0 for an entry that names none
};

// The changes from the variable lines `before` to `after` (lines as the map's list holds them):
// New and Set in the order of `after`, then Removed in the order of `before`. Names ignore case,
// and of two lines with one name the first counts, as for the map's lookups; lines without a name
// are no variables. A name that only changed its case, with the same value, is no change.
std::vector<Change> compareVariables(const std::vector<std::string> &before,
                                     const std::vector<std::string> &after);

// The changes from the participant entries `before` to `after`, the entry `own` left out of
// both: Joined, then Left, each in the order of the entries' text.
std::vector<Change> compareParticipants(const std::vector<std::string> &before,
                                        const std::vector<std::string> &after,
                                        const std::string &own);

} // namespace sharemap
