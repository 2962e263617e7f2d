// The Redis side of the bridge, driven by the caller's wait: writes are appended and flushed as
// they come, replies and messages are read when their socket is readable. Everything runs on the
// map's thread, so a change crosses no thread on its way.
#include "bridge/RedisLink.h"

#include "bridge/Connection.h"

#include <algorithm>

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Type = resp::Reply::Type;

constexpr milliseconds kFirstDelay{100};
constexpr milliseconds kLongestDelay{5000};
// A connection that lasted this long was a good one: the next loss starts the back-off afresh.
constexpr milliseconds kSteady{2000};

} // namespace

// One connected pair: `writer` runs the scripts, `listener` is subscribed to the channel.
struct RedisLink::Pair {
  std::unique_ptr<Connection> writer;
  std::unique_ptr<Connection> listener;
  std::string writeSha;
  bool holding = true; // messages wait until the snapshot is out, so that none precedes it
  std::vector<std::string> held;
};

namespace {

LinkEvent event(LinkEvent::Kind kind, std::string name = {}, std::string text = {}) {
  LinkEvent made;
  made.kind = kind;
  made.name = std::move(name);
  made.text = std::move(text);
  return made;
}

bool parseSnapshot(const resp::Reply &reply, LinkEvent &event) {
  if (reply.type != Type::Array || reply.elements.size() != 2 ||
      reply.elements[0].type != Type::Bulk || reply.elements[1].type != Type::Array)
    return false;
  try {
    event.number = std::stoull(reply.elements[0].text);
  } catch (...) {
    return false;
  }
  const std::vector<resp::Reply> &pairs = reply.elements[1].elements;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
    event.hash[textOf(pairs[i])] = textOf(pairs[i + 1]);
  return true;
}

} // namespace

RedisLink::RedisLink(Settings settings)
    : settings_(std::move(settings)), channel_(hashKey(settings_.map)),
      counter_(counterKey(settings_.map)), nextTry_(Clock::now()), delay_(kFirstDelay) {
  if (!settings_.sentinels.empty())
    sentinel_ = std::make_unique<SentinelWatch>(settings_.sentinels, settings_.master);
}

RedisLink::~RedisLink() = default;

std::vector<LinkEvent> RedisLink::take() { return std::exchange(events_, {}); }

std::vector<int> RedisLink::descriptors() const {
  std::vector<int> sockets;
  if (link_)
    sockets = {link_->writer->descriptor(), link_->listener->descriptor()};
  // Also between tries: a failover's news cuts the wait short.
  if (sentinel_ && sentinel_->descriptor() >= 0)
    sockets.push_back(sentinel_->descriptor());
  return sockets;
}

int RedisLink::timeoutMs() const {
  if (link_)
    return -1;
  const auto left = std::chrono::ceil<milliseconds>(nextTry_ - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kLongestDelay.count()));
}

void RedisLink::appendWrite(const Change &change) {
  std::vector<std::string> args{"EVALSHA", link_->writeSha,  "2",        channel_,
                                counter_,  settings_.origin, change.name};
  if (change.value)
    args.push_back(*change.value);
  link_->writer->append(args);
}

void RedisLink::appendQueued() {
  while (!outbox_.empty()) {
    appendWrite(outbox_.front());
    inFlight_.push_back(Pending{false, std::move(outbox_.front())});
    outbox_.pop_front();
  }
}

void RedisLink::send(Change change) {
  outbox_.push_back(std::move(change));
  if (!link_)
    return;
  appendQueued();
  if (!link_->writer->flush())
    lose(link_->writer->error());
}

