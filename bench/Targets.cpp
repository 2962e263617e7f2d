// The targets of a run and their verdicts.
#include "bench/Targets.h"

#include "bench/Plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

std::string Target::verdict() const {
  if (!judged)
    return note.empty() ? "not judged" : "not judged (" + note + ")";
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

std::string ratioText(const Target &t) {
  if (t.absolute)
    return std::isfinite(t.ratio.median) ? format("%.2f", t.ratio.median) : "-";
  return spreadText(t.ratio);
}

std::string spreadText(const Spread &s) {
  if (!std::isfinite(s.median))
    return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f [%.2f, %.2f]", s.median, s.min, s.max);
  return buffer;
}

namespace {

std::vector<double> p50s(const LatencyCell &c) { return perRound(c.rounds, 0.5); }
std::vector<double> writeP50s(const LatencyCell &c) { return perRound(c.writeTime, 0.5); }

// a[i] - b[i], round by round, over `by`.
std::vector<double> difference(const std::vector<double> &a, const std::vector<double> &b,
                               double by = 1) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    out.push_back((a[i] - b[i]) / by);
  return out;
}

class Judge {
public:
  explicit Judge(Results &results) : results_(results) {}

  // The per-round ratio of a to b against `limit`.
  Target &ratio(const std::string &figure, const std::vector<double> &a,
                const std::vector<double> &b, const char *unit, double limit,
                const std::string &bound, bool atMost = true) {
    Target t;
    t.figure = figure;
    t.measured =
        format(unit, spread(a).median) + " vs " + format(unit, spread(b).median) + " (rounds)";
    t.ratio = spread(divide(a, b));
    t.bound = bound;
    t.limit = limit;
    t.atMost = atMost;
    targets_.push_back(t);
    return targets_.back();
  }
  // The p50 (or p99) of two latency cells, round by round.
  Target &cells(const std::string &figure, const std::string &a, const std::string &b, double q,
                double limit, const std::string &bound) {
    const LatencyCell &x = *results_.cell(a);
    const LatencyCell &y = *results_.cell(b);
    Target &t =
        ratio(figure, perRound(x.rounds, q), perRound(y.rounds, q), "%.1f us", limit, bound);
    t.measured = format("%.1f us vs ", percentile(sorted(x.pooled()), q)) +
                 format("%.1f us", percentile(sorted(y.pooled()), q));
    // Transport figures are judged with writer and reader on cores of their own.
    if (!x.pinned) {
      t.judged = false;
      t.note = "unpinned";
    } else if (x.pinned && results_.cores < 2) {
      t.judged = false;
      t.note = "one core: not pinned";
    }
    return t;
  }
  // A figure against an absolute bound (the load phase's).
  Target &absolute(const std::string &figure, double value, const char *unit, double limit,
                   const std::string &bound) {
    Target t;
    t.figure = figure;
    t.measured = format(unit, value);
    t.ratio = spread({value});
    t.absolute = true;
    t.bound = bound;
    t.limit = limit;
    targets_.push_back(t);
    return targets_.back();
  }
  // A p50 target of k x a peer's p50 in the form max(k x PEER, 1.1 x B4): no transport wakes a
  // sleeping process for less than B4, so a bound below 1.1 x B4 judges the machine, not the map.
  // When the floor is the larger bound (medians of the rounds), the map's p50 is judged against
  // 1.1 x B4's, round by round.
  Target &againstPeer(const std::string &figure, const std::string &map, const std::string &peer,
                      double k, const std::string &name) {
    constexpr double kFloor = 1.1;
    const LatencyCell *b4 = results_.cell("B4");
    const double byPeer = k * spread(p50s(*results_.cell(peer))).median;
    const double byFloor =
        b4 && !b4->rounds.empty() ? kFloor * spread(p50s(*b4)).median : static_cast<double>(NAN);
    const bool floorJudges = byFloor > byPeer;
    Target &t =
        floorJudges
            ? cells(figure, map, "B4", 0.5, kFloor, format("<= %.1f x B4 p50 (floor)", kFloor))
            : cells(figure, map, peer, 0.5, k, format("<= %.1f x ", k) + name + " p50");
    t.bounds = format("%.1f x ", k) + name + format(" p50 = %.1f us, ", byPeer) +
               format("%.1f x B4 p50 = ", kFloor) + format("%.1f us: ", byFloor) +
               (floorJudges ? "the floor judged" : name + " judged");
    return t;
  }
  void diagnosis(Target &t) {
    t.judged = false;
    t.bound = "(for the diagnosis)";
  }

  std::vector<Target> take() { return std::move(targets_); }

private:
  static std::vector<double> sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  Results &results_;
  std::vector<Target> targets_;
};

} // namespace

