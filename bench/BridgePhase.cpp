// The bridge phase: one change's road from SetValue on one "machine" (a session directory) through
// its `quendar bridge`, Redis and the other machine's bridge to OnChange there, beside Redis
// pub/sub alone and the local road (one reader, 100 B), all three in each round of one run.
#include "bench/BridgePhase.h"

#include "bench/Roles.h"

#include "platform/Library.h"
#include "platform/MessageLoop.h"
#include "sharemap/Participant.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <sys/stat.h>

namespace bench {
namespace {

// Paced as the other cells are, so that the three are measured alike.
constexpr std::uint64_t kBridgePaceNs = 200000;
// Under Wine a change's round trip takes milliseconds: paced wider, so that each is timed on its
// own and not behind the ones before it.
constexpr std::uint64_t kWinePaceNs = 5000000;

// A participant on one machine: the session of `--session`, the map of `--map`.
struct Machine {
  std::unique_ptr<sharemap::Participant> core;
  TRkShareMap *map = nullptr;
  explicit Machine(const Args &args) {
    // Before the first platform call: the session is this machine's.
    setenv("XDG_RUNTIME_DIR", args.text("session").c_str(), 1);
    core = std::make_unique<sharemap::Participant>(
        sharemap::ParticipantOptions{.mapName = args.text("map")});
    map = &core->map();
  }
};

// On machine A, beside its bridge: sets seq `--count` times, paced, once the reader is there.
int bridgeWriter(const Args &args, Shared &sh) {
  Machine m(args);
  m.core->join();
  sh.ready.fetch_add(1);
  runLoop([&] { return sh.go.load() != 0 || sh.stop.load() != 0; }, 1);
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  Pacer pacer(args.number("pace", kBridgePaceNs));
  for (std::uint64_t seq = 0; seq < count && sh.stop.load() == 0; ++seq) {
    platform::dispatchPendingMessages();
    pacer.wait();
    sh.sent[seq] = now();
    m.map->SetValue("seq", seqValue(seq));
    sh.sentEnd[seq] = now();
  }
  runLoop([&] { return sh.finished.load() >= 1 || sh.stop.load() != 0; }, 1);
  return 0;
}

// On machine B, beside its bridge: stamps each OnChange with the sequence number it finds in
// `--watch` (seq; echo for the answers of a machine B under Wine, read back on machine A).
int bridgeReader(const Args &args, Shared &sh) {
  Machine m(args);
  const std::uint64_t count = args.number("count");
  const std::string watched = args.text("watch", "seq");
  bool sawLast = false;
  m.map->OnChange = [&](vcl::TObject *) {
    const std::uint64_t t = now();
    const std::string value = m.map->GetValue(watched);
    std::uint64_t seq = 0;
    if (!parseSeq(value.data(), value.size(), seq) || seq >= kMaxSeq)
      return;
    if (sh.received[0][seq] == 0)
      sh.received[0][seq] = t;
    sawLast = sawLast || seq + 1 == count;
  };
  m.core->join();
  sh.ready.fetch_add(1);
  runLoop([&] { return sawLast || sh.stop.load() != 0; }, 100);
  sh.finished.fetch_add(1);
  return 0;
}

// `quendar bridge` on one machine, in step with Redis once started; on the cores of `cpus` (those
// of its machine's script) when not empty. With a `wine` runner, the Windows build's quendar.exe
// in the folder `windows`, on Redis's loopback port.
class BridgeProcess {
public:
  BridgeProcess(const std::string &session, const std::string &map, const RedisServer &redis,
                const std::string &cpus, const std::string &windows = {}) {
    platform::Error error;
    // The child takes the spawning thread's cores: pin this thread for the moment of the spawn.
    cpu_set_t before;
    const bool pinned =
        !cpus.empty() && sched_getaffinity(0, sizeof before, &before) == 0 && pinTo(cpus);
    process_ =
        windows.empty()
            ? platform::ChildProcess::spawn({platform::executableDirectory() + "/quendar", "bridge",
                                             map, "--redis", "unix:" + redis.socket(), "--create"},
                                            {{"XDG_RUNTIME_DIR", session}}, &error)
            : platform::ChildProcess::spawn(
                  {QUENDAR_WINE_RUN, windows + "/quendar.exe", "bridge", map, "--redis",
                   "127.0.0.1:" + std::to_string(redis.loopbackPort()), "--create"},
                  // Its lines as they come, not once it has ended.
                  {{"QUENDAR_WINE_LIVE_STDERR", "1"}}, &error);
    if (pinned)
      sched_setaffinity(0, sizeof before, &before);
    if (!process_)
      throw std::runtime_error("cannot start quendar bridge: " + error.text());
    std::string line;
    while (process_.readErrorLine(line, 20000))
      if (line.find("in step") != std::string::npos)
        return;
    throw std::runtime_error("quendar bridge did not get in step with Redis: " + line);
  }
  ~BridgeProcess() {
    ::kill(process_.pid(), SIGTERM);
    process_.wait(5000);
  }

private:
  platform::ChildProcess process_;
};

std::string machineDirectory(Run &run, const char *name) {
  const std::string dir = run.dir() + "/" + name;
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

void runBridgeCell(Run &run, const RedisServer &redis, std::size_t count,
                   std::vector<std::vector<double>> &rounds) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string a = machineDirectory(run, "machine-a");
  const std::string b = machineDirectory(run, "machine-b");
  const std::string map = run.uniqueName("bridged");
  const std::string n = std::to_string(count);
  // Each machine's bridge shares the cores of its script, as on a machine of its own.
  BridgeProcess bridgeA(a, map, redis, run.cores().writer());
  BridgeProcess bridgeB(b, map, redis, run.cores().reader(0));
  std::vector<platform::ChildProcess> readers;
  readers.push_back(run.spawn("bridge-reader", {"--session", b, "--map", map, "--count", n},
                              run.cores().reader(0)));
  platform::ChildProcess writer = run.spawn(
      "bridge-writer", {"--session", a, "--map", map, "--count", n}, run.cores().writer());
  if (!run.waitFor([&] { return sh.ready.load() >= 2; }, 20000))
    throw std::runtime_error("bridge cell: the writer and reader did not get ready");
  sh.go.store(1);
  run.finish(writer, readers, "bridge");
  std::vector<double> latency;
  for (std::size_t seq = kWarmup; seq < count; ++seq)
    if (sh.sent[seq] != 0 && sh.received[0][seq] >= sh.sent[seq])
      latency.push_back(static_cast<double>(sh.received[0][seq] - sh.sent[seq]) / 1000.0);
  rounds.push_back(std::move(latency));
}

// Machine B under Wine: its bridge and an echo of each change (bench/WineEcho.cpp) there; the
// writer and a reader of the echoes on machine A. Each sample is half the round trip, so that it
// stands beside the one-way cells, timed on one clock.
void runWineBridgeCell(Run &run, const RedisServer &redis, const std::string &windows,
                       std::size_t count, std::vector<std::vector<double>> &rounds) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string a = machineDirectory(run, "machine-a");
  const std::string map = run.uniqueName("wine");
  const std::string n = std::to_string(count);
  BridgeProcess bridgeA(a, map, redis, run.cores().writer());
  BridgeProcess bridgeB({}, map, redis, {}, windows);
  platform::Error error;
  platform::ChildProcess echo = platform::ChildProcess::spawn(
      {QUENDAR_WINE_RUN, windows + "/quendar_bench_echo.exe", map}, {}, &error);
  std::string line;
  if (!echo || !echo.readLine(line, 30000) || line != "ready")
    throw std::runtime_error("the echo under Wine did not start" +
                             (echo ? std::string() : ": " + error.text()));
  std::vector<platform::ChildProcess> readers;
  readers.push_back(run.spawn("bridge-reader",
                              {"--session", a, "--map", map, "--count", n, "--watch", "echo"},
                              run.cores().reader(0)));
  platform::ChildProcess writer =
      run.spawn("bridge-writer",
                {"--session", a, "--map", map, "--count", n, "--pace", std::to_string(kWinePaceNs)},
                run.cores().writer());
  if (!run.waitFor([&] { return sh.ready.load() >= 2; }, 20000))
    throw std::runtime_error("wine cell: the writer and reader did not get ready");
  sh.go.store(1);
  run.finish(writer, readers, "bridge-wine");
  echo.closeInput();
  echo.wait(5000);
  std::vector<double> latency;
  for (std::size_t seq = kWarmup; seq < count; ++seq)
    if (sh.sent[seq] != 0 && sh.received[0][seq] >= sh.sent[seq])
      latency.push_back(static_cast<double>(sh.received[0][seq] - sh.sent[seq]) / 2000.0);
  rounds.push_back(std::move(latency));
}

} // namespace

