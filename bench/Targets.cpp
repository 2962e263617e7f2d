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
  // Nor is a growth that some round did not show: the rounds cannot tell it from none.
  if (growth && (!(grown > 0) || !(ratio.min > 0)))
    return "within noise";
  // Where the bound lies inside the middle of the rounds (all but the lowest and the highest), the
  // median falls on either side of it from one run to the next: this machine cannot tell now. Two
  // or three rounds have no middle to speak of: there, any round on the other side is enough.
  const bool straddled = ratio.rounds >= 4   ? ratio.low <= limit && limit <= ratio.high
                         : ratio.rounds >= 2 ? ratio.min <= limit && limit <= ratio.max
                                             : false;
  if (straddled)
    return "within noise";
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
  if (t.absolute && t.ratio.rounds <= 1)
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
std::vector<double> lastP50s(const LatencyCell &c) { return perRound(c.allReached, 0.5); }

// a[i] - b[i], round by round, over `by`.
std::vector<double> difference(const std::vector<double> &a, const std::vector<double> &b,
                               double by = 1) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    out.push_back((a[i] - b[i]) / by);
  return out;
}

std::vector<double> over(std::vector<double> v, double by) {
  for (double &x : v)
    x /= by;
  return v;
}

std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The lower mode of per-round figures that are bimodal from round to round (a copy of 64 KB
// between two cores takes about 5 us in some rounds and three times that in others): the median
// of the rounds within 1.5 x the smallest. NaN when fewer than two rounds are in it: one low
// round alone may be luck.
double lowerMode(const std::vector<double> &rounds) {
  std::vector<double> v = sorted(rounds);
  std::erase_if(v, [](double x) { return !std::isfinite(x); });
  if (v.empty() || !(v.front() > 0))
    return NAN;
  std::vector<double> low;
  for (double x : v)
    if (x <= 1.5 * v.front())
      low.push_back(x);
  return low.size() < 2 ? NAN : spread(low).median;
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
  // The p50 of two latency cells, round by round.
  Target &cells(const std::string &figure, const std::string &a, const std::string &b, double limit,
                const std::string &bound) {
    const LatencyCell &x = *results_.cell(a);
    const LatencyCell &y = *results_.cell(b);
    Target &t = ratio(figure, p50s(x), p50s(y), "%.1f us", limit, bound);
    t.measured = format("%.1f us vs ", percentile(sorted(x.pooled()), 0.5)) +
                 format("%.1f us", percentile(sorted(y.pooled()), 0.5));
    placed(t, {a, b});
    return t;
  }
  // The p99 of two latency cells, each pooled over its rounds (enough samples for a p99 only
  // there), the rounds' own ratios beside it as its spread.
  Target &pooledP99(const std::string &figure, const std::string &a, const std::string &b,
                    double limit, const std::string &bound) {
    const LatencyCell &x = *results_.cell(a);
    const LatencyCell &y = *results_.cell(b);
    const std::vector<double> px = sorted(x.pooled()), py = sorted(y.pooled());
    Target &t =
        ratio(figure, perRound(x.rounds, 0.99), perRound(y.rounds, 0.99), "%.1f us", limit, bound);
    t.ratio.median = percentile(px, 0.99) / percentile(py, 0.99);
    t.measured = format("%.1f us vs ", percentile(px, 0.99)) +
                 format("%.1f us", percentile(py, 0.99)) +
                 format(" (n %.0f)", static_cast<double>(std::min(px.size(), py.size())));
    if (placed(t, {a, b}) && std::min(px.size(), py.size()) < kP99Samples) {
      t.judged = false;
      t.note = std::to_string(std::min(px.size(), py.size())) + " samples, " +
               std::to_string(kP99Samples) + " needed";
    }
    return t;
  }
  // Per-round figures in their own unit against `limit` (a cost above a floor, in us).
  Target &absolute(const std::string &figure, const std::vector<double> &rounds, const char *unit,
                   double limit, const std::string &bound) {
    Target t;
    t.figure = figure;
    t.ratio = spread(rounds);
    t.measured = format(unit, t.ratio.median);
    t.absolute = true;
    t.bound = bound;
    t.limit = limit;
    targets_.push_back(t);
    return targets_.back();
  }
  // Not judged where a cell it rests on did not run for want of cores, or ran unpinned; true
  // when it stands.
  bool placed(Target &t, std::initializer_list<std::string> ids) {
    for (const std::string &id : ids) {
      const LatencyCell *c = results_.cell(id);
      const FloodCell *f = c ? nullptr : results_.flood(id);
      const std::string why = c ? c->unplaced : f ? f->unplaced : "";
      if (!why.empty()) {
        t.judged = false;
        t.note = id + ": " + why;
        return false;
      }
      if (c && !c->pinned) {
        t.judged = false;
        t.note = "unpinned";
        return false;
      }
    }
    if (results_.cores < 2) {
      t.judged = false;
      t.note = "one core: not pinned";
      return false;
    }
    return true;
  }
  void diagnosis(Target &t, const std::string &bound = "(for the diagnosis)") {
    t.judged = false;
    t.bound = bound;
  }

  std::vector<Target> take() { return std::move(targets_); }

private:
  Results &results_;
  std::vector<Target> targets_;
};

} // namespace

