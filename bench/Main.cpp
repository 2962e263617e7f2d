// quendar_bench: the benchmark of one change's road from SetValue in one process to OnChange in
// another, beside the floors of the operating system and a Redis peer, all in one run with rounds
// interleaved. Started without a role it plans the run, starts itself again for every writer,
// reader and peer, and prints the figures with their ratios against the targets; with --role it is
// one of those processes. The session is private: a fresh 0700 XDG_RUNTIME_DIR for this run only.
#include "bench/BridgePhase.h"
#include "bench/Peers.h"
#include "bench/Phases.h"
#include "bench/Plan.h"
#include "bench/Report.h"
#include "bench/Run.h"
#include "bench/Shared.h"
#include "bench/Targets.h"

#include <cstdio>
#include <exception>
#include <memory>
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
  if (!run.cores().canPin())
    std::printf("one core only: nothing is pinned, and the transport figures are not judged\n");
  RedisServer redis(run.dir(), run.cores().server());
  results.redis = redis.ready();
  if (!redis.ready())
    std::printf("redis-server did not start: the Redis figures are left out\n");
  std::unique_ptr<RoudiServer> roudi;
  if (!peerBuilt("I")) {
    results.peerProblems.push_back("I: " + peerMissing("I"));
  } else if (options.has("latency") || options.has("flood")) {
    roudi = std::make_unique<RoudiServer>(run.dir(), run.cores().server());
    results.iceoryx = roudi->ready();
    if (!roudi->ready())
      results.peerProblems.push_back("I: " + roudi->problem());
  }
  if (!peerBuilt("Z"))
    results.peerProblems.push_back("Z: " + peerMissing("Z"));
  results.zeromq = peerBuilt("Z");
  for (const std::string &problem : results.peerProblems)
    std::printf("peer left out, %s\n", problem.c_str());
  std::fflush(stdout);
  planCells(results, options);

  for (int round = 0; options.has("latency") && round < options.latencyRounds; ++round) {
    progress("propagation", round, options.latencyRounds);
    for (LatencyCell &cell : results.cells)
      if (options.runsCell(cell.id))
        runLatency(run, cell, options.samplesPerRound, &redis, options.breakdown);
    results.memcpyRounds.push_back(memcpyCosts());
  }

  for (int round = 0; options.has("flood") && round < options.floodRounds; ++round) {
    progress("write cost", round, options.floodRounds);
    for (FloodCell &f : results.floods) {
      if (f.id == "redis-flood")
        f.rounds.push_back(runRedisFlood(run, redis, options.floodMs));
      else if (f.id == "sendto")
        f.rounds.push_back(runSendtoFlood(run, options.floodMs));
      else if (!f.peer.empty())
        f.rounds.push_back(runPeerFlood(run, f.peer, f.readers, options.floodMs, f.awake));
      else
        f.rounds.push_back(runMapFlood(run, f.readers, options.floodMs, f.awake));
    }
  }
  roudi.reset(); // stopped before the phases that do not need it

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

  std::printf("load: %d writers pumping for %d ms at a vdshost that answers input\n", kLoadWriters,
              options.loadMs);
  std::fflush(stdout);
  if (options.has("load"))
    runLoad(run, results.load, options);
  else
    results.load.problem = "left out of this run";

  if (options.has("bridge"))
    runBridgePhase(run, redis, options);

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
