// One map on two "machines" (two session directories) joined by `quendar bridge` through a real
// redis-server of the test's own: what the scripts on each side see, and that the map, the other
// side and the hash end on the same variables whatever happens to Redis or to a bridge.
#include "BridgeHarness.h"
#include "FakeRedis.h"
#include "bridge/Protocol.h"

#include <fstream>

namespace {
using namespace scenario;

// Two machines with a bridge and two scripts each, all on one map.
struct TwoMachines {
  explicit TwoMachines(const std::string &name)
      : map(name), redis(folder), a(folder, "a"), b(folder, "b"),
        bridgeA(std::make_unique<BridgeProcess>(a, map, redis)),
        bridgeB(std::make_unique<BridgeProcess>(b, map, redis)), a1("a1", a.environment()),
        a2("a2", a.environment()), b1("b1", b.environment()), b2("b2", b.environment()),
        client(redis) {
    bridgeA->awaitInStep();
    bridgeB->awaitInStep();
    for (Host *host : hosts())
      host->run("QUENDAR CREATE," + map);
  }
  std::vector<Host *> hosts() { return {&a1, &a2, &b1, &b2}; }

  std::string map;
  Folder folder;
  RedisServer redis;
  Machine a, b;
  std::unique_ptr<BridgeProcess> bridgeA, bridgeB;
  Host a1, a2, b1, b2;
  Client client;
};

TEST(Bridge, ASetvarOnOneMachineReachesAScriptOnTheOther) {
  TwoMachines m(uniqueName("reach"));
  m.a1.run("QUENDAR SETVAR,open,yes please");
  m.b1.until(kChanged);
  awaitValue(m.b1, "open", "yes please");
  m.b2.run("QUENDAR SETVAR,open,");
  m.a1.until(kChanged);
  awaitValue(m.a1, "open", "");
  EXPECT_EQ(m.client.hash(m.map), "");
  // Asked to stop, a bridge leaves the map and ends well.
  EXPECT_EQ(m.bridgeA->terminate(SIGTERM), 0);
  EXPECT_EQ(m.bridgeB->terminate(SIGINT), 0);
}

TEST(Bridge, OneWriteIsPublishedOnceAndNeverEchoed) {
  TwoMachines m(uniqueName("once"));
  Client listener(m.redis, 1000);
  Reply subscribed = listener.command({"SUBSCRIBE", "quendar:{" + m.map + "}"});
  ASSERT_TRUE(subscribed);
  // A new variable (two writes of the map), a change, a removal: one message each.
  const char *const writes[] = {"QUENDAR SETVAR,x,1", "QUENDAR SETVAR,x,2", "QUENDAR SETVAR,x,"};
  const char *const expected[] = {"1", "2", ""};
  for (int i = 0; i < 3; ++i) {
    m.a1.run(writes[i]);
    awaitValue(m.b1, "x", expected[i]);
  }
  std::vector<std::string> messages;
  while (Reply message = listener.next())
    if (message->type == REDIS_REPLY_ARRAY && message->elements == 3)
      messages.emplace_back(message->element[2]->str, message->element[2]->len);
  ASSERT_EQ(messages.size(), 3u) << "the bridge that took a change in must not send it back";
  // quendar1 NUMBER ORIGIN ...: all from a's bridge
  auto origin = [](const std::string &message) {
    std::istringstream words(message);
    std::string tag, number, name;
    words >> tag >> number >> name;
    return name;
  };
  EXPECT_EQ(origin(messages[1]), origin(messages[0]));
  EXPECT_EQ(origin(messages[2]), origin(messages[0]));
  EXPECT_NE(messages[0].find(" set 1 x 1"), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find(" set 1 x 2"), std::string::npos) << messages[1];
  EXPECT_NE(messages[2].find(" del 1 x"), std::string::npos) << messages[2];
}

TEST(Bridge, RandomWritesOnTwoMachinesConvergeOnceQuiet) {
  TwoMachines m(uniqueName("random"));
  RandomWrites writes(20261222);
  writes.run(m.hosts(), 200);
  expectConvergence(m.hosts(), m.client, m.map, writes.names);
}

TEST(Bridge, LosingRedisStopsNoLocalWorkAndAllConvergeAfterItsReturn) {
  TwoMachines m(uniqueName("restart"));
  RandomWrites writes(4711);
  writes.run(m.hosts(), 100);
  m.redis.kill();
  m.bridgeA->awaitLine("lost Redis");
  m.bridgeB->awaitLine("lost Redis");
  writes.run(m.hosts(), 100);
  // Within a machine the map goes on as before.
  m.a1.run("QUENDAR SETVAR,local,a");
  EXPECT_EQ(m.a2.value("@QUENDAR(local)"), "a");
  m.b1.run("QUENDAR SETVAR,local,b");
  EXPECT_EQ(m.b2.value("@QUENDAR(local)"), "b");
  m.redis.start();
  for (BridgeProcess *bridge : {m.bridgeA.get(), m.bridgeB.get()}) {
    std::vector<std::string> meanwhile;
    bridge->awaitLine("is back", &meanwhile);
    EXPECT_TRUE(meanwhile.empty()) << "the loss is told once, not at every try: " << meanwhile[0];
  }
  Client client(m.redis);
  writes.names.push_back("local");
  expectConvergence(m.hosts(), client, m.map, writes.names);
}

TEST(Bridge, ABridgeStartedAgainReconciles) {
  TwoMachines m(uniqueName("again"));
  m.a1.run("QUENDAR SETVAR,both,before");
  awaitValue(m.b1, "both", "before");
  m.bridgeB->kill();
  m.a1.run("QUENDAR SETVAR,both,from a"); // reaches Redis while b's bridge is away
  m.a1.run("QUENDAR SETVAR,onlyA,1");
  // Both in the hash before b's bridge asks for it again, as they would be after a while away.
  ASSERT_EQ(awaitHash(m.client, m.map, "both=from a\nonlyA=1\n"), "both=from a\nonlyA=1\n");
  m.b1.run("QUENDAR SETVAR,both,from b"); // only in b's map
  m.b1.run("QUENDAR SETVAR,onlyB,2");
  m.bridgeB = std::make_unique<BridgeProcess>(m.b, m.map, m.redis);
  m.bridgeB->awaitInStep();
  // Started again, the bridge knows what it last had in step: what b wrote meanwhile is sent and
  // reaches Redis after a's change, so it wins; what b's map lacks comes from the hash.
  EXPECT_EQ(m.b2.value("@QUENDAR(onlyA)"), "1");
  expectConvergence(m.hosts(), m.client, m.map, {"both", "onlyA", "onlyB"});
  EXPECT_EQ(m.a2.value("@QUENDAR(both)"), "from b");
  EXPECT_EQ(m.a2.value("@QUENDAR(onlyB)"), "2");
}

// A map that ended with its last participant and was made again is not the one the bridge last
// had in step: what its scripts set before the bridge came is taken from the hash, as at a first
// start.
TEST(Bridge, AMapMadeAnewTakesTheHashAsAtAFirstStart) {
  Folder folder;
  RedisServer redis(folder);
  Machine a(folder, "a");
  const std::string map = uniqueName("anew");
  Client client(redis);
  {
    BridgeProcess bridge(a, map, redis);
    bridge.awaitInStep();
    Host script("before", a.environment());
    script.run("QUENDAR CREATE," + map);
    script.run("QUENDAR SETVAR,x,shared");
    awaitHash(client, map, "x=shared\n");
    bridge.kill();
    EXPECT_EQ(script.exit(), 0); // the map ends with it
  }
  client.command({"HSET", "quendar:{" + map + "}", "x", "newer"});
  Host script("after", a.environment());
  script.run("QUENDAR CREATE," + map);
  script.run("QUENDAR SETVAR,x,default");
  BridgeProcess bridge(a, map, redis);
  bridge.awaitInStep();
  awaitValue(script, "x", "newer");
  EXPECT_EQ(client.hash(map), "x=newer\n");
}

TEST(Bridge, TheLoginComesFromTheEnvironmentAndIsNeverPrinted) {
  Folder folder;
  const std::string password = "pw-" + uniqueName("secret");
  RedisServer redis(folder, {"--requirepass", password});
  Machine a(folder, "a");
  const std::string map = uniqueName("login");
  struct Case {
    Environment login;
    const char *line; // what the bridge says first
  };
  const Case cases[] = {
      {{{"QUENDAR_REDIS_PASSWORD", password + "-wrong"}}, "login refused"},
      {{}, "cannot reach"}, // no AUTH at all
      {{{"QUENDAR_REDIS_PASSWORD", password}}, "in step"},
      {{{"QUENDAR_REDIS_USER", "default"}, {"QUENDAR_REDIS_PASSWORD", password}}, "in step"},
  };
  for (const Case &c : cases) {
    BridgeProcess bridge(a, map, redis, c.login);
    const std::string line = bridge.awaitLine(c.line);
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(bridge.terminate(SIGTERM), 0) << line;
  }
}

// The write a bridge makes of a value that Redis lost (flushed, or started empty), put back by a
// reconcile: only where the variable is not set, for a value set since is a newer change; a
// removal or a plain write is made whatever the hash holds.
TEST(Bridge, AValuePutBackGoesOnlyWhereNobodySetTheVariableSince) {
  Folder folder;
  RedisServer redis(folder);
  Client client(redis);
  const std::string hash = "quendar:{fill}", counter = "quendar:{fill}:n";
  const auto write = [&](std::vector<std::string> words) {
    std::vector<std::string> args{"EVAL", bridge::kWriteScript, "2", hash, counter, "me"};
    args.insert(args.end(), words.begin(), words.end());
    const Reply reply = client.command(args);
    return reply && reply->type == REDIS_REPLY_INTEGER ? reply->integer : -1;
  };
  const auto value = [&](const std::string &name) {
    const Reply reply = client.command({"HGET", hash, name});
    return reply && reply->type == REDIS_REPLY_STRING ? std::string(reply->str, reply->len)
                                                      : std::string("(none)");
  };
  EXPECT_EQ(write({"v0", "after the flush"}), 1);
  EXPECT_EQ(write({"v0", "w23", "fill"}), 0) << "a fill over a value set since";
  EXPECT_EQ(value("v0"), "after the flush");
  EXPECT_EQ(write({"v1", "w7", "fill"}), 2) << "a fill where the hash has nothing";
  EXPECT_EQ(value("v1"), "w7");
  EXPECT_EQ(write({"v0", "mine"}), 3) << "a plain write";
  EXPECT_EQ(value("v0"), "mine");
  EXPECT_EQ(write({"v0"}), 4) << "a removal";
  EXPECT_EQ(value("v0"), "(none)");
}

TEST(Bridge, WhatTheMapCannotHoldIsSkippedWithOneWarning) {
  Folder folder;
  RedisServer redis(folder);
  Machine a(folder, "a");
  const std::string map = uniqueName("skip");
  const std::string channel = "quendar:{" + map + "}";
  Client client(redis);
  client.command({"HSET", channel, "bad=name", "v", "good", "1", std::string("x\0y", 3), "v", "",
                  "v", "fine", std::string("a\0b", 3)});
  BridgeProcess bridge(a, map, redis);
  std::vector<std::string> before;
  bridge.awaitLine("in step", &before);
  std::string lines;
  for (const std::string &line : before)
    lines += line + "\n";
  EXPECT_EQ(before.size(), 4u) << lines;
  for (const char *warning :
       {"skipped 'bad=name' from Redis: A variable name must not contain '=', CR or LF",
        "skipped 'x\\x00y' from Redis: a NUL byte in the name",
        "skipped a field with an empty name from Redis: the map has no variable without a name",
        "skipped 'fine' from Redis: a NUL byte in the value"})
    EXPECT_NE(lines.find(warning), std::string::npos) << warning << " in:\n" << lines;
  // The messages below are numbered as a bridge's would be: past the counter.
  client.command({"SET", channel + ":seq", "2000"});

  struct Case {
    std::string message, warning;
  };
  const Case cases[] = {
      {"quendar1 900 elsewhere set 3 a=b v", "skipped 'a=b'"},
      {"quendar1 901 elsewhere set 1 c two\r\nlines", "skipped 'c'"},
      {"hello", "not in the bridge's format"},
      {"quendar1 902 elsewhere put 1 d v", "not in the bridge's format"},
      // Larger than the map (4096 bytes): refused whole, so that the next change still fits.
      {"quendar1 903 elsewhere set 3 big " + std::string(5000, 'v'),
       "skipped 'big' from Redis: the map would need"},
  };
  for (const Case &c : cases) {
    client.command({"PUBLISH", channel, c.message});
    std::vector<std::string> skipped;
    bridge.awaitLine(c.warning, &skipped);
    EXPECT_TRUE(skipped.empty()) << c.message << ": one line, not " << skipped.size() + 1;
  }
  // The bridge goes on: a good change after them arrives.
  Host script("script", a.environment());
  script.run("QUENDAR CREATE," + map);
  EXPECT_EQ(script.value("@QUENDAR(good)"), "1");
  EXPECT_EQ(script.value("@QUENDAR(big)"), "");
  client.command({"PUBLISH", channel, "quendar1 904 elsewhere set 4 good 2"});
  script.until(kChanged);
  EXPECT_EQ(script.value("@QUENDAR(good)"), "2");
  EXPECT_EQ(script.value("@QUENDAR(big)"), "");
}

TEST(Bridge, AStalledRedisIsNoticedAndToldAtASteadyPaceAndSurvived) {
  TwoMachines m(uniqueName("stall"));
  RandomWrites writes(1515);
  writes.run(m.hosts(), 30);
  m.redis.signal(SIGSTOP);
  // Nothing is written meanwhile: only the heartbeat can notice.
  m.bridgeA->awaitLine("lost Redis");
  m.bridgeB->awaitLine("lost Redis");
  writes.run(m.hosts(), 30);
  std::vector<std::string> meanwhile;
  EXPECT_NE(m.bridgeA->awaitLine("cannot reach", &meanwhile).find(" for 1"), std::string::npos);
  EXPECT_TRUE(meanwhile.empty()) << meanwhile[0];
  m.redis.signal(SIGCONT);
  for (BridgeProcess *bridge : {m.bridgeA.get(), m.bridgeB.get()})
    bridge->awaitLine("is back");
  Client client(m.redis);
  expectConvergence(m.hosts(), client, m.map, writes.names);
}

TEST(Bridge, ARedisThatLostItsDataIsNoticedAndBothSidesConverge) {
  TwoMachines m(uniqueName("flushed"));
  RandomWrites writes(3006);
  writes.run(m.hosts(), 60);
  expectConvergence(m.hosts(), m.client, m.map, writes.names);
  m.client.command({"FLUSHALL"});
  // Below the numbers both bridges have seen: without the reset noticed, dropped as old.
  m.a1.run("QUENDAR SETVAR,v0,after the flush");
  m.b1.run("QUENDAR SETVAR,fresh,new");
  for (BridgeProcess *bridge : {m.bridgeA.get(), m.bridgeB.get()}) {
    bridge->awaitLine("lost its data");
    bridge->awaitLine("in step again");
  }
  writes.names.push_back("fresh");
  expectConvergence(m.hosts(), m.client, m.map, writes.names);
  EXPECT_EQ(m.b2.value("@QUENDAR(v0)"), "after the flush");
  EXPECT_EQ(m.a2.value("@QUENDAR(fresh)"), "new");
}

// The most memory the process has held, in MiB (VmHWM).
long peakMemoryMib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6)) / 1024;
  return -1;
}

