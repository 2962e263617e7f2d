// The connection on hiredis's synchronous context: its socket blocks (for at most kIoTimeoutMs),
// so reads are made only when poll says the socket is readable. hiredis 0.14 cannot carry TLS; a
// tunnel does (see the README).
#include "bridge/Connection.h"

#include <hiredis/hiredis.h>

#include <poll.h>

namespace bridge {
namespace {

// Sends commands to Redis and turns hiredis's replies into the bridge's own resp::Reply values.
// Connection::open connects, sets the timeouts and logs in, then hands out the connection. From
// there a caller uses either call, for one command and its reply, or append, flush, readable and
// read for pipelined ones; both ways share one context with its output and input buffers. A reply
// is copied by converted and then freed, so no hiredis memory leaves this code.
constexpr timeval kIoTimeout{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};

struct ContextFree {
  void operator()(redisContext *context) const { redisFree(context); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

resp::Reply converted(const redisReply &from) {
  using Type = resp::Reply::Type;
  resp::Reply reply;
  switch (from.type) {
  case REDIS_REPLY_STATUS:
  case REDIS_REPLY_ERROR:
  case REDIS_REPLY_STRING:
    reply.type = from.type == REDIS_REPLY_STATUS  ? Type::Status
                 : from.type == REDIS_REPLY_ERROR ? Type::Error
                                                  : Type::Bulk;
    reply.text.assign(from.str, from.len);
    break;
  case REDIS_REPLY_INTEGER:
    reply.type = Type::Integer;
    reply.integer = from.integer;
    break;
  case REDIS_REPLY_ARRAY:
    reply.type = Type::Array;
    for (std::size_t i = 0; i < from.elements; ++i)
      reply.elements.push_back(converted(*from.element[i]));
    break;
  default:
    reply.type = Type::Null;
  }
  return reply;
}

// A command's words as hiredis takes them (binary-safe: with their lengths).
struct Words {
  // Only pointers are kept, so the strings must outlive this object and stay unchanged; call and
  // append build it from their own parameter and drop it on return.
  explicit Words(const std::vector<std::string> &words) {
    for (const std::string &word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
  }
  int count() const { return static_cast<int>(argv.size()); }
  std::vector<const char *> argv;
  std::vector<std::size_t> lengths;
};

class HiredisConnection final : public Connection {
public:
  explicit HiredisConnection(Context context) : context_(std::move(context)) {}

  // Needs a connection with no appended command still waiting: on a blocking context hiredis
  // flushes its output and returns the next reply in line, whichever command that answers. No
  // value means that the connection failed; an error answered by Redis comes back as a reply of
  // type Error.
  std::optional<resp::Reply> call(const std::vector<std::string> &words) override {
    Words args(words);
    void *raw =
        redisCommandArgv(context_.get(), args.count(), args.argv.data(), args.lengths.data());
    if (!raw)
      return std::nullopt;
    resp::Reply reply = converted(*static_cast<redisReply *>(raw));
    freeReplyObject(raw);
    return reply;
  }
  void append(const std::vector<std::string> &words) override {
    Words args(words);
    redisAppendCommandArgv(context_.get(), args.count(), args.argv.data(), args.lengths.data());
  }
  bool flush() override {
    int done = 0;
    while (!done)
      if (redisBufferWrite(context_.get(), &done) != REDIS_OK)
        return false;
    return true;
  }
  // A hang-up or a socket error also makes poll return a positive count, so the read that follows
  // gets to report the loss.
  bool readable(int timeoutMs) override {
    pollfd fd{context_->fd, POLLIN, 0};
    return ::poll(&fd, 1, timeoutMs) > 0;
  }
  bool read(std::vector<resp::Reply> &replies) override {
    if (redisBufferRead(context_.get()) != REDIS_OK)
      return false;
    void *raw = nullptr;
    // One read may bring several replies or part of one. REDIS_OK with a null reply means that the
    // rest has not arrived; the part stays in the reader for the next read.
    while (redisGetReplyFromReader(context_.get(), &raw) == REDIS_OK && raw) {
      replies.push_back(converted(*static_cast<redisReply *>(raw)));
      freeReplyObject(raw);
    }
    return !context_->err;
  }
  int descriptor() const override { return context_->fd; }
  std::string error() const override {
    return context_->errstr[0] ? context_->errstr : "connection failed";
  }

private:
  Context context_;
};

} // namespace

bool Connection::reachesUnixSockets() { return true; }

std::unique_ptr<Connection> Connection::open(const Address &address, const Credentials &login,
                                             std::string &why) {
  Context context(address.isUnix()
                      ? redisConnectUnixWithTimeout(address.path.c_str(), kIoTimeout)
                      : redisConnectWithTimeout(address.host.c_str(), address.port, kIoTimeout));
  if (!context || context->err) {
    why = context && context->errstr[0] ? context->errstr : "connection failed";
    return nullptr;
  }
  // The timeout given above covers connecting; this one covers the reads and writes that follow,
  // the login included.
  redisSetTimeout(context.get(), kIoTimeout);
  if (!address.isUnix())
    redisEnableKeepAlive(context.get());
  auto connection = std::make_unique<HiredisConnection>(std::move(context));
  if (!login.password.empty() && !logIn(*connection, login, why))
    return nullptr;
  return connection;
}

} // namespace bridge
