// The change records of one participant: the lists as it last saw them, compared (by the same
// code as `quendar watch`) with the lists after each reload, so that each change of the others
// is reported once, with its newest value, and the participant's own changes not at all.
#pragma once

#include "quendar/quendar.h"
#include "sharemap/Changes.h"
#include "sharemap/MapFormat.h"
#include "vcl/Classes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace api {

// The variables of a variable list as New records, in its order, as the map's lookups see them.
std::vector<sharemap::Change> variablesOf(const vcl::TStringList &list);

// The C view of a record, pointing into it.
quendar_change viewOf(const sharemap::Change &change);

class Records {
public:
  // `own` is this participant's entry in the participant list: its joining and leaving are no
  // news to it.
  void start(const vcl::TStringList &variables, const vcl::TStringList &participants,
             std::string own);
  void variablesChanged(const vcl::TStringList &variables);
  void participantsChanged(const vcl::TStringList &participants);
  // Changes of this participant's own: taken as known, never reported.
  void ownChanges(sharemap::Changes changes);

  bool ready() const { return !pending_.empty(); }
  std::vector<sharemap::Change> take();

private:
  std::vector<std::string> variables_;
  std::vector<std::string> participants_;
  std::string own_;
  std::vector<sharemap::Change> pending_;
};

} // namespace api
