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
constexpr milliseconds kReplyWithin{kIoTimeoutMs};
// After a try that nothing answered within its time (a cut network, a host that is down), the
// next one comes this soon: such a try costs Redis nothing, and the link is back as soon as it
// heals. A Redis that answered with a refusal is tried again after the back-off instead.
constexpr milliseconds kRetryUnanswered{250};

} // namespace

// One connected pair: `writer` runs the scripts, `listener` is subscribed to the channel.
struct RedisLink::Pair {
  std::unique_ptr<Connection> writer;
  std::unique_ptr<Connection> listener;
  std::string writeSha;
  bool holding = true; // messages wait until the snapshot is out, so that none precedes it
  std::vector<std::string> held;
  // The change numbers Redis gave out as this connection saw them: each stream of them only
  // rises while Redis keeps its data.
  std::uint64_t snapshotNumber = 0, lastWritten = 0, lastHeard = 0;
  Clock::time_point writerSince; // the writer's wait for a reply began (or it went idle)
  Clock::time_point pingSince;   // the listener's PING went out (or it went idle)
  bool pinging = false;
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
    // stoull throws on text that does not start with a number and on a number too large; either
    // makes the snapshot invalid.
    event.number = std::stoull(reply.elements[0].text);
  } catch (...) {
    return false;
  }
  const std::vector<resp::Reply> &pairs = reply.elements[1].elements;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
    event.hash[textOf(pairs[i])] = textOf(pairs[i + 1]);
  return true;
}

// The counter as GET gives it: nothing yet (null) is 0.
std::optional<std::uint64_t> counterOf(const resp::Reply &reply) {
  if (reply.type == Type::Null)
    return 0;
  if (reply.type != Type::Bulk)
    return std::nullopt;
  try {
    return std::stoull(reply.text);
  } catch (...) {
    return std::nullopt;
  }
}

// What a command's failed reply says, for the outage line: Redis's error, or what came instead.
std::string unexpected(const char *command, const std::optional<resp::Reply> &reply,
                       const Connection &connection) {
  if (!reply)
    return connection.error();
  return std::string(command) + ": " +
         (reply->type == Type::Error ? reply->text : "an unexpected reply, " + describe(*reply));
}

} // namespace

RedisLink::RedisLink(Settings settings)
    : settings_(std::move(settings)), channel_(hashKey(settings_.map)),
      counter_(counterKey(settings_.map)), nextTry_(Clock::now()), delay_(kFirstDelay) {
  if (!settings_.sentinels.empty())
    sentinel_ = std::make_unique<SentinelWatch>(settings_.sentinels, settings_.master,
                                                settings_.stop, settings_.tls);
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
  // Rounded up: with 0.4 ms left, a 0 would make the caller's wait return at once, again and again
  // until the try is due. A time already past gives 0.
  const auto left = std::chrono::ceil<milliseconds>(nextTry_ - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kLongestDelay.count()));
}

std::uint64_t RedisLink::highestSeen() const {
  return std::max({link_->snapshotNumber, link_->lastWritten, link_->lastHeard});
}

void RedisLink::appendWrite(const Change &change) {
  std::vector<std::string> args{"EVALSHA", link_->writeSha,  "2",        channel_,
                                counter_,  settings_.origin, change.name};
  if (change.value)
    args.push_back(*change.value);
  if (change.fill && change.value)
    args.push_back("fill");
  link_->writer->append(args);
}

void RedisLink::appendQueued() {
  if (inFlight_.empty() && !outbox_.empty())
    link_->writerSince = Clock::now();
  while (!outbox_.empty()) {
    appendWrite(outbox_.front());
    inFlight_.push_back(Pending{Pending::Kind::Write, std::move(outbox_.front())});
    outbox_.pop_front();
  }
}

void RedisLink::send(Change change) {
  outbox_.push_back(std::move(change));
  if (!link_)
    return;
  appendQueued();
  // On failure the changes are already in inFlight_, so the next successful connect sends them
  // again.
  if (!link_->writer->flush())
    lose(link_->writer->error());
}

