// The bridge across a network: Redis on one host, a bridge and scripts on each of two others, the
// links delayed, lossy or cut. Each case ends with every script and the hash on the same variables.
// QUENDAR_NETWORK_SOAK=1 runs the long form (longer faults, more writes, more delay); without root
// or namespaces the binary says why and exits 77, which CTest counts as skipped.
#include "Hosts.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {
using namespace scenario;
using network::HostRedis;
using network::Hosts;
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
  if (soak()) {
    h.addThird(link);
    h.net.lose("c", 5);
  }
  // One by one, each way round: every change is seen on the next machine.
  const std::vector<Host *> scripts = h.scripts();
  const std::size_t rounds = soak() ? 60 : 8;
  for (std::size_t i = 0; i < rounds; ++i) {
    Host &from = *scripts[i % scripts.size()];
    Host &to = *scripts[(i + 1) % scripts.size()];
    const auto start = Clock::now();
    from.run("QUENDAR SETVAR,step," + std::to_string(i));
    awaitValue(to, "step", std::to_string(i));
    if (i < 2)
      figure("one change across, " + from.label() + " to " + to.label(), since(start));
  }
  // Many at once from every side, then quiet; again and again in the long form.
  RandomWrites writes(20261231);
  writes.names.push_back("step");
  for (int burst = 0; burst < (soak() ? 10 : 1); ++burst) {
    writes.run(scripts, soak() ? 1000 : 200);
    figure("convergence after a burst", expectConvergence(scripts, h.client, h.map, writes.names));
  }
}

// Waits a fault's length from `start`, the test's writes and checks included.
void lastUntil(Clock::time_point start, std::chrono::seconds length) {
  std::this_thread::sleep_until(start + length);
}

// What the bridge prints next, and how long after `start` it came.
milliseconds lineAfter(BridgeProcess &bridge, const std::string &part, Clock::time_point start) {
  bridge.awaitLine(part);
  return since(start);
}

// Who wins after a partition: the change that reaches Redis last. The cut-off side's writes reach
// it when the link heals, after the other side's, so they win the names both sides changed.
TEST(Network, ACutOffHostWorksOnAndBothSidesConvergeWhenTheLinkHeals) {
  Hosts h(uniqueName("cut"), Link{20, 0});
  const std::chrono::seconds length(soak() ? 30 : 8);
  h.a1->run("QUENDAR SETVAR,both,before");
  awaitValue(*h.b1, "both", "before");
  figure("quendar set on a, linked", quendarSet(h, "a", "linked", "1"));

  h.net.cut("a", "redis");
  const auto cutAt = Clock::now();
  const milliseconds set = quendarSet(h, "a", "onlyA", "1");
  figure("quendar set on a, cut off", set);
  EXPECT_LT(set, milliseconds(1000)) << "a local write waited on the network";
  awaitValue(*h.a1, "onlyA", "1"); // the scripts of a still see each other's writes at once
  h.a1->run("QUENDAR SETVAR,both,from a");
  h.b1->run("QUENDAR SETVAR,both,from b"); // later, but it reaches Redis first
  h.b1->run("QUENDAR SETVAR,onlyB,2");
  RandomWrites writes(3012);
  writes.run(h.scripts(), 100);
  lastUntil(cutAt, length);

  h.net.heal("a");
  const auto healedAt = Clock::now();
  writes.names.insert(writes.names.end(), {"both", "onlyA", "onlyB", "linked"});
  expectConvergence(h.scripts(), h.client, h.map, writes.names);
  figure("convergence after the heal", since(healedAt));
  EXPECT_EQ(h.b1->value("@QUENDAR(both)"), "from a");
  EXPECT_EQ(h.b1->value("@QUENDAR(onlyA)"), "1");
  EXPECT_EQ(h.a1->value("@QUENDAR(onlyB)"), "2");
}