std::vector<Target> judge(Results &results) {
  Judge j(results);
  auto has = [&](const std::string &id) {
    const LatencyCell *c = results.cell(id);
    return c && !c->rounds.empty();
  };
  auto id = [](const char *kind, std::size_t size) { return kind + std::to_string(size); };

  // Propagation against the floor of waking a sleeping process.
  for (std::size_t size : {100u, 1024u, 4096u}) {
    const double limit = size <= 1024 ? 1.3 : 1.5;
    j.cells("propagation p50, " + sizeName(size), id("map-", size), "B4", 0.5, limit,
            format("<= %.1f x B4 p50", limit));
  }
  // The C API adds nothing that matters to the map's own road.
  if (has("api-100"))
    j.cells("C API: program to program p50, 100 B", "api-100", "map-100", 0.5, 1.1,
            "<= 1.1 x map p50");
  for (std::size_t size : {100u, 1024u, 4096u, 16384u})
    j.cells("propagation p99, " + sizeName(size), id("map-", size), "B4", 0.99, 2, "<= 2 x B4 p99");
  for (const char *floor : {"B5", "B0", "B2", "B0c", "B2p"})
    if (has(floor))
      j.diagnosis(
          j.cells(std::string("transport: ") + floor + " / B4, p50", floor, "B4", 0.5, 0, ""));
  // What of the road is the map's own: its p50 less the mailbox's bare road (B5), round by round.
  if (has("B5"))
    for (std::size_t size : {100u, 1024u, 4096u}) {
      const LatencyCell &m = *results.cell(id("map-", size));
      Target &t = j.absolute("map beyond the B5 road, " + sizeName(size) + " (p50 - B5)",
                             spread(difference(p50s(m), p50s(*results.cell("B5")))).median,
                             "%.1f us", 0, "(for the diagnosis)");
      t.judged = false;
    }
  for (std::size_t size : {100u, 1024u, 4096u})
    if (has(id("map-", size) + "-free"))
      j.diagnosis(j.cells("unpinned: propagation p50, " + sizeName(size) + " / B4",
                          id("map-", size) + "-free", "B4-free", 0.5, 0, ""));

  // The peers.
  if (results.redis)
    for (std::size_t size : kSizes)
      j.againstPeer("p50 against Redis, " + sizeName(size), id("map-", size), id("redis-", size),
                    0.3, "R");
  if (results.iceoryx)
    for (std::size_t size : kPeerSizes) {
      Target &t = j.againstPeer("p50 against iceoryx, " + sizeName(size), id("map-", size),
                                id("I-", size), 0.9, "I");
      if (size > 4096) {
        t.judged = false;
        t.bound = "(reported)";
      }
    }
  if (results.zeromq)
    for (std::size_t size : kPeerSizes)
      j.againstPeer("p50 against ZeroMQ, " + sizeName(size), id("map-", size), id("Z-", size), 0.2,
                    "Z");
  for (const char *peer : {"I-1024", "Z-1024"})
    if (has(std::string(peer) + "-free"))
      j.diagnosis(j.cells(std::string("unpinned: p50, 1 KB / ") + peer, "map-1024-free",
                          std::string(peer) + "-free", 0.5, 0, ""));

  // The writer's cost.
  FloodCell *m0 = results.flood("flood-0");
  FloodCell *m1 = results.flood("flood-1");
  FloodCell *m64 = results.flood("flood-64");
  // Readers that never sleep, one core each: as many as there are readers' cores for.
  constexpr int awakeReaders = kAwakeReaders[std::size(kAwakeReaders) - 1];
  FloodCell *awake = results.flood("flood-awake-" + std::to_string(awakeReaders));
  const std::vector<double> perAwake =
      difference(awake->values(&FloodRound::costUs), m0->values(&FloodRound::costUs), awakeReaders);
  const std::vector<double> perHost =
      difference(m64->values(&FloodRound::costUs), m0->values(&FloodRound::costUs), 64);
  const bool enoughCores = results.cores >= 4;
  if (FloodCell *rf = results.flood("redis-flood"))
    j.ratio("write throughput, 1 reader", m1->values(&FloodRound::writesPerSecond),
            rf->values(&FloodRound::writesPerSecond), "%.0f/s", 5, ">= 5 x R SET+PUBLISH", false);
  {
    Target &t = j.ratio("writer cost per extra awake reader", perAwake,
                        results.flood("sendto")->values(&FloodRound::costUs), "%.2f us", 0.02,
                        "<= 0.02 x sendto 12 B");
    if (!enoughCores) {
      t.judged = false;
      t.note =
          std::to_string(awakeReaders) + " readers on " + std::to_string(results.cores) + " cores";
    }
  }
  {
    // Hosts that sleep whenever their queue is empty: most posts find them asleep.
    Target &t = j.ratio("writer cost per extra reader, hosts", perHost,
                        results.flood("sendto")->values(&FloodRound::costUs), "%.2f us", 0, "");
    j.diagnosis(t);
  }
  if (FloodCell *many = results.flood("flood-" + std::to_string(kManyReaders)))
    j.ratio("writer cost per reader, " + std::to_string(kManyReaders) + " hosts against 64",
            difference(many->values(&FloodRound::costUs), m0->values(&FloodRound::costUs),
                       kManyReaders),
            perHost, "%.2f us", 1.3, "<= 1.3 x per reader at 64");
  if (FloodCell *i1 = results.flood("I-awake-1")) {
    Target &t = j.ratio("writer cost per awake reader vs I publish", perAwake,
                        i1->values(&FloodRound::costUs), "%.2f us", 0.1, "<= 0.1 x I publish");
    if (!enoughCores) {
      t.judged = false;
      t.note =
          std::to_string(awakeReaders) + " readers on " + std::to_string(results.cores) + " cores";
    }
  }
  if (has("map-1024-r8") && has("map-1024") && has("B5")) {
    const int extra = kReaderCounts[1] - 1;
    j.ratio("writer cost per extra sleeping reader",
            difference(writeP50s(*results.cell("map-1024-r8")),
                       writeP50s(*results.cell("map-1024")), extra),
            writeP50s(*results.cell("B5")), "%.2f us", 1.2, "<= 1.2 x B5 doorbell write");
  }

  // Growth with the size of the text, against the least that moving it costs.
  if (has("B3") && has("B3-65536") && has("map-100") && has("map-65536")) {
    const LatencyCell &small = *results.cell("map-100");
    const std::vector<double> floor =
        difference(p50s(*results.cell("B3-65536")), p50s(*results.cell("B3")));
    std::vector<double> memGrowth;
    for (const auto &m : results.memcpyRounds)
      memGrowth.push_back(m.at(65536) - m.at(100));
    Target &f =
        j.ratio("growth 12 B -> 64 KB, B3 with copies", floor, memGrowth, "+%.1f us", 0, "");
    j.diagnosis(f);
    f.bound = "(the floor, vs memcpy)";
    j.ratio("growth 100 B -> 64 KB, propagation",
            difference(p50s(*results.cell("map-65536")), p50s(small)), floor, "+%.1f us", 1.5,
            "<= 1.5 x B3 growth");
    if (has("map-65536-one"))
      j.ratio("growth 100 B -> 64 KB, one variable",
              difference(p50s(*results.cell("map-65536-one")), p50s(small)), floor, "+%.1f us", 1.5,
              "<= 1.5 x B3 growth");
    if (has("map-65536-one"))
      j.cells("p50 64 KB, many variables / one variable", "map-65536", "map-65536-one", 0.5, 1.2,
              "<= 1.2 x one variable p50");
    Target &w =
        j.ratio("growth 100 B -> 64 KB, writer's SetValue",
                difference(writeP50s(*results.cell("map-65536")), writeP50s(small)),
                difference(writeP50s(*results.cell("B3-65536")), writeP50s(*results.cell("B3"))),
                "+%.1f us", 0, "");
    j.diagnosis(w);
    w.bound = "(vs B3's copy in)";
  }

  // What a receiver spends on a change of a large text, against the least it could: finding
  // what changed (one compare of the whole text) and taking it (one copy). Its whole CPU time per
  // change holds the cost of being woken and of the loop, which no text size changes (at 100 B it
  // is already several times the 64 KB floor): what is judged is what 64 KB costs beyond 100 B.
  if (has("map-65536") && has("map-100") && !results.compareCopyRounds.empty()) {
    const std::vector<double> &large = results.cell("map-65536")->receiverCpu;
    const std::vector<double> &small = results.cell("map-100")->receiverCpu;
    Target &whole = j.ratio("receiver CPU per change, 64 KB", large, results.compareCopyRounds,
                            "%.1f us", 0, "");
    j.diagnosis(whole);
    whole.bound = "(vs memcmp+memcpy)";
    j.ratio("receiver CPU per change, 64 KB beyond 100 B", difference(large, small),
            results.compareCopyRounds, "%.1f us", 3, "<= 3 x 64 KB memcmp+memcpy");
  }

  // Under load.
  const Load &load = results.load;
  if (load.problem.empty()) {
    j.absolute("load: probe answer p99", summarize(load.probeMs).p99, "%.1f ms", 10, "<= 10 ms");
    j.absolute("load: host's peak RSS", load.peakRssMb, "%.1f MB", 16, "<= 16 MB");
  }
  return j.take();
}

} // namespace bench
