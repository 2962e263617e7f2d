// Change records by comparing two lists.
#include "api/Records.h"

#include "vcl/SysUtils.h"

#include <unordered_map>
#include <utility>

namespace api {
namespace {

std::string folded(std::string_view name) {
  std::string key(name);
  for (char &c : key)
    c = static_cast<char>(vcl::foldCase(static_cast<unsigned char>(c)));
  return key;
}

} // namespace

std::vector<Variable> variablesOf(const vcl::TStringList &list) {
  std::vector<Variable> variables;
  std::set<std::string> seen;
  for (const std::string &line : list.lines()) {
    const std::size_t equals = line.find('=');
    if (equals == 0 || equals == std::string::npos)
      continue;
    std::string name = line.substr(0, equals);
    if (!seen.insert(folded(name)).second)
      continue;
    variables.push_back({std::move(name), line.substr(equals + 1)});
  }
  return variables;
}

std::vector<std::uint32_t> participantsOf(const vcl::TStringList &list) {
  std::vector<std::uint32_t> handles;
  for (const std::string &entry : list.lines()) {
    std::int32_t handle = 0;
    if (vcl::tryStrToInt(entry, handle) && handle > 0)
      handles.push_back(static_cast<std::uint32_t>(handle));
  }
  return handles;
}

quendar_change Record::view() const {
  const bool variable = kind == QUENDAR_NEW || kind == QUENDAR_SET || kind == QUENDAR_REMOVED;
  quendar_change c{};
  c.kind = kind;
  c.name = variable ? name.c_str() : nullptr;
  c.value = kind == QUENDAR_NEW || kind == QUENDAR_SET ? value.c_str() : nullptr;
  c.old = kind == QUENDAR_SET || kind == QUENDAR_REMOVED ? old.c_str() : nullptr;
  c.handle = variable ? 0 : handle;
  return c;
}

void Records::start(const vcl::TStringList &variables, const vcl::TStringList &participants) {
  variables_ = variablesOf(variables);
  const std::vector<std::uint32_t> handles = participantsOf(participants);
  participants_ = std::set<std::uint32_t>(handles.begin(), handles.end());
  pending_.clear();
}

void Records::variablesChanged(const vcl::TStringList &variables) {
  std::vector<Variable> now = variablesOf(variables);
  std::unordered_map<std::string, const Variable *> before;
  for (const Variable &v : variables_)
    before.emplace(folded(v.name), &v);
  std::set<std::string> kept;
  for (const Variable &v : now) {
    const std::string key = folded(v.name);
    kept.insert(key);
    auto found = before.find(key);
    if (found == before.end())
      pending_.push_back({QUENDAR_NEW, v.name, v.value, {}, 0});
    else if (found->second->value != v.value)
      pending_.push_back({QUENDAR_SET, v.name, v.value, found->second->value, 0});
  }
  for (const Variable &v : variables_)
    if (!kept.count(folded(v.name)))
      pending_.push_back({QUENDAR_REMOVED, v.name, {}, v.value, 0});
  variables_ = std::move(now);
}

void Records::participantsChanged(const vcl::TStringList &participants) {
  const std::vector<std::uint32_t> handles = participantsOf(participants);
  const std::set<std::uint32_t> now(handles.begin(), handles.end());
  for (std::uint32_t handle : now)
    if (!participants_.count(handle))
      pending_.push_back({QUENDAR_JOINED, {}, {}, {}, handle});
  for (std::uint32_t handle : participants_)
    if (!now.count(handle))
      pending_.push_back({QUENDAR_LEFT, {}, {}, {}, handle});
  participants_ = now;
}

void Records::ownChange(std::string_view name, std::string_view value) {
  const std::string key = folded(name);
  for (auto it = variables_.begin(); it != variables_.end(); ++it)
    if (folded(it->name) == key) {
      if (value.empty())
        variables_.erase(it);
      else
        it->value = value;
      return;
    }
  if (!value.empty())
    variables_.push_back({std::string(name), std::string(value)});
}

std::vector<Record> Records::take() { return std::exchange(pending_, {}); }

} // namespace api