void RedisLink::connect() {
  const auto began = Clock::now();
  std::string why;
  Address address = settings_.address;
  const auto failed = [&](std::string reason) {
    // Every wait of a try ends after kIoTimeoutMs: one that took that long had no answer.
    lose(std::move(reason), Clock::now() - began >= milliseconds(kIoTimeoutMs));
  };
  if (sentinel_) {
    const std::optional<Address> master = sentinel_->master(why);
    if (!master)
      return failed(why);
    address = *master;
  }
  auto link = std::make_unique<Pair>();
  link->writer =
      Connection::open(address, settings_.credentials, settings_.tls.get(), settings_.stop, why);
  // The script is loaded while the listener connects: one round trip less before the snapshot.
  if (link->writer) {
    link->writer->append({"SCRIPT", "LOAD", kWriteScript});
    if (link->writer->flush())
      link->listener = Connection::open(address, settings_.credentials, settings_.tls.get(),
                                        settings_.stop, why);
    else
      why = link->writer->error();
  }
  bool up = false;
  if (link->listener) {
    const std::optional<resp::Reply> subscribed = link->listener->call({"SUBSCRIBE", channel_});
    up = subscribed && subscribed->type == Type::Array && subscribed->elements.size() == 3 &&
         textOf(subscribed->elements[0]) == "subscribe";
    if (!up)
      why = unexpected("SUBSCRIBE", subscribed, *link->listener);
  }
  if (up) {
    const std::optional<resp::Reply> sha = link->writer->reply();
    up = sha && sha->type == Type::Bulk && !sha->text.empty();
    if (up)
      link->writeSha = sha->text;
    else
      why = unexpected("SCRIPT LOAD", sha, *link->writer);
  }
  if (!up) {
    // The sentinels' master is named: the address alone tells which one failed.
    failed(sentinel_ ? "master at " + address.text() + ": " + why : why);
    return;
  }
  link_ = std::move(link);
  connectedAt_ = link_->writerSince = link_->pingSince = Clock::now();
  // The replies of the writes in flight were lost with the old connection: they run again, in
  // order, before the snapshot, which then holds them; the queued ones follow.
  std::erase_if(inFlight_, [](const Pending &p) { return p.kind != Pending::Kind::Write; });
  for (Pending &pending : inFlight_)
    appendWrite(pending.change);
  link_->writer->append({"EVAL", kSnapshotScript, "2", channel_, counter_});
  inFlight_.push_back(Pending{Pending::Kind::Snapshot, {}});
  appendQueued();
  if (!link_->writer->flush())
    lose(link_->writer->error());
}

void RedisLink::lose(std::string why, bool unanswered) {
  const auto now = Clock::now();
  if (link_ && now - connectedAt_ >= kSteady)
    delay_ = kFirstDelay;
  link_.reset();
  lossWhy_ = why;
  if (!lossReported_) {
    events_.push_back(event(LinkEvent::Kind::Lost, {}, std::move(why)));
    lossReported_ = true;
    lostAt_ = remindedAt_ = now;
  }
  if (unanswered) {
    nextTry_ = now + kRetryUnanswered;
    return;
  }
  nextTry_ = now + delay_;
  delay_ = std::min(delay_ * 2, kLongestDelay);
}

void RedisLink::reset(std::string how) {
  link_.reset();
  events_.push_back(event(LinkEvent::Kind::Reset, {}, std::move(how)));
  nextTry_ = Clock::now();
  delay_ = kFirstDelay;
}

void RedisLink::pump() {
  if (sentinel_)
    followSentinel();
  if (!link_) {
    const auto now = Clock::now();
    if (lossReported_ && now - remindedAt_ >= kRemindEvery) {
      LinkEvent reminder = event(LinkEvent::Kind::Lost, {}, lossWhy_);
      reminder.lasted = std::chrono::duration_cast<std::chrono::seconds>(now - lostAt_);
      events_.push_back(std::move(reminder));
      remindedAt_ = now;
    }
    if (now >= nextTry_)
      connect();
    if (!link_)
      return;
  }
  if (link_->writer->readable(0))
    readReplies();
  if (link_ && link_->listener->readable(0))
    readMessages();
  if (link_)
    heartbeat();
}

