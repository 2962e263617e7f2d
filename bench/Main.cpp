// quendar_bench: the benchmark of one change's road from SetValue in one process to OnChange in
// another, beside the floors of the operating system and a Redis peer, all in one run with rounds
// interleaved. Started without a role it plans the run, starts itself again for every writer,
// reader and peer, and prints the figures with their ratios against the targets; with --role it is
// one of those processes. The session is private: a fresh 0700 XDG_RUNTIME_DIR for this run only.
#include "bench/Shared.h"
#include "bench/Stats.h"

#include "platform/Library.h"
#include "platform/Process.h"
#include "platform/Section.h"
#include "vcl/Classes.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <map>
#include <memory>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench {
namespace {

constexpr std::size_t kSizes[] = {100, 1024, 4096, 16384, 65536};
constexpr int kReaderCounts[] = {1, 8, 64};    // latency against readers, 1 KB map
constexpr int kFloodReaders[] = {0, 1, 8, 64}; // write cost
constexpr int kContenders[] = {1, 2, 4, 8};    // writers on one map
constexpr std::size_t kWarmup = 16;            // first writes of a cell, not counted
constexpr int kSendtoReceivers = 8;

struct Options {
  int latencyRounds = 6;
  std::size_t samplesPerRound = 360; // 6 x (360 - 16) >= 2000 per cell
  int floodRounds = 3;
  int floodMs = 334; // 3 x 334 ms: one second per cell
  int contentionRounds = 2;
  int contentionMs = 250;
  int endToEndRounds = 4;
  std::size_t endToEndPerRound = 520;
  std::string out = "bench/out";
  std::string phases = "latency,flood,contention,e2e";
  std::string alt;        // another build of the harness: its map cells run beside this one's
  std::string cells;      // only these propagation cells (ids, comma-separated); all when empty
  bool breakdown = false; // stamp the dispatch too: a diagnosis that adds a call to the path
  bool has(const char *phase) const { return phases.find(phase) != std::string::npos; }
};

std::string sizeName(std::size_t size) {
  return size < 1024 ? std::to_string(size) + " B" : std::to_string(size / 1024) + " KB";
}

std::string format(const char *fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

// ---- the run's private directory and its processes ---------------------------------------------

class Run {
public:
  Run() {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/quendar-bench-XXXXXX";
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = pattern;
    chmod(dir_.c_str(), 0700);
    // Before the first platform call: this process and every child use this session only.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    sharedPath_ = dir_ + "/stamps";
    shared_ = mapShared(sharedPath_, true);
    exe_ = platform::executablePath();
  }
  ~Run() {
    nftw(
        dir_.c_str(),
        [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;

  const std::string &dir() const { return dir_; }
  Shared &shared() { return *shared_; }
  std::string uniqueName(const std::string &what) {
    return "bench-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(++counter_);
  }

  // `exe`: another build of the harness (--alt), to hold a change against this build in one run.
  platform::ChildProcess spawn(const std::string &role, std::vector<std::string> args,
                               const std::string &exe = {}) {
    std::vector<std::string> argv = {exe.empty() ? exe_ : exe, "--role", role, "--shared",
                                     sharedPath_};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Error error;
    platform::ChildProcess child = platform::ChildProcess::spawn(argv, {}, &error);
    if (!child)
      throw std::runtime_error("cannot start " + role + ": " + error.text());
    return child;
  }

  // Waits for `done`, up to `limitMs`; false on time-out.
  bool waitFor(const std::function<bool()> &done, int limitMs) {
    const std::uint64_t deadline = now() + static_cast<std::uint64_t>(limitMs) * 1000000u;
    while (!done()) {
      if (now() > deadline)
        return false;
      usleep(200);
    }
    return true;
  }

  // Ends a cell: waits for the writer, then tells the others to stop and reaps them. A process
  // that ran into trouble shows what it wrote to standard error.
  void finish(platform::ChildProcess &writer, std::vector<platform::ChildProcess> &others,
              const std::string &what, int limitMs = 30000) {
    int code = writer ? writer.wait(limitMs) : 0;
    if (code != 0)
      complain(writer, what + " writer", code);
    shared().stop.store(1);
    for (platform::ChildProcess &child : others) {
      int c = child.wait(3000);
      if (c != 0)
        complain(child, what, c);
    }
  }

  void complain(platform::ChildProcess &child, const std::string &what, int code) {
    if (code < 0) {
      child.kill();
      child.wait(1000);
    }
    std::string line;
    std::fprintf(stderr, "bench: %s ended with %d\n", what.c_str(), code);
    while (child.readErrorLine(line, 0))
      std::fprintf(stderr, "  %s\n", line.c_str());
    ++troubles;
  }

  int troubles = 0;

private:
  std::string dir_;
  std::string sharedPath_;
  std::string exe_;
  Shared *shared_ = nullptr;
  int counter_ = 0;
};

// A redis-server of our own on a Unix socket in the private directory, nothing saved.
class RedisServer {
public:
  explicit RedisServer(const std::string &dir) : socket_(dir + "/redis.sock") {
    const std::string log = dir + "/redis.log";
    std::vector<std::string> args = {
        "redis-server", "--port", "0", "--unixsocket", socket_, "--unixsocketperm",
        "700",          "--save", "",  "--appendonly", "no",    "--daemonize",
        "no",           "--dir",  dir, "--logfile",    log};
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ == 0)
      return;
    const std::uint64_t deadline = now() + 5000000000u;
    while (now() < deadline) {
      redisContext *c = redisConnectUnix(socket_.c_str());
      const bool up = c && !c->err;
      redisFree(c);
      if (up) {
        ready_ = true;
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      usleep(2000);
    }
  }
  ~RedisServer() {
    if (pid_ == 0)
      return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  RedisServer(const RedisServer &) = delete;
  RedisServer &operator=(const RedisServer &) = delete;

  bool ready() const { return ready_; }
  const std::string &socket() const { return socket_; }

private:
  std::string socket_;
  pid_t pid_ = 0;
  bool ready_ = false;
};

// ---- propagation latency -----------------------------------------------------------------------

enum class Kind { Map, Datagram, Queue, Spin, Redis };

struct LatencyCell {
  std::string id;
  std::string label;
  Kind kind;
  std::size_t size = 0;
  int readers = 1;
  bool oneValue = false; // the map's text is one long variable rather than many short ones
  std::string exe;       // the harness binary of its processes; this one when empty
  bool variant = false;  // B0: a connected socket; B2: woken by poll
  LatencyCell(std::string i, std::string l, Kind k, std::size_t s, int r, bool one = false)
      : id(std::move(i)), label(std::move(l)), kind(k), size(s), readers(r), oneValue(one) {}
  std::vector<std::vector<double>> rounds;     // one-way latency in us, every reader
  std::vector<std::vector<double>> allReached; // until the last reader had it, us
  std::vector<std::vector<double>> writeTime;  // the writer's call, us
  std::size_t missing = 0;                     // writes a reader never stamped
  std::vector<double> toDispatch, reload;      // --breakdown: write -> dispatch -> OnChange, us

  std::vector<double> pooled() const {
    std::vector<double> all;
    for (const auto &r : rounds)
      all.insert(all.end(), r.begin(), r.end());
    return all;
  }
  std::vector<double> pooled(const std::vector<std::vector<double>> &of) const {
    std::vector<double> all;
    for (const auto &r : of)
      all.insert(all.end(), r.begin(), r.end());
    return all;
  }
};

void runLatency(Run &run, LatencyCell &cell, std::size_t count, const RedisServer *redis,
                bool probe) {
  const std::string &exe = cell.exe;
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string n = std::to_string(count);
  platform::ChildProcess writer;
  std::vector<platform::ChildProcess> readers;
  auto awaitReady = [&](std::uint32_t k) {
    if (!run.waitFor([&] { return sh.ready.load() >= k; }, 20000))
      throw std::runtime_error(cell.id + ": the processes did not get ready");
  };
  switch (cell.kind) {
  case Kind::Map: {
    const std::string map = run.uniqueName(cell.id);
    const std::string size = std::to_string(cell.size);
    writer = run.spawn("map-writer",
                       {"--map", map, "--size", size, "--count", n, "--readers",
                        std::to_string(cell.readers), "--shape", cell.oneValue ? "one" : "lines"});
    awaitReady(1);
    for (int i = 0; i < cell.readers; ++i) {
      std::vector<std::string> args = {"--map",   map, "--size",  size,
                                       "--count", n,   "--index", std::to_string(i)};
      if (probe)
        args.push_back("--probe");
      readers.push_back(run.spawn("map-reader", args, exe));
    }
    break;
  }
  case Kind::Datagram: {
    const std::string socket = run.dir() + "/b0.sock";
    readers.push_back(run.spawn("dgram-reader", {"--socket", socket, "--count", n}));
    awaitReady(1);
    std::vector<std::string> args = {"--socket", socket, "--count", n};
    if (cell.variant)
      args.push_back("--connect");
    writer = run.spawn("dgram-writer", args);
    break;
  }
  case Kind::Queue: {
    const std::string queue = "/" + run.uniqueName("mq");
    std::vector<std::string> args = {"--queue", queue, "--count", n};
    if (cell.variant)
      args.push_back("--poll");
    readers.push_back(run.spawn("mq-reader", args));
    awaitReady(1);
    writer = run.spawn("mq-writer", {"--queue", queue, "--count", n});
    break;
  }
  case Kind::Spin: {
    const std::string size = std::to_string(cell.size);
    readers.push_back(run.spawn("spin-reader", {"--count", n, "--size", size}));
    awaitReady(1);
    writer = run.spawn("spin-writer", {"--count", n, "--size", size});
    break;
  }
  case Kind::Redis: {
    readers.push_back(run.spawn("redis-sub", {"--socket", redis->socket(), "--count", n}));
    awaitReady(1);
    writer = run.spawn("redis-pub", {"--socket", redis->socket(), "--count", n, "--size",
                                     std::to_string(cell.size)});
    break;
  }
  }
  run.finish(writer, readers, cell.id);

  std::vector<double> latency, reached, written;
  for (std::size_t seq = kWarmup; seq < count; ++seq) {
    if (sh.sent[seq] == 0)
      continue;
    written.push_back(static_cast<double>(sh.sentEnd[seq] - sh.sent[seq]) / 1000.0);
    std::uint64_t last = 0;
    bool all = true;
    for (int r = 0; r < cell.readers; ++r) {
      const std::uint64_t t = sh.received[r][seq];
      if (t == 0 || t < sh.sent[seq]) {
        ++cell.missing;
        all = false;
        continue;
      }
      latency.push_back(static_cast<double>(t - sh.sent[seq]) / 1000.0);
      last = std::max(last, t);
    }
    if (all)
      reached.push_back(static_cast<double>(last - sh.sent[seq]) / 1000.0);
    if (probe && cell.kind == Kind::Map && sh.dispatched[seq] >= sh.sent[seq] &&
        sh.received[0][seq] >= sh.dispatched[seq]) {
      cell.toDispatch.push_back(static_cast<double>(sh.dispatched[seq] - sh.sent[seq]) / 1000.0);
      cell.reload.push_back(static_cast<double>(sh.received[0][seq] - sh.dispatched[seq]) / 1000.0);
    }
  }
  cell.rounds.push_back(std::move(latency));
  cell.allReached.push_back(std::move(reached));
  cell.writeTime.push_back(std::move(written));
}

// The time of one memcpy of each size, hot in the cache, in us: the floor of copying the text.
std::map<std::size_t, double> memcpyCosts() {
  static std::vector<char> from(65536 + 64, 'x'), to(65536 + 64);
  void *(*volatile copy)(void *, const void *, std::size_t) = std::memcpy;
  std::map<std::size_t, double> costs;
  for (std::size_t size : kSizes) {
    const std::size_t reps = std::max<std::size_t>(200, (std::size_t{1} << 22) / size);
    double best = INFINITY;
    for (int batch = 0; batch < 5; ++batch) {
      const std::uint64_t t0 = now();
      for (std::size_t i = 0; i < reps; ++i)
        copy(to.data(), from.data(), size);
      best = std::min(best, static_cast<double>(now() - t0) / 1000.0 / static_cast<double>(reps));
    }
    costs[size] = best;
  }
  return costs;
}

// ---- write cost --------------------------------------------------------------------------------

struct FloodRound {
  double writesPerSecond = NAN;
  double costUs = NAN; // per write (or per sendto)
  double eventsPerWriteMin = NAN, eventsPerWriteMax = NAN;
  int onLastValue = 0;
  double refusedShare = 0;
};

struct FloodCell {
  std::string id;
  std::string label;
  int readers = 0; // map: other participants; sendto: receivers
  std::vector<FloodRound> rounds;
};

FloodRound runMapFlood(Run &run, int readerCount, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string map = run.uniqueName("flood");
  const std::string size = "100";
  platform::ChildProcess writer =
      run.spawn("flood-writer", {"--map", map, "--size", size, "--readers",
                                 std::to_string(readerCount), "--duration-ms", std::to_string(ms)});
  if (!run.waitFor([&] { return sh.ready.load() >= 1; }, 20000))
    throw std::runtime_error("flood writer did not start");
  std::vector<platform::ChildProcess> readers;
  for (int i = 0; i < readerCount; ++i)
    readers.push_back(
        run.spawn("flood-reader", {"--map", map, "--size", size, "--index", std::to_string(i)}));
  run.finish(writer, readers, "flood");
  FloodRound r;
  const Slot &w = sh.slots[kMaxReaders];
  const double writes = static_cast<double>(w.v[kWrites].load());
  r.writesPerSecond = writes / (static_cast<double>(w.v[kElapsed].load()) / 1e9);
  r.costUs = 1e6 / r.writesPerSecond;
  r.eventsPerWriteMin = readerCount ? INFINITY : NAN;
  r.eventsPerWriteMax = readerCount ? 0 : NAN;
  for (int i = 0; i < readerCount; ++i) {
    const double e = static_cast<double>(sh.slots[i].v[kEvents].load()) / writes;
    r.eventsPerWriteMin = std::min(r.eventsPerWriteMin, e);
    r.eventsPerWriteMax = std::max(r.eventsPerWriteMax, e);
    if (sh.slots[i].v[kLast].load() == w.v[kLast].load() % 100000000u)
      ++r.onLastValue;
  }
  return r;
}

FloodRound runRedisFlood(Run &run, const RedisServer &redis, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  std::vector<platform::ChildProcess> readers;
  readers.push_back(run.spawn("redis-sub", {"--socket", redis.socket(), "--count", "0"}));
  if (!run.waitFor([&] { return sh.ready.load() >= 1; }, 20000))
    throw std::runtime_error("redis subscriber did not start");
  platform::ChildProcess writer =
      run.spawn("redis-flood",
                {"--socket", redis.socket(), "--size", "100", "--duration-ms", std::to_string(ms)});
  run.finish(writer, readers, "redis flood");
  FloodRound r;
  const Slot &w = sh.slots[kMaxReaders];
  const double writes = static_cast<double>(w.v[kWrites].load());
  r.writesPerSecond = writes / (static_cast<double>(w.v[kElapsed].load()) / 1e9);
  r.costUs = 1e6 / r.writesPerSecond;
  r.eventsPerWriteMin = r.eventsPerWriteMax = static_cast<double>(sh.slots[0].v[kEvents]) / writes;
  return r;
}

FloodRound runSendtoFlood(Run &run, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string socket = run.dir() + "/st.sock";
  std::vector<platform::ChildProcess> readers;
  for (int i = 0; i < kSendtoReceivers; ++i)
    readers.push_back(run.spawn("dgram-reader", {"--socket", socket + "." + std::to_string(i),
                                                 "--count", "0", "--index", std::to_string(i)}));
  if (!run.waitFor([&] { return sh.ready.load() >= kSendtoReceivers; }, 20000))
    throw std::runtime_error("sendto receivers did not start");
  platform::ChildProcess writer = run.spawn("sendto-flood", {"--socket", socket, "--receivers",
                                                             std::to_string(kSendtoReceivers),
                                                             "--duration-ms", std::to_string(ms)});
  run.finish(writer, readers, "sendto");
  FloodRound r;
  const Slot &w = sh.slots[kMaxReaders];
  const double calls = static_cast<double>(w.v[kWrites].load() + w.v[kFailed].load());
  r.costUs = static_cast<double>(w.v[kElapsed].load()) / 1000.0 / calls;
  r.writesPerSecond = 1e6 / r.costUs;
  r.refusedShare = static_cast<double>(w.v[kFailed].load()) / calls;
  return r;
}

// ---- contention --------------------------------------------------------------------------------

struct ContentionCell {
  int writers = 0;
  std::vector<std::vector<double>> rounds; // SetValue time, us, every writer
  std::vector<double> writesPerSecond;     // all writers together
  int lost = 0;                            // writers' last values missing from the final text
  int checked = 0;
};

void runContention(Run &run, ContentionCell &cell, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string map = run.uniqueName("contend");
  const std::string w = std::to_string(cell.writers);
  std::vector<platform::ChildProcess> writers;
  // The first one creates the map before the others join it: a participant that creates the
  // sections writes its participant list without reading the section first, so one that joins
  // the new section in that moment would drop out of the list (see README).
  for (int i = 0; i < cell.writers; ++i) {
    writers.push_back(
        run.spawn("contend-writer", {"--map", map, "--writers", w, "--index", std::to_string(i),
                                     "--duration-ms", std::to_string(ms)}));
    if (i == 0 && !run.waitFor([&] { return sh.ready.load() >= 1; }, 20000))
      throw std::runtime_error("the first contention writer did not open the map");
  }
  const auto n = static_cast<std::uint32_t>(cell.writers);
  if (!run.waitFor([&] { return sh.armed.load() >= n; }, 20000))
    throw std::runtime_error(
        "contention writers did not get ready: " + std::to_string(sh.ready.load()) + " open, " +
        std::to_string(sh.armed.load()) + " see all of " + std::to_string(n));
  sh.go.store(1);
  run.waitFor([&] { return sh.finished.load() >= n; }, ms + 20000);
  usleep(100000); // every announcement taken: the text is final
  platform::Section section = platform::Section::createOrOpen(map, 4096);
  platform::SectionView view = platform::SectionView::map(section);
  vcl::TStringList text;
  if (view)
    text.SetText(std::string(view.data(), strnlen(view.data(), view.size())));
  platform::ChildProcess none;
  run.finish(none, writers, "contention");

  std::vector<double> times;
  double perSecond = 0;
  for (int i = 0; i < cell.writers; ++i) {
    const std::uint64_t k = sh.slots[i].v[kWrites].load();
    perSecond += static_cast<double>(k) / (static_cast<double>(sh.slots[i].v[kElapsed]) / 1e9);
    for (std::uint64_t j = 0; j < k; ++j)
      times.push_back(sh.durations[i][j] / 1000.0);
    ++cell.checked;
    if (text.Values("w" + std::to_string(i)) != seqValue(sh.slots[i].v[kLast].load()))
      ++cell.lost;
  }
  cell.rounds.push_back(std::move(times));
  cell.writesPerSecond.push_back(perSecond);
}

// ---- end to end through vdshost ----------------------------------------------------------------

struct EndToEnd {
  std::vector<std::vector<double>> change; // SETVAR line written -> reader's event line read
  std::vector<std::vector<double>> label;  // LABEL line written -> its own event line read
  std::string problem;
};

bool expectLine(platform::ChildProcess &host, const std::string &want, int timeoutMs) {
  std::string line;
  while (host.readLine(line, timeoutMs))
    if (line == want)
      return true;
  return false;
}

void runEndToEnd(Run &run, EndToEnd &e2e, const Options &options) {
  const std::string vdshost = platform::executableDirectory() + "/vdshost";
  if (access(vdshost.c_str(), X_OK) != 0) {
    e2e.problem = "no vdshost beside the harness";
    return;
  }
  const std::string map = run.uniqueName("e2e");
  platform::ChildProcess writer = platform::ChildProcess::spawn({vdshost, "-"});
  platform::ChildProcess reader = platform::ChildProcess::spawn({vdshost, "-"});
  if (!writer || !reader) {
    e2e.problem = "vdshost did not start";
    return;
  }
  writer.write("QUENDAR CREATE," + map + ",4096\n");
  for (const std::string &line : mapLines(100)) {
    const std::size_t eq = line.find('=');
    writer.write("QUENDAR SETVAR," + line.substr(0, eq) + "," + line.substr(eq + 1) + "\n");
  }
  writer.write("print ready\n");
  if (!expectLine(writer, "ready", 10000)) {
    e2e.problem = "the writing vdshost did not take its script";
    return;
  }
  reader.write("QUENDAR CREATE," + map + ",4096\n");
  if (!expectLine(reader, "event: QUENDARCHANGED", 10000)) {
    e2e.problem = "the reading vdshost did not join";
    return;
  }
  // Until the writer has taken the reader's entry, its changes reach no one.
  bool through = false;
  for (int i = 0; i < 50 && !through; ++i) {
    writer.write("QUENDAR SETVAR,seq,warm" + std::to_string(i) + "\n");
    through = expectLine(reader, "event: QUENDARCHANGED", 100);
  }
  while (expectLine(reader, "event: QUENDARCHANGED", 50)) {
  }
  if (!through) {
    e2e.problem = "no change reached the reading vdshost";
    return;
  }
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto pause = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    sleepUntil(now() + 150000 + (state >> 33) % 100000);
  };
  std::uint64_t seq = 0;
  for (int round = 0; round < options.endToEndRounds; ++round) {
    std::vector<double> change, label;
    for (std::size_t i = 0; i < options.endToEndPerRound; ++i) {
      pause();
      const std::string line = "QUENDAR SETVAR,seq," + seqValue(++seq) + "\n";
      const std::uint64_t t0 = now();
      writer.write(line);
      if (!expectLine(reader, "event: QUENDARCHANGED", 2000)) {
        e2e.problem = "an event did not come";
        return;
      }
      if (i >= kWarmup)
        change.push_back(static_cast<double>(now() - t0) / 1000.0);
    }
    for (std::size_t i = 0; i < options.endToEndPerRound; ++i) {
      pause();
      const std::uint64_t t0 = now();
      writer.write("QUENDAR LABEL,ping\n");
      if (!expectLine(writer, "event: ping", 2000)) {
        e2e.problem = "the LABEL event did not come";
        return;
      }
      if (i >= kWarmup)
        label.push_back(static_cast<double>(now() - t0) / 1000.0);
    }
    e2e.change.push_back(std::move(change));
    e2e.label.push_back(std::move(label));
  }
  writer.closeInput();
  reader.closeInput();
  writer.wait(5000);
  reader.wait(5000);
}

// ---- the report --------------------------------------------------------------------------------

struct Target {
  std::string figure;
  std::string measured; // the figures the ratio is made of (pooled)
  Spread ratio;
  std::string bound; // "<= 1.25" or ">= 5"
  double limit = 0;
  bool atMost = true;
  bool judged = true;
  std::string note;

  std::string verdict() const {
    if (!judged)
      return "not judged";
    if (!std::isfinite(ratio.median))
      return "no data";
    return (atMost ? ratio.median <= limit : ratio.median >= limit) ? "PASS" : "MISS";
  }
};

std::string jsonNumber(double v) {
  if (!std::isfinite(v))
    return "null";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", v);
  return buffer;
}

std::string jsonText(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string jsonSummary(const Summary &s) {
  return "{\"n\": " + std::to_string(s.n) + ", \"p50_us\": " + jsonNumber(s.p50) +
         ", \"p99_us\": " + jsonNumber(s.p99) + ", \"p999_us\": " + jsonNumber(s.p999) +
         ", \"max_us\": " + jsonNumber(s.max) + "}";
}

std::string jsonSpread(const Spread &s) {
  return "{\"median\": " + jsonNumber(s.median) + ", \"min\": " + jsonNumber(s.min) +
         ", \"max\": " + jsonNumber(s.max) + ", \"rounds\": " + std::to_string(s.rounds) + "}";
}

// Per-round percentile q of a cell, for the per-round ratios.
std::vector<double> perRound(const std::vector<std::vector<double>> &rounds, double q) {
  std::vector<double> out;
  for (std::vector<double> r : rounds) {
    std::sort(r.begin(), r.end());
    out.push_back(percentile(r, q));
  }
  return out;
}

std::vector<double> divide(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    out.push_back(a[i] / b[i]);
  return out;
}

std::string spreadText(const Spread &s) {
  if (!std::isfinite(s.median))
    return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f [%.2f, %.2f]", s.median, s.min, s.max);
  return buffer;
}

int runAll(const Options &options) {
  const std::uint64_t started = now();
  Run run;
  // The cores this run may use (a CPU set or a container may give fewer than the machine has).
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    cores = CPU_COUNT(&allowed);
  auto loadAverage = [] {
    std::string text;
    if (std::FILE *f = std::fopen("/proc/loadavg", "r")) {
      char buffer[64] = {};
      if (std::fgets(buffer, sizeof buffer, f))
        text = buffer;
      std::fclose(f);
    }
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
  };
  const std::string loadBefore = loadAverage();
  std::printf("quendar bench: %ld cores, load %s, private session %s\n", cores, loadBefore.c_str(),
              run.dir().c_str());
  RedisServer redis(run.dir());
  if (!redis.ready())
    std::printf("redis-server did not start: the Redis figures are left out\n");
  std::fflush(stdout);

  // Propagation: the baselines, then every map size beside Redis carrying the same text, then
  // more readers; all in one round, round after round.
  std::vector<LatencyCell> cells;
  cells.emplace_back("B0", "B0 datagram 12 B, poll", Kind::Datagram, 12, 1);
  cells.emplace_back("B2", "B2 POSIX mqueue 12 B", Kind::Queue, 12, 1);
  cells.emplace_back("B0c", "B0 connected socket", Kind::Datagram, 12, 1);
  cells.back().variant = true;
  cells.emplace_back("B2p", "B2 woken by poll", Kind::Queue, 12, 1);
  cells.back().variant = true;
  cells.emplace_back("B3", "B3 spin on shared memory", Kind::Spin, 0, 1);
  cells.emplace_back("B3-65536", "B3 spin, 64 KB copied in and out", Kind::Spin, 65536, 1);
  for (std::size_t size : kSizes) {
    cells.emplace_back("map-" + std::to_string(size), "map " + sizeName(size), Kind::Map, size, 1);
    if (redis.ready())
      cells.emplace_back("redis-" + std::to_string(size), "R Redis " + sizeName(size), Kind::Redis,
                         size, 1);
  }
  cells.emplace_back("map-65536-one", "map 64 KB, one variable", Kind::Map, 65536, 1, true);
  for (int readers : kReaderCounts)
    if (readers > 1)
      cells.emplace_back("map-1024-r" + std::to_string(readers),
                         "map 1 KB, " + std::to_string(readers) + " readers", Kind::Map, 1024,
                         readers);
  if (!options.alt.empty())
    for (std::size_t i = 0, n = cells.size(); i < n; ++i)
      if (cells[i].kind == Kind::Map && cells[i].readers == 1) {
        LatencyCell alt = cells[i];
        alt.id += "-alt";
        alt.label += " (alt)";
        alt.exe = options.alt;
        cells.push_back(alt);
      }
  auto cellOf = [&](const std::string &id) -> LatencyCell * {
    for (LatencyCell &c : cells)
      if (c.id == id)
        return &c;
    return nullptr;
  };

  std::vector<std::map<std::size_t, double>> memcpyRounds;
  for (int round = 0; options.has("latency") && round < options.latencyRounds; ++round) {
    std::printf("propagation round %d/%d\n", round + 1, options.latencyRounds);
    std::fflush(stdout);
    for (LatencyCell &cell : cells)
      if (options.cells.empty() ||
          ("," + options.cells + ",").find("," + cell.id + ",") != std::string::npos)
        runLatency(run, cell, options.samplesPerRound, &redis, options.breakdown);
    memcpyRounds.push_back(memcpyCosts());
  }

  std::vector<FloodCell> floods;
  for (int readers : kFloodReaders)
    floods.push_back({"flood-" + std::to_string(readers),
                      "map 100 B, " + std::to_string(readers) + " others",
                      readers,
                      {}});
  if (redis.ready())
    floods.push_back({"redis-flood", "R SET+PUBLISH 100 B, 1 subscriber", 1, {}});
  floods.push_back({"sendto",
                    "sendto 12 B, " + std::to_string(kSendtoReceivers) + " receivers",
                    kSendtoReceivers,
                    {}});
  for (int round = 0; options.has("flood") && round < options.floodRounds; ++round) {
    std::printf("write cost round %d/%d\n", round + 1, options.floodRounds);
    std::fflush(stdout);
    for (FloodCell &f : floods) {
      if (f.id == "redis-flood")
        f.rounds.push_back(runRedisFlood(run, redis, options.floodMs));
      else if (f.id == "sendto")
        f.rounds.push_back(runSendtoFlood(run, options.floodMs));
      else
        f.rounds.push_back(runMapFlood(run, f.readers, options.floodMs));
    }
  }

  std::vector<ContentionCell> contention;
  for (int w : kContenders)
    contention.push_back({w, {}, {}, 0, 0});
  for (int round = 0; options.has("contention") && round < options.contentionRounds; ++round) {
    std::printf("contention round %d/%d\n", round + 1, options.contentionRounds);
    std::fflush(stdout);
    for (ContentionCell &c : contention)
      runContention(run, c, options.contentionMs);
  }

  std::printf("end to end through vdshost\n");
  std::fflush(stdout);
  EndToEnd e2e;
  if (options.has("e2e"))
    runEndToEnd(run, e2e, options);
  else
    e2e.problem = "left out of this run";

  // ---- figures ---------------------------------------------------------------------------------
  std::printf("\nPropagation, one way, us (%zu rounds; p50 p99 p99.9 pooled)\n",
              cells.front().rounds.size());
  std::printf("  %-30s %7s %9s %9s %9s %9s %10s\n", "cell", "n", "p50", "p99", "p99.9", "write p50",
              "all p50");
  for (const LatencyCell &c : cells) {
    Summary s = summarize(c.pooled());
    Summary w = summarize(c.pooled(c.writeTime));
    Summary a = summarize(c.pooled(c.allReached));
    std::printf("  %-30s %7zu %9.1f %9.1f %9.1f %9.2f %10.1f%s\n", c.label.c_str(), s.n, s.p50,
                s.p99, s.p999, w.p50, a.p50,
                c.missing ? ("  (" + std::to_string(c.missing) + " unseen)").c_str() : "");
    if (!c.toDispatch.empty())
      std::printf("  %-30s write -> dispatch p50 %.1f us, dispatch -> OnChange p50 %.1f us\n", "",
                  summarize(c.toDispatch).p50, summarize(c.reload).p50);
  }

  LatencyCell &b0 = *cellOf("B0");
  LatencyCell &b2 = *cellOf("B2");
  std::vector<double> floorP50;
  {
    auto a = perRound(b0.rounds, 0.5), b = perRound(b2.rounds, 0.5);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      floorP50.push_back(std::min(a[i], b[i]));
  }
  const std::vector<double> b0p99 = perRound(b0.rounds, 0.99);
  std::vector<Target> targets;
  auto p50Target = [&](std::size_t size, double limit) {
    LatencyCell &m = *cellOf("map-" + std::to_string(size));
    Target t;
    t.figure = "propagation p50, " + sizeName(size);
    t.measured =
        format("%.1f us vs ", summarize(m.pooled()).p50) +
        format("%.1f us", std::min(summarize(b0.pooled()).p50, summarize(b2.pooled()).p50));
    t.ratio = spread(divide(perRound(m.rounds, 0.5), floorP50));
    t.bound = format("<= %.2f x min(B0,B2)", limit);
    t.limit = limit;
    targets.push_back(t);
  };
  p50Target(100, 1.25);
  p50Target(1024, 1.25);
  p50Target(4096, 1.5);
  for (std::size_t size : kSizes) {
    LatencyCell &m = *cellOf("map-" + std::to_string(size));
    Target t;
    t.figure = "propagation p99, " + sizeName(size);
    t.measured = format("%.1f us vs ", summarize(m.pooled()).p99) +
                 format("%.1f us", summarize(b0.pooled()).p99);
    t.ratio = spread(divide(perRound(m.rounds, 0.99), b0p99));
    t.bound = "<= 2 x B0 p99";
    t.limit = 2;
    targets.push_back(t);
  }
  // Not judged: whether the datagram socket itself is the gap, and what a transport behind the
  // same platform interface could gain.
  for (const char *id : {"B0c", "B2", "B2p"}) {
    LatencyCell &c = *cellOf(id);
    Target t;
    t.figure = "transport: " + c.label + " / B0, p50";
    t.measured = format("%.1f us vs ", summarize(c.pooled()).p50) +
                 format("%.1f us", summarize(b0.pooled()).p50);
    t.ratio = spread(divide(perRound(c.rounds, 0.5), perRound(b0.rounds, 0.5)));
    t.bound = "(for the diagnosis)";
    t.judged = false;
    targets.push_back(t);
  }
  if (redis.ready())
    for (std::size_t size : kSizes) {
      LatencyCell &m = *cellOf("map-" + std::to_string(size));
      LatencyCell &r = *cellOf("redis-" + std::to_string(size));
      Target t;
      t.figure = "p50 against Redis, " + sizeName(size);
      t.measured = format("%.1f us vs ", summarize(m.pooled()).p50) +
                   format("%.1f us", summarize(r.pooled()).p50);
      t.ratio = spread(divide(perRound(m.rounds, 0.5), perRound(r.rounds, 0.5)));
      t.bound = "<= 0.3 x R p50";
      t.limit = 0.3;
      targets.push_back(t);
    }

  auto floodOf = [&](const std::string &id) -> FloodCell * {
    for (FloodCell &f : floods)
      if (f.id == id)
        return &f;
    return nullptr;
  };
  auto floodValues = [](const FloodCell &f, double FloodRound::*field) {
    std::vector<double> v;
    for (const FloodRound &r : f.rounds)
      v.push_back(r.*field);
    return v;
  };
  if (FloodCell *rf = floodOf("redis-flood")) {
    FloodCell &m1 = *floodOf("flood-1");
    Target t;
    t.figure = "write throughput, 1 reader";
    t.measured =
        format("%.0f/s vs ", spread(floodValues(m1, &FloodRound::writesPerSecond)).median) +
        format("%.0f/s", spread(floodValues(*rf, &FloodRound::writesPerSecond)).median);
    t.ratio = spread(divide(floodValues(m1, &FloodRound::writesPerSecond),
                            floodValues(*rf, &FloodRound::writesPerSecond)));
    t.bound = ">= 5 x R SET+PUBLISH";
    t.limit = 5;
    t.atMost = false;
    targets.push_back(t);
  }
  {
    FloodCell &m0 = *floodOf("flood-0");
    FloodCell &m64 = *floodOf("flood-64");
    FloodCell &st = *floodOf("sendto");
    std::vector<double> perReader;
    auto c0 = floodValues(m0, &FloodRound::costUs), c64 = floodValues(m64, &FloodRound::costUs);
    for (std::size_t i = 0; i < std::min(c0.size(), c64.size()); ++i)
      perReader.push_back((c64[i] - c0[i]) / 64.0);
    Target t;
    t.figure = "writer cost per extra reader";
    t.measured = format("%.2f us vs ", spread(perReader).median) +
                 format("%.2f us", spread(floodValues(st, &FloodRound::costUs)).median);
    t.ratio = spread(divide(perReader, floodValues(st, &FloodRound::costUs)));
    t.bound = "<= 1.5 x sendto 12 B";
    t.limit = 1.5;
    t.judged = cores >= 4;
    if (!t.judged)
      t.note = "64 readers on " + std::to_string(cores) + " cores";
    targets.push_back(t);
  }
  {
    LatencyCell &small = *cellOf("map-100");
    LatencyCell &large = *cellOf("map-65536");
    std::vector<double> memGrowth;
    for (const auto &m : memcpyRounds)
      memGrowth.push_back(m.at(65536) - m.at(100));
    std::vector<double> latencyGrowth, writeGrowth;
    auto s50 = perRound(small.rounds, 0.5), l50 = perRound(large.rounds, 0.5);
    auto sw = perRound(small.writeTime, 0.5), lw = perRound(large.writeTime, 0.5);
    for (std::size_t i = 0; i < std::min(s50.size(), l50.size()); ++i) {
      latencyGrowth.push_back(l50[i] - s50[i]);
      writeGrowth.push_back(lw[i] - sw[i]);
    }
    // Not judged: what moving 64 KB between two processes costs at least (B3 with the copies).
    std::vector<double> physical;
    {
      auto a = perRound(cellOf("B3")->rounds, 0.5), b = perRound(cellOf("B3-65536")->rounds, 0.5);
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        physical.push_back(b[i] - a[i]);
    }
    Target floor;
    floor.figure = "growth 12 B -> 64 KB, B3 with copies";
    floor.measured = format("+%.1f us vs ", spread(physical).median) +
                     format("memcpy +%.2f us", spread(memGrowth).median);
    floor.ratio = spread(divide(physical, memGrowth));
    floor.bound = "(the physical floor)";
    floor.judged = false;
    targets.push_back(floor);
    Target t;
    t.figure = "growth 100 B -> 64 KB, propagation";
    t.measured = format("+%.1f us vs ", spread(latencyGrowth).median) +
                 format("memcpy +%.2f us", spread(memGrowth).median);
    t.ratio = spread(divide(latencyGrowth, memGrowth));
    t.bound = "<= 3 x memcpy growth";
    t.limit = 3;
    targets.push_back(t);
    {
      LatencyCell &one = *cellOf("map-65536-one");
      std::vector<double> oneGrowth;
      auto o50 = perRound(one.rounds, 0.5);
      for (std::size_t i = 0; i < std::min(s50.size(), o50.size()); ++i)
        oneGrowth.push_back(o50[i] - s50[i]);
      Target o = t;
      o.figure = "growth 100 B -> 64 KB, one variable";
      o.measured = format("+%.1f us vs ", spread(oneGrowth).median) +
                   format("memcpy +%.2f us", spread(memGrowth).median);
      o.ratio = spread(divide(oneGrowth, memGrowth));
      targets.push_back(o);
    }
    Target w = t;
    w.figure = "growth 100 B -> 64 KB, writer's SetValue";
    w.measured = format("+%.1f us vs ", spread(writeGrowth).median) +
                 format("memcpy +%.2f us", spread(memGrowth).median);
    w.ratio = spread(divide(writeGrowth, memGrowth));
    targets.push_back(w);
  }

  std::printf(
      "\nWrite cost, unpaced SetValue of an existing variable (%d x %d ms; median of rounds)\n",
      options.floodRounds, options.floodMs);
  std::printf("  %-36s %11s %9s %15s %10s\n", "cell", "writes/s", "us/write", "events/write",
              "last value");
  for (const FloodCell &f : floods) {
    Spread w = spread(floodValues(f, &FloodRound::writesPerSecond));
    Spread c = spread(floodValues(f, &FloodRound::costUs));
    double emin = INFINITY, emax = 0;
    int onLast = 0, readersSeen = 0;
    for (const FloodRound &r : f.rounds) {
      emin = std::min(emin, r.eventsPerWriteMin);
      emax = std::max(emax, r.eventsPerWriteMax);
      onLast += r.onLastValue;
      readersSeen += f.readers;
    }
    std::string events = std::isfinite(emin) && f.id != "sendto"
                             ? format("%.3f", emin) + ".." + format("%.3f", emax)
                             : "-";
    std::string last = f.id.rfind("flood-", 0) == 0 && f.readers > 0
                           ? std::to_string(onLast) + "/" + std::to_string(readersSeen)
                           : "-";
    if (f.id == "sendto")
      last = format("%.1f%% full", 100 * spread(floodValues(f, &FloodRound::refusedShare)).median);
    std::printf("  %-36s %11.0f %9.2f %15s %10s\n", f.label.c_str(), w.median, c.median,
                events.c_str(), last.c_str());
  }

  std::printf("\nContention, writers on one map each setting its own variable (%d x %d ms)\n",
              options.contentionRounds, options.contentionMs);
  std::printf("  %-8s %11s %13s %13s %13s %14s\n", "writers", "writes/s", "SetValue p50", "p99",
              "p99.9", "lost updates");
  for (const ContentionCell &c : contention) {
    std::vector<double> all;
    for (const auto &r : c.rounds)
      all.insert(all.end(), r.begin(), r.end());
    Summary s = summarize(all);
    std::printf("  %-8d %11.0f %11.2f us %10.2f us %10.2f us %8d of %d\n", c.writers,
                spread(c.writesPerSecond).median, s.p50, s.p99, s.p999, c.lost, c.checked);
  }

  Summary e2eChange, e2eLabel;
  if (e2e.problem.empty()) {
    std::vector<double> a, b;
    for (const auto &r : e2e.change)
      a.insert(a.end(), r.begin(), r.end());
    for (const auto &r : e2e.label)
      b.insert(b.end(), r.begin(), r.end());
    e2eChange = summarize(a);
    e2eLabel = summarize(b);
    std::printf("\nEnd to end through two vdshost processes, us (%zu samples)\n", e2eChange.n);
    std::printf("  %-52s %9.1f p50 %9.1f p99 %9.1f p99.9\n",
                "SETVAR line written -> other host's event line read", e2eChange.p50, e2eChange.p99,
                e2eChange.p999);
    std::printf("  %-52s %9.1f p50 %9.1f p99 %9.1f p99.9\n",
                "LABEL line written -> same host's event line read", e2eLabel.p50, e2eLabel.p99,
                e2eLabel.p999);
  } else {
    std::printf("\nEnd to end through vdshost: not measured: %s\n", e2e.problem.c_str());
  }

  std::printf("\nTargets (ratio: median of per-round ratios [min, max])\n");
  std::printf("  %-42s %-30s %-24s %-22s %s\n", "figure", "measured (pooled)", "ratio", "target",
              "verdict");
  for (const Target &t : targets)
    std::printf("  %-42s %-30s %-24s %-22s %s%s\n", t.figure.c_str(), t.measured.c_str(),
                spreadText(t.ratio).c_str(), t.bound.c_str(), t.verdict().c_str(),
                t.note.empty() ? "" : (" (" + t.note + ")").c_str());

  const double seconds = static_cast<double>(now() - started) / 1e9;
  const std::string loadAfter = loadAverage();
  std::printf("\n%ld cores, load %s before and %s after, %.1f s%s\n", cores, loadBefore.c_str(),
              loadAfter.c_str(), seconds,
              run.troubles ? (", " + std::to_string(run.troubles) + " processes in trouble").c_str()
                           : "");

  // ---- JSON and the plot -----------------------------------------------------------------------
  ::mkdir(options.out.c_str(), 0755);
  std::string json = "{\n  \"cores\": " + std::to_string(cores) +
                     ",\n  \"load_before\": " + jsonText(loadBefore) +
                     ",\n  \"load_after\": " + jsonText(loadAfter) +
                     ",\n  \"seconds\": " + jsonNumber(seconds) + ",\n  \"propagation\": [\n";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const LatencyCell &c = cells[i];
    json += "    {\"id\": " + jsonText(c.id) + ", \"label\": " + jsonText(c.label) +
            ", \"size\": " + std::to_string(c.size) +
            ", \"readers\": " + std::to_string(c.readers) +
            ", \"latency\": " + jsonSummary(summarize(c.pooled())) +
            ", \"all_readers\": " + jsonSummary(summarize(c.pooled(c.allReached))) +
            ", \"write\": " + jsonSummary(summarize(c.pooled(c.writeTime))) +
            ", \"p50_per_round_us\": [";
    auto rounds = perRound(c.rounds, 0.5);
    for (std::size_t k = 0; k < rounds.size(); ++k)
      json += (k ? ", " : "") + jsonNumber(rounds[k]);
    json +=
        "], \"unseen\": " + std::to_string(c.missing) + "}" + (i + 1 < cells.size() ? ",\n" : "\n");
  }
  json += "  ],\n  \"memcpy_us\": {";
  {
    bool first = true;
    for (std::size_t size : kSizes) {
      std::vector<double> v;
      for (const auto &m : memcpyRounds)
        v.push_back(m.at(size));
      json += (first ? "" : ", ") + jsonText(std::to_string(size)) + ": " +
              jsonNumber(spread(v).median);
      first = false;
    }
  }
  json += "},\n  \"write_cost\": [\n";
  for (std::size_t i = 0; i < floods.size(); ++i) {
    const FloodCell &f = floods[i];
    json += "    {\"id\": " + jsonText(f.id) + ", \"label\": " + jsonText(f.label) +
            ", \"others\": " + std::to_string(f.readers) + ", \"writes_per_s\": " +
            jsonSpread(spread(floodValues(f, &FloodRound::writesPerSecond))) +
            ", \"us_per_write\": " + jsonSpread(spread(floodValues(f, &FloodRound::costUs))) +
            ", \"events_per_write_min\": " +
            jsonSpread(spread(floodValues(f, &FloodRound::eventsPerWriteMin))) + "}" +
            (i + 1 < floods.size() ? ",\n" : "\n");
  }
  json += "  ],\n  \"contention\": [\n";
  for (std::size_t i = 0; i < contention.size(); ++i) {
    const ContentionCell &c = contention[i];
    std::vector<double> all;
    for (const auto &r : c.rounds)
      all.insert(all.end(), r.begin(), r.end());
    json += "    {\"writers\": " + std::to_string(c.writers) +
            ", \"setvalue\": " + jsonSummary(summarize(all)) +
            ", \"writes_per_s\": " + jsonNumber(spread(c.writesPerSecond).median) +
            ", \"lost\": " + std::to_string(c.lost) +
            ", \"checked\": " + std::to_string(c.checked) + "}" +
            (i + 1 < contention.size() ? ",\n" : "\n");
  }
  json += "  ],\n  \"end_to_end\": {\"problem\": " + jsonText(e2e.problem) +
          ", \"setvar_to_event\": " + jsonSummary(e2eChange) +
          ", \"label_round_trip\": " + jsonSummary(e2eLabel) + "},\n  \"targets\": [\n";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target &t = targets[i];
    json += "    {\"figure\": " + jsonText(t.figure) + ", \"measured\": " + jsonText(t.measured) +
            ", \"ratio\": " + jsonSpread(t.ratio) + ", \"target\": " + jsonText(t.bound) +
            ", \"verdict\": " + jsonText(t.verdict()) + "}" +
            (i + 1 < targets.size() ? ",\n" : "\n");
  }
  json += "  ]\n}\n";
  const std::string jsonPath = options.out + "/results.json";
  if (std::FILE *f = std::fopen(jsonPath.c_str(), "w")) {
    std::fputs(json.c_str(), f);
    std::fclose(f);
    std::printf("figures: %s\n", jsonPath.c_str());
  }

  if (std::system("command -v gnuplot >/dev/null 2>&1") == 0) {
    const std::string sizes = options.out + "/by-size.dat";
    const std::string readers = options.out + "/by-readers.dat";
    if (std::FILE *f = std::fopen(sizes.c_str(), "w")) {
      std::fprintf(f, "# size map_p50 map_p99 redis_p50 b0_p50 b2_p50\n");
      for (std::size_t size : kSizes) {
        Summary m = summarize(cellOf("map-" + std::to_string(size))->pooled());
        LatencyCell *r = cellOf("redis-" + std::to_string(size));
        std::fprintf(f, "%zu %.2f %.2f %.2f %.2f %.2f\n", size, m.p50, m.p99,
                     r ? summarize(r->pooled()).p50 : NAN, summarize(b0.pooled()).p50,
                     summarize(b2.pooled()).p50);
      }
      std::fclose(f);
    }
    if (std::FILE *f = std::fopen(readers.c_str(), "w")) {
      std::fprintf(f, "# readers p50 p99 all_p50\n");
      for (int n : kReaderCounts) {
        LatencyCell *c = cellOf(n == 1 ? "map-1024" : "map-1024-r" + std::to_string(n));
        Summary s = summarize(c->pooled());
        std::fprintf(f, "%d %.2f %.2f %.2f\n", n, s.p50, s.p99,
                     summarize(c->pooled(c->allReached)).p50);
      }
      std::fclose(f);
    }
    const std::string script = options.out + "/plot.gp";
    if (std::FILE *f = std::fopen(script.c_str(), "w")) {
      std::fprintf(
          f,
          "set terminal svg size 1100,460 dynamic font 'sans,11'\n"
          "set output '%s/latency.svg'\n"
          "set multiplot layout 1,2 title 'One change, SetValue to OnChange (%ld cores)'\n"
          "set logscale x 2\nset logscale y\nset grid\nset key top left\n"
          "set ylabel 'latency, us'\n"
          "set xlabel 'map size, bytes'\nset title 'against map size'\n"
          "plot '%s' u 1:2 w lp pt 7 ps 0.5 t 'map p50', '' u 1:3 w lp pt 7 ps 0.5 t 'map p99',"
          " '' u 1:4 w lp pt 5 ps 0.5 t 'Redis p50', '' u 1:5 w l lw 2 t 'B0 p50',"
          " '' u 1:6 w l lw 2 t 'B2 p50'\n"
          "set xlabel 'readers (1 KB map)'\nset title 'against readers'\n"
          "plot '%s' u 1:2 w lp pt 7 ps 0.5 t 'p50, each reader',"
          " '' u 1:3 w lp pt 7 ps 0.5 t 'p99, each reader',"
          " '' u 1:4 w lp pt 7 ps 0.5 t 'p50, until every reader'\n"
          "unset multiplot\n",
          options.out.c_str(), cores, sizes.c_str(), readers.c_str());
      std::fclose(f);
      if (std::system(("gnuplot '" + script + "'").c_str()) == 0)
        std::printf("plot: %s/latency.svg\n", options.out.c_str());
    }
  }
  return 0;
}

} // namespace
} // namespace bench

int main(int argc, char **argv) {
  bench::Args args(argc, argv);
  if (args.has("role"))
    return bench::runRole(args);
  bench::Options options;
  options.out = args.text("out", options.out);
  options.phases = args.text("phases", options.phases);
  options.breakdown = args.has("breakdown");
  options.cells = args.text("cells");
  options.alt = args.text("alt");
  if (args.has("rounds"))
    options.latencyRounds = static_cast<int>(args.number("rounds"));
  if (args.has("quick")) { // a short run while working on the harness; its figures prove nothing
    options.latencyRounds = 2;
    options.samplesPerRound = 200;
    options.floodRounds = 1;
    options.floodMs = 200;
    options.contentionRounds = 1;
    options.contentionMs = 150;
    options.endToEndRounds = 1;
    options.endToEndPerRound = 200;
  }
  try {
    return bench::runAll(options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}
