// What the map and Redis last agreed on, kept in a file of the session directory while the bridge
// runs, so that a bridge started again after it was killed keeps what the map's scripts wrote
// meanwhile (Mirror::resume). A journal: one line per agreement, rewritten whole at each
// reconcile, when the map's participants change and whenever it has grown well past what it holds.
#pragma once

#include "bridge/Mirror.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

class AgreedFile final : public AgreedState {
public:
  // The file for the map and the Redis it is mirrored to (`target`, as the bridge names it) in
  // `directory`. An empty directory keeps nothing. `log` says once why the file cannot be kept,
  // and then it is no longer tried.
  AgreedFile(const std::string &directory, const std::string &map, const std::string &target,
             std::function<void(const std::string &)> log);
  ~AgreedFile() override;
  AgreedFile(const AgreedFile &) = delete;
  AgreedFile &operator=(const AgreedFile &) = delete;

  // What the file holds; nothing when there is none (a first start, or no directory).
  std::optional<Variables> load();
  // The map's other participants when the file was last written (after load()).
  const std::vector<std::string> &participants() const { return participants_; }
  // Keeps the map's other participants (their entries), by which a bridge started again knows
  // that the map is the one the file speaks of.
  void setParticipants(std::vector<std::string> entries);

  void agreed(const std::string &name, const std::optional<std::string> &value) override;
  void agreedAll(const Variables &variables) override;

  const std::string &path() const { return path_; }

private:
  void rewrite();
  void failed(const std::string &what);

  std::string path_;
  std::function<void(const std::string &)> log_;
  std::FILE *out_ = nullptr;
  Variables state_;
  std::vector<std::string> participants_;
  std::size_t lines_ = 0; // in the file since its last rewrite
  bool gaveUp_ = false;   // after a failure, told once
};

} // namespace bridge
