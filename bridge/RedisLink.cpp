// The Redis side of the bridge on hiredis's synchronous contexts, driven by the caller's wait:
// writes are appended and flushed as they come, replies and messages are read when their socket is
// readable. Everything runs on the map's thread, so a change crosses no thread on its way.
// hiredis 0.14 cannot carry TLS; a tunnel does (see the README).
#include "bridge/RedisLink.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <poll.h>

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstDelay{100};
constexpr milliseconds kLongestDelay{5000};
// A connection that lasted this long was a good one: the next loss starts the back-off afresh.
constexpr milliseconds kSteady{2000};
constexpr timeval kIoTimeout{2, 0};

struct ContextFree {
  void operator()(redisContext *context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;
struct ReplyFree {
  void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

std::string contextError(const redisContext *context) {
  return context && context->errstr[0] ? context->errstr : "connection failed";
}

// A command's words as hiredis takes them (binary-safe: with their lengths).
struct Words {
  explicit Words(const std::vector<std::string> &args) {
    for (const std::string &arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
  }
  int count() const { return static_cast<int>(argv.size()); }
  std::vector<const char *> argv;
  std::vector<std::size_t> lengths;
};

// A command and its reply, waiting (at most kIoTimeout); for setting a connection up.
Reply command(redisContext *context, const std::vector<std::string> &args) {
  Words words(args);
  return Reply(static_cast<redisReply *>(
      redisCommandArgv(context, words.count(), words.argv.data(), words.lengths.data())));
}

// Queues a command in the context's output buffer; flush() sends what is queued.
bool append(redisContext *context, const std::vector<std::string> &args) {
  Words words(args);
  return redisAppendCommandArgv(context, words.count(), words.argv.data(), words.lengths.data()) ==
         REDIS_OK;
}

bool flush(redisContext *context) {
  int done = 0;
  while (!done)
    if (redisBufferWrite(context, &done) != REDIS_OK)
      return false;
  return true;
}

std::string text(const redisReply *reply) {
  return reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS ||
                   reply->type == REDIS_REPLY_ERROR)
             ? std::string(reply->str, reply->len)
             : std::string();
}

} // namespace

// One connected pair: `writer` runs the scripts, `listener` is subscribed to the channel.
struct RedisLink::Connection {
  Context writer;
  Context listener;
  std::string writeSha;
  bool holding = true; // messages wait until the snapshot is out, so that none precedes it
  std::vector<std::string> held;
};

namespace {

Context open(const RedisLink::Settings &settings, std::string &why) {
  const Address &address = settings.address;
  Context context(address.isUnix()
                      ? redisConnectUnixWithTimeout(address.path.c_str(), kIoTimeout)
                      : redisConnectWithTimeout(address.host.c_str(), address.port, kIoTimeout));
  if (!context || context->err) {
    why = contextError(context.get());
    return nullptr;
  }
  redisSetTimeout(context.get(), kIoTimeout);
  if (!address.isUnix())
    redisEnableKeepAlive(context.get());
  const Credentials &login = settings.credentials;
  if (!login.password.empty()) {
    Reply reply = login.user.empty() ? command(context.get(), {"AUTH", login.password})
                                     : command(context.get(), {"AUTH", login.user, login.password});
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      // Redis's own text names no password.
      why = reply ? "login refused: " + text(reply.get()) : contextError(context.get());
      return nullptr;
    }
  }
  return context;
}

LinkEvent event(LinkEvent::Kind kind, std::string name = {}, std::string text = {}) {
  LinkEvent made;
  made.kind = kind;
  made.name = std::move(name);
  made.text = std::move(text);
  return made;
}

bool parseSnapshot(const redisReply *reply, LinkEvent &event) {
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
      reply->element[0]->type != REDIS_REPLY_STRING || reply->element[1]->type != REDIS_REPLY_ARRAY)
    return false;
  try {
    event.number = std::stoull(text(reply->element[0]));
  } catch (...) {
    return false;
  }
  const redisReply *pairs = reply->element[1];
  for (std::size_t i = 0; i + 1 < pairs->elements; i += 2)
    event.hash[text(pairs->element[i])] = text(pairs->element[i + 1]);
  return true;
}

// Which of the sockets have something to read now.
void readable(int writer, int listener, bool &fromWriter, bool &fromListener) {
  pollfd fds[2] = {{writer, POLLIN, 0}, {listener, POLLIN, 0}};
  fromWriter = fromListener = false;
  if (::poll(fds, 2, 0) > 0) {
    fromWriter = fds[0].revents != 0;
    fromListener = fds[1].revents != 0;
  }
}

} // namespace

RedisLink::RedisLink(Settings settings)
    : settings_(std::move(settings)), channel_(hashKey(settings_.map)),
      counter_(counterKey(settings_.map)), nextTry_(Clock::now()), delay_(kFirstDelay) {}

RedisLink::~RedisLink() = default;

std::vector<LinkEvent> RedisLink::take() { return std::exchange(events_, {}); }

std::vector<int> RedisLink::descriptors() const {
  if (!link_)
    return {};
  return {link_->writer->fd, link_->listener->fd};
}

int RedisLink::timeoutMs() const {
  if (link_)
    return -1;
  const auto left = std::chrono::ceil<milliseconds>(nextTry_ - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kLongestDelay.count()));
}

