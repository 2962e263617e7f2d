// One map on two "machines" (two session directories) joined by `quendar bridge` through a real
// redis-server of the test's own: what the scripts on each side see, and that the map, the other
// side and the hash end on the same variables whatever happens to Redis or to a bridge.
#include "Host.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {
using namespace scenario;
using Environment = std::vector<std::pair<std::string, std::string>>;
constexpr const char *kChanged = "event: QUENDARCHANGED";

std::string onPath(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (::access((folder + "/" + program).c_str(), X_OK) == 0)
      return folder + "/" + program;
  return program;
}

// A directory of the test's own, removed at the end.
struct Folder {
  Folder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qbridge-XXXXXX";
    path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    EXPECT_FALSE(path.empty());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

// A machine: a session directory of its own.
struct Machine {
  Machine(const Folder &folder, const std::string &name) : dir(folder.path + "/" + name) {
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  Environment environment() const { return {{"XDG_RUNTIME_DIR", dir}}; }
  std::string dir;
};

struct ContextFree {
  void operator()(redisContext *c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply *r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A plain client of the test's Redis.
class Client {
public:
  explicit Client(const std::string &socket, int timeoutMs = kTimeoutMs)
      : context_(redisConnectUnix(socket.c_str())) {
    EXPECT_TRUE(context_ && !context_->err) << "cannot connect to " << socket;
    redisSetTimeout(context_.get(), timeval{timeoutMs / 1000, (timeoutMs % 1000) * 1000});
  }
  Reply command(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    std::vector<std::size_t> lengths;
    for (const std::string &arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    return Reply(static_cast<redisReply *>(redisCommandArgv(
        context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  }
  // The next reply of a subscribed connection; null once the time-out passed.
  Reply next() {
    void *reply = nullptr;
    if (redisGetReply(context_.get(), &reply) != REDIS_OK)
      return nullptr;
    return Reply(static_cast<redisReply *>(reply));
  }
  // HGETALL as NAME=VALUE lines in name order.
  std::string hash(const std::string &map) {
    Reply reply = command({"HGETALL", "quendar:{" + map + "}"});
    std::map<std::string, std::string> fields;
    for (std::size_t i = 0; reply && i + 1 < reply->elements; i += 2)
      fields[std::string(reply->element[i]->str, reply->element[i]->len)] =
          std::string(reply->element[i + 1]->str, reply->element[i + 1]->len);
    std::string text;
    for (const auto &[name, value] : fields)
      text += name + "=" + value + "\n";
    return text;
  }

private:
  std::unique_ptr<redisContext, ContextFree> context_;
};

// redis-server on a Unix socket in the test's folder, nothing saved; start() again after kill()
// is a Redis restarted empty on the same address.
class RedisServer {
public:
  explicit RedisServer(const Folder &folder, std::vector<std::string> options = {})
      : socket_(folder.path + "/redis.sock"), options_(std::move(options)) {
    start();
  }
  void start() {
    std::vector<std::string> argv = {
        onPath("redis-server"), "--port", "0", "--unixsocket", socket_, "--save", "",
        "--appendonly",         "no"};
    argv.insert(argv.end(), options_.begin(), options_.end());
    platform::Error error;
    process_ = platform::ChildProcess::spawn(argv, {}, &error);
    ASSERT_TRUE(process_) << error.text();
    for (int i = 0; i < 500; ++i) {
      redisContext *c = redisConnectUnix(socket_.c_str());
      const bool up = c && !c->err;
      redisFree(c);
      if (up)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "redis-server did not start on " << socket_;
  }
  void kill() {
    process_.kill();
    process_.wait(kTimeoutMs);
  }
  const std::string &socket() const { return socket_; }
  std::string address() const { return "unix:" + socket_; }

private:
  std::string socket_;
  std::vector<std::string> options_;
  platform::ChildProcess process_;
};

// `quendar bridge MAP --redis ADDRESS --create` on one machine.
class BridgeProcess {
public:
  BridgeProcess(const Machine &machine, const std::string &map, const RedisServer &redis,
                const Environment &login = {}) {
    Environment environment = machine.environment();
    environment.insert(environment.end(), login.begin(), login.end());
    platform::Error error;
    process_ =
        platform::ChildProcess::spawn({platform::executableDirectory() + "/quendar", "bridge", map,
                                       "--redis", redis.address(), "--create"},
                                      environment, &error);
    EXPECT_TRUE(process_) << error.text();
  }
  // The next line on standard error that holds `part`; the lines before it go to `skipped`.
  std::string awaitLine(const std::string &part, std::vector<std::string> *skipped = nullptr) {
    std::string line;
    while (process_.readErrorLine(line, kTimeoutMs)) {
      if (line.find(part) != std::string::npos)
        return line;
      if (skipped)
        skipped->push_back(line);
    }
    ADD_FAILURE() << "the bridge printed no line with '" << part << "'";
    return {};
  }
  void awaitInStep() { awaitLine("in step"); }
  void kill() {
    process_.kill();
    process_.wait(kTimeoutMs);
  }
  int terminate(int signal) {
    ::kill(process_.pid(), signal);
    return process_.wait(kTimeoutMs);
  }

private:
  platform::ChildProcess process_;
};

// What a script holds of the names, as Client::hash writes it.
std::string variablesOf(Host &host, const std::vector<std::string> &names) {
  std::string expression;
  for (const std::string &name : names)
    expression += name + "<@QUENDAR(" + name + ")>";
  const std::string line = host.value(expression);
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  for (const std::string &name : names) {
    at += name.size() + 1;
    const std::size_t end = line.find('>', at);
    if (end == std::string::npos)
      break;
    if (end > at)
      fields[name] = line.substr(at, end - at);
    at = end + 1;
  }
  std::string text;
  for (const auto &[name, value] : fields)
    text += name + "=" + value + "\n";
  return text;
}

// Waits until the script's variable has the value (a change may take several reloads to arrive).
void awaitValue(Host &host, const std::string &name, const std::string &expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  std::string seen;
  while ((seen = host.value("@QUENDAR(" + name + ")")) != expected &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, expected) << host.label() << ": " << name;
}

// Waits until every script and the hash hold the same variables; the last texts seen otherwise.
void expectConvergence(std::vector<Host *> hosts, Client &redis, const std::string &map,
                       const std::vector<std::string> &names) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  std::vector<std::string> texts;
  for (;;) {
    texts = {redis.hash(map)};
    for (Host *host : hosts)
      texts.push_back(variablesOf(*host, names));
    if (std::all_of(texts.begin(), texts.end(), [&](const auto &t) { return t == texts[0]; }))
      return;
    if (std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string shown;
  for (const std::string &text : texts)
    shown += "---\n" + text;
  ADD_FAILURE() << "no convergence; the hash, then each script:\n" << shown;
}

// Two machines with a bridge and two scripts each, all on one map.
struct TwoMachines {
  explicit TwoMachines(const std::string &name)
      : map(name), redis(folder), a(folder, "a"), b(folder, "b"),
        bridgeA(std::make_unique<BridgeProcess>(a, map, redis)),
        bridgeB(std::make_unique<BridgeProcess>(b, map, redis)), a1("a1", a.environment()),
        a2("a2", a.environment()), b1("b1", b.environment()), b2("b2", b.environment()),
        client(redis.socket()) {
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
  Client listener(m.redis.socket(), 1000);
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

struct RandomWrites {
  explicit RandomWrites(unsigned seed) : random(seed) {
    for (int i = 0; i < 6; ++i)
      names.push_back("v" + std::to_string(i));
  }
  // `count` writes spread over the scripts, sent without waiting; then each script has done them.
  void run(std::vector<Host *> hosts, int count) {
    for (int i = 0; i < count; ++i) {
      Host *host = hosts[random() % hosts.size()];
      const std::string &name = names[random() % names.size()];
      // One in five removes.
      const std::string value = random() % 5 == 0 ? "" : "w" + std::to_string(++written);
      host->send("QUENDAR SETVAR," + name + "," + value);
    }
    for (Host *host : hosts)
      host->settle();
  }
  std::mt19937 random;
  std::vector<std::string> names;
  int written = 0;
};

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
  Client client(m.redis.socket());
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
  m.b1.run("QUENDAR SETVAR,both,from b"); // only in b's map
  m.b1.run("QUENDAR SETVAR,onlyB,2");
  m.bridgeB = std::make_unique<BridgeProcess>(m.b, m.map, m.redis);
  m.bridgeB->awaitInStep();
  // At start the hash wins for what it holds; what it lacks comes from the map.
  EXPECT_EQ(m.b2.value("@QUENDAR(both)"), "from a");
  EXPECT_EQ(m.b2.value("@QUENDAR(onlyA)"), "1");
  expectConvergence(m.hosts(), m.client, m.map, {"both", "onlyA", "onlyB"});
  EXPECT_EQ(m.a2.value("@QUENDAR(onlyB)"), "2");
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

TEST(Bridge, WhatTheMapCannotHoldIsSkippedWithOneWarning) {
  Folder folder;
  RedisServer redis(folder);
  Machine a(folder, "a");
  const std::string map = uniqueName("skip");
  const std::string channel = "quendar:{" + map + "}";
  Client client(redis.socket());
  client.command({"HSET", channel, "bad=name", "v", "good", "1"});
  BridgeProcess bridge(a, map, redis);
  std::vector<std::string> before;
  bridge.awaitLine("in step", &before);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NE(before[0].find("skipped 'bad=name'"), std::string::npos) << before[0];

  struct Case {
    std::string message, warning;
  };
  const Case cases[] = {
      {"quendar1 900 elsewhere set 3 a=b v", "skipped 'a=b'"},
      {"quendar1 901 elsewhere set 1 c two\r\nlines", "skipped 'c'"},
      {"hello", "not in the bridge's format"},
      {"quendar1 902 elsewhere put 1 d v", "not in the bridge's format"},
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
  client.command({"PUBLISH", channel, "quendar1 903 elsewhere set 4 good 2"});
  script.until(kChanged);
  EXPECT_EQ(script.value("@QUENDAR(good)"), "2");
}

} // namespace
