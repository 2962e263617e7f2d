// The targets of a run and their verdicts.
#include "bench/Targets.h"

#include "bench/Plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

std::string Target::verdict() const {
  if (!judged)
    return "not judged";
  if (!std::isfinite(ratio.median))
    return "no data";
  return (atMost ? ratio.median <= limit : ratio.median >= limit) ? "PASS" : "MISS";
}

// Per-round percentile q of a cell, for the per-round ratios.
std::vector<double> perRound(const std::vector<std::vector<double>> &rounds, double q) {
  std::vector<double> out;
  for (std::vector<double> r : rounds) {
    std::sort(r.begin(), r.end());
    out.push_back(percentile(r, q));
  }
  return out;
}

std::vector<double> divide(const std::vector<double> &a, const std::vector<double> &b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    out.push_back(a[i] / b[i]);
  return out;
}

std::string spreadText(const Spread &s) {
  if (!std::isfinite(s.median))
    return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f [%.2f, %.2f]", s.median, s.min, s.max);
  return buffer;
}

std::vector<Target> judge(Results &results) {
  auto cellOf = [&](const std::string &id) { return results.cell(id); };
  auto floodOf = [&](const std::string &id) { return results.flood(id); };
  const long cores = results.cores;
  LatencyCell &b0 = *cellOf("B0");
  LatencyCell &b2 = *cellOf("B2");
  std::vector<double> floorP50;
  {
    auto a = perRound(b0.rounds, 0.5), b = perRound(b2.rounds, 0.5);
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      floorP50.push_back(std::min(a[i], b[i]));
  }
  const std::vector<double> b0p99 = perRound(b0.rounds, 0.99);
  std::vector<Target> targets;
  auto p50Target = [&](std::size_t size, double limit) {
    LatencyCell &m = *cellOf("map-" + std::to_string(size));
    Target t;
    t.figure = "propagation p50, " + sizeName(size);
    t.measured =
        format("%.1f us vs ", summarize(m.pooled()).p50) +
        format("%.1f us", std::min(summarize(b0.pooled()).p50, summarize(b2.pooled()).p50));
    t.ratio = spread(divide(perRound(m.rounds, 0.5), floorP50));
    t.bound = format("<= %.2f x min(B0,B2)", limit);
    t.limit = limit;
    targets.push_back(t);
  };
  p50Target(100, 1.25);
  p50Target(1024, 1.25);
  p50Target(4096, 1.5);
  for (std::size_t size : kSizes) {
    LatencyCell &m = *cellOf("map-" + std::to_string(size));
    Target t;
    t.figure = "propagation p99, " + sizeName(size);
    t.measured = format("%.1f us vs ", summarize(m.pooled()).p99) +
                 format("%.1f us", summarize(b0.pooled()).p99);
    t.ratio = spread(divide(perRound(m.rounds, 0.99), b0p99));
    t.bound = "<= 2 x B0 p99";
    t.limit = 2;
    targets.push_back(t);
  }
  // Not judged: whether the datagram socket itself is the gap, and what a transport behind the
  // same platform interface could gain.
  for (const char *id : {"B0c", "B2", "B2p"}) {
    LatencyCell &c = *cellOf(id);
    Target t;
    t.figure = "transport: " + c.label + " / B0, p50";
    t.measured = format("%.1f us vs ", summarize(c.pooled()).p50) +
                 format("%.1f us", summarize(b0.pooled()).p50);
    t.ratio = spread(divide(perRound(c.rounds, 0.5), perRound(b0.rounds, 0.5)));
    t.bound = "(for the diagnosis)";
    t.judged = false;
    targets.push_back(t);
  }
  if (results.redis)
    for (std::size_t size : kSizes) {
      LatencyCell &m = *cellOf("map-" + std::to_string(size));
      LatencyCell &r = *cellOf("redis-" + std::to_string(size));
      Target t;
      t.figure = "p50 against Redis, " + sizeName(size);
      t.measured = format("%.1f us vs ", summarize(m.pooled()).p50) +
                   format("%.1f us", summarize(r.pooled()).p50);
      t.ratio = spread(divide(perRound(m.rounds, 0.5), perRound(r.rounds, 0.5)));
      t.bound = "<= 0.3 x R p50";
      t.limit = 0.3;
      targets.push_back(t);
    }

  if (FloodCell *rf = floodOf("redis-flood")) {
    FloodCell &m1 = *floodOf("flood-1");
    Target t;
    t.figure = "write throughput, 1 reader";
    t.measured = format("%.0f/s vs ", spread(m1.values(&FloodRound::writesPerSecond)).median) +
                 format("%.0f/s", spread(rf->values(&FloodRound::writesPerSecond)).median);
    t.ratio = spread(
        divide(m1.values(&FloodRound::writesPerSecond), rf->values(&FloodRound::writesPerSecond)));
    t.bound = ">= 5 x R SET+PUBLISH";
    t.limit = 5;
    t.atMost = false;
    targets.push_back(t);
  }
  {
    FloodCell &m0 = *floodOf("flood-0");
    FloodCell &m64 = *floodOf("flood-64");
    FloodCell &st = *floodOf("sendto");
    std::vector<double> perReader;
    auto c0 = m0.values(&FloodRound::costUs), c64 = m64.values(&FloodRound::costUs);
    for (std::size_t i = 0; i < std::min(c0.size(), c64.size()); ++i)
      perReader.push_back((c64[i] - c0[i]) / 64.0);
    Target t;
    t.figure = "writer cost per extra reader";
    t.measured = format("%.2f us vs ", spread(perReader).median) +
                 format("%.2f us", spread(st.values(&FloodRound::costUs)).median);
    t.ratio = spread(divide(perReader, st.values(&FloodRound::costUs)));
    t.bound = "<= 1.5 x sendto 12 B";
    t.limit = 1.5;
    t.judged = cores >= 4;
    if (!t.judged)
      t.note = "64 readers on " + std::to_string(cores) + " cores";
    targets.push_back(t);
  }
  {
    LatencyCell &small = *cellOf("map-100");
    LatencyCell &large = *cellOf("map-65536");
    std::vector<double> memGrowth;
    for (const auto &m : results.memcpyRounds)
      memGrowth.push_back(m.at(65536) - m.at(100));
    std::vector<double> latencyGrowth, writeGrowth;
    auto s50 = perRound(small.rounds, 0.5), l50 = perRound(large.rounds, 0.5);
    auto sw = perRound(small.writeTime, 0.5), lw = perRound(large.writeTime, 0.5);
    for (std::size_t i = 0; i < std::min(s50.size(), l50.size()); ++i) {
      latencyGrowth.push_back(l50[i] - s50[i]);
      writeGrowth.push_back(lw[i] - sw[i]);
    }
    // Not judged: what moving 64 KB between two processes costs at least (B3 with the copies).
    std::vector<double> physical;
    {
      auto a = perRound(cellOf("B3")->rounds, 0.5), b = perRound(cellOf("B3-65536")->rounds, 0.5);
      for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        physical.push_back(b[i] - a[i]);
    }
    Target floor;
    floor.figure = "growth 12 B -> 64 KB, B3 with copies";
    floor.measured = format("+%.1f us vs ", spread(physical).median) +
                     format("memcpy +%.2f us", spread(memGrowth).median);
    floor.ratio = spread(divide(physical, memGrowth));
    floor.bound = "(the physical floor)";
    floor.judged = false;
    targets.push_back(floor);
    Target t;
    t.figure = "growth 100 B -> 64 KB, propagation";
    t.measured = format("+%.1f us vs ", spread(latencyGrowth).median) +
                 format("memcpy +%.2f us", spread(memGrowth).median);
    t.ratio = spread(divide(latencyGrowth, memGrowth));
    t.bound = "<= 3 x memcpy growth";
    t.limit = 3;
    targets.push_back(t);
    {
      LatencyCell &one = *cellOf("map-65536-one");
      std::vector<double> oneGrowth;
      auto o50 = perRound(one.rounds, 0.5);
      for (std::size_t i = 0; i < std::min(s50.size(), o50.size()); ++i)
        oneGrowth.push_back(o50[i] - s50[i]);
      Target o = t;
      o.figure = "growth 100 B -> 64 KB, one variable";
      o.measured = format("+%.1f us vs ", spread(oneGrowth).median) +
                   format("memcpy +%.2f us", spread(memGrowth).median);
      o.ratio = spread(divide(oneGrowth, memGrowth));
      targets.push_back(o);
    }
    Target w = t;
    w.figure = "growth 100 B -> 64 KB, writer's SetValue";
    w.measured = format("+%.1f us vs ", spread(writeGrowth).median) +
                 format("memcpy +%.2f us", spread(memGrowth).median);
    w.ratio = spread(divide(writeGrowth, memGrowth));
    targets.push_back(w);
  }
  return targets;
}

} // namespace bench
