// What one run measures: the options of the command line, the sizes and counts of the cells, and
// the lists of cells of every phase in the order they run.
#pragma once

#include "bench/Shared.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

constexpr std::size_t kSizes[] = {100, 1024, 4096, 16384, 65536};
// Fan-out: one writer, this many sleeping readers, 1 KB map; and one writer setting a variable in
// each of kFanMaps maps in turn, each map with kFanMapReaders (or kFanMapReadersFew) others.
constexpr int kReaderCounts[] = {1, 8, 64, 300};
constexpr int kFanMaps = 4;
constexpr int kFanMapReaders = 320;    // 1,280 windows: more than a poster keeps mapped (1,024)
constexpr int kFanMapReadersFew = 240; // 960 windows: all of them kept
constexpr int kFloodReaders[] = {0, 1, 8, 64}; // write cost
constexpr int kAwakeReaders[] = {1, 8};        // write cost to readers that never sleep
// More others than a poster could once keep mapped (256): the cost per other must stay flat up to
// as many as the participant section holds.
constexpr int kManyReaders = 300;
constexpr int kContenders[] = {1, 2, 4, 8}; // writers on one map
// Flat cost: maps of this many variables of about 40 bytes, one of them changed per write.
constexpr std::size_t kFlatVars[] = {10, 1000, 10000, 100000};
constexpr std::size_t kFlatBurst = 8;                   // writes of a burst
constexpr std::size_t kLoadLines[] = {100000, 1000000}; // quendar load of this many lines
constexpr int kSendtoReceivers = 8;
constexpr std::size_t kPeerSizes[] = {100, 1024, 4096, 16384};
constexpr int kPeerFloodReaders[] = {1, 8};
constexpr int kLoadWriters = 8;
// The network phase: the link's delay each way, ms.
constexpr int kNetworkDelays[] = {0, 20, 50};

struct Options {
  int repeat = 1; // the whole plan this many times, its verdicts compared
  int latencyRounds = 6;
  int flatRounds = 3;
  int flatBudgetMs = 1500;           // the most one flat-cost cell writes for in a round
  std::size_t samplesPerRound = 440; // 6 x (440 - 16) >= 2000 per cell, with 21% unseen
  int floodRounds = 3;
  int floodMs = 334; // 3 x 334 ms: one second per cell
  int contentionRounds = 2;
  int contentionMs = 250;
  int loadMs = 5000;     // the load phase: 8 writers pumping at one host that answers probes
  int probeEveryMs = 50; // its probe lines
  int endToEndRounds = 4;
  std::size_t endToEndPerRound = 520;
  int networkRounds = 60;  // changes across (and round trips) at each delay
  int networkHeals = 2;    // partitions at each delay
  int networkCutMs = 4000; // each one this long and up to 2.5 s more
  std::string out = "bench/out";
  std::string json = "results.json"; // in `out`; with --repeat, one of each run beside it
  std::string phases = "latency,flat,flood,contention,e2e,load,bridge,network";
  std::string alt;        // another build of the harness: its map cells run beside this one's
  std::string cells;      // only these propagation cells (ids, comma-separated); all when empty
  bool breakdown = false; // stamp the dispatch too: a diagnosis that adds a call to the path
  std::string wine;       // the Windows build's bin folder: the bridge phase's machine B under Wine
  bool has(const char *phase) const { return phases.find(phase) != std::string::npos; }
  bool runsCell(const std::string &id) const {
    return cells.empty() || ("," + cells + ",").find("," + id + ",") != std::string::npos;
  }
};

// Where the processes of one cell run: a core list for the writer and for each reader ("3" or
// "3,4"; empty: not pinned), and why the cell cannot have a core per process (empty when it can).
struct Placement {
  std::string writer;
  std::vector<std::string> readers;
  int readerCores = 0; // distinct cores the readers run on
  std::string problem;
};

// The cores this run may use and who gets which: the writer the first, the servers (Redis,
// iox-roudi) the second, the readers the rest; the first allowed core, where interrupts and the
// harness itself run most, is the readers' last. A process with a thread of its own beside the
// caller's (ZeroMQ's I/O thread) takes a second core from the readers'. A cell whose processes do
// not all find a core of their own is not judged; only readers that sleep while they wait share
// cores (what they cost the writer is then still judged, see Targets).
struct Cores {
  std::vector<int> order;
  bool canPin() const { return order.size() >= 2; }
  // `readers` processes of `threads` each beside a writer of `threads`; `server`: the cell's road
  // runs through a server, which needs its core too; `sleepers`: the readers may share cores.
  Placement place(int readers, int threads = 1, bool server = false, bool sleepers = false) const;
  // The readers' cores, in the order they are given.
  std::vector<int> pool() const;
  std::string writer() const { return canPin() ? std::to_string(order[0]) : std::string(); }
  std::string reader(int index) const;
  std::string server() const;
  // "writer 10, server 11, readers 12 13 14 (14: the harness's and the interrupts')"
  std::string describe() const;
};
Cores usableCores();

struct Results;
// The cells of every phase, in the order a round runs them, into `results` (whose `redis`,
// `iceoryx` and `zeromq` say which peers are there).
void planCells(Results &results, const Options &options);

// The options of the harness's command line; false (with a message on standard error) for one it
// does not know. `help` is set by --help.
bool parseOptions(const Args &args, Options &options, bool &help);
void printHelp();

std::string sizeName(std::size_t size);
std::string format(const char *fmt, double v);

} // namespace bench