std::span<const Role> bridgeRoles() {
  static const Role roles[] = {{"bridge-writer", bridgeWriter, "session map count pace"},
                               {"bridge-reader", bridgeReader, "session map count watch"}};
  return roles;
}

void runBridgePhase(Run &run, const RedisServer &redis, const Options &options) {
  if (!redis.ready()) {
    std::printf("bridge: left out, redis-server did not start\n");
    return;
  }
  LatencyCell local("bridge-L", "L map, 1 reader, 100 B", Kind::Map, 100, 1);
  LatencyCell pubsub("bridge-R", "R Redis pub/sub, 100 B", Kind::Redis, 100, 1);
  std::vector<std::vector<double>> bridged;
  const int rounds = options.latencyRounds;
  for (int round = 0; round < rounds; ++round) {
    std::printf("bridge round %d/%d\n", round + 1, rounds);
    std::fflush(stdout);
    try {
      runLatency(run, local, options.samplesPerRound, &redis, false);
      runLatency(run, pubsub, options.samplesPerRound, &redis, false);
      if (const std::string &why = pubsub.unplaced.empty() ? local.unplaced : pubsub.unplaced;
          !why.empty()) {
        std::printf("bridge: left out, %s\n", why.c_str());
        return;
      }
      if (options.wine.empty())
        runBridgeCell(run, redis, options.samplesPerRound, bridged);
      else
        runWineBridgeCell(run, redis, options.wine, options.samplesPerRound, bridged);
    } catch (const std::exception &error) {
      std::printf("bridge: left out, %s\n", error.what());
      ++run.troubles;
      return;
    }
  }
  const std::vector<double> l = local.pooled(), r = pubsub.pooled(),
                            m = LatencyCell::pooled(bridged);
  // The target, round by round: M / (1.5 R + 2 L) at p50 and at p99 of the same round.
  std::vector<double> ratio50, ratio99;
  for (std::size_t i = 0; i < bridged.size(); ++i) {
    const Summary mi = summarize(bridged[i]), ri = summarize(pubsub.rounds[i]),
                  li = summarize(local.rounds[i]);
    ratio50.push_back(mi.p50 / (1.5 * ri.p50 + 2 * li.p50));
    ratio99.push_back(mi.p99 / (1.5 * ri.p99 + 2 * li.p99));
  }
  std::printf("\nMachine to machine through two bridges (us; pooled over %d rounds; each machine's "
              "bridge on its script's core)\n",
              rounds);
  std::printf("  %-48s %6s %9s %9s\n", "cell", "n", "p50", "p99");
  auto row = [](const std::string &label, const std::vector<double> &sample) {
    const Summary s = summarize(sample);
    std::printf("  %-48s %6zu %9.1f %9.1f\n", label.c_str(), s.n, s.p50, s.p99);
  };
  row(options.wine.empty() ? "M SetValue on A -> bridge, Redis, bridge -> B"
                           : "M A -> B under Wine -> A, half the round trip",
      m);
  row(pubsub.label, r);
  row(local.label, l);
  if (!options.wine.empty()) {
    // Wine's messages and waits cost what Windows' do not: the figure is for reading only.
    std::printf("  machine B under Wine (%s): reported, not judged\n", options.wine.c_str());
    std::fflush(stdout);
    return;
  }
  for (const auto &[what, ratios] : {std::pair{"p50", ratio50}, std::pair{"p99", ratio99}}) {
    const Spread s = spread(ratios);
    std::printf("  target M %s <= 1.5 x R + 2 x L: ratio %.2f (rounds %.2f..%.2f), %s\n", what,
                s.median, s.min, s.max, s.median <= 1.0 ? "met" : "missed");
  }
  std::fflush(stdout);
}

} // namespace bench
