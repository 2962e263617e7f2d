// The bridge phase: machine-to-machine propagation through two `quendar bridge` processes and
// Redis, beside Redis pub/sub alone and the local propagation, in the same rounds of one run.
#pragma once

#include "bench/Phases.h"
#include "bench/Plan.h"
#include "bench/Roles.h"
#include "bench/Run.h"
#include "bench/Shared.h"

#include <span>
#include <string>

namespace bench {

// Its two roles: a writer on one machine, "bridge-writer", and a reader on the other,
// "bridge-reader".
std::span<const Role> bridgeRoles();

// Runs options.latencyRounds rounds of the three cells and prints their figures and the target
// (p50 and p99 of the bridged road at most 1.5 x Redis pub/sub + 2 x the local road).
void runBridgePhase(Run &run, const RedisServer &redis, const Options &options);

} // namespace bench
