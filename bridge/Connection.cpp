// The connection: RESP over the system's socket, the same on every system.
#include "bridge/Connection.h"

#include "bridge/Protocol.h"

#include <algorithm>
#include <chrono>

namespace bridge {
namespace {

using Clock = std::chrono::steady_clock;
// What one read() takes at most, so that a peer that sends without end cannot keep the caller's
// loop from its other work.
constexpr int kReadsPerCall = 64;
// Bytes of one long reply that count as progress: a big snapshot on a slow link is not a stall.
constexpr std::size_t kProgressBytes = 64u << 10;

std::string seconds(int ms) { return std::to_string(ms / 1000) + " s"; }

} // namespace

Connection::Connection(std::unique_ptr<Socket> socket, Stop stop)
    : socket_(std::move(socket)), stop_(std::move(stop)), progressAt_(Clock::now()) {}

Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::open(const Address &address, const Credentials &login,
                                             const TlsContext *tls, Stop stop, std::string &why) {
  std::unique_ptr<Socket> socket = Socket::connect(address, kIoTimeoutMs, stop, why);
  if (socket && tls)
    socket = tls->secure(std::move(socket), address.host, kIoTimeoutMs, stop, why);
  if (!socket)
    return nullptr;
  auto connection = std::make_unique<Connection>(std::move(socket), std::move(stop));
  if (login.password.empty())
    return connection;
  const std::optional<resp::Reply> reply =
      login.user.empty() ? connection->call({"AUTH", login.password})
                         : connection->call({"AUTH", login.user, login.password});
  if (!reply) {
    why = connection->error();
    return nullptr;
  }
  if (reply->type == resp::Reply::Type::Error) {
    why = "login refused: " + reply->text;
    return nullptr;
  }
  return connection;
}

std::optional<resp::Reply> Connection::call(const std::vector<std::string> &words) {
  append(words);
  if (!flush())
    return std::nullopt;
  return reply();
}

std::optional<resp::Reply> Connection::reply() {
  // Counted from the last progress, as the heartbeat counts it: a long reply that keeps coming
  // on a slow or busy machine is no stall, and the reply's bounds end one that never completes.
  const auto asked = Clock::now();
  while (taken_.empty()) {
    const auto end = std::max(asked, progressAt_) + std::chrono::milliseconds(kIoTimeoutMs);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    bool stopped = false;
    if (left <= 0 || !waitFor(*socket_, false, static_cast<int>(left), stop_, stopped)) {
      error_ = stopped ? "stopped while waiting for Redis"
                       : "no reply from Redis within " + seconds(kIoTimeoutMs) +
                             (decoder_.buffered() > 0 ? " (a part of one came)" : "");
      return std::nullopt;
    }
    // A reply that came just before the peer hung up is still its answer.
    if (!receive() && taken_.empty())
      return std::nullopt;
  }
  resp::Reply reply = std::move(taken_.front());
  taken_.erase(taken_.begin());
  return reply;
}

void Connection::append(const std::vector<std::string> &words) {
  resp::encodeCommand(words, output_);
}

bool Connection::flush() {
  std::size_t at = 0;
  while (at < output_.size() || socket_->pending()) {
    std::size_t sent = 0;
    const Socket::Io io = socket_->send(std::string_view(output_).substr(at), sent);
    at += sent;
    if (io == Socket::Io::Done)
      continue;
    bool stopped = false;
    // A full send buffer: wait for room, as long as a blocking send would.
    if (io == Socket::Io::WouldBlock && waitFor(*socket_, true, kIoTimeoutMs, stop_, stopped))
      continue;
    error_ = io == Socket::Io::Failed   ? socket_->error()
             : io == Socket::Io::Closed ? "Redis closed the connection"
             : stopped                  ? "stopped while sending to Redis"
                                        : "Redis took nothing for " + seconds(kIoTimeoutMs);
    output_.clear();
    return false;
  }
  output_.clear();
  return true;
}

bool Connection::readable(int timeoutMs) {
  return !taken_.empty() || socket_->wait(false, timeoutMs);
}

bool Connection::read(std::vector<resp::Reply> &replies) {
  const bool ok = receive();
  for (resp::Reply &reply : taken_)
    replies.push_back(std::move(reply));
  taken_.clear();
  return ok;
}

bool Connection::receive() {
  char buffer[16384];
  for (int i = 0; i < kReadsPerCall; ++i) {
    // Decoding a long reply on a busy machine takes a while: a stop request is seen between
    // reads, and the caller's wait then tells it apart from a loss.
    if (i > 0 && stop_ && stop_())
      return true;
    std::size_t got = 0;
    switch (socket_->receive(buffer, sizeof buffer, got)) {
    case Socket::Io::Done:
      break;
    case Socket::Io::WouldBlock:
      return true;
    case Socket::Io::Closed:
      error_ = "Redis closed the connection";
      return false;
    case Socket::Io::Failed:
      error_ = socket_->error();
      return false;
    }
    decoder_.feed(std::string_view(buffer, got));
    bytesSinceProgress_ += got;
    resp::Reply reply;
    resp::Decoder::Result result;
    while ((result = decoder_.next(reply)) == resp::Decoder::Result::Reply) {
      taken_.push_back(std::move(reply));
      bytesSinceProgress_ = kProgressBytes;
    }
    if (bytesSinceProgress_ >= kProgressBytes) {
      progressAt_ = Clock::now();
      bytesSinceProgress_ = 0;
    }
    if (result == resp::Decoder::Result::Failed) {
      error_ = "refused what Redis sent: " + decoder_.error();
      return false;
    }
  }
  return true;
}

std::string textOf(const resp::Reply &reply) {
  using Type = resp::Reply::Type;
  // A reply of another type and an empty bulk string both give empty text; a caller that must tell
  // them apart has to look at the type.
  return reply.type == Type::Status || reply.type == Type::Error || reply.type == Type::Bulk
             ? reply.text
             : std::string();
}

std::string describe(const resp::Reply &reply) {
  using Type = resp::Reply::Type;
  switch (reply.type) {
  case Type::Status:
    return "a status (" + printable(reply.text) + ")";
  case Type::Error:
    return "an error (" + printable(reply.text) + ")";
  case Type::Integer:
    return "an integer (" + std::to_string(reply.integer) + ")";
  case Type::Bulk:
    return "a string of " + std::to_string(reply.text.size()) + " bytes";
  case Type::Array:
    return "an array of " + std::to_string(reply.elements.size()) + " elements";
  case Type::Null:
    break;
  }
  return "a null reply";
}

} // namespace bridge
