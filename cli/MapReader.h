// A map looked at from outside: its sections opened only when they exist, their text copied under
// the map's mutex, and the map never joined, so that reading leaves no trace in it.
#pragma once

#include "sharemap/MapObjects.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

class MapReader {
public:
  // False when there is no map of that name. Throws Failure when it exists but cannot be read.
  bool open(const std::string &name);

  // The texts of the variable and participant sections, copied together under the map's mutex.
  void read();
  const std::string &variablesText() const { return variables_; }
  const std::string &participantsText() const { return participants_; }
  // The variable section's real size: the capacity its creator chose.
  std::size_t size() const { return objects_.variables().size(); }

  // The variables as NAME=VALUE lines: what a participant takes in of the section (no damaged
  // lines, no line cut at the section's end).
  std::vector<std::string> variables() const;
  // The participants' window handles as the section lists them.
  std::vector<std::string> participants() const;

private:
  sharemap::MapObjects objects_; // looked at, never joined
  std::string variables_;
  std::string participants_;
};

} // namespace cli
