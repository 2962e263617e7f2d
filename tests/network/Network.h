// Hosts of a test network on this one machine: each a network namespace with one address, all
// joined by a bridge in a namespace of their own (the switch), so that nothing of it shows in the
// machine's own network and no packet of it leaves. A host's link may go through a hub and a
// wirefilter that delay it both ways; nftables on the switch drops packets for a partition or a
// lossy link. Everything is removed by the destructor, also after a failed test.
#pragma once

#include "../scenario/BridgeHarness.h"

#include <string>
#include <vector>

namespace network {

using scenario::Folder;

// Why the network cannot be built here (not root, a tool missing, no namespaces); empty when it
// can.
std::string unavailable();

// A host's link to the switch.
struct Link {
  int delayMs = 0;  // each way
  int jitterMs = 0; // the delay varies by up to this much either way
};

class TestNetwork {
public:
  TestNetwork();
  ~TestNetwork();
  TestNetwork(const TestNetwork &) = delete;
  TestNetwork &operator=(const TestNetwork &) = delete;

  // A host joined to the switch; returns its address.
  std::string addHost(const std::string &name, Link link = {});
  const std::string &address(const std::string &host) const;
  // The words that run a program on the host (pinned to `core`, unless negative): put them
  // before its own.
  std::vector<std::string> on(const std::string &host, int core = -1) const;

  // Drops every packet between `host` and `peer`, both ways, until heal(host).
  void cut(const std::string &host, const std::string &peer);
  // Drops every packet of the host's link, both ways, until heal(host).
  void isolate(const std::string &host);
  void heal(const std::string &host);
  // Drops `percent` of the packets of the host's link, each way.
  void lose(const std::string &host, int percent);

  const Folder &folder() const { return folder_; }

private:
  struct Node {
    std::string name, netns, address, port; // port: its device on the switch's bridge
  };
  const Node &node(const std::string &host) const;
  // Runs a command line; a failure fails the test with the command and what it printed.
  void run(const std::string &command);
  // The switch's nftables table NAME, replaced by `rules` (forward chain) or removed (empty).
  void setTable(const std::string &name, const std::string &rules);

  Folder folder_;
  std::string prefix_, subnet_, switch_;
  std::vector<Node> nodes_;
};

// redis-server on a host: on its address, and on a Unix socket in the network's folder for the
// test's own client (a socket file reaches across namespaces, so the client needs no route).
class HostRedis {
public:
  HostRedis(const TestNetwork &network, const std::string &host, std::string name,
            std::vector<std::string> options = {}, int core = -1);
  ~HostRedis() { kill(); }
  // Runs it with the same options again (empty unless it saves).
  void start();
  void kill();
  void suspend() { EXPECT_TRUE(process_.suspend()); }
  void resume() { EXPECT_TRUE(process_.resume()); }
  // HOST:PORT, as a bridge names it.
  std::string address() const { return address_ + ":" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string &host() const { return address_; }
  // A new connection on the Unix socket; the caller frees it.
  redisContext *connect() const { return redisConnectUnix(socket_.c_str()); }

private:
  std::vector<std::string> argv_;
  std::string address_, socket_;
  int port_ = 6379;
  platform::ChildProcess process_;
};

} // namespace network
