// What changed in a map, as records: a variable new, set or removed, a participant joined or
// left. The map makes them where it takes in the others' changes and puts them in a queue of the
// front end's (`quendar watch` prints them, a program's participant hands them out).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sharemap {

struct Change {
  enum class Kind { New, Set, Removed, Joined, Left } kind;
  // Variables: the name and, as they apply, the new value and the old one. Participants: the
  // entry as the participant section spells it, in `name`.
  std::string name, value, old;
  std::uint32_t handle = 0; // participants: the window handle; 0 for an entry that names none
};

// The records of one participant, oldest first, until its front end takes them. One thread.
class ChangeQueue {
public:
  void push(Change change) { pending_.push_back(std::move(change)); }
  bool empty() const { return pending_.empty(); }
  // Every record so far, the queue left empty.
  std::vector<Change> take() { return std::exchange(pending_, {}); }

private:
  std::vector<Change> pending_;
};

// The changes from the participant entries `before` to `after`, the entry `own` left out of
// both: Joined, then Left, each in the order of the entries' text.
std::vector<Change> compareParticipants(const std::vector<std::string> &before,
                                        const std::vector<std::string> &after,
                                        const std::string &own);

} // namespace sharemap
