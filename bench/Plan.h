// What one run measures: the options of the command line, the sizes and counts of the cells, and
// the lists of cells of every phase in the order they run.
#pragma once

#include "bench/Shared.h"

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

constexpr std::size_t kSizes[] = {100, 1024, 4096, 16384, 65536};
constexpr int kReaderCounts[] = {1, 8, 64};    // latency against readers, 1 KB map
constexpr int kFloodReaders[] = {0, 1, 8, 64}; // write cost
constexpr int kAwakeReaders[] = {1, 8};        // write cost to readers that never sleep
// More others than a poster could once keep mapped (256): the cost per other must stay flat up to
// as many as the participant section holds.
constexpr int kManyReaders = 300;
constexpr int kContenders[] = {1, 2, 4, 8}; // writers on one map
constexpr std::size_t kWarmup = 16;         // first writes of a cell, not counted
constexpr int kSendtoReceivers = 8;
constexpr std::size_t kPeerSizes[] = {100, 1024, 4096, 16384};
constexpr int kPeerFloodReaders[] = {1, 8};
constexpr int kLoadWriters = 8;

struct Options {
  int latencyRounds = 6;
  std::size_t samplesPerRound = 360; // 6 x (360 - 16) >= 2000 per cell
  int floodRounds = 3;
  int floodMs = 334; // 3 x 334 ms: one second per cell
  int contentionRounds = 2;
  int contentionMs = 250;
  int loadMs = 5000;     // the load phase: 8 writers pumping at one host that answers probes
  int probeEveryMs = 50; // its probe lines
  int endToEndRounds = 4;
  std::size_t endToEndPerRound = 520;
  std::string out = "bench/out";
  std::string phases = "latency,flood,contention,e2e,load,bridge";
  std::string alt;        // another build of the harness: its map cells run beside this one's
  std::string cells;      // only these propagation cells (ids, comma-separated); all when empty
  bool breakdown = false; // stamp the dispatch too: a diagnosis that adds a call to the path
  std::string wine;       // the Windows build's bin folder: the bridge phase's machine B under Wine
  bool has(const char *phase) const { return phases.find(phase) != std::string::npos; }
  bool runsCell(const std::string &id) const {
    return cells.empty() || ("," + cells + ",").find("," + id + ",") != std::string::npos;
  }
};

// The cores this run may use, and where each process of a pinned cell goes: the writer on one
// core, the reader on another (several readers spread over the rest), the servers (Redis,
// iox-roudi) on a third. The first allowed core, where interrupts and the harness itself run most,
// is taken last. A peer with threads of its own (ZeroMQ's I/O thread) gets a second core per side.
struct Cores {
  std::vector<int> order;
  bool canPin() const { return order.size() >= 2; }
  std::string writer(bool second = false) const;
  std::string reader(int index, bool second = false) const;
  std::string server() const;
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
