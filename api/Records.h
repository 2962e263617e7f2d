// The change records of one participant: what the map held when it last looked, compared with
// what it holds after each reload, so that each change of the others is reported once, with its
// newest value, and the participant's own changes not at all.
#pragma once

#include "quendar/quendar.h"
#include "vcl/Classes.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace api {

struct Variable {
  std::string name;
  std::string value;
};

// The variables of a variable list in its order; of two lines with one name the first counts, as
// it does for the map's lookups.
std::vector<Variable> variablesOf(const vcl::TStringList &list);
// The handles of a participant list in its order; entries that are not handles are left out.
std::vector<std::uint32_t> participantsOf(const vcl::TStringList &list);

struct Record {
  quendar_change_kind kind;
  std::string name, value, old;
  std::uint32_t handle = 0;
  // The C view of it, pointing into this record.
  quendar_change view() const;
};

class Records {
public:
  void start(const vcl::TStringList &variables, const vcl::TStringList &participants);
  void variablesChanged(const vcl::TStringList &variables);
  void participantsChanged(const vcl::TStringList &participants);
  // A change of this participant's own: taken as known, never reported.
  void ownChange(std::string_view name, std::string_view value);

  bool ready() const { return !pending_.empty(); }
  std::vector<Record> take();

private:
  std::vector<Variable> variables_;
  std::set<std::uint32_t> participants_;
  std::vector<Record> pending_;
};

} // namespace api