bool RedisLink::appendWrite(const Change &change) {
  std::vector<std::string> args{"EVALSHA", link_->writeSha,  "2",        channel_,
                                counter_,  settings_.origin, change.name};
  if (change.value)
    args.push_back(*change.value);
  return append(link_->writer.get(), args);
}

bool RedisLink::appendQueued() {
  bool ok = true;
  while (ok && !outbox_.empty()) {
    ok = appendWrite(outbox_.front());
    inFlight_.push_back(Pending{false, std::move(outbox_.front())});
    outbox_.pop_front();
  }
  return ok;
}

void RedisLink::send(Change change) {
  outbox_.push_back(std::move(change));
  if (link_ && !(appendQueued() && flush(link_->writer.get())))
    lose(contextError(link_->writer.get()));
}

void RedisLink::connect() {
  std::string why;
  auto link = std::make_unique<Connection>();
  link->writer = open(settings_, why);
  if (link->writer) {
    Reply sha = command(link->writer.get(), {"SCRIPT", "LOAD", kWriteScript});
    if (sha && sha->type == REDIS_REPLY_STRING)
      link->writeSha = text(sha.get());
    else
      why = sha ? "SCRIPT LOAD: " + text(sha.get()) : contextError(link->writer.get());
  }
  if (!link->writeSha.empty())
    link->listener = open(settings_, why);
  bool up = false;
  if (link->listener) {
    Reply subscribed = command(link->listener.get(), {"SUBSCRIBE", channel_});
    up = subscribed && subscribed->type == REDIS_REPLY_ARRAY;
    if (!up)
      why =
          subscribed ? "SUBSCRIBE: " + text(subscribed.get()) : contextError(link->listener.get());
  }
  if (!up) {
    lose(why);
    return;
  }
  link_ = std::move(link);
  connectedAt_ = Clock::now();
  // The replies of the writes in flight were lost with the old connection: they run again, in
  // order, before the snapshot, which then holds them; the queued ones follow.
  std::erase_if(inFlight_, [](const Pending &p) { return p.snapshot; });
  for (Pending &pending : inFlight_)
    up = up && appendWrite(pending.change);
  up = up && append(link_->writer.get(), {"EVAL", kSnapshotScript, "2", channel_, counter_});
  inFlight_.push_back(Pending{true, {}});
  up = up && appendQueued();
  if (!up || !flush(link_->writer.get()))
    lose(contextError(link_->writer.get()));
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
  if (!link_) {
    if (Clock::now() >= nextTry_)
      connect();
    if (!link_)
      return;
  }
  bool fromWriter = false, fromListener = false;
  readable(link_->writer->fd, link_->listener->fd, fromWriter, fromListener);
  if (fromWriter)
    readReplies();
  if (link_ && fromListener)
    readMessages();
}

void RedisLink::readReplies() {
  if (redisBufferRead(link_->writer.get()) != REDIS_OK)
    return lose(contextError(link_->writer.get()));
  void *raw = nullptr;
  while (redisGetReplyFromReader(link_->writer.get(), &raw) == REDIS_OK && raw) {
    Reply reply(static_cast<redisReply *>(raw));
    if (inFlight_.empty())
      return lose("a reply that nothing asked for");
    if (reply->type == REDIS_REPLY_ERROR)
      return lose("Redis: " + text(reply.get()));
    Pending pending = std::move(inFlight_.front());
    inFlight_.pop_front();
    if (!pending.snapshot) {
      LinkEvent written = event(LinkEvent::Kind::Written, std::move(pending.change.name));
      written.number =
          reply->type == REDIS_REPLY_INTEGER ? static_cast<std::uint64_t>(reply->integer) : 0;
      events_.push_back(std::move(written));
      continue;
    }
    LinkEvent snapshot = event(LinkEvent::Kind::Snapshot);
    if (!parseSnapshot(reply.get(), snapshot))
      return lose("a snapshot reply of an unknown shape");
    events_.push_back(std::move(snapshot));
    for (std::string &message : link_->held)
      events_.push_back(event(LinkEvent::Kind::Heard, {}, std::move(message)));
    link_->held.clear();
    link_->holding = false;
    lossReported_ = false;
  }
  if (link_->writer->err)
    lose(contextError(link_->writer.get()));
}

void RedisLink::readMessages() {
  if (redisBufferRead(link_->listener.get()) != REDIS_OK)
    return lose(contextError(link_->listener.get()));
  void *raw = nullptr;
  while (redisGetReplyFromReader(link_->listener.get(), &raw) == REDIS_OK && raw) {
    Reply reply(static_cast<redisReply *>(raw));
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 ||
        text(reply->element[0]) != "message")
      continue; // a confirmation or a pong
    std::string message = text(reply->element[2]);
    if (link_->holding)
      link_->held.push_back(std::move(message));
    else
      events_.push_back(event(LinkEvent::Kind::Heard, {}, std::move(message)));
  }
  if (link_->listener->err)
    lose(contextError(link_->listener.get()));
}

void RedisLink::drain(milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (link_ && !inFlight_.empty() && Clock::now() < end) {
    pollfd fds[2] = {{link_->writer->fd, POLLIN, 0}, {link_->listener->fd, POLLIN, 0}};
    ::poll(fds, 2, 50);
    pump();
  }
}

} // namespace bridge
