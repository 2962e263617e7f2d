// The bridge's questions to Redis Sentinel: SENTINEL get-master-addr-by-name, and a subscription to
// +switch-master on the sentinel that answered.
#include "bridge/Sentinel.h"

#include "bridge/Connection.h"

#include <sstream>

namespace bridge {
namespace {

using Type = resp::Reply::Type;

// "HOST PORT", as Sentinel gives an address in its messages.
std::optional<Address> addressOf(const std::string &host, const std::string &port) {
  std::string ignored;
  // An IPv6 host has colons of its own, so brackets keep the port apart: "::1" and "6379" become
  // "[::1]:6379". The parser's reason is dropped, and a caller sees only an empty result.
  const bool v6 = host.find(':') != std::string::npos;
  return Address::parse((v6 ? "[" + host + "]" : host) + ":" + port, ignored);
}

} // namespace

SentinelWatch::SentinelWatch(std::vector<Address> sentinels, std::string master, Stop stop,
                             std::shared_ptr<const TlsContext> tls)
    : sentinels_(std::move(sentinels)), master_(std::move(master)), stop_(std::move(stop)),
      tls_(std::move(tls)) {}

// Defined here, where Connection is a complete type: the header only declares it, and destroying
// watch_ needs the whole class.
SentinelWatch::~SentinelWatch() = default;

std::optional<Address> SentinelWatch::master(std::string &why) {
  why.clear();
  // The old watch goes before anyone is asked, so when no sentinel answers, descriptor() gives -1
  // and moved() reports nothing.
  watch_.reset();
  for (const Address &sentinel : sentinels_) {
    std::string failed;
    // Sentinels take no password of the data's Redis: the login is for the master only.
    std::unique_ptr<Connection> asked =
        Connection::open(sentinel, Credentials{}, tls_.get(), stop_, failed);
    std::optional<Address> found;
    if (asked) {
      const std::optional<resp::Reply> reply =
          asked->call({"SENTINEL", "get-master-addr-by-name", master_});
      if (!reply)
        failed = asked->error();
      else if (reply->type == Type::Array && reply->elements.size() == 2)
        found = addressOf(textOf(reply->elements[0]), textOf(reply->elements[1]));
      else
        failed = reply->type == Type::Error ? reply->text : "knows no master " + master_;
    }
    std::optional<resp::Reply> subscribed;
    // The subscription reuses the connection that gave the address, after the query, since a
    // subscribed RESP2 connection takes few other commands. `found` is set only when `asked` is
    // not null. An address without a working subscription is not returned: the next sentinel is
    // tried.
    if (found && (subscribed = asked->call({"SUBSCRIBE", "+switch-master"})) &&
        subscribed->type == Type::Array) {
      watch_ = std::move(asked);
      return found;
    }
    if (found)
      failed = "SUBSCRIBE +switch-master: " + (subscribed ? textOf(*subscribed) : asked->error());
    why += (why.empty() ? "" : "; ") + ("sentinel " + sentinel.text() + ": " + failed);
  }
  return std::nullopt;
}

std::optional<Address> SentinelWatch::moved(std::string &why) {
  if (!watch_ || !watch_->readable(0))
    return std::nullopt;
  std::vector<resp::Reply> replies;
  // The result is looked at only after the loop, so a switch announced just before the connection
  // broke still counts.
  const bool ok = watch_->read(replies);
  std::optional<Address> to;
  // The confirmation of SUBSCRIBE also has three elements but starts with "subscribe", so it is
  // passed over. The channel carries every master the sentinel watches, hence the check of the
  // name. With several switches in one read the last one wins.
  for (const resp::Reply &reply : replies) {
    // +switch-master's text: NAME OLD-HOST OLD-PORT NEW-HOST NEW-PORT
    if (reply.type != Type::Array || reply.elements.size() != 3 ||
        textOf(reply.elements[0]) != "message")
      continue;
    std::istringstream words(textOf(reply.elements[2]));
    std::string name, oldHost, oldPort, host, port;
    if (words >> name >> oldHost >> oldPort >> host >> port && name == master_)
      to = addressOf(host, port);
  }
  if (!ok) {
    why = "lost sentinel watch: " + watch_->error();
    watch_.reset();
    // A new address read before the loss takes precedence over the empty one; `why` is set in both
    // cases.
    return to ? to : Address{};
  }
  return to;
}

int SentinelWatch::descriptor() const { return watch_ ? watch_->descriptor() : -1; }

std::string sentinelText(const std::vector<Address> &sentinels, const std::string &master) {
  std::string list;
  for (const Address &sentinel : sentinels)
    list += (list.empty() ? "" : ",") + sentinel.text();
  return "master " + master + " (sentinels " + list + ")";
}

std::vector<Address> parseSentinels(std::string_view list, std::string &error) {
  std::vector<Address> sentinels;
  while (true) {
    // Without a comma, substr takes all that is left, so even an empty list is parsed as one piece
    // and success yields at least one address. One bad piece discards those before it.
    const std::size_t comma = list.find(',');
    std::optional<Address> one = Address::parse(list.substr(0, comma), error);
    if (!one)
      return {};
    sentinels.push_back(*one);
    if (comma == std::string_view::npos)
      return sentinels;
    list.remove_prefix(comma + 1);
  }
}

} // namespace bridge
