// The phases of a run and the figures each one gathers: propagation latency (one change, one way,
// paced), write cost (unpaced writes), contention (writers on one map), end to end through two
// script hosts, and load (writers pumping at a host that answers its input). Each cell runs its
// processes, reads their stamps and keeps one round's figures.
#pragma once

#include "bench/NetworkPhase.h"
#include "bench/Plan.h"
#include "bench/Run.h"
#include "bench/Stats.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace bench {

// ---- propagation latency -----------------------------------------------------------------------

enum class Kind {
  Map,
  Maps,
  Flat,
  Api,
  Datagram,
  Queue,
  Spin,
  Futex,
  Doorbell,
  Redis,
  Iceoryx,
  Zeromq
};

struct LatencyCell {
  std::string id;
  std::string label;
  Kind kind;
  std::size_t size = 0;
  int readers = 1;
  bool oneValue = false;    // the map's text is one long variable rather than many short ones
  std::string exe;          // the harness binary of its processes; this one when empty
  bool variant = false;     // B0: a connected socket; B2: woken by poll
  bool pinned = true;       // writer and readers on cores of their own (Cores)
  std::string unplaced;     // why it did not run: too few cores for a core per process
  int readerCores = 0;      // distinct cores its readers ran on
  double scale = 1;         // its writes per round against the run's
  std::uint64_t paceNs = 0; // between writes (Maps: between rounds of sets); 0: the usual
  int maps = 0;             // Maps: the maps its writer sets in turn (readers are each map's)
  // Flat: a map of `size` variables; the writer's role and the reader's; seq in the middle (its
  // length changing); bursts of `burst` writes (the last of each awaited by the writer).
  std::string writerRole, readerRole;
  bool middle = false;
  bool foreign = false; // the writer announces as one that is not ours (lParam 0, no journal)
  int burst = 0;
  std::size_t warmup = kWarmup;
  // The cell whose writes take turns with this one's, in one schedule on the same cores (see
  // runInTurns), each naming the other: the two figures of a round then stand on the same moments.
  std::string turnsWith;
  int budgetMs = 0;
  std::size_t bursts = 0, burstsSeen = 0;
  std::vector<std::vector<double>> wakeToRecords; // reader: poll woke it -> it had the record, us
  std::vector<std::vector<double>> afterWrite;    // the write returned -> the reader had it, us
  LatencyCell(std::string i, std::string l, Kind k, std::size_t s, int r, bool one = false)
      : id(std::move(i)), label(std::move(l)), kind(k), size(s), readers(r), oneValue(one) {}
  std::vector<std::vector<double>> rounds;       // one-way latency in us, every reader
  std::vector<std::vector<double>> firstReached; // until the first reader had it, us
  std::vector<std::vector<double>> allReached;   // until the last reader had it, us
  std::vector<std::vector<double>> writeTime;    // the writer's call, us
  std::size_t missing = 0;                       // writes a reader never stamped
  std::vector<double> toDispatch, reload;        // --breakdown: write -> dispatch -> OnChange, us
  std::vector<double> receiverCpu; // map cells: a reader's CPU time per change it took in, us,
                                   // one per round (the mean of its readers)

  std::vector<double> pooled() const { return pooled(rounds); }
  static std::vector<double> pooled(const std::vector<std::vector<double>> &of) {
    std::vector<double> all;
    for (const auto &r : of)
      all.insert(all.end(), r.begin(), r.end());
    return all;
  }
};

// One round of `cell`: `count` paced writes, the stamps read back into the cell. `probe`: the
// map reader stamps the dispatch too.
void runLatency(Run &run, LatencyCell &cell, std::size_t count, const RedisServer *redis,
                bool probe);
// One round of two cells of one writer and one reader each whose writes take turns, write by write:
// a figure of one against the other's is then free of what changes between cells (the state of
// the cores a few hundred milliseconds apart). Both pinned; unplaced (both) when they cannot be.
void runInTurns(Run &run, LatencyCell &a, LatencyCell &b, std::size_t count);

// The time of one memmove of `size` bytes by one byte, hot in the cache, in us: the floor of a
// length change that moves the text after it.
double memmoveCost(std::size_t size);
// The time of one memcmp of two equal texts of `size` bytes, hot in the cache, in us: the floor of
// a reader that finds a change without being told where it is.
double memcmpCost(std::size_t size);
// `quendar load` of a file of `lines` lines of about 42 bytes into a new map, in the run's
// directory: its time and its peak memory.
struct LoadFileRun {
  std::size_t lines = 0;
  double bytes = 0, seconds = NAN, peakMb = NAN;
  std::string problem;
};
LoadFileRun runQuendarLoad(Run &run, std::size_t lines);

