// What the suites of the C API share: a map that closes itself, and change records as text.
#pragma once

#include "quendar/quendar.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace apitest {

// An open map of the test's, closed at the end of the scope.
class Opened {
public:
  Opened(const std::string &name, std::uint32_t createSize) {
    const quendar_status status = quendar_open(name.c_str(), createSize, &map_);
    EXPECT_EQ(status, QUENDAR_OK) << quendar_error_message();
  }
  ~Opened() { quendar_close(map_); }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
  quendar_map *get() const { return map_; }
  operator quendar_map *() const { return map_; }
  std::uint32_t self() const {
    std::uint32_t handle = 0;
    EXPECT_EQ(quendar_self(map_, &handle), QUENDAR_OK);
    return handle;
  }

private:
  quendar_map *map_ = nullptr;
};

// A record as `quendar watch` prints it: "new colour=red", "set colour=blue (was red)",
// "removed colour (was blue)", "joined 42", "left 42".
inline std::string describe(const quendar_change &c) {
  const auto text = [](const char *s) { return s ? std::string(s) : std::string("<null>"); };
  switch (c.kind) {
  case QUENDAR_NEW:
    return "new " + text(c.name) + "=" + text(c.value) + (c.old ? " <old>" : "");
  case QUENDAR_SET:
    return "set " + text(c.name) + "=" + text(c.value) + " (was " + text(c.old) + ")";
  case QUENDAR_REMOVED:
    return "removed " + text(c.name) + (c.value ? " <value>" : "") + " (was " + text(c.old) + ")";
  case QUENDAR_JOINED:
    return "joined " + std::to_string(c.handle) + (c.name ? " <name>" : "");
  case QUENDAR_LEFT:
    return "left " + std::to_string(c.handle) + (c.name ? " <name>" : "");
  }
  return "kind " + std::to_string(c.kind);
}

inline std::vector<std::string> dispatched(quendar_map *map) {
  const quendar_change *changes = nullptr;
  size_t count = 0;
  EXPECT_EQ(quendar_dispatch(map, &changes, &count), QUENDAR_OK) << quendar_error_message();
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i)
    lines.push_back(describe(changes[i]));
  return lines;
}

inline std::string variables(quendar_map *map) {
  char *text = nullptr;
  EXPECT_EQ(quendar_variables(map, &text), QUENDAR_OK) << quendar_error_message();
  std::string copy = text ? text : "<null>";
  quendar_free(text);
  return copy;
}

} // namespace apitest
