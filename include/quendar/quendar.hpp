// quendar.hpp: the C API of quendar.h for C++17 and later, header only: a map that closes
// itself, std::string in and out, std::optional for a variable that is not there, and
// quendar::Error (with the library's message) for every failure. The thread rule of quendar.h
// holds: a Map is used on the thread that opened it (it may be moved, but not to another thread).
#pragma once

#include "quendar/quendar.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quendar {

class Error : public std::runtime_error {
public:
  Error(quendar_status status, const std::string &message)
      : std::runtime_error(message), status_(status) {}
  quendar_status status() const noexcept { return status_; }

private:
  quendar_status status_;
};

namespace detail {
inline void check(quendar_status status) {
  if (status != QUENDAR_OK)
    throw Error(status, quendar_error_message());
}
// Takes a text the library allocated, and frees it.
inline std::string adopt(char *text) {
  std::string copy = text ? text : "";
  quendar_free(text);
  return copy;
}
} // namespace detail

enum class Kind {
  New = QUENDAR_NEW,
  Set = QUENDAR_SET,
  Removed = QUENDAR_REMOVED,
  Joined = QUENDAR_JOINED,
  Left = QUENDAR_LEFT
};

// One change of another participant; the texts that do not apply to the kind are empty.
struct Change {
  Kind kind;
  std::string name;
  std::string value;
  std::string old;
  std::uint32_t handle = 0;
};

struct Participant {
  std::uint32_t handle;
  std::uint32_t pid; // 0 when it no longer runs
};

using Variables = std::vector<std::pair<std::string, std::string>>;

class Map {
public:
  // Joins the map `name`; with `createSize` (at most QUENDAR_MAX_MAP_SIZE), creates it with that
  // many bytes when it does not exist. With `patience`, this and every later call gives up the
  // wait for the map's mutex after that long (see quendar_open_timeout). Throws Error
  // (QUENDAR_NOT_FOUND when there is none to join).
  explicit Map(const std::string &name, std::optional<std::uint32_t> createSize = std::nullopt,
               std::optional<std::chrono::milliseconds> patience = std::nullopt) {
    detail::check(quendar_open_timeout(name.c_str(), createSize.value_or(0),
                                       patience ? static_cast<int>(patience->count()) : -1, &map_));
  }
  // Leaves the map. A failure (the wrong thread) leaves it open, as the destructor cannot throw.
  ~Map() { quendar_close(map_); }
  Map(Map &&other) noexcept : map_(std::exchange(other.map_, nullptr)) {}
  Map &operator=(Map &&other) noexcept {
    if (this != &other) {
      quendar_close(map_);
      map_ = std::exchange(other.map_, nullptr);
    }
    return *this;
  }
  Map(const Map &) = delete;
  Map &operator=(const Map &) = delete;

  // Leaves the map now; throws when that fails. The Map is empty afterwards.
  void close() {
    detail::check(quendar_close(map_));
    map_ = nullptr;
  }

  std::optional<std::string> get(const std::string &name) const {
    char *value = nullptr;
    const quendar_status status = quendar_get(map_, name.c_str(), &value);
    if (status == QUENDAR_NOT_FOUND)
      return std::nullopt;
    detail::check(status);
    return detail::adopt(value);
  }

  Variables variables() const {
    char *text = nullptr;
    detail::check(quendar_variables(map_, &text));
    const std::string lines = detail::adopt(text);
    Variables all;
    for (std::size_t start = 0; start < lines.size();) {
      const std::size_t end = lines.find('\n', start);
      const std::string line = lines.substr(start, end - start);
      const std::size_t equals = line.find('=');
      all.emplace_back(line.substr(0, equals), line.substr(equals + 1));
      start = end + 1;
    }
    return all;
  }

  std::vector<Participant> participants() const {
    quendar_participant *list = nullptr;
    size_t count = 0;
    detail::check(quendar_participants(map_, &list, &count));
    std::vector<Participant> all;
    for (size_t i = 0; i < count; ++i)
      all.push_back({list[i].handle, list[i].pid});
    quendar_free(list);
    return all;
  }

  std::uint32_t self() const {
    std::uint32_t handle = 0;
    detail::check(quendar_self(map_, &handle));
    return handle;
  }

  void set(const std::string &name, const std::string &value) {
    detail::check(quendar_set(map_, name.c_str(), value.c_str()));
  }
  void remove(const std::string &name) { detail::check(quendar_remove(map_, name.c_str())); }
  // One write, all or nothing.
  void set(const Variables &changes) {
    std::vector<const char *> names, values;
    for (const auto &change : changes) {
      names.push_back(change.first.c_str());
      values.push_back(change.second.c_str());
    }
    detail::check(quendar_set_many(map_, names.data(), values.data(), changes.size()));
  }
  void set(std::initializer_list<std::pair<std::string, std::string>> changes) {
    set(Variables(changes));
  }

  // POSIX: the descriptor to poll (see quendar_fileno); throws on Windows.
  int fileno() const {
    int fd = -1;
    detail::check(quendar_fileno(map_, &fd));
    return fd;
  }

  // True once a change record is ready for dispatch(); false when `timeout` passed first.
  bool wait(std::chrono::milliseconds timeout) {
    return waitFor(static_cast<int>(timeout.count()));
  }
  // Waits without a limit.
  void wait() { waitFor(-1); }

  // The changes of the others since the last dispatch, oldest first.
  std::vector<Change> dispatch() {
    const quendar_change *changes = nullptr;
    size_t count = 0;
    detail::check(quendar_dispatch(map_, &changes, &count));
    std::vector<Change> all;
    all.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const quendar_change &c = changes[i];
      all.push_back({static_cast<Kind>(c.kind), c.name ? c.name : "", c.value ? c.value : "",
                     c.old ? c.old : "", c.handle});
    }
    return all;
  }

  // The C handle, for calls this header does not wrap.
  quendar_map *handle() const noexcept { return map_; }

private:
  bool waitFor(int timeoutMs) {
    const quendar_status status = quendar_wait(map_, timeoutMs);
    if (status == QUENDAR_TIMEOUT)
      return false;
    detail::check(status);
    return true;
  }

  quendar_map *map_ = nullptr;
};

} // namespace quendar
