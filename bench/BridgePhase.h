// The bridge phase: machine-to-machine propagation through two `quendar bridge` processes and
// Redis, beside Redis pub/sub alone and the local propagation, in the same rounds of one run.
#pragma once

#include "bench/Phases.h"
#include "bench/Plan.h"
#include "bench/Run.h"
#include "bench/Shared.h"

#include <string>

namespace bench {

// Its two roles (a writer on one machine, a reader on the other); false for another role.
bool runBridgeRole(const std::string &role, const Args &args, Shared &sh, int &code);

// Runs options.latencyRounds rounds of the three cells and prints their figures and the target
// (p50 and p99 of the bridged road at most 1.5 x Redis pub/sub + 2 x the local road).
void runBridgePhase(Run &run, const RedisServer &redis, const Options &options);

} // namespace bench