TEST(Bridge, ABrokenOrHostileRedisIsNamedWithinBoundsAndSigintEndsTheBridgeAtOnce) {
  Folder folder;
  Machine a(folder, "a");
  for (const FakeRedisMode &mode : fakeRedisModes()) {
    SCOPED_TRACE(mode.name);
    FakeRedis redis(mode.command, mode.act);
    BridgeProcess bridge(a, uniqueName("hostile"), redis.address());
    if (std::string(mode.command) != "SCRIPT")
      bridge.awaitInStep();
    bridge.awaitLine(mode.says);
    // A reply is bounded (64 MiB, 1,048,576 elements), and so is what the bridge holds for one:
    // a few times that at most, where it once ran to gigabytes.
    const long peak = peakMemoryMib(bridge.pid());
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 512);
    // While it waits on the server again, SIGINT ends it within a wait's slice, not a time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(bridge.terminate(SIGINT), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  }
}

TEST(Bridge, OverTlsTheCertificateIsCheckedAgainstTheCaAndTheHostName) {
  Folder folder;
  Certificates tls(folder);
  const int good = freeLoopbackPort(), expired = freeLoopbackPort(), strict = freeLoopbackPort();
  RedisServer redis(folder, tls.serving(good, "server"), RedisServer::On::Loopback);
  RedisServer stale(folder, tls.serving(expired, "expired"), RedisServer::On::Loopback);
  RedisServer asking(folder, tls.serving(strict, "server", "yes"), RedisServer::On::Loopback);
  Machine a(folder, "a");
  const std::string at = "localhost:" + std::to_string(good);
  struct Case {
    std::string address;
    std::vector<std::string> options;
    const char *says;
  };
  const std::vector<std::string> ca{"--tls", "--tls-ca", tls("ca.crt")};
  const Case refused[] = {
      {at, {"--tls", "--tls-ca", tls("other.crt")}, "certificate was refused: self-signed"},
      {"localhost:" + std::to_string(expired), ca,
       "certificate was refused: certificate has expired"},
      {"127.0.0.1:" + std::to_string(good), ca, "certificate was refused: it is not for 127.0.0.1"},
      // Redis wants a client's certificate: its alert, or the hint when it hung up first.
      {"localhost:" + std::to_string(strict), ca, "certificate"},
      {at, {}, "cannot reach"}, // plain RESP to a TLS port
  };
  for (const Case &c : refused) {
    const std::string map = uniqueName("tls");
    Host script("script", a.environment());
    script.run("QUENDAR CREATE," + map);
    script.run("QUENDAR SETVAR,here,1");
    BridgeProcess bridge(a, map, c.address, {}, {}, c.options);
    std::vector<std::string> before;
    bridge.awaitLine(c.says, &before);
    EXPECT_TRUE(before.empty()) << c.says << ": " << before[0];
    // Nothing reached Redis.
    EXPECT_EQ(Client(redis).hash(map), "") << c.says;
    bridge.kill();
  }
  std::vector<std::string> client = ca;
  client.insert(client.end(), {"--tls-cert", tls("client.crt"), "--tls-key", tls("client.key")});
  const std::pair<std::string, std::vector<std::string>> accepted[] = {
      {at, ca}, {"localhost:" + std::to_string(strict), client}};
  for (const auto &[address, options] : accepted) {
    const std::string map = uniqueName("tls");
    Host script("script", a.environment());
    script.run("QUENDAR CREATE," + map);
    BridgeProcess bridge(a, map, address, {}, {}, options);
    bridge.awaitInStep();
    script.run("QUENDAR SETVAR,secret,crossed in TLS");
    Client plain(address.find(std::to_string(strict)) == std::string::npos ? redis : asking);
    EXPECT_EQ(awaitHash(plain, map, "secret=crossed in TLS\n"), "secret=crossed in TLS\n")
        << address;
    EXPECT_EQ(bridge.terminate(SIGINT), 0);
  }
}

