// The text, JSON and plot of a run's figures.
#include "bench/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace bench {

namespace {

// Formats a figure as a JSON value with four significant digits: 0.123456 becomes 0.1235 and
// 1234567 becomes 1.235e+06. Counts that must stay exact go through std::to_string instead.
std::string jsonNumber(double v) {
  // JSON has no notation for NaN or infinity, so either one would make the whole file unreadable
  // to a parser; null keeps the key and marks the value as absent.
  if (!std::isfinite(v))
    return "null";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", v);
  return buffer;
}

// Puts a string in quotes for JSON, with a backslash before each quote and backslash of its own:
// the three characters a"b come out as "a\"b", so the text cannot end the JSON string early.
std::string jsonText(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

// The keys say _us, so the samples behind the summary must be in microseconds. The probes of the
// load phase are in milliseconds, which is why writeJson spells their keys out instead of calling
// this.
std::string jsonSummary(const Summary &s) {
  return "{\"n\": " + std::to_string(s.n) + ", \"p50_us\": " + jsonNumber(s.p50) +
         ", \"p99_us\": " + jsonNumber(s.p99) + ", \"p999_us\": " + jsonNumber(s.p999) +
         ", \"max_us\": " + jsonNumber(s.max) + "}";
}

// Carries no unit: the same shape serves writes per second, microseconds, shares and ratios, and
// the key the caller writes in front of it has to tell which.
std::string jsonSpread(const Spread &s) {
  return "{\"median\": " + jsonNumber(s.median) + ", \"min\": " + jsonNumber(s.min) +
         ", \"max\": " + jsonNumber(s.max) + ", \"rounds\": " + std::to_string(s.rounds) + "}";
}

// What one message costs its sender: to one subscriber that is awake (unpaced sends, the
// subscriber never sleeping), to one that sleeps (the paced cell's send), and per subscriber with
// 8 (unpaced, subscribers that sleep when they have nothing).
void printSenderCost(Results &results) {
  // The label of a table row and the ids of the three cells its columns come from. The ids are
  // looked up as text, so a cell renamed in the plan must be renamed here too or its row
  // disappears.
  struct Row {
    const char *label, *awake, *asleep, *eight;
  };
  const Row rows[] = {
      {"map SetValue (others: participants)", "flood-awake-1", "map-100", "flood-8"},
      {"I iceoryx loan + publish", "I-awake-1", "I-100", "I-flood-8"},
      {"Z ZeroMQ zmq_send", "Z-awake-1", "Z-100", "Z-flood-8"}};
  std::printf("\nSender cost per message, 100 B, us (median of rounds)\n");
  std::printf("  %-38s %12s %12s %22s\n", "sender", "1 awake", "1 asleep", "per subscriber with 8");
  for (const Row &row : rows) {
    FloodCell *awake = results.flood(row.awake);
    FloodCell *eight = results.flood(row.eight);
    LatencyCell *asleep = results.cell(row.asleep);
    // A row is printed only when all three lookups find a cell and the awake cell ran; a null
    // pointer from any of them skips the row, not the table.
    if (!awake || !eight || !asleep || awake->rounds.empty())
      continue;
    // The outer columns are medians of per-round costs, the middle one the p50 of the pooled send
    // times of a paced cell. The last is one write's cost shared among the eight: 12 us per write
    // prints as 1.50.
    std::printf("  %-38s %12.2f %12.2f %22.2f\n", row.label,
                spread(awake->values(&FloodRound::costUs)).median,
                summarize(asleep->pooled(asleep->writeTime)).p50,
                spread(eight->values(&FloodRound::costUs)).median / 8);
  }
}

} // namespace

// Prints the tables of the phases one after another. The results are not const because
// printSenderCost looks its cells up through a non-const reference. The network figures have no
// table here; writeJson writes them.
void printFigures(Results &results, const Options &options) {
  const std::vector<LatencyCell> &cells = results.cells;
  const std::vector<FloodCell> &floods = results.floods;
  const std::vector<ContentionCell> &contention = results.contention;
  const EndToEnd &e2e = results.e2e;
  // The heading names one number of rounds for the whole table, so it takes the largest: cells
  // that did not run have none and would otherwise pull it down.
  std::size_t rounds = 0;
  for (const LatencyCell &c : cells)
    rounds = std::max(rounds, c.rounds.size());
  std::printf("\nPropagation, one way, us (%zu rounds; p50 p99 p99.9 pooled; writer and reader on "
              "cores of their own unless unpinned)\n",
              rounds);
  for (const std::string &problem : results.peerProblems)
    std::printf("  peer left out, %s\n", problem.c_str());
  std::printf("  %-40s %7s %9s %9s %9s %9s %9s %9s\n", "cell", "n", "p50", "p99", "p99.9",
              "write p50", "first p50", "last p50");
  for (const LatencyCell &c : cells) {
    // The reason does not end the cell's turn. A cell without rounds stops at the next test, while
    // one that has both a reason and rounds gets its line of figures as well.
    if (!c.unplaced.empty())
      std::printf("  %-40s not run: %s\n", c.label.c_str(), c.unplaced.c_str());
    if (c.rounds.empty())
      continue;
    // The percentiles are taken over the samples of all rounds together, not averaged per round.
    // With the default 6 rounds of 424 counted samples that is at most 2544, so p99.9 rests on the
    // two or three slowest.
    Summary s = summarize(c.pooled());
    Summary w = summarize(c.pooled(c.writeTime));
    Summary f = summarize(c.pooled(c.firstReached));
    Summary a = summarize(c.pooled(c.allReached));
    if (s.n == 0) { // the writer's cost alone: no reader, or readers that do not stamp
      // The string that format returns is a temporary. Its c_str() stays valid here because
      // temporaries live until the end of the full statement; keeping the pointer in a variable
      // first would leave it dangling.
      std::printf("  %-40s %7s %9s %9s %9s %9.2f%s\n", c.label.c_str(), "-", "-", "-", "-", w.p50,
                  c.maps ? format("  (%.2f per target)", w.p50 / c.readers).c_str() : "");
      continue;
    }
    std::printf("  %-40s %7zu %9.1f %9.1f %9.1f %9.2f %9.1f %9.1f%s\n", c.label.c_str(), s.n, s.p50,
                s.p99, s.p999, w.p50, f.p50, a.p50,
                c.missing ? ("  (" + std::to_string(c.missing) + " unseen)").c_str() : "");
    // Splits the way from write to OnChange at the moment the message was dispatched. The two
    // medians come from separate sets of samples, so they need not add up to the p50 of the line
    // above.
    if (!c.toDispatch.empty())
      std::printf("  %-30s write -> dispatch p50 %.1f us, dispatch -> OnChange p50 %.1f us\n", "",
                  summarize(c.toDispatch).p50, summarize(c.reload).p50);
  }

  std::printf(
      "\nWrite cost, unpaced SetValue of an existing variable (%d x %d ms; median of rounds)\n",
      options.floodRounds, options.floodMs);
  std::printf("  %-36s %11s %9s %15s %10s\n", "cell", "writes/s", "us/write", "events/write",
              "last value");
  for (const FloodCell &f : floods) {
    if (!f.unplaced.empty())
      std::printf("  %-36s not run: %s\n", f.label.c_str(), f.unplaced.c_str());
    if (f.rounds.empty())
      continue;
    Spread w = spread(f.values(&FloodRound::writesPerSecond));
    Spread c = spread(f.values(&FloodRound::costUs));
    // These starting values lose to the first round's figures. If no round brings a finite
    // minimum, emin stays infinite, which the test for the events column below relies on.
    double emin = INFINITY, emax = 0;
    int onLast = 0, readersSeen = 0;
    // Takes the extremes over all rounds and counts readers once per round: 8 readers in 3 rounds
    // make 24, so 23/24 in the last column means that one reader in one round did not end on the
    // last value written.
    for (const FloodRound &r : f.rounds) {
      emin = std::min(emin, r.eventsPerWriteMin);
      emax = std::max(emax, r.eventsPerWriteMax);
      onLast += r.onLastValue;
      readersSeen += f.readers;
    }
    // A range such as 0.250..1.000 from the lowest to the highest events per write, or a dash
    // where no events were counted: the bare sendto cell, and cells whose maximum stayed 0.
    std::string events = std::isfinite(emin) && f.id != "sendto" && emax > 0
                             ? format("%.3f", emin) + ".." + format("%.3f", emax)
                             : "-";
    // rfind with position 0 can match only at the start, so this tests for a prefix: flood-8
    // passes and I-flood-8 does not. Without readers there is nobody to end on a value, hence the
    // dash.
    std::string last = f.id.rfind("flood-", 0) == 0 && f.readers > 0
                           ? std::to_string(onLast) + "/" + std::to_string(readersSeen)
                           : "-";
    // For sendto and the peers the same column shows something else, the share of sends that were
    // refused, and replaces what was set above: a median share of 0.25 prints as 25.0% full.
    if (f.id == "sendto" || !f.peer.empty())
      last = format("%.1f%% full", 100 * spread(f.values(&FloodRound::refusedShare)).median);
    std::printf("  %-36s %11.0f %9.2f %15s %10s\n", f.label.c_str(), w.median, c.median,
                events.c_str(), last.c_str());
  }

  printSenderCost(results);

  // Cells that were planned but never ran have no rounds, so one cell with rounds is what brings
  // up the table. The quendar load lines stand inside this block and appear only along with it.
  if (std::any_of(results.flat.begin(), results.flat.end(),
                  [](const LatencyCell &c) { return !c.rounds.empty(); })) {
    std::printf(
        "\nFlat cost, one variable of about 40 bytes changed per write, us (%d rounds of up "
        "to %d ms; p50 pooled)\n",
        options.flatRounds, options.flatBudgetMs);
    std::printf("  %-58s %6s %10s %10s %11s %11s %8s\n", "cell", "n", "write", "to reader",
                "after write", "wake->recs", "bursts");
    for (const LatencyCell &c : results.flat) {
      if (c.rounds.empty())
        continue;
      // Only a cell that writes in bursts has something to count; it shows the bursts seen out of
      // those written, such as 19/20.
      const std::string bursts =
          c.burst > 1 ? std::to_string(c.burstsSeen) + "/" + std::to_string(c.bursts) : "-";
      // n counts the writes, not what the reader saw, so an unseen write is part of n and is named
      // again at the end of the line.
      std::printf("  %-58s %6zu %10.1f %10.1f %11.1f %11.1f %8s%s\n", c.label.c_str(),
                  c.pooled(c.writeTime).size(), summarize(c.pooled(c.writeTime)).p50,
                  summarize(c.pooled()).p50, summarize(c.pooled(c.afterWrite)).p50,
                  summarize(c.pooled(c.wakeToRecords)).p50, bursts.c_str(),
                  c.missing ? ("  (" + std::to_string(c.missing) + " unseen)").c_str() : "");
    }
    // The file's size is in units of 1,000,000 bytes but the peak in units of 1,048,576, so the
    // ratio first turns the peak into bytes: a peak of 100 MB for a file of 40,000,000 bytes is
    // 104,857,600 / 40,000,000, printed as 2.6 x.
    for (const LoadFileRun &l : results.loads)
      if (l.problem.empty())
        std::printf(
            "  quendar load of %zu lines (%.1f MB): %.2f s, peak memory %.1f MB (%.1f x the "
            "file)\n",
            l.lines, l.bytes / 1e6, l.seconds, l.peakMb, l.peakMb * 1048576 / l.bytes);
      else
        std::printf("  quendar load of %zu lines: %s\n", l.lines, l.problem.c_str());
  }

  std::printf("\nContention, writers on one map each setting its own variable (%d x %d ms)\n",
              options.contentionRounds, options.contentionMs);
  std::printf("  %-8s %11s %13s %13s %13s %14s\n", "writers", "writes/s", "SetValue p50", "p99",
              "p99.9", "lost updates");
  for (const ContentionCell &c : contention) {
    if (c.rounds.empty())
      continue;
    std::vector<double> all;
    // Joins the SetValue times of all rounds, so every write weighs the same and a round with more
    // writes counts for more. The writes per second beside them are a median of rounds instead.
    for (const auto &r : c.rounds)
      all.insert(all.end(), r.begin(), r.end());
    Summary s = summarize(all);
    std::printf("  %-8d %11.0f %11.2f us %10.2f us %10.2f us %8d of %d%s\n", c.writers,
                spread(c.writesPerSecond).median, s.p50, s.p99, s.p999, c.lost, c.checked,
                c.shared.empty() ? "" : ("  (" + c.shared + ")").c_str());
  }

  Summary e2eChange, e2eLabel;
  // An empty problem means the phase was measured; otherwise its text is printed in place of the
  // figures. The load phase below follows the same rule.
  if (e2e.problem.empty()) {
    std::vector<double> a, b;
    for (const auto &r : e2e.change)
      a.insert(a.end(), r.begin(), r.end());
    for (const auto &r : e2e.label)
      b.insert(b.end(), r.begin(), r.end());
    e2eChange = summarize(a);
    e2eLabel = summarize(b);
    // The count in the heading is that of the SETVAR samples alone; the LABEL samples are a set of
    // their own.
    std::printf("\nEnd to end through two vdshost processes, us (%zu samples)\n", e2eChange.n);
    std::printf("  %-52s %9.1f p50 %9.1f p99 %9.1f p99.9\n",
                "SETVAR line written -> other host's event line read", e2eChange.p50, e2eChange.p99,
                e2eChange.p999);
    std::printf("  %-52s %9.1f p50 %9.1f p99 %9.1f p99.9\n",
                "LABEL line written -> same host's event line read", e2eLabel.p50, e2eLabel.p99,
                e2eLabel.p999);
  } else {
    std::printf("\nEnd to end through vdshost: not measured: %s\n", e2e.problem.c_str());
  }

  const Load &load = results.load;
  if (load.problem.empty()) {
    // These samples are milliseconds, unlike the microseconds of the tables above; summarize does
    // not care about the unit, the format strings have to name it.
    const Summary p = summarize(load.probeMs);
    std::printf(
        "\nLoad: %d writers pumping SetValue for %d ms at one vdshost that gets a print line "
        "every %d ms\n",
        kLoadWriters, options.loadMs, options.probeEveryMs);
    std::printf("  probes answered %d of %d; answer p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                load.answered, load.probes, p.p50, p.p99, p.max);
    if (!load.unplaced.empty())
      std::printf("  not on cores of their own: %s\n", load.unplaced.c_str());
    // The casts make the two counters match %llu whatever integer type they have; a mismatch in a
    // variadic call is undefined behaviour.
    std::printf("  host's peak RSS %.1f MB; %llu event lines read, %llu writes done\n",
                load.peakRssMb, static_cast<unsigned long long>(load.events),
                static_cast<unsigned long long>(load.writes));
  } else {
    std::printf("\nLoad: not measured: %s\n", load.problem.c_str());
  }
}

// Verdict and ratio text come from the target itself, so nothing is judged here. The closing line
// reads the load after the run and its duration, which must therefore be filled in before this
// call.
void printTargets(const Results &results, const std::vector<Target> &targets) {
  std::printf("\nTargets (ratio: median of per-round ratios [min, max])\n");
  std::printf("  %-46s %-30s %-24s %-27s %s\n", "figure", "measured (pooled)", "ratio", "target",
              "verdict");
  for (const Target &t : targets) {
    std::printf("  %-46s %-30s %-24s %-27s %s\n", t.figure.c_str(), t.measured.c_str(),
                ratioText(t).c_str(), t.bound.c_str(), t.verdict().c_str());
    if (!t.bounds.empty())
      std::printf("  %-46s bounds: %s\n", "", t.bounds.c_str());
  }
  std::printf("\n%ld cores, load %s before and %s after, %.1f s%s\n", results.cores,
              results.loadBefore.c_str(), results.loadAfter.c_str(), results.seconds,
              results.troubles
                  ? (", " + std::to_string(results.troubles) + " processes in trouble").c_str()
                  : "");
}

// Builds the whole document in memory and writes it in one go, replacing an earlier file of that
// name. The mkdir makes only the last folder of the path: for bench/out, bench must exist already.
// A folder that is there is no problem, as the result is ignored.
void writeJson(Results &results, const std::vector<Target> &targets, const Options &options) {
  const std::vector<LatencyCell> &cells = results.cells;
  const std::vector<FloodCell> &floods = results.floods;
  const std::vector<ContentionCell> &contention = results.contention;
  const EndToEnd &e2e = results.e2e;
  // Summarised even if the phase was not measured: the keys are in the file either way, and the
  // problem text beside them tells a reader whether to use them.
  const Summary e2eChange = summarize(LatencyCell::pooled(e2e.change));
  const Summary e2eLabel = summarize(LatencyCell::pooled(e2e.label));
  ::mkdir(options.out.c_str(), 0755);
  std::string json = "{\n  \"cores\": " + std::to_string(results.cores) +
                     ",\n  \"placement\": " + jsonText(results.placement) +
                     ",\n  \"load_before\": " + jsonText(results.loadBefore) +
                     ",\n  \"load_after\": " + jsonText(results.loadAfter) +
                     ",\n  \"seconds\": " + jsonNumber(results.seconds) +
                     ",\n  \"peers_left_out\": [";
  for (std::size_t i = 0; i < results.peerProblems.size(); ++i)
    json += (i ? ", " : "") + jsonText(results.peerProblems[i]);
  json += "],\n  \"propagation\": [\n";
  // Unlike the printed table, this lists every planned cell, also those that never ran; not_run
  // then holds the reason and is empty otherwise.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const LatencyCell &c = cells[i];
    json += "    {\"id\": " + jsonText(c.id) + ", \"label\": " + jsonText(c.label) +
            ", \"size\": " + std::to_string(c.size) +
            ", \"readers\": " + std::to_string(c.readers) +
            ", \"pinned\": " + (c.pinned ? "true" : "false") +
            ", \"not_run\": " + jsonText(c.unplaced) +
            ", \"latency\": " + jsonSummary(summarize(c.pooled())) +
            ", \"first_reader\": " + jsonSummary(summarize(c.pooled(c.firstReached))) +
            ", \"all_readers\": " + jsonSummary(summarize(c.pooled(c.allReached))) +
            ", \"write\": " + jsonSummary(summarize(c.pooled(c.writeTime))) +
            ", \"receiver_cpu_us\": " + jsonNumber(spread(c.receiverCpu).median) +
            ", \"p50_per_round_us\": [";
    // The median of each round by itself, which shows a drift or one disturbed round that the
    // pooled figures would hide.
    auto rounds = perRound(c.rounds, 0.5);
    for (std::size_t k = 0; k < rounds.size(); ++k)
      json += (k ? ", " : "") + jsonNumber(rounds[k]);
    // JSON allows no comma after the last element, so every entry but the last ends in one. The
    // other arrays with an entry per line do the same.
    json +=
        "], \"unseen\": " + std::to_string(c.missing) + "}" + (i + 1 < cells.size() ? ",\n" : "\n");
  }
  json += "  ],\n  \"flat_cost\": [\n";
  for (std::size_t i = 0; i < results.flat.size(); ++i) {
    const LatencyCell &c = results.flat[i];
    // In a flat-cost cell the size field holds the number of variables, not bytes, hence the
    // different key.
    json += "    {\"id\": " + jsonText(c.id) + ", \"label\": " + jsonText(c.label) +
            ", \"variables\": " + std::to_string(c.size) +
            ", \"write\": " + jsonSummary(summarize(c.pooled(c.writeTime))) +
            ", \"to_reader\": " + jsonSummary(summarize(c.pooled())) +
            ", \"after_write\": " + jsonSummary(summarize(c.pooled(c.afterWrite))) +
            ", \"wake_to_records\": " + jsonSummary(summarize(c.pooled(c.wakeToRecords))) +
            ", \"bursts\": " + std::to_string(c.bursts) +
            ", \"bursts_seen\": " + std::to_string(c.burstsSeen) +
            ", \"unseen\": " + std::to_string(c.missing) + "}" +
            (i + 1 < results.flat.size() ? ",\n" : "\n");
  }
  json += "  ],\n  \"quendar_load\": [";
  for (std::size_t i = 0; i < results.loads.size(); ++i) {
    const LoadFileRun &l = results.loads[i];
    // The separator is wrapped in std::string because two plain literals cannot be joined with +.
    // The byte count passes through jsonNumber and is rounded: 12345678 is written as 1.235e+07.
    json += std::string(i ? ", " : "") + "{\"lines\": " + std::to_string(l.lines) +
            ", \"bytes\": " + jsonNumber(l.bytes) + ", \"seconds\": " + jsonNumber(l.seconds) +
            ", \"peak_mb\": " + jsonNumber(l.peakMb) + ", \"problem\": " + jsonText(l.problem) +
            "}";
  }
  json += "],\n  \"memcpy_us\": {";
  {
    // The loop over the sizes has no index, so this flag decides whether a comma goes in front of
    // an entry.
    bool first = true;
    for (std::size_t size : kSizes) {
      std::vector<double> v;
      // at() throws when a round lacks the size, so every entry of memcpyRounds must hold all of
      // kSizes. A new size there has to be measured in each round as well.
      for (const auto &m : results.memcpyRounds)
        v.push_back(m.at(size));
      json += (first ? "" : ", ") + jsonText(std::to_string(size)) + ": " +
              jsonNumber(spread(v).median);
      first = false;
    }
  }
  json += "},\n  \"memcmp_memcpy_64k_us\": " + jsonNumber(spread(results.compareCopyRounds).median);
  json += ",\n  \"write_cost\": [\n";
  for (std::size_t i = 0; i < floods.size(); ++i) {
    const FloodCell &f = floods[i];
    // events_per_write_min is a spread over the rounds' minimums, so its max is the largest of
    // those minimums, not the most events a reader got.
    json += "    {\"id\": " + jsonText(f.id) + ", \"label\": " + jsonText(f.label) +
            ", \"others\": " + std::to_string(f.readers) +
            ", \"not_run\": " + jsonText(f.unplaced) +
            ", \"writes_per_s\": " + jsonSpread(spread(f.values(&FloodRound::writesPerSecond))) +
            ", \"us_per_write\": " + jsonSpread(spread(f.values(&FloodRound::costUs))) +
            ", \"events_per_write_min\": " +
            jsonSpread(spread(f.values(&FloodRound::eventsPerWriteMin))) +
            ", \"refused_share\": " + jsonSpread(spread(f.values(&FloodRound::refusedShare))) +
            "}" + (i + 1 < floods.size() ? ",\n" : "\n");
  }
  json += "  ],\n  \"contention\": [\n";
  for (std::size_t i = 0; i < contention.size(); ++i) {
    const ContentionCell &c = contention[i];
    std::vector<double> all;
    for (const auto &r : c.rounds)
      all.insert(all.end(), r.begin(), r.end());
    json += "    {\"writers\": " + std::to_string(c.writers) +
            ", \"setvalue\": " + jsonSummary(summarize(all)) +
            ", \"writes_per_s\": " + jsonNumber(spread(c.writesPerSecond).median) +
            ", \"lost\": " + std::to_string(c.lost) +
            ", \"checked\": " + std::to_string(c.checked) + "}" +
            (i + 1 < contention.size() ? ",\n" : "\n");
  }
  json += "  ],\n  \"end_to_end\": {\"problem\": " + jsonText(e2e.problem) +
          ", \"setvar_to_event\": " + jsonSummary(e2eChange) +
          ", \"label_round_trip\": " + jsonSummary(e2eLabel) + "},\n";
  const Load &load = results.load;
  const Summary probes = summarize(load.probeMs);
  // The milliseconds get keys of their own here, since jsonSummary would label them as
  // microseconds.
  json += "  \"load\": {\"problem\": " + jsonText(load.problem) +
          ", \"writers\": " + std::to_string(kLoadWriters) +
          ", \"probes\": " + std::to_string(load.probes) +
          ", \"answered\": " + std::to_string(load.answered) +
          ", \"answer_p50_ms\": " + jsonNumber(probes.p50) +
          ", \"answer_p99_ms\": " + jsonNumber(probes.p99) +
          ", \"answer_max_ms\": " + jsonNumber(probes.max) +
          ", \"peak_rss_mb\": " + jsonNumber(load.peakRssMb) +
          ", \"events\": " + std::to_string(load.events) +
          ", \"writes\": " + std::to_string(load.writes) + "},\n";
  const Network &net = results.network;
  json += "  \"network\": {\"problem\": " + jsonText(net.problem) +
          ", \"seconds\": " + jsonNumber(net.seconds) + ", \"delays\": [";
  for (std::size_t i = 0; i < net.delays.size(); ++i) {
    const NetworkDelay &d = net.delays[i];
    json += std::string(i ? ", " : "") + "{\"delay_ms\": " + std::to_string(d.delayMs) +
            ", \"m_p50_us\": " + jsonNumber(d.m50) + ", \"m_p99_us\": " + jsonNumber(d.m99) +
            ", \"r_p50_us\": " + jsonNumber(d.r50) + ", \"r_p99_us\": " + jsonNumber(d.r99) +
            ", \"l_p50_us\": " + jsonNumber(d.l50) + ", \"l_p99_us\": " + jsonNumber(d.l99) + "}";
  }
  json += "], \"heals\": [";
  for (std::size_t i = 0; i < net.heals.size(); ++i) {
    const NetworkHeal &h = net.heals[i];
    // Units differ within one entry: the cut and the times until the return and convergence are in
    // milliseconds, the transfer in microseconds. The keys carry the unit, so a changed unit needs
    // a changed key.
    json += std::string(i ? ", " : "") + "{\"delay_ms\": " + std::to_string(h.delayMs) +
            ", \"cut_ms\": " + jsonNumber(h.cutMs) + ", \"back_ms\": " + jsonNumber(h.backMs) +
            ", \"converged_ms\": " + jsonNumber(h.convergedMs) +
            ", \"transfer_us\": " + jsonNumber(h.transferUs) +
            ", \"bytes\": " + jsonNumber(h.bytes) + "}";
  }
  json += "]},\n  \"targets\": [\n";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target &t = targets[i];
    json += "    {\"figure\": " + jsonText(t.figure) + ", \"measured\": " + jsonText(t.measured) +
            ", \"ratio\": " + jsonSpread(t.ratio) + ", \"target\": " + jsonText(t.bound) +
            ", \"bounds\": " + jsonText(t.bounds) + ", \"verdict\": " + jsonText(t.verdict()) +
            "}" + (i + 1 < targets.size() ? ",\n" : "\n");
  }
  json += "  ]\n}\n";
  const std::string jsonPath = options.out + "/" + options.json;
  // The path is announced only once the file has been opened, written and closed, so the line on
  // standard output points at a file that exists.
  if (std::FILE *f = std::fopen(jsonPath.c_str(), "w")) {
    std::fputs(json.c_str(), f);
    std::fclose(f);
    std::printf("figures: %s\n", jsonPath.c_str());
  }
}

