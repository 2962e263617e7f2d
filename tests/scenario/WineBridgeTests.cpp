// A Windows machine and a Linux machine on one map through one Redis: quendar.exe bridge and a
// vdshost.exe script under Wine, the native quendar bridge and a native vdshost script, and the
// test's own native redis-server on TCP loopback (the Windows bridge reaches no Unix socket). A
// native program, as only it can start both kinds; the win32 build's CTest runs it, giving the
// Windows build's folder and the Wine runner in QUENDAR_WIN32_BIN and QUENDAR_WINE_RUN.
#include "BridgeHarness.h"
#include "FakeRedis.h"

namespace {
using namespace scenario;

std::string fromEnvironment(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

// The Windows machine: its Wine prefix (the one wine-run keeps beside the Windows build), which
// holds its session.
struct WindowsMachine {
  WindowsMachine()
      : bin(fromEnvironment("QUENDAR_WIN32_BIN")), wineRun(fromEnvironment("QUENDAR_WINE_RUN")) {}
  bool present() const {
    return !bin.empty() && !wineRun.empty() && ::access((bin + "/quendar.exe").c_str(), R_OK) == 0;
  }
  std::vector<std::string> program(const std::string &name,
                                   std::vector<std::string> args = {}) const {
    std::vector<std::string> words{wineRun, bin + "/" + name};
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }
  std::string bin, wineRun;
};

// On each side a bridge and a script, all on one map, the bridges logged in with a password.
struct TwoSystems {
  explicit TwoSystems(const WindowsMachine &windows, const std::string &name)
      : map(name), password("pw-" + uniqueName("secret")),
        redis(folder, {"--requirepass", password}, RedisServer::On::Loopback), wine(folder, "wine"),
        native(folder, "native"),
        // The Windows bridge's errors are read as they come, not after it ended.
        windowsBridge(wine, map, redis,
                      {{"QUENDAR_REDIS_PASSWORD", password}, {"QUENDAR_WINE_LIVE_STDERR", "1"}},
                      windows.program("quendar.exe")),
        linuxBridge(native, map, redis, {{"QUENDAR_REDIS_PASSWORD", password}}),
        windowsScript("windows", windows.program("vdshost.exe", {"-"}), {}),
        linuxScript("linux", native.environment()), client(redis, kTimeoutMs, password) {
    windowsBridge.awaitInStep();
    linuxBridge.awaitInStep();
    for (Host *host : hosts())
      host->run("QUENDAR CREATE," + map);
  }
  std::vector<Host *> hosts() { return {&windowsScript, &linuxScript}; }
  // Neither bridge printed the password, in any line so far.
  void expectPasswordUnprinted() {
    for (BridgeProcess *bridge : {&windowsBridge, &linuxBridge})
      for (const std::string &line : bridge->printed())
        EXPECT_EQ(line.find(password), std::string::npos) << line;
  }

  std::string map;
  Folder folder;
  std::string password;
  RedisServer redis;
  Machine wine;   // its session is the Wine prefix's; the folder only stands beside the other
  Machine native; // the Linux machine's session
  BridgeProcess windowsBridge, linuxBridge;
  Host windowsScript, linuxScript;
  Client client;
};

class WineBridge : public ::testing::Test {
protected:
  void SetUp() override {
    if (!windows.present())
      GTEST_SKIP() << "no Windows build: QUENDAR_WIN32_BIN and QUENDAR_WINE_RUN must name the "
                      "win32 build's bin folder (with quendar.exe) and scripts/wine-run";
  }
  WindowsMachine windows;
};

TEST_F(WineBridge, AChangeCrossesBothWaysAndRandomWritesConverge) {
  TwoSystems m(windows, uniqueName("wine"));
  m.windowsScript.run("QUENDAR SETVAR,from,windows");
  m.linuxScript.until(kChanged);
  awaitValue(m.linuxScript, "from", "windows");
  m.linuxScript.run("QUENDAR SETVAR,from,linux");
  m.windowsScript.until(kChanged);
  awaitValue(m.windowsScript, "from", "linux");
  EXPECT_EQ(m.client.hash(m.map), "from=linux\n");

  RandomWrites writes(20261224);
  writes.run(m.hosts(), 150);
  writes.names.push_back("from");
  expectConvergence(m.hosts(), m.client, m.map, writes.names);
  m.expectPasswordUnprinted();
}

TEST_F(WineBridge, RedisKilledAndRestartedIsSurvivedOnBothSides) {
  TwoSystems m(windows, uniqueName("wineagain"));
  RandomWrites writes(1224);
  writes.run(m.hosts(), 40);
  m.redis.kill();
  m.windowsBridge.awaitLine("lost Redis");
  m.linuxBridge.awaitLine("lost Redis");
  writes.run(m.hosts(), 40);
  m.redis.start();
  for (BridgeProcess *bridge : {&m.windowsBridge, &m.linuxBridge}) {
    std::vector<std::string> meanwhile;
    bridge->awaitLine("is back", &meanwhile);
    EXPECT_TRUE(meanwhile.empty()) << "the loss is told once, not at every try: " << meanwhile[0];
  }
  Client client(m.redis, kTimeoutMs, m.password);
  expectConvergence(m.hosts(), client, m.map, writes.names);
  m.expectPasswordUnprinted();
}

TEST_F(WineBridge, AResetOfRedisAndAValueTooLargeForTheMapAreSurvivedOnBothSides) {
  TwoSystems m(windows, uniqueName("winereset"));
  RandomWrites writes(3112);
  writes.run(m.hosts(), 40);
  expectConvergence(m.hosts(), m.client, m.map, writes.names);
  m.client.command({"FLUSHALL"});
  m.windowsScript.run("QUENDAR SETVAR,v0,after the flush");
  for (BridgeProcess *bridge : {&m.windowsBridge, &m.linuxBridge}) {
    bridge->awaitLine("lost its data");
    bridge->awaitLine("in step again");
  }
  expectConvergence(m.hosts(), m.client, m.map, writes.names);
  // Larger than either map (4096 bytes): refused whole on both sides, and the next change fits.
  // As a bridge of a larger map would publish it: numbered by the counter.
  m.client.command({"SET", "quendar:{" + m.map + "}:seq", "999999"});
  m.client.command({"PUBLISH", "quendar:{" + m.map + "}",
                    "quendar1 999999 elsewhere set 3 big " + std::string(5000, 'x')});
  for (BridgeProcess *bridge : {&m.windowsBridge, &m.linuxBridge})
    bridge->awaitLine("skipped 'big' from Redis: the map would need");
  m.linuxScript.run("QUENDAR SETVAR,small,1");
  awaitValue(m.windowsScript, "small", "1");
  m.expectPasswordUnprinted();
}

TEST_F(WineBridge, TheWindowsBridgeLogsInFromTheEnvironmentAndNeverPrintsThePassword) {
  Folder folder;
  const std::string password = "pw-" + uniqueName("secret");
  RedisServer redis(folder, {"--requirepass", password}, RedisServer::On::Loopback);
  Machine wine(folder, "wine");
  const std::string map = uniqueName("winelogin");
  struct Case {
    Environment login;
    const char *line; // what the bridge says first
  };
  const Case cases[] = {
      {{{"QUENDAR_REDIS_PASSWORD", password + "-wrong"}}, "login refused"},
      {{}, "cannot reach"}, // no AUTH at all
      {{{"QUENDAR_REDIS_USER", "default"}, {"QUENDAR_REDIS_PASSWORD", password}}, "in step"},
  };
  for (const Case &c : cases) {
    Environment environment = c.login;
    environment.emplace_back("QUENDAR_WINE_LIVE_STDERR", "1");
    BridgeProcess bridge(wine, map, redis, environment, windows.program("quendar.exe"));
    const std::string line = bridge.awaitLine(c.line);
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    bridge.kill();
  }
  // Windows reaches Redis over TCP only: a fault of the command line.
  const std::pair<std::vector<std::string>, const char *> faults[] = {
      {{"--redis", "unix:/tmp/redis.sock"}, "TCP only"},
  };
  for (const auto &[options, says] : faults) {
    std::vector<std::string> words{"bridge", map};
    words.insert(words.end(), options.begin(), options.end());
    platform::Error error;
    platform::ChildProcess refused = platform::ChildProcess::spawn(
        windows.program("quendar.exe", words), {{"QUENDAR_WINE_LIVE_STDERR", "1"}}, &error);
    ASSERT_TRUE(refused) << error.text();
    std::string line;
    EXPECT_TRUE(refused.readErrorLine(line, kTimeoutMs));
    EXPECT_NE(line.find(says), std::string::npos) << line;
    EXPECT_EQ(refused.wait(kTimeoutMs), 2);
  }
}

// The Windows bridge over TLS (Schannel) beside the Linux one (OpenSSL), through one Redis.
TEST_F(WineBridge, OverTlsTheWindowsBridgeChecksTheCertificateAndChangesCross) {
  Folder folder;
  Certificates tls(folder);
  const int good = freeLoopbackPort(), expired = freeLoopbackPort();
  RedisServer redis(folder, tls.serving(good, "server"), RedisServer::On::Loopback);
  RedisServer stale(folder, tls.serving(expired, "expired"), RedisServer::On::Loopback);
  Machine wine(folder, "wine"), native(folder, "native");
  const std::string at = "localhost:" + std::to_string(good);
  const std::vector<std::string> ca{"--tls", "--tls-ca", tls("ca.crt")};
  const Environment live{{"QUENDAR_WINE_LIVE_STDERR", "1"}};
  struct Case {
    std::string address;
    std::vector<std::string> options;
    const char *says;
  };
  const Case refused[] = {
      {at, {"--tls", "--tls-ca", tls("other.crt")}, "no CA that is trusted here signed it"},
      {"localhost:" + std::to_string(expired), ca, "certificate has expired"},
      {"127.0.0.1:" + std::to_string(good), ca, "it is not for 127.0.0.1"},
  };
  for (const Case &c : refused) {
    const std::string map = uniqueName("winetls");
    BridgeProcess bridge(wine, map, c.address, live, windows.program("quendar.exe"), c.options);
    bridge.awaitLine(c.says);
    EXPECT_EQ(Client(redis).hash(map), "") << c.says;
    bridge.kill();
  }
  std::vector<std::string> client = ca;
  client.insert(client.end(), {"--tls-cert", tls("client.crt"), "--tls-key", tls("client.key")});
  BridgeProcess withCertificate(wine, uniqueName("winetls"), at, live,
                                windows.program("quendar.exe"), client);
  withCertificate.awaitLine("not available in the Windows build");
  EXPECT_EQ(withCertificate.wait(), 1);

  const std::string map = uniqueName("winetls");
  BridgeProcess windowsBridge(wine, map, at, live, windows.program("quendar.exe"), ca);
  BridgeProcess linuxBridge(native, map, at, {}, {}, ca);
  windowsBridge.awaitInStep();
  linuxBridge.awaitInStep();
  Host windowsScript("windows", windows.program("vdshost.exe", {"-"}), {});
  Host linuxScript("linux", native.environment());
  for (Host *host : {&windowsScript, &linuxScript})
    host->run("QUENDAR CREATE," + map);
  windowsScript.run("QUENDAR SETVAR,from,windows");
  awaitValue(linuxScript, "from", "windows");
  linuxScript.run("QUENDAR SETVAR,back,linux");
  awaitValue(windowsScript, "back", "linux");
  EXPECT_EQ(Client(redis).hash(map), "back=linux\nfrom=windows\n");
}

// The Windows bridge against the same broken and hostile servers as the native one: each named.
TEST_F(WineBridge, ABrokenOrHostileRedisIsNamedByTheWindowsBridge) {
  Folder folder;
  Machine wine(folder, "wine");
  for (const FakeRedisMode &mode : fakeRedisModes()) {
    SCOPED_TRACE(mode.name);
    FakeRedis redis(mode.command, mode.act);
    BridgeProcess bridge(wine, uniqueName("winehostile"), redis.address(),
                         {{"QUENDAR_WINE_LIVE_STDERR", "1"}}, windows.program("quendar.exe"));
    if (std::string(mode.command) != "SCRIPT")
      bridge.awaitInStep();
    bridge.awaitLine(mode.says);
    bridge.kill();
  }
}

} // namespace
