// Two participant lists into change records.
#include "sharemap/Changes.h"

#include "sharemap/MapFormat.h"

#include <set>

namespace sharemap {
namespace {

// The set drops repeated entries and sorts the rest as text, so "1000" comes before "200"; erasing
// `own` does nothing when it is not listed.
std::set<std::string> entriesOf(const std::vector<std::string> &lines, const std::string &own) {
  std::set<std::string> entries(lines.begin(), lines.end());
  entries.erase(own);
  return entries;
}

} // namespace

// From {"100", "200"} to {"200", "300"}: "300" is missing from `was`, so it is Joined with handle
// 300; then "100" is missing from `now`, so it is Left.
std::vector<Change> compareParticipants(const std::vector<std::string> &before,
                                        const std::vector<std::string> &after,
                                        const std::string &own) {
  const std::set<std::string> was = entriesOf(before, own);
  const std::set<std::string> now = entriesOf(after, own);
  std::vector<Change> changes;
  for (const std::string &entry : now)
    if (!was.count(entry))
      changes.push_back({Change::Kind::Joined, entry, {}, {}, windowOf(entry)});
  for (const std::string &entry : was)
    if (!now.count(entry))
      changes.push_back({Change::Kind::Left, entry, {}, {}, windowOf(entry)});
  return changes;
}

} // namespace sharemap
