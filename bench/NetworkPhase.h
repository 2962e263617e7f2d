// The network phase: the bridge across a test network of namespaces on this machine (the
// `network_figures` program of tests/network): one change's way across the link at 0, 20 and 50
// ms of delay, and the time to converge after a partition between a host and Redis heals.
#pragma once

#include "bench/Plan.h"
#include "bench/Run.h"

#include <cmath>
#include <string>
#include <vector>

namespace bench {

struct NetworkDelay {
  int delayMs = 0;
  double m50 = NAN, m99 = NAN, r50 = NAN, r99 = NAN, l50 = NAN, l99 = NAN; // us
};

struct NetworkHeal {
  int delayMs = 0;
  double cutMs = NAN, backMs = NAN, convergedMs = NAN, r50Us = NAN, transferUs = NAN;
  double bytes = 0;
};

struct Network {
  std::vector<NetworkDelay> delays;
  std::vector<NetworkHeal> heals;
  std::string problem; // why it was not measured ("no namespaces: ..."); empty when it was
  double seconds = NAN;
};

// Runs network_figures on cores of the run's own and reads its figures into `network`.
void runNetworkPhase(Run &run, Network &network, const Options &options);

} // namespace bench