// The time of one memcpy of each size, hot in the cache, in us: the floor of copying the text.
std::map<std::size_t, double> memcpyCosts();
// The time of one memcmp of two equal texts of `size` bytes plus one memcpy of it, hot in the
// cache, in us: the floor of a receiver that finds what changed and takes it.
double compareAndCopyCost(std::size_t size);

// ---- write cost --------------------------------------------------------------------------------

struct FloodRound {
  double writesPerSecond = NAN;
  double costUs = NAN; // per write (or per sendto)
  double eventsPerWriteMin = NAN, eventsPerWriteMax = NAN;
  int onLastValue = 0;
  double refusedShare = 0;
};

// What carries a flood cell's writes: the map, Redis SET+PUBLISH, sendto, or a peer's publisher.
enum class FloodKind { Map, Redis, Sendto, Peer };

struct FloodCell {
  std::string id;
  std::string label;
  int readers = 0; // map: other participants; sendto: receivers
  std::vector<FloodRound> rounds;
  std::string peer;   // "I" or "Z" for a peer's cell
  bool awake = false; // the readers never sleep while the writer writes
  FloodKind kind = FloodKind::Map;
  std::string unplaced = {}; // why it did not run: too few cores for a core per process

  std::vector<double> values(double FloodRound::*field) const {
    std::vector<double> v;
    for (const FloodRound &r : rounds)
      v.push_back(r.*field);
    return v;
  }
};

// One round of `cell`: its writer unpaced for `ms` (the map's, `awake`: to readers that take
// what comes without ever sleeping while it writes; a peer's with `readers` subscribers taking
// what they can), its figures added to the cell's rounds.
void runFlood(Run &run, FloodCell &cell, const RedisServer &redis, int ms);

// ---- contention --------------------------------------------------------------------------------

struct ContentionCell {
  int writers = 0;
  std::vector<std::vector<double>> rounds; // SetValue time, us, every writer
  std::vector<double> writesPerSecond;     // all writers together
  int lost = 0;                            // writers' last values missing from the final text
  int checked = 0;
  std::string shared = {}; // "8 writers on 4 cores" when they could not have a core each
};

void runContention(Run &run, ContentionCell &cell, int ms);

// ---- end to end through vdshost ----------------------------------------------------------------

struct EndToEnd {
  std::vector<std::vector<double>> change; // SETVAR line written -> reader's event line read
  std::vector<std::vector<double>> label;  // LABEL line written -> its own event line read
  std::string problem;
};

void runEndToEnd(Run &run, EndToEnd &e2e, const Options &options);

// ---- load: writers pumping at one host that answers its input ----------------------------------

struct Load {
  std::vector<double> probeMs; // `print` line written -> its line read back, ms (unanswered ones:
                               // until the harness gave up on them)
  int probes = 0, answered = 0;
  double peakRssMb = NAN; // the host's VmHWM at the end
  std::uint64_t events = 0, writes = 0;
  std::string problem;
  std::string unplaced; // why the host or its prober could not have a core no writer shares
};

// 8 writers set their own variables as fast as they can for options.loadMs while one vdshost,
// joined to the same map, gets a `print` line every options.probeEveryMs.
void runLoad(Run &run, Load &load, const Options &options);

} // namespace bench

namespace bench {

// Everything one run gathered, for the targets and the report.
struct Results {
  long cores = 0;
  std::string placement; // who runs on which core
  std::string loadBefore, loadAfter;
  double seconds = 0;
  int troubles = 0;
  bool redis = false;
  std::vector<LatencyCell> cells;
  std::vector<std::map<std::size_t, double>> memcpyRounds;
  std::vector<double> compareCopyRounds; // compareAndCopyCost(64 KB), one per round
  std::vector<LatencyCell> flat;         // maps of many variables, one changed per write
  std::vector<double> flatTailMove;      // a memmove of the largest flat map's half text, us
  std::vector<double> flatCompare;       // a memcmp of the largest flat map's whole text, us
  std::vector<LoadFileRun> loads;        // quendar load of files of many lines
  std::vector<FloodCell> floods;
  std::vector<ContentionCell> contention;
  EndToEnd e2e;
  Load load;
  Network network;
  std::vector<std::string> peerProblems; // one line for each peer left out
  bool iceoryx = false, zeromq = false;

  LatencyCell *cell(const std::string &id) {
    for (LatencyCell &c : cells)
      if (c.id == id)
        return &c;
    return nullptr;
  }
  FloodCell *flood(const std::string &id) {
    for (FloodCell &f : floods)
      if (f.id == id)
        return &f;
    return nullptr;
  }
};

} // namespace bench
