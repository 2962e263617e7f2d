// The report of a run: the tables and the targets on standard output, every figure in
// results.json, and (with gnuplot) latency.svg, latency against map size and against readers.
#pragma once

#include "bench/Phases.h"
#include "bench/Plan.h"
#include "bench/Targets.h"

#include <vector>

namespace bench {

void printFigures(Results &results, const Options &options);
void printTargets(const Results &results, const std::vector<Target> &targets);
// Into options.out; says where on standard output.
void writeJson(Results &results, const std::vector<Target> &targets, const Options &options);
void writePlot(Results &results, const Options &options);

} // namespace bench
