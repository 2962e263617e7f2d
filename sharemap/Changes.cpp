// Two lists into change records.
#include "sharemap/Changes.h"

#include "sharemap/MapFormat.h"
#include "vcl/SysUtils.h"

#include <set>
#include <string_view>
#include <unordered_map>

namespace sharemap {
namespace {

// Both views point into the line they were cut from, so the list given to variablesOf must outlive
// these records and stay unchanged.
struct Variable {
  std::string_view name;
  std::string_view value;
};

// The variables of the lines in their order, the first line of a name counting, each with its
// folded name.
std::vector<std::pair<std::string, Variable>> variablesOf(const std::vector<std::string> &lines) {
  std::vector<std::pair<std::string, Variable>> variables;
  std::set<std::string> seen;
  for (const std::string &line : lines) {
    // Without this test nameOf would return the whole line, and text with no "=" would pass for a
    // name.
    if (line.find('=') == std::string::npos)
      continue;
    const std::string_view name = nameOf(line);
    if (name.empty())
      continue;
    std::string key = foldedName(name);
    // The set keeps its own copy of the key, so the key can still be moved below. With "A=1" then
    // "a=2", the second insert fails and the value stays 1.
    if (!seen.insert(key).second)
      continue;
    variables.push_back({std::move(key), {name, valueOf(line)}});
  }
  return variables;
}

// The set drops duplicate entries and sorts as text, so "10" comes before "9". Erasing an `own`
// that is not listed does nothing.
std::set<std::string> entriesOf(const std::vector<std::string> &lines, const std::string &own) {
  std::set<std::string> entries(lines.begin(), lines.end());
  entries.erase(own);
  return entries;
}

} // namespace

std::vector<Change> compareVariables(const std::vector<std::string> &before,
                                     const std::vector<std::string> &after) {
  const auto was = variablesOf(before);
  const auto now = variablesOf(after);
  // Keys and pointers refer into `was`, which must not grow or move while the index is in use.
  std::unordered_map<std::string_view, const Variable *> byName;
  byName.reserve(was.size());
  for (const auto &[key, variable] : was)
    byName.emplace(key, &variable);
  std::vector<Change> changes;
  std::set<std::string_view> kept;
  // From A=1, B=2, D=4 to b=2, C=3, A=5: b matches B and gives nothing, C is New, A is Set with
  // old value 1, and D is left for the Removed loop.
  for (const auto &[key, variable] : now) {
    kept.insert(key);
    const auto found = byName.find(key);
    if (found == byName.end())
      changes.push_back(
          {Change::Kind::New, std::string(variable.name), std::string(variable.value), {}});
    else if (found->second->value != variable.value)
      changes.push_back({Change::Kind::Set, std::string(variable.name), std::string(variable.value),
                         std::string(found->second->value)});
  }
  for (const auto &[key, variable] : was)
    if (!kept.count(key))
      changes.push_back(
          {Change::Kind::Removed, std::string(variable.name), {}, std::string(variable.value)});
  return changes;
}

std::vector<Change> compareParticipants(const std::vector<std::string> &before,
                                        const std::vector<std::string> &after,
                                        const std::string &own) {
  const std::set<std::string> was = entriesOf(before, own);
  const std::set<std::string> now = entriesOf(after, own);
  std::vector<Change> changes;
  // From 9, 10 to 9, 11: 11 joined, then 10 left.
  for (const std::string &entry : now)
    if (!was.count(entry))
      changes.push_back({Change::Kind::Joined, entry, {}, {}, windowOf(entry)});
  for (const std::string &entry : was)
    if (!now.count(entry))
      changes.push_back({Change::Kind::Left, entry, {}, {}, windowOf(entry)});
  return changes;
}

} // namespace sharemap
