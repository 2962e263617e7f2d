// The bridge across a network: Redis on one host, a bridge and scripts on each of two others, the
// links delayed, lossy or cut. Each case ends with every script and the hash on the same variables.
// QUENDAR_NETWORK_SOAK=1 runs the long form (longer faults, more writes, more delay); without root
// or namespaces the binary says why and exits 77, which CTest counts as skipped.
#include "Network.h"

#include <cstdio>
#include <cstdlib>

namespace {
using namespace scenario;
using network::HostRedis;
using network::Link;
using network::TestNetwork;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool soak() {
  const char *value = std::getenv("QUENDAR_NETWORK_SOAK");
  return value && *value && std::string(value) != "0";
}

// One line of the figures a run reports, for the note beside the test's own verdict.
void figure(const std::string &what, milliseconds time) {
  std::printf("figure: %s: %lld ms\n", what.c_str(), static_cast<long long>(time.count()));
  std::fflush(stdout);
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Redis on host "redis"; hosts "a" and "b", each with its bridge and a script, on one map.
struct Hosts {
  explicit Hosts(const std::string &name, Link link)
      : map(name), redisAddress(net.addHost("redis")), aAddress(net.addHost("a", link)),
        bAddress(net.addHost("b", link)), redis(net, "redis", "redis"), a(net.folder(), "a"),
        b(net.folder(), "b"), client(redis.connect()) {
    startBridge("a");
    startBridge("b");
    bridgeA->awaitInStep();
    bridgeB->awaitInStep();
    a1 = script("a1", "a");
    b1 = script("b1", "b");
  }
  const Machine &machine(const std::string &host) const { return host == "a" ? a : b; }
  // A vdshost on the host, on the map.
  std::unique_ptr<Host> script(const std::string &label, const std::string &host) {
    std::vector<std::string> command = net.on(host);
    command.push_back(platform::executableDirectory() + "/vdshost" VDSHOST_SUFFIX);
    command.emplace_back("-");
    auto made = std::make_unique<Host>(label, command, machine(host).environment());
    made->run("QUENDAR CREATE," + map);
    return made;
  }
  void startBridge(const std::string &host) {
    std::vector<std::string> program = net.on(host);
    program.push_back(platform::executableDirectory() + "/quendar");
    (host == "a" ? bridgeA : bridgeB) = std::make_unique<BridgeProcess>(
        machine(host), map, std::vector<std::string>{"--redis", redis.address()}, Environment{},
        program);
  }
  std::vector<Host *> scripts() { return {a1.get(), b1.get()}; }

  std::string map;
  TestNetwork net;
  std::string redisAddress, aAddress, bAddress;
  HostRedis redis;
  Machine a, b;
  Client client;
  std::unique_ptr<BridgeProcess> bridgeA, bridgeB;
  std::unique_ptr<Host> a1, b1;
};

// `quendar set` on a host, as a user runs it there: how long it took, failing on a non-zero exit.
milliseconds quendarSet(Hosts &h, const std::string &host, const std::string &name,
                        const std::string &value) {
  std::vector<std::string> argv = h.net.on(host);
  for (const std::string &word :
       {platform::executableDirectory() + "/quendar", std::string("set"), h.map, name, value})
    argv.push_back(word);
  const auto start = Clock::now();
  platform::Error error;
  platform::ChildProcess set =
      platform::ChildProcess::spawn(argv, h.machine(host).environment(), &error);
  EXPECT_TRUE(set) << error.text();
  EXPECT_EQ(set.wait(kTimeoutMs), 0) << "quendar set on " << host;
  return since(start);
}

TEST(Network, EveryChangeCrossesADelayedLossyLinkBothWays) {
  const Link link = soak() ? Link{50, 20} : Link{20, 5};
  Hosts h(uniqueName("lossy"), link);
  h.net.lose("a", 5);
  h.net.lose("b", 5);
  // One by one, each way: every change is seen on the other side.
  const int rounds = soak() ? 40 : 8;
  for (int i = 0; i < rounds; ++i) {
    Host &from = i % 2 ? *h.b1 : *h.a1;
    Host &to = i % 2 ? *h.a1 : *h.b1;
    const auto start = Clock::now();
    from.run("QUENDAR SETVAR,step," + std::to_string(i));
    awaitValue(to, "step", std::to_string(i));
    if (i < 2)
      figure(std::string("one change across, ") + (i ? "b to a" : "a to b"), since(start));
  }
  // Many at once from both sides, then quiet.
  RandomWrites writes(20261231);
  writes.run(h.scripts(), soak() ? 2000 : 200);
  writes.names.push_back("step");
  figure("convergence after the burst",
         expectConvergence(h.scripts(), h.client, h.map, writes.names));
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (const std::string why = network::unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 77;
  }
  return RUN_ALL_TESTS();
}
