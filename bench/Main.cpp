// quendar_bench: the benchmark of one change's road from SetValue in one process to OnChange in
// another, beside the floors of the operating system and a Redis peer, all in one run with rounds
// interleaved. Started without a role it plans the run, starts itself again for every writer,
// reader and peer, and prints the figures with their ratios against the targets; with --role it is
// one of those processes. The session is private: a fresh 0700 XDG_RUNTIME_DIR for this run only.
#include "bench/BridgePhase.h"
#include "bench/NetworkPhase.h"
#include "bench/Peers.h"
#include "bench/Phases.h"
#include "bench/Plan.h"
#include "bench/Report.h"
#include "bench/Run.h"
#include "bench/Shared.h"
#include "bench/Targets.h"

#include <algorithm>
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

// What a phase's round works on: the run, its results so far, and the servers of the peers.
struct Stage {
  Run &run;
  Results &results;
  const Options &options;
  RedisServer &redis;
};

// A phase: its word in --phases, the line that says it runs (with its round when it has rounds),
// how many rounds it has (none: it runs once), whether it needs iceoryx's daemon (which is stopped
// before the first phase that does not), what one round of its cells does, and what its results
// say when the run leaves it out (nothing when null).
struct Phase {
  const char *name;
  std::string (*title)(const Options &options);
  int Options::*rounds;
  bool iceoryx;
  void (*round)(Stage &stage);
  void (*leftOut)(Results &results);
};

const Phase kPhases[] = {
    {"latency", [](const Options &) -> std::string { return "propagation"; },
     &Options::latencyRounds, true,
     [](Stage &s) {
       for (LatencyCell &cell : s.results.cells) {
         if (cell.turnsWith.empty()) {
           if (s.options.runsCell(cell.id))
             runLatency(s.run, cell, s.options.samplesPerRound, &s.redis, s.options.breakdown);
           continue;
         }
         // A pair in turns runs once, at the first of the two, when either is asked for.
         LatencyCell *other = s.results.cell(cell.turnsWith);
         if (other && other > &cell &&
             (s.options.runsCell(cell.id) || s.options.runsCell(other->id)))
           runInTurns(s.run, cell, *other, s.options.samplesPerRound);
       }
       s.results.memcpyRounds.push_back(memcpyCosts());
       s.results.compareCopyRounds.push_back(compareAndCopyCost(65536));
     },
     nullptr},
    {"flood", [](const Options &) -> std::string { return "write cost"; }, &Options::floodRounds,
     true,
     [](Stage &s) {
       for (FloodCell &cell : s.results.floods)
         runFlood(s.run, cell, s.redis, s.options.floodMs);
     },
     nullptr},
    {"flat", [](const Options &) -> std::string { return "flat cost"; }, &Options::flatRounds,
     false,
     [](Stage &s) {
       for (LatencyCell &cell : s.results.flat)
         if (s.options.runsCell(cell.id))
           runLatency(s.run, cell, s.options.samplesPerRound, nullptr, false);
       s.results.flatTailMove.push_back(memmoveCost(kFlatVars[std::size(kFlatVars) - 1] * 42 / 2));
       s.results.flatCompare.push_back(memcmpCost(kFlatVars[std::size(kFlatVars) - 1] * 42));
       for (std::size_t lines : kLoadLines)
         s.results.loads.push_back(runQuendarLoad(s.run, lines));
     },
     nullptr},
    {"contention", [](const Options &) -> std::string { return "contention"; },
     &Options::contentionRounds, false,
     [](Stage &s) {
       for (ContentionCell &cell : s.results.contention)
         runContention(s.run, cell, s.options.contentionMs);
     },
     nullptr},
    {"e2e", [](const Options &) -> std::string { return "end to end through vdshost"; }, nullptr,
     false, [](Stage &s) { runEndToEnd(s.run, s.results.e2e, s.options); },
     [](Results &results) { results.e2e.problem = "left out of this run"; }},
    {"load",
     [](const Options &options) {
       return "load: " + std::to_string(kLoadWriters) + " writers pumping for " +
              std::to_string(options.loadMs) + " ms at a vdshost that answers input";
     },
     nullptr, false, [](Stage &s) { runLoad(s.run, s.results.load, s.options); },
     [](Results &results) { results.load.problem = "left out of this run"; }},
    // It says itself which round it is in, and why it is left out.
    {"bridge", nullptr, nullptr, false, [](Stage &s) { runBridgePhase(s.run, s.redis, s.options); },
     nullptr},
    {"network",
     [](const Options &options) {
       return "network: the bridge across a test network, " +
              std::to_string(options.networkRounds) + " changes and " +
              std::to_string(options.networkHeals) + " partitions at each delay";
     },
     nullptr, false, [](Stage &s) { runNetworkPhase(s.run, s.results.network, s.options); },
     [](Results &results) { results.network.problem = "left out of this run"; }},
};

