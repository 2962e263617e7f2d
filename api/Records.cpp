// The map's records as the C API hands them out, and the lists it reports whole.
#include "api/Records.h"

#include "sharemap/MapFormat.h"

namespace api {

using Kind = sharemap::Change::Kind;

std::vector<sharemap::Change> variablesOf(const TRkShareMap &map) {
  std::vector<sharemap::Change> variables;
  const vcl::TStringList &lines = map.MapStrings();
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string_view line = lines.Strings(i);
    if (line.find('=') == std::string_view::npos)
      continue;
    const std::string_view name = sharemap::nameOf(line);
    // Keeps a name's first line only: of a=1, b=2, a=3 the third is dropped, as the lookup of a
    // gives 0 and not 2.
    if (!name.empty() && map.IndexOfName(name) == i)
      variables.push_back({Kind::New, std::string(name), std::string(sharemap::valueOf(line)), {}});
  }
  return variables;
}

// The pointers go into c's own strings, so c must stay in place and unchanged while the view is
// used. Null marks what a kind does not have: no old value for New, no value for Removed, no texts
// for Joined and Left.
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

} // namespace api