void RedisLink::heartbeat() {
  // A stopped or cut-off Redis keeps its connections open and says nothing: only a question
  // without an answer shows it.
  const auto now = Clock::now();
  Pair &link = *link_;
  const auto writerQuiet = now - std::max(link.writerSince, link.writer->progressAt());
  if (!inFlight_.empty()) {
    if (writerQuiet > kReplyWithin)
      return lose("no reply from Redis within " + std::to_string(kIoTimeoutMs / 1000) + " s");
  } else if (writerQuiet >= kIdleBeforeHeartbeat) {
    // The counter, not a PING: it also shows a Redis that lost its data while no change passed.
    link.writer->append({"GET", counter_});
    inFlight_.push_back(Pending{Pending::Kind::Counter, {}, highestSeen()});
    link.writerSince = now;
    if (!link.writer->flush())
      return lose(link.writer->error());
  }
  const auto listenerQuiet = now - std::max(link.pingSince, link.listener->progressAt());
  if (link.pinging) {
    if (listenerQuiet > kReplyWithin)
      return lose("no answer on the channel from Redis within " +
                  std::to_string(kIoTimeoutMs / 1000) + " s");
  } else if (listenerQuiet >= kIdleBeforeHeartbeat) {
    link.listener->append({"PING"});
    link.pinging = true;
    link.pingSince = now;
    if (!link.listener->flush())
      return lose(link.listener->error());
  }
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
      return lose("a reply that nothing asked for, " + describe(reply));
    if (reply.type == Type::Error)
      return lose("Redis: " + reply.text);
    Pending &pending = inFlight_.front();
    switch (pending.kind) {
    case Pending::Kind::Write: {
      if (reply.type != Type::Integer || reply.integer < 0 ||
          (reply.integer == 0 && !pending.change.fill))
        return lose("a write's reply of an unknown shape, " + describe(reply));
      if (reply.integer == 0) { // a fill that found the variable set since
        events_.push_back(event(LinkEvent::Kind::Written, std::move(pending.change.name)));
        break;
      }
      const auto number = static_cast<std::uint64_t>(reply.integer);
      if (number <= link_->lastWritten)
        return reset("change " + std::to_string(number) + " came after change " +
                     std::to_string(link_->lastWritten));
      link_->lastWritten = number;
      LinkEvent written = event(LinkEvent::Kind::Written, std::move(pending.change.name));
      written.number = number;
      events_.push_back(std::move(written));
      break;
    }
    case Pending::Kind::Counter: {
      const std::optional<std::uint64_t> counter = counterOf(reply);
      if (!counter)
        return lose("the change counter " + counter_ + " holds " + describe(reply));
      if (*counter < pending.atLeast)
        return reset("its change counter went back from " + std::to_string(pending.atLeast) +
                     " to " + std::to_string(*counter));
      break;
    }
    case Pending::Kind::Snapshot: {
      LinkEvent snapshot = event(LinkEvent::Kind::Snapshot);
      if (!parseSnapshot(reply, snapshot))
        return lose("a snapshot reply of an unknown shape, " + describe(reply));
      link_->snapshotNumber = snapshot.number;
      events_.push_back(std::move(snapshot));
      for (std::string &message : link_->held)
        events_.push_back(event(LinkEvent::Kind::Heard, {}, std::move(message)));
      link_->held.clear();
      link_->holding = false;
      lossReported_ = false;
      break;
    }
    }
    inFlight_.pop_front();
    if (!inFlight_.empty())
      link_->writerSince = Clock::now();
  }
  if (!ok)
    lose(link_->writer->error());
}

void RedisLink::readMessages() {
  std::vector<resp::Reply> replies;
  const bool ok = link_->listener->read(replies);
  for (resp::Reply &reply : replies) {
    if (reply.type != Type::Array || reply.elements.empty())
      continue;
    const std::string kind = textOf(reply.elements[0]);
    if (kind == "pong") {
      link_->pinging = false;
      link_->pingSince = Clock::now();
      continue;
    }
    if (kind != "message" || reply.elements.size() != 3)
      continue; // a confirmation
    std::string message = textOf(reply.elements[2]);
    // Every change is published in the order numbered; one numbered below the last means the
    // counter started again.
    if (const std::optional<Published> parsed = parsePublished(message)) {
      if (parsed->number <= link_->lastHeard)
        return reset("change " + std::to_string(parsed->number) + " came after change " +
                     std::to_string(link_->lastHeard));
      link_->lastHeard = parsed->number;
    }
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
  while (link_ &&
         std::any_of(inFlight_.begin(), inFlight_.end(),
                     [](const Pending &p) { return p.kind == Pending::Kind::Write; }) &&
         Clock::now() < end) {
    link_->writer->readable(50);
    pump();
  }
}

} // namespace bridge