void RedisLink::connect() {
  std::string why;
  Address address = settings_.address;
  if (sentinel_) {
    const std::optional<Address> master = sentinel_->master(why);
    if (!master)
      return lose(why);
    address = *master;
  }
  auto link = std::make_unique<Pair>();
  link->writer = Connection::open(address, settings_.credentials, why);
  if (link->writer) {
    const std::optional<resp::Reply> sha = link->writer->call({"SCRIPT", "LOAD", kWriteScript});
    if (sha && sha->type == Type::Bulk)
      link->writeSha = sha->text;
    else
      why = sha ? "SCRIPT LOAD: " + textOf(*sha) : link->writer->error();
  }
  if (!link->writeSha.empty())
    link->listener = Connection::open(address, settings_.credentials, why);
  bool up = false;
  if (link->listener) {
    const std::optional<resp::Reply> subscribed = link->listener->call({"SUBSCRIBE", channel_});
    up = subscribed && subscribed->type == Type::Array;
    if (!up)
      why = subscribed ? "SUBSCRIBE: " + textOf(*subscribed) : link->listener->error();
  }
  if (!up) {
    // The sentinels' master is named: the address alone tells which one failed.
    lose(sentinel_ ? "master at " + address.text() + ": " + why : why);
    return;
  }
  link_ = std::move(link);
  connectedAt_ = Clock::now();
  // The replies of the writes in flight were lost with the old connection: they run again, in
  // order, before the snapshot, which then holds them; the queued ones follow.
  std::erase_if(inFlight_, [](const Pending &p) { return p.snapshot; });
  for (Pending &pending : inFlight_)
    appendWrite(pending.change);
  link_->writer->append({"EVAL", kSnapshotScript, "2", channel_, counter_});
  inFlight_.push_back(Pending{true, {}});
  appendQueued();
  if (!link_->writer->flush())
    lose(link_->writer->error());
}

void RedisLink::lose(std::string why) {
  const auto now = Clock::now();
  if (link_ && now - connectedAt_ >= kSteady)
    delay_ = kFirstDelay;
  link_.reset();
  if (!lossReported_) {
    events_.push_back(event(LinkEvent::Kind::Lost, {}, std::move(why)));
    lossReported_ = true;
  }
  nextTry_ = now + delay_;
  delay_ = std::min(delay_ * 2, kLongestDelay);
}

void RedisLink::pump() {
  if (sentinel_)
    followSentinel();
  if (!link_) {
    if (Clock::now() >= nextTry_)
      connect();
    if (!link_)
      return;
  }
  if (link_->writer->readable(0))
    readReplies();
  if (link_ && link_->listener->readable(0))
    readMessages();
}

void RedisLink::followSentinel() {
  std::string why;
  const std::optional<Address> moved = sentinel_->moved(why);
  if (!moved)
    return;
  if (link_)
    lose(moved->host.empty() ? why : "the master moved to " + moved->text());
  // The new master is worth a try at once, whatever the back-off says.
  if (!moved->host.empty())
    nextTry_ = Clock::now();
}

void RedisLink::readReplies() {
  std::vector<resp::Reply> replies;
  const bool ok = link_->writer->read(replies);
  for (resp::Reply &reply : replies) {
    if (inFlight_.empty())
      return lose("a reply that nothing asked for");
    if (reply.type == Type::Error)
      return lose("Redis: " + reply.text);
    Pending pending = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (!pending.snapshot) {
      LinkEvent written = event(LinkEvent::Kind::Written, std::move(pending.change.name));
      written.number = reply.type == Type::Integer ? static_cast<std::uint64_t>(reply.integer) : 0;
      events_.push_back(std::move(written));
      continue;
    }
    LinkEvent snapshot = event(LinkEvent::Kind::Snapshot);
    if (!parseSnapshot(reply, snapshot))
      return lose("a snapshot reply of an unknown shape");
    events_.push_back(std::move(snapshot));
    for (std::string &message : link_->held)
      events_.push_back(event(LinkEvent::Kind::Heard, {}, std::move(message)));
    link_->held.clear();
    link_->holding = false;
    lossReported_ = false;
  }
  if (!ok)
    lose(link_->writer->error());
}

void RedisLink::readMessages() {
  std::vector<resp::Reply> replies;
  const bool ok = link_->listener->read(replies);
  for (resp::Reply &reply : replies) {
    if (reply.type != Type::Array || reply.elements.size() != 3 ||
        textOf(reply.elements[0]) != "message")
      continue; // a confirmation or a pong
    std::string message = textOf(reply.elements[2]);
    if (link_->holding)
      link_->held.push_back(std::move(message));
    else
      events_.push_back(event(LinkEvent::Kind::Heard, {}, std::move(message)));
  }
  if (!ok)
    lose(link_->listener->error());
}

void RedisLink::drain(milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (link_ && !inFlight_.empty() && Clock::now() < end) {
    link_->writer->readable(50);
    pump();
  }
}

} // namespace bridge
