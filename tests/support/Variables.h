// The variables of a map's lines as its lookups see them, and change records replayed on them:
// what a reader's records must add up to.
#pragma once

#include "sharemap/Changes.h"
#include "sharemap/MapFormat.h"

#include <map>
#include <string>
#include <vector>

namespace test {

// Folded name to value; the first line of a name counts, a line without a name is none.
inline std::map<std::string, std::string> variablesOf(const std::vector<std::string> &lines) {
  std::map<std::string, std::string> variables;
  for (const std::string &line : lines)
    if (sharemap::isVariableLine(line))
      variables.emplace(sharemap::foldedName(sharemap::nameOf(line)),
                        std::string(sharemap::valueOf(line)));
  return variables;
}

inline void replay(std::map<std::string, std::string> &variables,
                   const std::vector<sharemap::Change> &records) {
  for (const sharemap::Change &change : records) {
    const std::string key = sharemap::foldedName(change.name);
    if (change.kind == sharemap::Change::Kind::Removed)
      variables.erase(key);
    else if (change.kind == sharemap::Change::Kind::New ||
             change.kind == sharemap::Change::Kind::Set)
      variables[key] = change.value;
  }
}

} // namespace test
