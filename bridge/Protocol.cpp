// The keys, scripts and message format shared by every bridge of a map.
#include "bridge/Protocol.h"

#include <charconv>

namespace bridge {

// For a map "lab" the hash is "quendar:{lab}" and the counter "quendar:{lab}:seq".
std::string hashKey(const std::string &map) { return "quendar:{" + map + "}"; }
std::string counterKey(const std::string &map) { return hashKey(map) + ":seq"; }

// A fourth argument "fill" sets the name only if it is absent. That test precedes INCR, so a
// skipped fill uses up no number, and its 0 cannot be mistaken for a change, as a new counter
// starts at 1. The count of arguments, not an empty value, tells a set from a removal.
const char *const kWriteScript = R"lua(
if ARGV[4] == 'fill' and redis.call('HEXISTS', KEYS[1], ARGV[2]) == 1 then
  return 0
end
local number = redis.call('INCR', KEYS[2])
local head = 'quendar1 ' .. number .. ' ' .. ARGV[1]
if #ARGV >= 3 then
  redis.call('HSET', KEYS[1], ARGV[2], ARGV[3])
  redis.call('PUBLISH', KEYS[1], head .. ' set ' .. #ARGV[2] .. ' ' .. ARGV[2] .. ' ' .. ARGV[3])
else
  redis.call('HDEL', KEYS[1], ARGV[2])
  redis.call('PUBLISH', KEYS[1], head .. ' del ' .. #ARGV[2] .. ' ' .. ARGV[2])
end
return number
)lua";

// Both reads happen in one script, so no change can slip in between the number and the hash. A
// missing counter counts as '0'.
const char *const kSnapshotScript = R"lua(
return {redis.call('GET', KEYS[2]) or '0', redis.call('HGETALL', KEYS[1])}
)lua";

namespace {

// Takes the next word up to a space (which is consumed); nothing when there is no space.
std::optional<std::string_view> word(std::string_view &text) {
  const std::size_t space = text.find(' ');
  // An empty word is refused as well, so two spaces in a row make a message invalid.
  if (space == std::string_view::npos || space == 0)
    return std::nullopt;
  std::string_view taken = text.substr(0, space);
  text.remove_prefix(space + 1);
  return taken;
}

// The whole text must be the number: "12x" stops at the x and fails, as does a value too large for
// the type.
template <typename Number> bool decimal(std::string_view text, Number &number) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

} // namespace

// "quendar1 7 pc1 set 3 a b hello" gives number 7, origin "pc1", name "a b" and value "hello": the
// length 3, not the next space, ends the name.
std::optional<Published> parsePublished(std::string_view text) {
  Published message;
  const auto tag = word(text);
  const auto number = word(text);
  const auto origin = word(text);
  const auto op = word(text);
  const auto length = word(text);
  std::size_t nameLength = 0;
  if (!tag || *tag != "quendar1" || !number || !decimal(*number, message.number) || !origin ||
      !op || !length || !decimal(*length, nameLength) || nameLength == 0 ||
      nameLength > text.size())
    return std::nullopt;
  message.origin = std::string(*origin);
  message.name = std::string(text.substr(0, nameLength));
  text.remove_prefix(nameLength);
  if (*op == "set") {
    // Only this one space is dropped, so an empty value after it is still a set, not a removal.
    if (text.empty() || text.front() != ' ')
      return std::nullopt;
    message.value = std::string(text.substr(1));
  } else if (*op != "del" || !text.empty()) {
    return std::nullopt;
  }
  return message;
}

// The limit counts input bytes, so a control byte may add four characters: 10 becomes \x0a. Bytes
// from 128 up pass unchanged, which keeps UTF-8 text readable.
std::string printable(std::string_view text) {
  constexpr std::size_t kLongest = 60;
  std::string shown;
  for (std::size_t i = 0; i < text.size() && i < kLongest; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) {
      static const char digits[] = "0123456789abcdef";
      shown += "\\x";
      shown += digits[c >> 4];
      shown += digits[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (text.size() > kLongest)
    shown += "...";
  return shown;
}

} // namespace bridge
