// Where the master of a Redis Sentinel group is, for a bridge given sentinels instead of one Redis:
// asked of the sentinels in turn before every connect, and told again by the sentinel the watch is
// subscribed to when a failover moves it (+switch-master), so that the link leaves a master that
// may have been cut off rather than waiting for its connection to fail.
#pragma once

#include "bridge/Address.h"
#include "bridge/Socket.h"
#include "bridge/Tls.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bridge {

class Connection;

class SentinelWatch {
public:
  // `sentinels` as given, at least one; `master`: the group's name in their configuration.
  // Its waits ask `stop`, as the link's do; with `tls` the sentinels are asked over TLS too.
  SentinelWatch(std::vector<Address> sentinels, std::string master, Stop stop,
                std::shared_ptr<const TlsContext> tls);
  ~SentinelWatch();
  SentinelWatch(const SentinelWatch &) = delete;
  SentinelWatch &operator=(const SentinelWatch &) = delete;

  // Asks each sentinel in turn (each waiting at most kIoTimeoutMs) for the master's address and
  // watches the first that knows it. Nothing when none does, with every sentinel's reason in
  // `why`.
  std::optional<Address> master(std::string &why);
  // Reads what the watched sentinel sent, without waiting. The master's new address after a
  // failover; an empty host when the watched sentinel was lost (`why` says why); nothing
  // otherwise.
  std::optional<Address> moved(std::string &why);
  // The watched sentinel's socket, or -1.
  int descriptor() const;

private:
  std::vector<Address> sentinels_;
  std::string master_;
  Stop stop_;
  std::shared_ptr<const TlsContext> tls_;
  std::unique_ptr<Connection> watch_;
};

// "master NAME (sentinels HOST:PORT,...)", for the bridge's lines.
std::string sentinelText(const std::vector<Address> &sentinels, const std::string &master);

// Parses HOST:PORT[,HOST:PORT...]. Empty on failure, with the reason in `error`.
std::vector<Address> parseSentinels(std::string_view list, std::string &error);

} // namespace bridge
