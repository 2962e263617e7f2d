// The targets: each one a ratio of two figures of the same run, taken round by round (the median
// of the per-round ratios with their minimum and maximum), and its verdict.
#pragma once

#include "bench/Phases.h"
#include "bench/Stats.h"

#include <string>
#include <vector>

namespace bench {

struct Target {
  std::string figure;
  std::string measured; // the figures the ratio is made of (pooled)
  Spread ratio;
  std::string bound; // "<= 1.25" or ">= 5"
  double limit = 0;
  bool atMost = true;
  bool judged = true;
  bool absolute = false; // `ratio` holds the figure itself, against `limit` in its own unit
  // A growth: when what grew (its median over the rounds) did not grow at all, or some round did
  // not show it, the figure is below what the rounds can resolve, which is no pass.
  bool growth = false;
  double grown = NAN;
  std::string note;
  // A target against a peer's p50 that the wake-up floor may overrule: both bounds, in us, and
  // which one judged.
  std::string bounds;

  std::string verdict() const;
};

// Every target of the run, in the order the report lists them.
std::vector<Target> judge(Results &results);

// Fewer pooled samples than this leave a p99 unjudged: a p99 of a few hundred is its few largest.
constexpr std::size_t kP99Samples = 2000;

// Per-round percentile q of a cell, for the per-round ratios.
std::vector<double> perRound(const std::vector<std::vector<double>> &rounds, double q);
std::vector<double> divide(const std::vector<double> &a, const std::vector<double> &b);
std::string spreadText(const Spread &s);
// The ratio column of a target (the figure itself for an absolute one).
std::string ratioText(const Target &t);

} // namespace bench