void say(const std::string &line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One run of the whole plan: its targets with their verdicts.
std::vector<Target> runOnce(const Options &options) {
  const std::uint64_t started = now();
  Run run;
  Results results;
  results.cores = static_cast<long>(run.cores().order.size());
  results.loadBefore = loadAverage();
  std::printf("quendar bench: %ld cores, load %s, private session %s\n", results.cores,
              results.loadBefore.c_str(), run.dir().c_str());
  results.placement = run.cores().describe();
  std::printf("placement: %s\n", results.placement.c_str());
  if (!run.cores().canPin())
    std::printf("one core only: nothing is pinned, and the transport figures are not judged\n");
  RedisServer redis(run.dir(), run.cores().server(),
                    options.wine.empty() || !options.has("bridge") ? 0 : freeLoopbackPort());
  results.redis = redis.ready();
  if (!redis.ready())
    std::printf("redis-server did not start: the Redis figures are left out\n");
  std::unique_ptr<RoudiServer> roudi;
  if (!peerBuilt("I")) {
    results.peerProblems.push_back("I: " + peerMissing("I"));
  } else if (std::any_of(std::begin(kPhases), std::end(kPhases), [&](const Phase &phase) {
               return phase.iceoryx && options.has(phase.name);
             })) {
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

  Stage stage{run, results, options, redis};
  for (const Phase &phase : kPhases) {
    if (!phase.iceoryx)
      roudi.reset();
    const bool runs = options.has(phase.name);
    if (!phase.rounds) {
      if (phase.title)
        say(phase.title(options));
      if (runs)
        phase.round(stage);
      else if (phase.leftOut)
        phase.leftOut(results);
      continue;
    }
    const int rounds = options.*phase.rounds;
    for (int round = 0; runs && round < rounds; ++round) {
      say(phase.title(options) + " round " + std::to_string(round + 1) + "/" +
          std::to_string(rounds));
      phase.round(stage);
    }
  }

  printFigures(results, options);
  const std::vector<Target> targets = judge(results);
  results.seconds = static_cast<double>(now() - started) / 1e9;
  results.loadAfter = loadAverage();
  results.troubles = run.troubles;
  printTargets(results, targets);
  writeJson(results, targets, options);
  writePlot(results, options);
  return targets;
}

// --repeat N: the whole plan N times; a target whose verdicts differ between the runs is flaky.
int runAll(const Options &options) {
  std::vector<std::vector<Target>> runs;
  for (int k = 0; k < options.repeat; ++k) {
    Options run = options;
    if (options.repeat > 1) {
      std::printf("\n==== run %d of %d\n", k + 1, options.repeat);
      run.json = "results-" + std::to_string(k + 1) + ".json";
    }
    runs.push_back(runOnce(run));
  }
  if (runs.size() < 2)
    return 0;
  // A target is flaky when two runs that judged it gave it different verdicts; one that a run
  // could not judge (too few cores or samples there) is not held against the others.
  std::printf("\nVerdicts of %zu runs\n", runs.size());
  int flaky = 0, compared = 0, contradicted = 0;
  for (const Target &first : runs.front()) {
    std::string verdicts, judged;
    int judgedRuns = 0;
    bool agree = true, passed = false, missed = false;
    for (const std::vector<Target> &run : runs) {
      const auto t = std::find_if(run.begin(), run.end(),
                                  [&](const Target &x) { return x.figure == first.figure; });
      const std::string v = t == run.end() ? "absent" : t->verdict();
      if (t != run.end() && t->judged) {
        agree = agree && (judged.empty() || v == judged);
        passed = passed || v == "PASS";
        missed = missed || v == "MISS";
        judged = v;
        ++judgedRuns;
      }
      verdicts += (verdicts.empty() ? "" : " | ") + v;
    }
    if (judgedRuns < 2)
      continue;
    ++compared;
    if (!agree)
      ++flaky;
    if (passed && missed)
      ++contradicted;
    std::printf("  %-46s %-8s %s\n", first.figure.c_str(), agree ? "agree" : "FLAKY",
                verdicts.c_str());
  }
  // A verdict against "within noise" is a machine that could not tell once; PASS against MISS is
  // a verdict that cannot be trusted.
  std::printf("%d of %d targets judged in two runs or more flaky, %d of them PASS in one run and "
              "MISS in another\n",
              flaky, compared, contradicted);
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
