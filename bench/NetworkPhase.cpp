// The network phase: network_figures, built beside the harness, makes the namespaces, the delayed
// links, Redis, two bridges and their scripts, each on a core it is given, and prints one line a
// figure; the harness pins it to its own core and reads them.
#include "bench/NetworkPhase.h"

#include "bench/Shared.h"

#include "platform/ChildProcess.h"
#include "platform/Library.h"

#include <cmath>
#include <cstdio>
#include <sched.h>
#include <sstream>

namespace bench {
namespace {

// Redis, two bridges, three scripts and the round-trip probe, each on a core of its own, and
// network_figures itself on the harness's.
constexpr std::size_t kNetworkProcesses = 7;

} // namespace

void runNetworkPhase(Run &run, Network &network, const Options &options) {
  const std::uint64_t started = now();
  const Cores &cores = run.cores();
  if (cores.order.size() < kNetworkProcesses + 1) {
    network.problem = std::to_string(kNetworkProcesses) + " processes and the harness need " +
                      std::to_string(kNetworkProcesses + 1) + " cores, " +
                      std::to_string(cores.order.size()) + " there";
    std::printf("network: left out, %s\n", network.problem.c_str());
    return;
  }
  // The writer's and the servers' cores, then the readers' but the last (the harness's).
  std::string list;
  for (std::size_t i = 0; i < kNetworkProcesses; ++i)
    list += (i ? "," : "") + std::to_string(cores.order[i]);
  const std::string harness = std::to_string(cores.order.back());
  std::vector<std::string> argv{platform::executableDirectory() + "/network_figures",
                                std::to_string(options.networkRounds)};
  for (const int delay : kNetworkDelays)
    argv.push_back(std::to_string(delay));
  for (const std::string &word :
       {std::string("--cores"), list, std::string("--heals"), std::to_string(options.networkHeals),
        std::string("--cut-ms"), std::to_string(options.networkCutMs)})
    argv.push_back(word);
  platform::Error error;
  // The child takes the spawning thread's cores: pin this thread for the moment of the spawn.
  cpu_set_t before;
  const bool pinned = sched_getaffinity(0, sizeof before, &before) == 0 && pinTo(harness);
  platform::ChildProcess child = platform::ChildProcess::spawn(argv, {}, &error);
  if (pinned)
    sched_setaffinity(0, sizeof before, &before);
  if (!child) {
    network.problem = "cannot start network_figures: " + error.text();
    std::printf("network: left out, %s\n", network.problem.c_str());
    return;
  }
  // Each line as it comes (its table too), within a bound far beyond the phase's length.
  std::string line;
  while (child.readLine(line, 120000)) {
    std::printf("  %s\n", line.c_str());
    std::fflush(stdout);
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "m") {
      NetworkDelay d;
      words >> d.delayMs >> d.m50 >> d.m99 >> d.r50 >> d.r99 >> d.l50 >> d.l99;
      if (words)
        network.delays.push_back(d);
    } else if (kind == "heal") {
      NetworkHeal h;
      words >> h.delayMs >> h.cutMs >> h.backMs >> h.convergedMs >> h.r50Us >> h.transferUs >>
          h.bytes;
      if (words)
        network.heals.push_back(h);
    } else if (line.rfind("cannot measure: ", 0) == 0) {
      network.problem = "no namespaces: " + line.substr(16);
    }
  }
  const int code = child.wait(10000);
  if (network.problem.empty() && code != 0)
    network.problem = "network_figures ended with status " + std::to_string(code);
  if (!network.problem.empty())
    std::printf("network: left out, %s\n", network.problem.c_str());
  network.seconds = static_cast<double>(now() - started) / 1e9;
  std::printf("network: %.0f s\n", network.seconds);
  std::fflush(stdout);
}

} // namespace bench
