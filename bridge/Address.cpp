// Parsing the Redis address and reading the login from the environment.
#include "bridge/Address.h"

#include <charconv>
#include <cstdlib>

namespace bridge {

std::string Address::text() const {
  if (isUnix())
    return "unix:" + path;
  // parse() lets a colon into the host only from the bracketed form, so the brackets go back on:
  // host ::1 with port 6379 gives [::1]:6379, which parses again.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Address> Address::parse(std::string_view text, std::string &error) {
  Address address;
  // Tested before the colon split, which would take unix:6379 for a host named unix.
  if (text.substr(0, 5) == "unix:") {
    address.path = std::string(text.substr(5));
    if (address.path.empty()) {
      error = "unix: needs the path of the socket";
      return std::nullopt;
    }
    return address;
  }
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // The length is checked before the character after the bracket is read, as [::1] ends there.
    // In [::1]:6379 the bracket is at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "'" + std::string(text) + "' is not [HOST]:PORT";
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "'" + std::string(text) + "' is neither HOST:PORT nor unix:PATH";
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Splitting at the last colon leaves ::1 as the host of ::1:6379; it is refused, since an
    // unbracketed IPv6 address could own that last group itself.
    if (host.find(':') != std::string_view::npos) {
      error = "an IPv6 host goes in brackets: [" + std::string(host) + "]:PORT";
      return std::nullopt;
    }
  }
  int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit without reporting an error, so 6379x
  // is caught only by comparing the end.
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      number < 1 || number > 65535) {
    error = "'" + std::string(text) + "' needs a host and a port from 1 to 65535";
    return std::nullopt;
  }
  address.host = std::string(host);
  address.port = number;
  return address;
}

Credentials Credentials::fromEnvironment() {
  Credentials credentials;
  // getenv gives null for an unset variable, which must not be assigned to a string; the field
  // then stays empty.
  if (const char *user = std::getenv("QUENDAR_REDIS_USER"))
    credentials.user = user;
  if (const char *password = std::getenv("QUENDAR_REDIS_PASSWORD"))
    credentials.password = password;
  return credentials;
}

} // namespace bridge