TEST(Bridge, TlsSettingsThatCannotWorkAreRefusedBeforeTheMapIsJoined) {
  Folder folder;
  Certificates tls(folder);
  Machine a(folder, "a");
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"--tls-ca", tls("ca.crt")}, 2, "go with --tls"},
      {{"--tls", "--tls-ca", tls("missing.crt")},
       1,
       "cannot read " + tls("missing.crt") + ": No such file"},
      {{"--tls", "--tls-ca", tls("ca.crt"), "--tls-cert", tls("client.crt"), "--tls-key",
        tls("server.key")},
       1,
       "cannot use the key"},
      {{"--tls", "--tls-key", tls("client.key")}, 1, "a key without a certificate"},
  };
  for (const Case &c : cases) {
    BridgeProcess bridge(a, uniqueName("tlsbad"), "localhost:1", {}, {}, c.options);
    bridge.awaitLine(c.says);
    EXPECT_EQ(bridge.wait(), c.status) << c.says;
  }
  std::vector<std::string> unixAddress{platform::executableDirectory() + "/quendar",
                                       "bridge",
                                       "m",
                                       "--redis",
                                       "unix:" + folder.path + "/r.sock",
                                       "--tls"};
  platform::Error error;
  platform::ChildProcess refused =
      platform::ChildProcess::spawn(unixAddress, a.environment(), &error);
  ASSERT_TRUE(refused) << error.text();
  std::string line;
  EXPECT_TRUE(refused.readErrorLine(line, kTimeoutMs));
  EXPECT_NE(line.find("--tls needs HOST:PORT"), std::string::npos) << line;
  EXPECT_EQ(refused.wait(kTimeoutMs), 2);
}

} // namespace
