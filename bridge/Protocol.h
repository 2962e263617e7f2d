// What the bridges of one map agree on in Redis: the keys, the two Lua scripts and the message that
// each change publishes. Every change passes one counter, so that its number orders it against
// every other change of the map, whichever machine made it.
#pragma once

#include "vcl/SysUtils.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// Names ignore case as in the map; values compare exactly.
struct NameLess {
  bool operator()(const std::string &a, const std::string &b) const {
    return vcl::compareText(a, b) < 0;
  }
};
using Variables = std::map<std::string, std::string, NameLess>;

// The hash of the map's variables, which is also the name of its channel. The braces make every
// key of one map hash to one slot of a Redis Cluster.
std::string hashKey(const std::string &map);
// The counter that numbers the map's changes (same slot).
std::string counterKey(const std::string &map);

// KEYS: hash, counter. ARGV: origin, name and, for a set, the value (no value: a removal).
// Numbers the change, applies it to the hash and publishes it, as one step. Returns the number.
extern const char *const kWriteScript;
// KEYS: hash, counter. Returns {counter, HGETALL}: the hash and the number of the last change in
// it.
extern const char *const kSnapshotScript;

// One change as the channel carries it:
//   quendar1 NUMBER ORIGIN set LENGTH NAME VALUE
//   quendar1 NUMBER ORIGIN del LENGTH NAME
// LENGTH is the name's length in bytes, so that a name may hold any byte, spaces included.
struct Published {
  std::uint64_t number = 0;
  std::string origin;
  std::string name;
  std::optional<std::string> value; // nothing: removed
};

// Nothing when the text is not a message of this format.
std::optional<Published> parsePublished(std::string_view text);

// A name or value made printable for a log line: control bytes as \xNN, at most 60 bytes.
std::string printable(std::string_view text);

} // namespace bridge