// Redis out of reach for a while, by a cut of one host's link or by a stalled Redis: each bridge
// concerned says so within seconds, and after the fault all converge without a restart.
TEST(Network, AnOutageIsToldWithinSecondsAndEndsInStep) {
  enum class Fault { Cut, Stall };
  for (const Fault fault : {Fault::Cut, Fault::Stall}) {
    const char *what = fault == Fault::Cut ? "cut" : "stall";
    SCOPED_TRACE(what);
    Hosts h(uniqueName(what), Link{20, 0});
    const std::chrono::seconds length(fault == Fault::Cut ? (soak() ? 30 : 8) : (soak() ? 15 : 6));
    std::vector<BridgeProcess *> told = {h.bridgeA.get()};
    if (fault == Fault::Cut) {
      h.net.cut("a", "redis");
    } else {
      h.redis.suspend();
      told.push_back(h.bridgeB.get());
    }
    const auto start = Clock::now();
    RandomWrites writes(1515);
    writes.run(h.scripts(), 60);
    for (BridgeProcess *bridge : told) {
      const milliseconds after = lineAfter(*bridge, "lost Redis", start);
      figure(std::string(what) + ": the outage told", after);
      EXPECT_LT(after, milliseconds(10000));
    }
    lastUntil(start, length);
    if (fault == Fault::Cut)
      h.net.heal("a");
    else
      h.redis.resume();
    const auto end = Clock::now();
    for (BridgeProcess *bridge : told) {
      // While it lasts the outage is told again at a steady pace (every 10 s).
      std::vector<std::string> meanwhile;
      bridge->awaitLine("in step", &meanwhile);
      const auto again = std::count_if(meanwhile.begin(), meanwhile.end(), [](const auto &line) {
        return line.find("cannot reach") != std::string::npos;
      });
      EXPECT_GE(again, length.count() / 10 - 1) << what;
    }
    expectConvergence(h.scripts(), h.client, h.map, writes.names);
    figure(std::string(what) + ": convergence after it ended", since(end));
  }
}

// What a machine wrote while its bridge was down is still there when the bridge is back, and
// reaches the others. The bridge is killed, and started again, in the middle of a run of writes.
TEST(Network, ABridgeKilledDuringWritesAndStartedAgainLosesNothing) {
  Hosts h(uniqueName("killed"), Link{20, 0});
  const int perPhase = soak() ? 1000 : 100;
  std::map<std::string, std::string> last;
  std::vector<std::string> names;
  int written = 0;
  // The names of the first two phases are the same, so that while a's bridge is down a writes
  // names whose older values the hash holds; the third writes names of its own.
  auto write = [&](int phase, int count) {
    for (int i = 0; i < count; ++i, ++written) {
      const bool onA = written % 2 == 0;
      const std::string name =
          (onA ? "a" : "b") + std::string(phase == 2 ? "late" : "") + std::to_string(written % 7);
      const std::string value = "w" + std::to_string(written);
      (onA ? h.a1 : h.b1)->send("QUENDAR SETVAR," + name + "," + value);
      if (last.emplace(name, value).second)
        names.push_back(name);
      last[name] = value;
    }
  };
  write(0, perPhase);
  h.a1->settle();
  h.b1->settle();
  expectConvergence(h.scripts(), h.client, h.map, names);
  write(1, perPhase / 2);
  h.bridgeA->kill();
  write(1, perPhase / 2);
  h.a1->settle();
  write(2, perPhase / 2);
  h.startBridge("a");
  write(2, perPhase / 2);
  h.a1->settle();
  h.b1->settle();
  h.bridgeA->awaitInStep();
  expectConvergence(h.scripts(), h.client, h.map, names);
  std::string expected;
  for (const auto &[name, value] : last)
    expected += name + "=" + value + "\n";
  EXPECT_EQ(h.client.hash(h.map), expected);
}

// The master's host cut off: the sentinels promote the replica, the bridges follow them there,
// and what is written during and after the failover reaches every machine and the new master.
TEST(Network, TheBridgesFollowAFailoverAndEveryLaterChangeCrosses) {
  Hosts h(uniqueName("failover"), Link{20, 0}, Hosts::Redis::Sentinel);
  RandomWrites writes(4242);
  writes.run(h.scripts(), 50);
  expectConvergence(h.scripts(), h.client, h.map, writes.names);
  {
    // What the master holds is on the replica before the cut.
    Client replica(h.replica->connect());
    for (int i = 0; i < 100 && replica.hash(h.map) != h.client.hash(h.map); ++i)
      std::this_thread::sleep_for(milliseconds(50));
  }

  h.net.isolate("redis");
  const auto cutAt = Clock::now();
  writes.run(h.scripts(), 50);
  for (BridgeProcess *bridge : {h.bridgeA.get(), h.bridgeB.get()})
    figure("a bridge in step after the failover", lineAfter(*bridge, "in step", cutAt));
  figure("both bridges on the new master", since(cutAt));
  h.a1->run("QUENDAR SETVAR,after,from a");
  awaitValue(*h.b1, "after", "from a");
  h.b1->run("QUENDAR SETVAR,after,from b");
  awaitValue(*h.a1, "after", "from b");
  writes.run(h.scripts(), 50);
  writes.names.push_back("after");
  // A new connection: the sentinels end the clients of an instance they reconfigure.
  Client promoted(h.replica->connect());
  expectConvergence(h.scripts(), promoted, h.map, writes.names);
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  // A child that died shows as a failed write to it, not as the end of the run.
  std::signal(SIGPIPE, SIG_IGN);
  if (const std::string why = network::unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 77;
  }
  return RUN_ALL_TESTS();
}
