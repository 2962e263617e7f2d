// The Redis side of the bridge on hiredis's synchronous contexts, driven by poll: writes are
// appended and flushed as they come, replies and messages are read when their socket is readable.
// hiredis 0.14 cannot carry TLS; a tunnel does (see the README).
#include "bridge/RedisLink.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

Reply command(redisContext *context, const std::vector<std::string> &args) {
  std::vector<const char *> argv;
  std::vector<std::size_t> lengths;
  for (const std::string &arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return Reply(static_cast<redisReply *>(
      redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
}

bool append(redisContext *context, const std::vector<std::string> &args) {
  std::vector<const char *> argv;
  std::vector<std::size_t> lengths;
  for (const std::string &arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return redisAppendCommandArgv(context, static_cast<int>(argv.size()), argv.data(),
                                lengths.data()) == REDIS_OK;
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

} // namespace

RedisLink::RedisLink(Settings settings, std::function<bool()> wake)
    : settings_(std::move(settings)), wake_(std::move(wake)) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  thread_ = std::thread([this] { run(); });
}

RedisLink::~RedisLink() {
  stop(milliseconds(0));
  if (wakeRead_ >= 0)
    ::close(wakeRead_);
  if (wakeWrite_ >= 0)
    ::close(wakeWrite_);
}

void RedisLink::send(Change change) {
  {
    std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(change));
  }
  const char byte = 1;
  // A full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

std::vector<LinkEvent> RedisLink::take() {
  std::lock_guard lock(mutex_);
  wakePending_ = false;
  return std::exchange(inbox_, {});
}

void RedisLink::stop(milliseconds drain) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      drainUntil_ = Clock::now() + drain;
    }
  }
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
  if (thread_.joinable())
    thread_.join();
}

void RedisLink::push(LinkEvent event) {
  bool callWake = false;
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(event));
    if (!wakePending_)
      callWake = wakePending_ = true;
  }
  if (callWake && !wake_()) {
    std::lock_guard lock(mutex_);
    wakePending_ = false;
  }
}

void RedisLink::sleepFor(milliseconds delay) {
  pollfd fd{wakeRead_, POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(delay.count()));
  char buffer[64];
  while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
  }
}

