// The ordering rules of the bridge.
#include "bridge/Mirror.h"

#include <utility>

namespace bridge {

Mirror::Mirror(LocalSide &local, RemoteSide &remote, std::string origin)
    : local_(local), remote_(remote), origin_(std::move(origin)) {}

void Mirror::send(const std::string &name, std::optional<std::string> value, bool fill) {
  Entry &entry = entries_[name];
  ++entry.unacknowledged;
  entry.sent.push_back(value);
  remote_.send(Change{name, std::move(value), fill});
}

void Mirror::resume(const Variables &known) {
  for (const auto &[name, value] : local_.variables()) {
    const auto was = known.find(name);
    if (was == known.end() || was->second != value)
      send(name, value);
  }
}

void Mirror::localChanged() {
  if (!reconciled_)
    return;
  Variables now = local_.variables();
  for (const auto &[name, value] : now) {
    const auto seen = view_.find(name);
    if (seen == view_.end() || seen->second != value)
      send(name, value);
  }
  for (const auto &[name, value] : view_)
    if (now.find(name) == now.end())
      send(name, std::nullopt);
  view_ = std::move(now);
}

void Mirror::written(const std::string &name, std::uint64_t number) {
  Entry &entry = entries_[name];
  if (number > entry.newest)
    entry.newest = number;
  if (entry.unacknowledged > 0)
    --entry.unacknowledged;
  if (!entry.sent.empty()) {
    if (record_ && number != 0)
      record_->agreed(name, entry.sent.front());
    entry.sent.pop_front();
  }
  if (entry.unacknowledged > 0)
    return;
  // What was heard meanwhile counts only if it came after our write.
  std::vector<Published> held = std::move(entry.held);
  entry.held.clear();
  for (const Published &message : held)
    take(entry, message);
}

void Mirror::heard(const Published &message) {
  if (message.origin == origin_ || message.number <= floor_)
    return;
  Entry &entry = entries_[message.name];
  if (entry.unacknowledged > 0) {
    // Our write may have reached Redis before this change or after it; its number will tell.
    entry.held.push_back(message);
    return;
  }
  take(entry, message);
}

void Mirror::take(Entry &entry, const Published &message) {
  if (message.number <= entry.newest)
    return;
  entry.newest = message.number;
  local_.apply({{message.name, message.value.value_or(std::string())}});
  const std::string now = local_.value(message.name);
  if (now.empty())
    view_.erase(message.name);
  else
    view_[message.name] = now;
  if (record_)
    record_->agreed(message.name, now.empty() ? std::nullopt : std::optional(now));
}

void Mirror::reconcile(std::uint64_t number, const Variables &hash) {
  localChanged();
  floor_ = number;
  // The numbers before this reconcile may come from a Redis that has since restarted.
  for (auto &[name, entry] : entries_) {
    entry.newest = 0;
    entry.held.clear();
  }
  const Variables local = local_.variables();
  Assignments changes; // one write for the whole hash, however large
  for (const auto &[name, value] : hash) {
    Entry &entry = entries_[name];
    Published state{number, std::string(), name, value};
    if (entry.unacknowledged > 0) {
      entry.held.push_back(std::move(state));
      continue;
    }
    const auto mine = local.find(name);
    if (mine == local.end() ? !value.empty() : mine->second != value)
      changes.emplace_back(name, value);
    entry.newest = number;
  }
  if (!changes.empty())
    local_.apply(changes);
  for (const auto &[name, value] : local) {
    if (hash.find(name) != hash.end())
      continue;
    auto entry = entries_.find(name);
    if (entry != entries_.end() && entry->second.unacknowledged > 0) {
      // The hash lacked it after `number`; that counts only if our write reached Redis before.
      entry->second.held.push_back(Published{number, std::string(), name, std::nullopt});
      continue;
    }
    // Redis lost it (it was flushed or started empty), or never had it: put back, unless another
    // machine sets it first, whose value is then the newer one.
    send(name, value, true);
  }
  view_ = local_.variables();
  reconciled_ = true;
  if (record_) {
    Variables agreed = view_;
    for (const auto &[name, entry] : entries_)
      if (entry.unacknowledged > 0)
        agreed.erase(name);
    record_->agreedAll(agreed);
  }
  // Entries with nothing left to track need not stay.
  std::erase_if(entries_, [](const auto &item) {
    return item.second.unacknowledged == 0 && item.second.held.empty();
  });
}

} // namespace bridge
