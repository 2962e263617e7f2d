// quendar_bench: the benchmark of one change's road from SetValue in one process to OnChange in
// another, beside the floors of the operating system and a Redis peer, all in one run with rounds
// interleaved. Started without a role it plans the run, starts itself again for every writer,
// reader and peer, and prints the figures with their ratios against the targets; with --role it is
// one of those processes. The session is private: a fresh 0700 XDG_RUNTIME_DIR for this run only.
#include "bench/Phases.h"
#include "bench/Plan.h"
#include "bench/Report.h"
#include "bench/Run.h"
#include "bench/Shared.h"
#include "bench/Targets.h"

#include <cstdio>
#include <exception>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace bench {
namespace {

std::string loadAverage() {
  std::string text;
  if (std::FILE *f = std::fopen("/proc/loadavg", "r")) {
    char buffer[64] = {};
    if (std::fgets(buffer, sizeof buffer, f))
      text = buffer;
    std::fclose(f);
  }
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// The cores this run may use (a CPU set or a container may give fewer than the machine has).
long usableCores() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    cores = CPU_COUNT(&allowed);
  return cores;
}

void progress(const char *what, int round, int rounds) {
  std::printf("%s round %d/%d\n", what, round + 1, rounds);
  std::fflush(stdout);
}

int runAll(const Options &options) {
  const std::uint64_t started = now();
  Run run;
  Results results;
  results.cores = usableCores();
  results.loadBefore = loadAverage();
  std::printf("quendar bench: %ld cores, load %s, private session %s\n", results.cores,
              results.loadBefore.c_str(), run.dir().c_str());
  RedisServer redis(run.dir());
  results.redis = redis.ready();
  if (!redis.ready())
    std::printf("redis-server did not start: the Redis figures are left out\n");
  std::fflush(stdout);

  // Propagation: the baselines, then every map size beside Redis carrying the same text, then
  // more readers; all in one round, round after round.
  std::vector<LatencyCell> &cells = results.cells;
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

  for (int round = 0; options.has("latency") && round < options.latencyRounds; ++round) {
    progress("propagation", round, options.latencyRounds);
    for (LatencyCell &cell : cells)
      if (options.runsCell(cell.id))
        runLatency(run, cell, options.samplesPerRound, &redis, options.breakdown);
    results.memcpyRounds.push_back(memcpyCosts());
  }

  std::vector<FloodCell> &floods = results.floods;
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
    progress("write cost", round, options.floodRounds);
    for (FloodCell &f : floods) {
      if (f.id == "redis-flood")
        f.rounds.push_back(runRedisFlood(run, redis, options.floodMs));
      else if (f.id == "sendto")
        f.rounds.push_back(runSendtoFlood(run, options.floodMs));
      else
        f.rounds.push_back(runMapFlood(run, f.readers, options.floodMs));
    }
  }

  for (int w : kContenders)
    results.contention.push_back({w, {}, {}, 0, 0});
  for (int round = 0; options.has("contention") && round < options.contentionRounds; ++round) {
    progress("contention", round, options.contentionRounds);
    for (ContentionCell &c : results.contention)
      runContention(run, c, options.contentionMs);
  }

  std::printf("end to end through vdshost\n");
  std::fflush(stdout);
  if (options.has("e2e"))
    runEndToEnd(run, results.e2e, options);
  else
    results.e2e.problem = "left out of this run";

  printFigures(results, options);
  const std::vector<Target> targets = judge(results);
  results.seconds = static_cast<double>(now() - started) / 1e9;
  results.loadAfter = loadAverage();
  results.troubles = run.troubles;
  printTargets(results, targets);
  writeJson(results, targets, options);
  writePlot(results, options);
  return 0;
}

} // namespace
} // namespace bench

int main(int argc, char **argv) {
  bench::Args args(argc, argv);
  if (args.has("role"))
    return bench::runRole(args);
  bench::Options options;
  bool help = false;
  if (!bench::parseOptions(args, options, help))
    return 2;
  if (help) {
    bench::printHelp();
    return 0;
  }
  try {
    return bench::runAll(options);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}