std::vector<Target> judge(Results &results) {
  Judge j(results);
  // Ran (or was meant to and could not, which its targets then say).
  auto has = [&](const std::string &id) {
    const LatencyCell *c = results.cell(id);
    return c && (!c->rounds.empty() || !c->unplaced.empty());
  };
  auto id = [](const char *kind, std::size_t size) { return kind + std::to_string(size); };
  auto pooledP50 = [&](const std::string &cid) {
    const LatencyCell *c = results.cell(cid);
    return c ? summarize(c->pooled()).p50 : static_cast<double>(NAN);
  };
  double memcpy64k = NAN;
  {
    std::vector<double> v;
    for (const auto &m : results.memcpyRounds)
      v.push_back(m.at(65536));
    memcpy64k = spread(v).median;
  }

  // The map's own cost on the road: what it takes beyond the doorbell it rides on (B5), in us,
  // round by round. An additive cost, judged as one; its ratio to the wake-up floor (B4) beside.
  // Judged on the map and B5 in turns, write by write: cells run one after the other, even in the
  // same round, can stand on states of the cores several microseconds apart (a round's map at 4 KB
  // 9 us faster than its B5), and the difference of two such cells spread over 20 us.
  for (std::size_t size : kSizes) {
    const std::string map = id("map-", size), turnsMap = map + "-with-B5",
                      turnsBell = "B5-with-" + map;
    if (!has(turnsMap) || !has(turnsBell))
      continue;
    const bool large = size > 16384;
    const double limit = large ? 3 + 2 * memcpy64k : 3;
    Target &t = j.absolute(
        "map beyond B5, " + sizeName(size) + " (p50 - B5 p50)",
        difference(p50s(*results.cell(turnsMap)), p50s(*results.cell(turnsBell))), "%+.1f us",
        limit, large ? format("<= 3 us + 2 x 64 KB memcpy = %.1f us", limit) : "<= 3 us");
    t.measured += format(" (pooled %+.1f)", pooledP50(turnsMap) - pooledP50(turnsBell));
    j.placed(t, {turnsMap, turnsBell});
    if (has(map) && has("B5"))
      j.diagnosis(j.absolute("  the same from cells apart, " + sizeName(size),
                             difference(p50s(*results.cell(map)), p50s(*results.cell("B5"))),
                             "%+.1f us", 0, ""));
    if (size <= 4096 && has(map) && has("B4"))
      j.diagnosis(j.cells("  its p50 against B4, " + sizeName(size), map, "B4", 0, ""));
  }
  // The C API adds nothing that matters to the map's own road.
  if (has("api-100"))
    j.cells("C API: program to program p50, 100 B", "api-100", "map-100", 1.1, "<= 1.1 x map p50");
  for (std::size_t size : {100u, 1024u, 4096u, 16384u})
    if (has(id("map-", size)) && has("B4"))
      j.pooledP99("propagation p99, " + sizeName(size), id("map-", size), "B4", 2,
                  "<= 2 x B4 p99 (pooled)");
  for (const char *floor : {"B5", "B0", "B2", "B0c", "B2p"})
    if (has(floor))
      j.diagnosis(j.cells(std::string("transport: ") + floor + " / B4, p50", floor, "B4", 0, ""));
  for (std::size_t size : {100u, 1024u, 4096u})
    if (has(id("map-", size) + "-free"))
      j.diagnosis(j.cells("unpinned: propagation p50, " + sizeName(size) + " / B4",
                          id("map-", size) + "-free", "B4-free", 0, ""));

  // The peers: each against itself in the same run, round by round, whatever the floor below it.
  auto peer = [&](const char *name, const char *prefix, const char *letter, std::size_t size,
                  double k) {
    if (has(id("map-", size)) && has(id(prefix, size))) {
      Target &t =
          j.cells(std::string("p50 against ") + name + ", " + sizeName(size), id("map-", size),
                  id(prefix, size), k, format("<= %.1f x ", k) + letter + " p50");
      if (k == 1.0 && size > 4096)
        j.diagnosis(t, "(reported)");
    }
  };
  if (results.redis)
    for (std::size_t size : kSizes)
      peer("Redis", "redis-", "R", size, 0.4);
  if (results.iceoryx)
    for (std::size_t size : kPeerSizes)
      peer("iceoryx", "I-", "I", size, 1.0);
  if (results.zeromq)
    for (std::size_t size : kPeerSizes)
      peer("ZeroMQ", "Z-", "Z", size, 0.4);
  for (const char *other : {"I-1024", "Z-1024"})
    if (has(std::string(other) + "-free"))
      j.diagnosis(j.cells(std::string("unpinned: p50, 1 KB / ") + other, "map-1024-free",
                          std::string(other) + "-free", 0, ""));

  // The writer's cost, when the write-cost phase ran.
  [&] {
    FloodCell *m0 = results.flood("flood-0");
    if (m0->rounds.empty())
      return;
    FloodCell *m1 = results.flood("flood-1");
    FloodCell *m64 = results.flood("flood-64");
    constexpr int awakeReaders = kAwakeReaders[std::size(kAwakeReaders) - 1];
    const std::string awakeId = "flood-awake-" + std::to_string(awakeReaders);
    FloodCell *awake = results.flood(awakeId);
    const std::vector<double> perAwake = difference(awake->values(&FloodRound::costUs),
                                                    m0->values(&FloodRound::costUs), awakeReaders);
    const std::vector<double> perHost =
        difference(m64->values(&FloodRound::costUs), m0->values(&FloodRound::costUs), 64);
    if (FloodCell *rf = results.flood("redis-flood")) {
      Target &t = j.ratio("write throughput, 1 reader", m1->values(&FloodRound::writesPerSecond),
                          rf->values(&FloodRound::writesPerSecond), "%.0f/s", 5,
                          ">= 5 x R SET+PUBLISH", false);
      j.placed(t, {"flood-1", "redis-flood"});
    }
    {
      Target &t = j.ratio("writer cost per extra awake reader", perAwake,
                          results.flood("sendto")->values(&FloodRound::costUs), "%.2f us", 0.02,
                          "<= 0.02 x sendto 12 B");
      j.placed(t, {awakeId, "flood-0", "sendto"});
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
      j.placed(t, {awakeId, "flood-0", "I-awake-1"});
    }
  }();

  // Fan-out: one write to N sleeping readers costs the writer one doorbell write per reader (B5's
  // write), and the last of them has it after those N writes and one wake-up (B4).
  if (has("map-1024-r0") && has("B5") && has("B4")) {
    const std::vector<double> alone = writeP50s(*results.cell("map-1024-r0"));
    const std::vector<double> bell = writeP50s(*results.cell("B5"));
    const std::vector<double> wake = p50s(*results.cell("B4"));
    for (int n : kReaderCounts) {
      const std::string cid = n == 1 ? "map-1024" : "map-1024-r" + std::to_string(n);
      if (!has(cid))
        continue;
      const LatencyCell &c = *results.cell(cid);
      const std::string count = std::to_string(n) + (n == 1 ? " reader" : " readers");
      Target &w =
          j.ratio("fan-out, " + count + ": writer's cost per reader",
                  difference(writeP50s(c), alone, n), bell, "%.2f us", 1.2, "<= 1.2 x B5's write");
      j.placed(w, {cid, "map-1024-r0", "B5"});
      std::vector<double> road;
      for (std::size_t r = 0; r < std::min(bell.size(), wake.size()); ++r)
        road.push_back(n * bell[r] + wake[r]);
      Target &l = j.ratio("fan-out, " + count + ": last reader's p50", lastP50s(c), road, "%.1f us",
                          1.2, "<= 1.2 x (N B5 writes + B4)");
      // Sleeping readers share the readers' cores. Posts come to one core every readerCores
      // doorbell writes; where a reader's own work per change is longer than that, the core falls
      // behind the writer and the last reader's latency is that core's queue, not the road.
      const double perChange = spread(c.receiverCpu).median;
      const double between = c.readerCores * spread(bell).median;
      if (j.placed(l, {cid, "B5", "B4"}) && n > c.readerCores && perChange > between) {
        l.judged = false;
        l.note = count + " on " + std::to_string(c.readerCores) +
                 " cores: " + format("%.1f us of a reader's work per change, ", perChange) +
                 format("%.1f us between posts to one core", between);
      }
    }
  }
  if (has("maps-" + std::to_string(kFanMaps * kFanMapReaders)) &&
      has("maps-" + std::to_string(kFanMaps * kFanMapReadersFew))) {
    const std::string many = "maps-" + std::to_string(kFanMaps * kFanMapReaders);
    const std::string few = "maps-" + std::to_string(kFanMaps * kFanMapReadersFew);
    Target &t = j.ratio("fan-out over " + std::to_string(kFanMaps) + " maps: per target, " +
                            std::to_string(kFanMaps * kFanMapReaders) + " windows",
                        over(writeP50s(*results.cell(many)), kFanMapReaders),
                        over(writeP50s(*results.cell(few)), kFanMapReadersFew), "%.2f us", 1.2,
                        "<= 1.2 x per target at " + std::to_string(kFanMaps * kFanMapReadersFew));
    j.placed(t, {many, few});
  }

  // Growth with the size of the text, against the least that moving it between two cores costs:
  // B3's copy in and out, taken at its lower mode (see lowerMode). Judged only when that floor
  // settled in at least two rounds; a growth of the map that did not grow is within noise. The
  // map's growth is that of its cost beyond B5 (each size's map and B5 in turns): the difference
  // of two cells run apart holds what the cores did between them.
  auto beyondB5 = [&](const std::string &map) { return map + "-with-B5"; };
  if (has("B3") && has("B3-65536") && has(beyondB5("map-100")) && has(beyondB5("map-65536"))) {
    auto rounds = [&](const std::string &map) {
      return difference(p50s(*results.cell(beyondB5(map))), p50s(*results.cell("B5-with-" + map)));
    };
    auto pooled = [&](const std::string &map) {
      return pooledP50(beyondB5(map)) - pooledP50("B5-with-" + map);
    };
    const std::vector<double> floorRounds =
        difference(p50s(*results.cell("B3-65536")), p50s(*results.cell("B3")));
    const double floor = lowerMode(floorRounds);
    std::vector<double> memGrowth;
    for (const auto &m : results.memcpyRounds)
      memGrowth.push_back(m.at(65536) - m.at(100));
    j.diagnosis(
        j.ratio("growth 12 B -> 64 KB, B3 with copies", floorRounds, memGrowth, "%+.1f us", 0, ""),
        format("(lower mode %.1f us, vs memcpy)", floor));
    // The map's growth on the pooled medians; the rounds' own ratios are its spread. It did not
    // grow where the pooled figure or the rounds' median did not.
    auto growth = [&](const std::string &figure, const std::string &large) {
      const std::vector<double> grown = difference(rounds(large), rounds("map-100"));
      const double pooledGrowth = pooled(large) - pooled("map-100");
      Target &t = j.ratio(figure, grown, std::vector<double>(grown.size(), floor), "%+.1f us", 1.5,
                          "<= 1.5 x B3 growth (lower mode)");
      t.ratio.median = pooledGrowth / floor;
      t.measured = format("%+.1f us", pooledGrowth) + format(" vs %+.1f us", floor);
      t.growth = true;
      t.grown = std::min(pooledGrowth, spread(grown).median);
      if (!std::isfinite(floor)) {
        t.judged = false;
        t.note = "B3's copy floor did not settle: " + spreadText(spread(floorRounds)) + " us";
      }
      j.placed(t, {beyondB5(large), "B5-with-" + large, beyondB5("map-100"), "B5-with-map-100"});
    };
    growth("growth 100 B -> 64 KB, propagation", "map-65536");
    if (has(beyondB5("map-65536-one")))
      growth("growth 100 B -> 64 KB, one variable", "map-65536-one");
    if (has("map-65536") && has("map-65536-one"))
      j.cells("p50 64 KB, many variables / one variable", "map-65536", "map-65536-one", 1.2,
              "<= 1.2 x one variable p50");
    if (has("map-100") && has("map-65536")) {
      Target &w = j.ratio(
          "growth 100 B -> 64 KB, writer's SetValue",
          difference(writeP50s(*results.cell("map-65536")), writeP50s(*results.cell("map-100"))),
          difference(writeP50s(*results.cell("B3-65536")), writeP50s(*results.cell("B3"))),
          "%+.1f us", 0, "");
      j.diagnosis(w, "(vs B3's copy in)");
    }
  }

  // What a receiver spends on a change of a large text, against the least it could: finding
  // what changed (one compare of the whole text) and taking it (one copy). Its whole CPU time per
  // change holds the cost of being woken and of the loop, which no text size changes (at 100 B it
  // is already several times the 64 KB floor): what is judged is what 64 KB costs beyond 100 B.
  if (has("map-65536") && has("map-100") && !results.compareCopyRounds.empty()) {
    const std::vector<double> &large = results.cell("map-65536")->receiverCpu;
    const std::vector<double> &small = results.cell("map-100")->receiverCpu;
    j.diagnosis(j.ratio("receiver CPU per change, 64 KB", large, results.compareCopyRounds,
                        "%.1f us", 0, ""),
                "(vs memcmp+memcpy)");
    j.ratio("receiver CPU per change, 64 KB beyond 100 B", difference(large, small),
            results.compareCopyRounds, "%.1f us", 3, "<= 3 x 64 KB memcmp+memcpy");
  }

  // Flat cost: a change costs what changed, whatever the size of the map.
  {
    auto flat = [&](const std::string &cid) -> const LatencyCell * {
      for (const LatencyCell &c : results.flat)
        if (c.id == cid && !c.rounds.empty())
          return &c;
      return nullptr;
    };
    const std::string small = std::to_string(kFlatVars[0]);
    const std::string large = std::to_string(kFlatVars[std::size(kFlatVars) - 1]);
    for (const char *front : {"script", "api", "py"}) {
      const std::string name = std::string(front) == "api"  ? "C API"
                               : std::string(front) == "py" ? "Python"
                                                            : "script";
      const LatencyCell *a = flat("flat-" + std::string(front) + "-" + large);
      const LatencyCell *b = flat("flat-" + std::string(front) + "-" + small);
      if (a && b) {
        j.ratio("flat, " + name + ": writer's cost, " + large + " vars / " + small, writeP50s(*a),
                writeP50s(*b), "%.1f us", 2, "<= 2 x at " + small + " vars");
        j.ratio("flat, " + name + " -> C API: wake-up to records, " + large + " / " + small,
                perRound(a->wakeToRecords, 0.5), perRound(b->wakeToRecords, 0.5), "%.1f us", 2,
                "<= 2 x at " + small + " vars");
      }
      const LatencyCell *ma = flat("flat-mid-" + std::string(front) + "-" + large);
      const LatencyCell *mb = flat("flat-mid-" + std::string(front) + "-" + small);
      if (ma && mb) {
        std::vector<double> bound = writeP50s(*mb);
        for (std::size_t r = 0; r < bound.size(); ++r)
          bound[r] += 2 * (r < results.flatTailMove.size() ? results.flatTailMove[r] : NAN);
        j.ratio("flat, " + name + ": length change in the middle, " + large + " vars",
                writeP50s(*ma), bound, "%.1f us", 1, "<= at " + small + " + 2 x memmove of tail");
      }
      if (const LatencyCell *burst = flat("flat-burst-" + std::string(front) + "-" + large)) {
        Target &t = j.absolute("flat, " + name + ": bursts whose last write was seen, " + large,
                               {burst->bursts ? static_cast<double>(burst->burstsSeen) /
                                                    static_cast<double>(burst->bursts)
                                              : static_cast<double>(NAN)},
                               "%.2f", 1, ">= 1 (every burst)");
        t.atMost = false;
        t.measured = std::to_string(burst->burstsSeen) + " of " + std::to_string(burst->bursts);
      }
    }
    // A writer that is not ours tells no reader where it wrote: the reader finds it, at the least
    // with one comparison of the whole text.
    const LatencyCell *fa = flat("flat-foreign-" + large);
    const LatencyCell *fb = flat("flat-foreign-" + small);
    if (fa && fb) {
      std::vector<double> bound = perRound(fb->wakeToRecords, 0.5);
      for (std::size_t r = 0; r < bound.size(); ++r)
        bound[r] += 2 * (r < results.flatCompare.size() ? results.flatCompare[r] : NAN);
      j.ratio("flat, not ours -> C API: wake-up to records, " + large + " vars",
              perRound(fa->wakeToRecords, 0.5), bound, "%.1f us", 1,
              "<= at " + small + " + 2 x memcmp of the text");
    }
    const LatencyCell *wa = flat("flat-watch-" + large);
    const LatencyCell *wb = flat("flat-watch-" + small);
    if (wa && wb)
      j.ratio("flat, quendar watch --json: write done -> line, " + large + " / " + small,
              perRound(wa->afterWrite, 0.5), perRound(wb->afterWrite, 0.5), "%.1f us", 2,
              "<= 2 x at " + small + " vars");
    // quendar load, once a flat round: the few lines and the many, in pairs.
    std::vector<double> peaks, times, manySeconds, fewSeconds;
    double bytes = 0;
    for (std::size_t i = 0; i + 1 < results.loads.size(); i += 2) {
      const LoadFileRun &few = results.loads[i], &many = results.loads[i + 1];
      if (!few.problem.empty() || !many.problem.empty())
        continue;
      bytes = many.bytes;
      peaks.push_back(many.peakMb * 1048576 / many.bytes);
      times.push_back(many.seconds * static_cast<double>(few.lines) /
                      (few.seconds * static_cast<double>(many.lines)));
      manySeconds.push_back(many.seconds);
      fewSeconds.push_back(few.seconds);
    }
    if (!peaks.empty()) {
      const std::string lines = std::to_string(kLoadLines[1]);
      Target &m = j.absolute("quendar load, " + lines + " lines: peak memory", peaks, "%.2f", 3,
                             "<= 3 x the file");
      m.measured = format("%.2f x", spread(peaks).median) + format(" %.1f MB", bytes / 1e6);
      Target &t =
          j.absolute("quendar load: time of " + lines + " / " + std::to_string(kLoadLines[0]),
                     times, "%.2f", 1.5, "<= 1.5 x 10 x the smaller's");
      t.measured = format("%.2f s", spread(manySeconds).median) +
                   format(" vs %.2f s", spread(fewSeconds).median);
    }
  }

  // Under load.
  const Load &load = results.load;
  if (load.problem.empty()) {
    Target &p = j.absolute("load: probe answer p99", {summarize(load.probeMs).p99}, "%.1f ms", 10,
                           "<= 10 ms");
    if (!load.unplaced.empty()) {
      p.judged = false;
      p.note = load.unplaced;
    }
    j.absolute("load: host's peak RSS", {load.peakRssMb}, "%.1f MB", 16, "<= 16 MB");
  }

  // Across the test network: each delay once (its p50 over the phase's changes), each partition
  // a round of the convergence.
  const Network &net = results.network;
  auto unmeasured = [&](Target &t) {
    if (!net.problem.empty()) {
      t.judged = false;
      t.note = net.problem;
    }
  };
  if (net.problem != "left out of this run") {
    for (const int delay : kNetworkDelays) {
      const std::string at = format("%.0f ms", delay);
      NetworkDelay d;
      d.delayMs = delay;
      for (const NetworkDelay &measured : net.delays)
        if (measured.delayMs == delay)
          d = measured;
      const double bound = 1.5 * d.r50 + 2 * d.l50;
      Target &m = j.ratio("network: M p50 across the link, " + at, {d.m50}, {bound}, "%.0f us", 1,
                          "<= 1.5 x R + 2 x L");
      m.measured = format("%.0f us vs ", d.m50) + format("%.0f us", bound);
      unmeasured(m);
      std::vector<double> converged, bounds;
      for (const NetworkHeal &h : net.heals)
        if (h.delayMs == delay) {
          converged.push_back(h.convergedMs);
          bounds.push_back((2 * h.r50Us + std::max(h.transferUs, 0.0)) / 1000);
        }
      Target &c = j.ratio("network: converged after a heal, " + at, converged, bounds, "%.0f ms", 1,
                          "<= 2 x R + transfer");
      c.measured = format("%.0f ms vs ", spread(converged).median) +
                   format("%.1f ms", spread(bounds).median) +
                   format(" (%.0f heals)", static_cast<double>(converged.size()));
      unmeasured(c);
    }
  }
  return j.take();
}

} // namespace bench
