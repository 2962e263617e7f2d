// The test network's usual layout: Redis on one host, a bridge and a script on each of two (or
// three) others.
#pragma once

#include "Network.h"

#include <fstream>

namespace network {

using namespace scenario;

constexpr const char *kGroup = "quendar";

// Redis on host "redis"; hosts "a" and "b", each with its bridge and a script, on one map. With
// Sentinel, "redis" is the master of a replica on host "replica", watched by three sentinels on
// hosts of their own, and the bridges know only the sentinels.
// With `cores`, each process has a core of its own, taken in turn from the list: Redis, the
// bridges, the scripts.
struct Hosts {
  enum class Redis { One, Sentinel };
  explicit Hosts(const std::string &name, Link link, Redis setup = Redis::One,
                 std::vector<int> pinTo = {})
      : map(name), cores(std::move(pinTo)), redisAddress(net.addHost("redis")),
        aAddress(net.addHost("a", link)), bAddress(net.addHost("b", link)),
        redis(net, "redis", "redis", {}, core()), a(net.folder(), "a"), b(net.folder(), "b"),
        client(redis.connect()), where{"--redis", redis.address()} {
    if (setup == Redis::Sentinel)
      startSentinels();
    startBridge("a");
    startBridge("b");
    bridgeA->awaitInStep();
    bridgeB->awaitInStep();
    a1 = script("a1", "a");
    b1 = script("b1", "b");
  }
  // Host "c", with its bridge and a script, beside a and b.
  void addThird(Link link) {
    net.addHost("c", link);
    c = std::make_unique<Machine>(net.folder(), "c");
    startBridge("c");
    bridgeC->awaitInStep();
    c1 = script("c1", "c");
  }
  const Machine &machine(const std::string &host) const {
    return host == "a" ? a : host == "b" ? b : *c;
  }
  // A vdshost on the host, on the map.
  std::unique_ptr<Host> script(const std::string &label, const std::string &host) {
    std::vector<std::string> command = net.on(host, core());
    command.push_back(platform::executableDirectory() + "/vdshost" VDSHOST_SUFFIX);
    command.emplace_back("-");
    auto made = std::make_unique<Host>(label, command, machine(host).environment());
    made->run("QUENDAR CREATE," + map);
    return made;
  }
  void startBridge(const std::string &host) {
    std::vector<std::string> program = net.on(host, core());
    program.push_back(platform::executableDirectory() + "/quendar");
    (host == "a"   ? bridgeA
     : host == "b" ? bridgeB
                   : bridgeC) =
        std::make_unique<BridgeProcess>(machine(host), map, where, Environment{}, program);
  }
  void startSentinels() {
    net.addHost("replica");
    replica = std::make_unique<HostRedis>(
        net, "replica", "replica",
        std::vector<std::string>{"--replicaof", redis.host(), std::to_string(redis.port())});
    std::string list;
    for (const char *host : {"s1", "s2", "s3"}) {
      const std::string address = net.addHost(host);
      // A sentinel rewrites its file: one of its own in the folder.
      const std::string file = net.folder().path + "/" + host + ".conf";
      std::ofstream(file) << "sentinel monitor " << kGroup << " " << redis.host() << " "
                          << redis.port() << " 2\n"
                          << "sentinel down-after-milliseconds " << kGroup << " 1000\n"
                          << "sentinel failover-timeout " << kGroup << " 4000\n";
      sentinels.push_back(std::make_unique<HostRedis>(
          net, host, host, std::vector<std::string>{file, "--sentinel"}));
      list += (list.empty() ? "" : ",") + sentinels.back()->address();
    }
    // Each sentinel has heard of the two others (a failover needs their votes).
    for (auto &sentinel : sentinels) {
      Client asked(sentinel->connect());
      for (int i = 0; i < 200; ++i) {
        Reply known = asked.command({"SENTINEL", "sentinels", kGroup});
        if (known && known->type == REDIS_REPLY_ARRAY && known->elements == 2)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    where = {"--sentinel", list, "--master", kGroup};
  }
  std::vector<Host *> scripts() {
    std::vector<Host *> all{a1.get(), b1.get()};
    if (c1)
      all.push_back(c1.get());
    return all;
  }

  // The next core to pin a process to; -1 when they are not pinned (or the list ran out).
  int core() {
    const std::size_t next = pinned++;
    return next < cores.size() ? cores[next] : -1;
  }

  std::string map;
  std::vector<int> cores;
  std::size_t pinned = 0;
  TestNetwork net;
  std::string redisAddress, aAddress, bAddress;
  HostRedis redis;
  Machine a, b;
  Client client;
  std::vector<std::string> where; // the bridges' options that name Redis
  std::unique_ptr<HostRedis> replica;
  std::vector<std::unique_ptr<HostRedis>> sentinels;
  std::unique_ptr<Machine> c; // with addThird
  std::unique_ptr<BridgeProcess> bridgeA, bridgeB, bridgeC;
  std::unique_ptr<Host> a1, b1, c1;
};

} // namespace network
