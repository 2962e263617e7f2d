// What the bridge's scenarios share: machines (session directories), a redis-server of the test's
// own (on a Unix socket, or on TCP loopback for a machine that reaches no Unix socket), a plain
// client of it, `quendar bridge` processes and the waits for what the scripts see.
#pragma once

#include "Host.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace scenario {

using Environment = std::vector<std::pair<std::string, std::string>>;
constexpr const char *kChanged = "event: QUENDARCHANGED";

inline std::string onPath(const std::string &program) {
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

// A port of 127.0.0.1 that nothing listens on now.
inline int freeLoopbackPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) == 0;
  ::close(probe);
  EXPECT_TRUE(bound) << "no free port on 127.0.0.1";
  return bound ? ntohs(address.sin_port) : 0;
}

// Runs a redis-server and waits (at most 5 s) until `connect` reaches it.
inline platform::ChildProcess startRedis(const std::vector<std::string> &argv,
                                         const std::function<redisContext *()> &connect,
                                         const std::string &address) {
  platform::Error error;
  platform::ChildProcess process = platform::ChildProcess::spawn(argv, {}, &error);
  EXPECT_TRUE(process) << error.text();
  for (int i = 0; process && i < 500; ++i) {
    redisContext *c = connect();
    const bool up = c && !c->err;
    redisFree(c);
    if (up)
      return process;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "redis-server did not start on " << address;
  return process;
}

// redis-server of the test's own, nothing saved: on a Unix socket in the test's folder, or (for a
// machine that reaches none) on a free port of 127.0.0.1. start() again after kill() is a Redis
// restarted empty on the same address.
class RedisServer {
public:
  enum class On { UnixSocket, Loopback };
  explicit RedisServer(const Folder &folder, std::vector<std::string> options = {},
                       On on = On::UnixSocket)
      : socket_(on == On::UnixSocket ? folder.path + "/redis.sock" : std::string()),
        port_(on == On::Loopback ? freeLoopbackPort() : 0), options_(std::move(options)) {
    start();
  }
  void start() {
    std::vector<std::string> argv = {onPath("redis-server"), "--save", "", "--appendonly", "no"};
    const std::vector<std::string> where =
        socket_.empty()
            ? std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1"}
            : std::vector<std::string>{"--port", "0", "--unixsocket", socket_};
    argv.insert(argv.end(), where.begin(), where.end());
    argv.insert(argv.end(), options_.begin(), options_.end());
    process_ = startRedis(
        argv, [this] { return connect(); }, address());
  }
  void kill() {
    process_.kill();
    process_.wait(kTimeoutMs);
  }
  // SIGSTOP and SIGCONT: a Redis that stalls with its connections open.
  void signal(int number) { ::kill(process_.pid(), number); }
  // A new connection; the caller frees it.
  redisContext *connect() const {
    return socket_.empty() ? redisConnect("127.0.0.1", port_) : redisConnectUnix(socket_.c_str());
  }
  std::string address() const {
    return socket_.empty() ? "127.0.0.1:" + std::to_string(port_) : "unix:" + socket_;
  }

private:
  std::string socket_;
  int port_;
  std::vector<std::string> options_;
  platform::ChildProcess process_;
};

// A plain client of the test's Redis.
class Client {
public:
  explicit Client(const RedisServer &redis, int timeoutMs = kTimeoutMs,
                  const std::string &password = {})
      : Client(redis.connect(), timeoutMs, password) {}
  // On a connection of the caller's, which it takes over.
  explicit Client(redisContext *context, int timeoutMs = kTimeoutMs,
                  const std::string &password = {})
      : context_(context) {
    EXPECT_TRUE(context_ && !context_->err)
        << "cannot connect to Redis: " << (context_ ? context_->errstr : "no memory");
    redisSetTimeout(context_.get(), timeval{timeoutMs / 1000, (timeoutMs % 1000) * 1000});
    if (!password.empty())
      command({"AUTH", password});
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

// `quendar bridge MAP --redis ADDRESS --create` on one machine: this build's quendar, or the
// `program` given (its words before "bridge").
class BridgeProcess {
public:
  BridgeProcess(const Machine &machine, const std::string &map, const RedisServer &redis,
                const Environment &login = {}, std::vector<std::string> program = {})
      : BridgeProcess(machine, map, redis.address(), login, std::move(program)) {}
  // `options`: more of the bridge's options (--tls ...).
  BridgeProcess(const Machine &machine, const std::string &map, const std::string &address,
                const Environment &login = {}, std::vector<std::string> program = {},
                const std::vector<std::string> &options = {})
      : BridgeProcess(machine, map, std::vector<std::string>{"--redis", address}, login,
                      std::move(program), options) {}
  // `where`: the options that tell the bridge where Redis is.
  BridgeProcess(const Machine &machine, const std::string &map,
                const std::vector<std::string> &where, const Environment &login,
                std::vector<std::string> program, const std::vector<std::string> &options = {}) {
    Environment environment = machine.environment();
    environment.insert(environment.end(), login.begin(), login.end());
    if (program.empty())
      program = {platform::executableDirectory() + "/quendar"};
    program.emplace_back("bridge");
    program.push_back(map);
    program.insert(program.end(), where.begin(), where.end());
    program.emplace_back("--create");
    program.insert(program.end(), options.begin(), options.end());
    platform::Error error;
    process_ = platform::ChildProcess::spawn(program, environment, &error);
    EXPECT_TRUE(process_) << error.text();
  }
  // The next line on standard error that holds `part`; the lines before it go to `skipped`.
  // One deadline for the whole wait: a bridge that repeats its outage line every few seconds
  // must not keep a test waiting for ever.
  std::string awaitLine(const std::string &part, std::vector<std::string> *skipped = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0 || !process_.readErrorLine(line, static_cast<int>(left)))
        break;
      printed_.push_back(line);
      if (line.find(part) != std::string::npos)
        return line;
      if (skipped)
        skipped->push_back(line);
    }
    std::string seen;
    for (const std::string &printed : printed_)
      seen += "\n  " + printed;
    ADD_FAILURE() << "the bridge printed no line with '" << part << "'; it printed:" << seen;
    return {};
  }
  void awaitInStep() { awaitLine("in step"); }
  // Every line the bridge printed on standard error so far, those not yet awaited included.
  const std::vector<std::string> &printed() {
    for (std::string line; process_.readErrorLine(line, 200);)
      printed_.push_back(line);
    return printed_;
  }
  void kill() {
    process_.kill();
    process_.wait(kTimeoutMs);
  }
  int terminate(int signal) {
    ::kill(process_.pid(), signal);
    return process_.wait(kTimeoutMs);
  }
  int wait() { return process_.wait(kTimeoutMs); }
  int pid() const { return process_.pid(); }

private:
  platform::ChildProcess process_;
  std::vector<std::string> printed_;
};

// What a script holds of the names, as Client::hash writes it.
inline std::string variablesOf(Host &host, const std::vector<std::string> &names) {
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
inline void awaitValue(Host &host, const std::string &name, const std::string &expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  std::string seen;
  while ((seen = host.value("@QUENDAR(" + name + ")")) != expected &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, expected) << host.label() << ": " << name;
}

// Waits (at most kTimeoutMs) until the map's hash holds `expected`, as Client::hash spells it;
// what it held last.
inline std::string awaitHash(Client &redis, const std::string &map, const std::string &expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  std::string seen;
  while ((seen = redis.hash(map)) != expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return seen;
}

// Waits until every script and the hash hold the same variables; the last texts seen otherwise.
// Returns how long it waited.
inline std::chrono::milliseconds expectConvergence(std::vector<Host *> hosts, Client &redis,
                                                   const std::string &map,
                                                   const std::vector<std::string> &names) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(kTimeoutMs);
  std::vector<std::string> texts;
  for (;;) {
    texts = {redis.hash(map)};
    for (Host *host : hosts)
      texts.push_back(variablesOf(*host, names));
    if (std::all_of(texts.begin(), texts.end(), [&](const auto &t) { return t == texts[0]; }))
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    if (std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string shown;
  for (const std::string &text : texts)
    shown += "---\n" + text;
  ADD_FAILURE() << "no convergence; the hash, then each script:\n" << shown;
  return std::chrono::milliseconds(kTimeoutMs);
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

// A CA, certificates it signed for localhost (one expired, one a client's), and a CA that signed
// none of them, made with openssl in the test's folder.
struct Certificates {
  explicit Certificates(const Folder &folder) : dir(folder.path + "/tls/") {
    std::filesystem::create_directory(dir);
    // RSA: with fresh P-256 keys, Wine's chain check refused about one run in 40 ("chain status
    // 8", a signature not valid) for certificates that OpenSSL accepts.
    const std::string key = " -newkey rsa:2048 -nodes";
    std::string script = "cd '" + dir + "' && printf 'subjectAltName=DNS:localhost\\n' > san";
    for (const char *ca : {"ca", "other"})
      script += std::string(" && openssl req -x509") + key + " -keyout " + ca + ".key -out " + ca +
                ".crt -days 2 -subj /CN=" + ca;
    for (const auto &[name, days] : {std::pair{"server", "2"}, {"expired", "-1"}, {"client", "2"}})
      script += std::string(" && openssl req") + key + " -keyout " + name + ".key -out " + name +
                ".csr -subj /CN=localhost && openssl x509 -req -in " + name +
                ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -extfile san -days " + days +
                " -out " + name + ".crt";
    EXPECT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << script;
  }
  std::string operator()(const std::string &file) const { return dir + file; }
  // redis-server options that serve TLS on `port` with the certificate `name`.
  std::vector<std::string> serving(int port, const std::string &name,
                                   const char *clients = "optional") const {
    return {"--tls-port",         std::to_string(port),
            "--tls-cert-file",    dir + name + ".crt",
            "--tls-key-file",     dir + name + ".key",
            "--tls-ca-cert-file", dir + "ca.crt",
            "--tls-auth-clients", clients};
  }
  std::string dir;
};

} // namespace scenario
