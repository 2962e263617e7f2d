// The bridge's bookkeeping between the local map and the Redis hash, with no I/O of its own: what
// to send after a local change, whether a change heard from Redis is applied, and the reconcile.
// The rule it keeps: a variable ends on the change that reached Redis last (the highest number), on
// every machine, and nothing the bridge sends is ever sent back.
#pragma once

#include "bridge/Protocol.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

// A change of one variable: a value, or nothing for a removal.
struct Change {
  std::string name;
  std::optional<std::string> value;
  // A value the hash lacked, put back: it is written only where nobody set the variable since,
  // for a value set since is a newer change than the one the map holds.
  bool fill = false;
};

// Changes to make locally: (name, value), an empty value removing the variable.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// The local map as the mirror sees it.
class LocalSide {
public:
  virtual ~LocalSide() = default;
  // The named variables now (lines without a name left out; of two lines with one name, the
  // first, as the map reads it).
  virtual Variables variables() = 0;
  // Sets (an empty value removes) variables heard from Redis, as one write of the map where it
  // can. A change the map refuses is skipped with one warning that names the cause, and leaves
  // nothing behind: the map keeps what it had for that name, and the other changes are made.
  virtual void apply(const Assignments &changes) = 0;
  // The variable's value now (empty: not set).
  virtual std::string value(const std::string &name) = 0;
};

// Where the mirror's writes go; they reach Redis in the order given, each acknowledged through
// Mirror::written with its number.
class RemoteSide {
public:
  virtual ~RemoteSide() = default;
  virtual void send(Change change) = 0;
};

// Where the mirror tells what the map and Redis agree on, variable by variable, so that a bridge
// started again after it died can tell what was changed here while it was down (Mirror::resume).
class AgreedState {
public:
  virtual ~AgreedState() = default;
  // Redis and the map now hold `value` for `name` (nothing: neither holds it).
  virtual void agreed(const std::string &name, const std::optional<std::string> &value) = 0;
  // After a reconcile: what they agree on, all of it (names with a write of ours on its way
  // left out: agreed() tells of them when it arrives).
  virtual void agreedAll(const Variables &variables) = 0;
};

// One thread only (the map's).
class Mirror {
public:
  Mirror(LocalSide &local, RemoteSide &remote, std::string origin);

  // The map changed (another participant's write was taken in): each variable that differs from
  // the last view is sent. Nothing before the first reconcile: at start the hash wins.
  void localChanged();
  // Redis ran our write of `name` as change `number`; 0 for a fill that found the variable set
  // since, whose change is heard.
  void written(const std::string &name, std::uint64_t number);
  // A change heard on the channel (our own ones only mark our place).
  void heard(const Published &message);
  // The hash as it was after change `number`, taken on a fresh subscription: every later change
  // will be heard. Variables the hash holds are set locally where they differ, except those with
  // a write of ours still on its way (it will reach Redis after this); local variables the hash
  // lacks are sent, as fills.
  void reconcile(std::uint64_t number, const Variables &hash);

  // Before the first reconcile, for a bridge started again: `known` is what the map and Redis
  // last agreed on. Each variable the map holds with another value (or that `known` lacks) was
  // written here since, and is sent, so that the reconcile keeps it as it keeps any local change
  // on its way. A variable the map no longer holds is not taken for a removal: the map may have
  // been made anew.
  void resume(const Variables &known);
  // Where agreements go from now on (null: nowhere).
  void recordTo(AgreedState *record) { record_ = record; }

  bool reconciled() const { return reconciled_; }
  const std::string &origin() const { return origin_; }

private:
  struct Entry {
    int unacknowledged = 0;                      // writes of ours that Redis has not yet confirmed
    std::uint64_t newest = 0;                    // the highest change number taken into account
    std::vector<Published> held;                 // heard while a write of ours was on its way
    std::deque<std::optional<std::string>> sent; // the values of those writes, oldest first
  };

  void send(const std::string &name, std::optional<std::string> value, bool fill = false);
  void take(Entry &entry, const Published &message);

  LocalSide &local_;
  RemoteSide &remote_;
  std::string origin_;
  bool reconciled_ = false;
  std::uint64_t floor_ = 0; // changes up to this one are in the last reconcile
  Variables view_;          // what the bridge last saw or made locally
  std::map<std::string, Entry, NameLess> entries_;
  AgreedState *record_ = nullptr;
};

} // namespace bridge