void RedisLink::run() {
  const std::string channel = hashKey(settings_.map);
  const std::string counter = counterKey(settings_.map);
  // Writes sent whose reply has not come; a marker (empty name, no value) stands for the snapshot.
  struct Pending {
    bool snapshot = false;
    Change change;
  };
  std::deque<Pending> inFlight;
  milliseconds delay = kFirstDelay;
  bool lossReported = false;

  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  auto writeArgs = [&](const std::string &sha, const Change &change) {
    std::vector<std::string> args{"EVALSHA",        sha,        "2", channel, counter,
                                  settings_.origin, change.name};
    if (change.value)
      args.push_back(*change.value);
    return args;
  };

  for (;;) {
    if (stopping())
      return; // not connected: nothing can be drained
    std::string why;
    Connection link;
    const auto began = Clock::now();
    link.writer = open(settings_, why);
    if (link.writer) {
      Reply sha = command(link.writer.get(), {"SCRIPT", "LOAD", kWriteScript});
      if (sha && sha->type == REDIS_REPLY_STRING)
        link.writeSha = text(sha.get());
      else
        why = sha ? "SCRIPT LOAD: " + text(sha.get()) : contextError(link.writer.get());
    }
    if (!link.writeSha.empty())
      link.listener = open(settings_, why);
    bool up = false;
    if (link.listener) {
      Reply subscribed = command(link.listener.get(), {"SUBSCRIBE", channel});
      up = subscribed && subscribed->type == REDIS_REPLY_ARRAY;
      if (!up)
        why =
            subscribed ? "SUBSCRIBE: " + text(subscribed.get()) : contextError(link.listener.get());
    }
    if (up) {
      // The replies of the writes in flight were lost with the old connection: run them again, in
      // order, before the snapshot, which then holds them.
      std::erase_if(inFlight, [](const Pending &p) { return p.snapshot; });
      for (const Pending &pending : inFlight)
        up = up && append(link.writer.get(), writeArgs(link.writeSha, pending.change));
      up = up && append(link.writer.get(), {"EVAL", kSnapshotScript, "2", channel, counter});
      inFlight.push_back(Pending{true, {}});
      up = up && flush(link.writer.get());
      if (!up)
        why = contextError(link.writer.get());
    }

    while (up) {
      {
        std::lock_guard lock(mutex_);
        while (!outbox_.empty()) {
          Change change = std::move(outbox_.front());
          outbox_.pop_front();
          up = up && append(link.writer.get(), writeArgs(link.writeSha, change));
          inFlight.push_back(Pending{false, std::move(change)});
        }
        if (stopping_ && (Clock::now() >= drainUntil_ || inFlight.empty()))
          return;
      }
      if (!up || !flush(link.writer.get()))
        break;
      pollfd fds[3] = {
          {wakeRead_, POLLIN, 0}, {link.writer->fd, POLLIN, 0}, {link.listener->fd, POLLIN, 0}};
      if (::poll(fds, 3, 100) < 0 && errno != EINTR)
        break;
      if (fds[0].revents) {
        char buffer[64];
        while (::read(wakeRead_, buffer, sizeof buffer) > 0) {
        }
      }
      if (fds[1].revents) {
        if (redisBufferRead(link.writer.get()) != REDIS_OK)
          break;
        void *raw = nullptr;
        while (up && redisGetReplyFromReader(link.writer.get(), &raw) == REDIS_OK && raw) {
          Reply reply(static_cast<redisReply *>(raw));
          if (inFlight.empty() || reply->type == REDIS_REPLY_ERROR) {
            why = reply->type == REDIS_REPLY_ERROR ? "Redis: " + text(reply.get())
                                                   : "a reply that nothing asked for";
            up = false;
            break;
          }
          Pending pending = std::move(inFlight.front());
          inFlight.pop_front();
          if (pending.snapshot) {
            LinkEvent snapshot = event(LinkEvent::Kind::Snapshot);
            if (!parseSnapshot(reply.get(), snapshot)) {
              why = "a snapshot reply of an unknown shape";
              up = false;
              break;
            }
            push(std::move(snapshot));
            for (std::string &message : link.held)
              push(event(LinkEvent::Kind::Heard, {}, std::move(message)));
            link.held.clear();
            link.holding = false;
            lossReported = false;
          } else {
            LinkEvent written = event(LinkEvent::Kind::Written, std::move(pending.change.name));
            written.number =
                reply->type == REDIS_REPLY_INTEGER ? static_cast<std::uint64_t>(reply->integer) : 0;
            push(std::move(written));
          }
        }
        if (link.writer->err)
          break;
      }
      if (fds[2].revents) {
        if (redisBufferRead(link.listener.get()) != REDIS_OK)
          break;
        void *raw = nullptr;
        while (redisGetReplyFromReader(link.listener.get(), &raw) == REDIS_OK && raw) {
          Reply reply(static_cast<redisReply *>(raw));
          if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 ||
              text(reply->element[0]) != "message")
            continue; // a confirmation or a pong
          std::string message = text(reply->element[2]);
          if (link.holding)
            link.held.push_back(std::move(message));
          else
            push(event(LinkEvent::Kind::Heard, {}, std::move(message)));
        }
        if (link.listener->err)
          break;
      }
    }
    if (why.empty())
      why = link.writer && link.writer->err       ? contextError(link.writer.get())
            : link.listener && link.listener->err ? contextError(link.listener.get())
                                                  : "connection closed";
    if (!lossReported) {
      push(event(LinkEvent::Kind::Lost, {}, why));
      lossReported = true;
    }
    if (stopping())
      return;
    if (Clock::now() - began >= kSteady)
      delay = kFirstDelay;
    sleepFor(delay);
    delay = std::min(delay * 2, kLongestDelay);
  }
}

} // namespace bridge
