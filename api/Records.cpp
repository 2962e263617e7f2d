// Change records from the comparison of two looks at the lists.
#include "api/Records.h"

#include "sharemap/MapFormat.h"

#include <utility>

namespace api {

using Kind = sharemap::Change::Kind;

std::vector<sharemap::Change> variablesOf(const vcl::TStringList &list) {
  return sharemap::compareVariables({}, list.lines());
}

quendar_change viewOf(const sharemap::Change &c) {
  quendar_change view{};
  switch (c.kind) {
  case Kind::New:
    view = {QUENDAR_NEW, c.name.c_str(), c.value.c_str(), nullptr, 0};
    break;
  case Kind::Set:
    view = {QUENDAR_SET, c.name.c_str(), c.value.c_str(), c.old.c_str(), 0};
    break;
  case Kind::Removed:
    view = {QUENDAR_REMOVED, c.name.c_str(), nullptr, c.old.c_str(), 0};
    break;
  case Kind::Joined:
    view = {QUENDAR_JOINED, nullptr, nullptr, nullptr, c.handle};
    break;
  case Kind::Left:
    view = {QUENDAR_LEFT, nullptr, nullptr, nullptr, c.handle};
    break;
  }
  return view;
}

void Records::start(const vcl::TStringList &variables, const vcl::TStringList &participants,
                    std::string own) {
  variables_ = variables.lines();
  participants_ = participants.lines();
  own_ = std::move(own);
  pending_.clear();
}

void Records::variablesChanged(const vcl::TStringList &variables) {
  for (sharemap::Change &change : sharemap::compareVariables(variables_, variables.lines()))
    pending_.push_back(std::move(change));
  variables_ = variables.lines();
}

void Records::participantsChanged(const vcl::TStringList &participants) {
  for (sharemap::Change &change :
       sharemap::compareParticipants(participants_, participants.lines(), own_))
    // An entry that names no window is damage in the section, not a participant.
    if (change.handle != 0)
      pending_.push_back(std::move(change));
  participants_ = participants.lines();
}

void Records::ownChanges(sharemap::Changes changes) { sharemap::applyChanges(variables_, changes); }

std::vector<sharemap::Change> Records::take() { return std::exchange(pending_, {}); }

} // namespace api