// Leaves two data files, the script plot.gp and latency.svg in the output folder. It does not
// create that folder, so writeJson, which does, has to run first unless the folder exists.
void writePlot(Results &results, const Options &options) {
  // The shell's command -v exits with 0 only if it finds gnuplot; without it nothing is written at
  // all, not even the data files.
  if (std::system("command -v gnuplot >/dev/null 2>&1") == 0) {
    const std::string sizes = options.out + "/by-size.dat";
    const std::string readers = options.out + "/by-readers.dat";
    if (std::FILE *f = std::fopen(sizes.c_str(), "w")) {
      std::fprintf(f, "# size map_p50 map_p99 redis_p50 b4_p50 i_p50 z_p50\n");
      // A peer that was left out has no cell; NAN keeps its column in place, where gnuplot takes
      // the value as undefined and draws no point.
      auto p50 = [&](const std::string &id) {
        LatencyCell *c = results.cell(id);
        return c ? summarize(c->pooled()).p50 : NAN;
      };
      for (std::size_t size : kSizes) {
        const std::string s = std::to_string(size);
        Summary m = summarize(results.cell("map-" + s)->pooled());
        // The order of these columns is what the plot script refers to by number, so a column put
        // in the middle shifts the curves. B4 has no size of its own: each row repeats the same
        // p50, which draws a level line to compare with.
        std::fprintf(f, "%zu %.2f %.2f %.2f %.2f %.2f %.2f\n", size, m.p50, m.p99,
                     p50("redis-" + s), p50("B4"), p50("I-" + s), p50("Z-" + s));
      }
      std::fclose(f);
    }
    if (std::FILE *f = std::fopen(readers.c_str(), "w")) {
      std::fprintf(f, "# readers p50 p99 all_p50\n");
      for (int n : kReaderCounts) {
        // The cell with one reader is the 1 KB cell of the size series and has no suffix: 1 gives
        // map-1024, 8 gives map-1024-r8.
        LatencyCell *c = results.cell(n == 1 ? "map-1024" : "map-1024-r" + std::to_string(n));
        Summary s = summarize(c->pooled());
        std::fprintf(f, "%d %.2f %.2f %.2f\n", n, s.p50, s.p99,
                     summarize(c->pooled(c->allReached)).p50);
      }
      std::fclose(f);
    }
    const std::string script = options.out + "/plot.gp";
    if (std::FILE *f = std::fopen(script.c_str(), "w")) {
      // In the script '' means the same data file again and u 1:3 takes column 3 against column 1.
      // The four arguments fill the placeholders strictly in order: output folder, cores, data by
      // size, data by readers. A literal percent sign in this text would have to be doubled.
      std::fprintf(
          f,
          "set terminal svg size 1100,460 dynamic font 'sans,11'\n"
          "set output '%s/latency.svg'\n"
          "set multiplot layout 1,2 title 'One change, SetValue to OnChange (%ld cores)'\n"
          "set logscale x 2\nset logscale y\nset grid\nset key top left\n"
          "set ylabel 'latency, us'\n"
          "set xlabel 'map size, bytes'\nset title 'against map size'\n"
          "plot '%s' u 1:2 w lp pt 7 ps 0.5 t 'map p50', '' u 1:3 w lp pt 7 ps 0.5 t 'map p99',"
          " '' u 1:4 w lp pt 5 ps 0.5 t 'Redis p50', '' u 1:5 w l lw 2 t 'B4 futex p50',"
          " '' u 1:6 w lp pt 5 ps 0.5 t 'iceoryx p50', '' u 1:7 w lp pt 5 ps 0.5 t 'ZeroMQ p50'\n"
          "set xlabel 'readers (1 KB map)'\nset title 'against readers'\n"
          "plot '%s' u 1:2 w lp pt 7 ps 0.5 t 'p50, each reader',"
          " '' u 1:3 w lp pt 7 ps 0.5 t 'p99, each reader',"
          " '' u 1:4 w lp pt 7 ps 0.5 t 'p50, until every reader'\n"
          "unset multiplot\n",
          options.out.c_str(), results.cores, sizes.c_str(), readers.c_str());
      // Closing flushes the buffered script to disk; gnuplot, a separate process, could otherwise
      // read a file that is cut short or empty.
      std::fclose(f);
      if (std::system(("gnuplot '" + script + "'").c_str()) == 0)
        std::printf("plot: %s/latency.svg\n", options.out.c_str());
    }
  }
}

} // namespace bench
