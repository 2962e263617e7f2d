// The command line of the harness and the helpers that name what it measures.
#include "bench/Plan.h"

#include <cstdio>

namespace bench {

namespace {

const char kHelp[] =
    "usage: quendar_bench [options]\n"
    "Runs the benchmark once: every phase, the cells of a phase interleaved round by round, then\n"
    "prints the figures and the targets with their verdicts. Started with --role NAME it is one\n"
    "of its own processes (a writer, a reader or a peer), which only the harness does.\n"
    "\n"
    "  --out DIR         where results.json (and, with gnuplot, latency.svg) go [bench/out]\n"
    "  --phases LIST     of latency,flood,contention,e2e [all]\n"
    "  --cells LIST      only these propagation cells, by id (B0,map-1024,...) [all]\n"
    "  --rounds N        propagation rounds [6]\n"
    "  --quick           short rounds while working on the harness; its figures prove nothing\n"
    "  --breakdown       stamp the dispatch too (adds a call to the measured path)\n"
    "  --alt PATH        run the map cells a second time with another build's harness, in the\n"
    "                    same rounds\n"
    "  --help            this text\n";

} // namespace

void printHelp() { std::fputs(kHelp, stdout); }

bool parseOptions(const Args &args, Options &options, bool &help) {
  for (const std::string &key : args.keys())
    if (key != "out" && key != "phases" && key != "breakdown" && key != "cells" && key != "alt" &&
        key != "rounds" && key != "quick" && key != "help") {
      std::fprintf(stderr, "quendar_bench: unknown option --%s (see --help)\n", key.c_str());
      return false;
    }
  help = args.has("help");
  options.out = args.text("out", options.out);
  options.phases = args.text("phases", options.phases);
  options.breakdown = args.has("breakdown");
  options.cells = args.text("cells");
  options.alt = args.text("alt");
  if (args.has("rounds"))
    options.latencyRounds = static_cast<int>(args.number("rounds"));
  if (args.has("quick")) {
    options.latencyRounds = 2;
    options.samplesPerRound = 200;
    options.floodRounds = 1;
    options.floodMs = 200;
    options.contentionRounds = 1;
    options.contentionMs = 150;
    options.endToEndRounds = 1;
    options.endToEndPerRound = 200;
  }
  return true;
}

std::string sizeName(std::size_t size) {
  return size < 1024 ? std::to_string(size) + " B" : std::to_string(size / 1024) + " KB";
}

std::string format(const char *fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

} // namespace bench
