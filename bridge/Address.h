// Where the bridge finds Redis, and with which login. The address comes from the command line; the
// login only from the environment, so that it never shows in a process list or a log line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

struct Address {
  std::string host; // empty for a Unix socket
  int port = 0;
  std::string path; // the socket's path for unix:PATH

  bool isUnix() const { return !path.empty(); }
  // As the user wrote it: HOST:PORT ([HOST]:PORT for an IPv6 host) or unix:PATH.
  std::string text() const;

  // Parses HOST:PORT, [IPV6]:PORT or unix:PATH. On failure returns nothing and puts the reason
  // in `error`.
  static std::optional<Address> parse(std::string_view text, std::string &error);
};

// QUENDAR_REDIS_PASSWORD and, for a Redis ACL user, QUENDAR_REDIS_USER. Both empty: no AUTH.
struct Credentials {
  std::string user;
  std::string password;

  static Credentials fromEnvironment();
};

} // namespace bridge
