// The command line of the harness and the helpers that name what it measures.
#include "bench/Plan.h"

#include "bench/Phases.h"

#include <cstdio>
#include <sched.h>

namespace bench {

namespace {

// The defaults in square brackets are plain text, not read from Options, so a changed default, or
// an option added to the list in parseOptions, has to be carried over here by hand.
const char kHelp[] =
    "usage: quendar_bench [options]\n"
    "Runs the benchmark (once, or --repeat N times): every phase, the cells of a phase\n"
    "interleaved round by round, then prints the figures and the targets with their verdicts.\n"
    "Started with --role NAME it is one of its own processes (a writer, a reader or a peer),\n"
    "which only the harness does.\n"
    "\n"
    "  --out DIR         where results.json (and, with gnuplot, latency.svg) go [bench/out]\n"
    "  --phases LIST     of latency,flat,flood,contention,e2e,load,bridge,network [all]\n"
    "  --cells LIST      only these propagation and flat-cost cells, by id\n"
    "                    (B0,map-1024,flat-api-100000,...) [all]\n"
    "  --rounds N        propagation rounds [6]\n"
    "  --quick           short rounds while working on the harness; its figures prove nothing\n"
    "  --repeat N        the whole plan N times; a target whose verdicts differ is reported flaky\n"
    "  --breakdown       stamp the dispatch too (adds a call to the measured path)\n"
    "  --alt PATH        run the map cells a second time with another build's harness, in the\n"
    "                    same rounds\n"
    "  --wine [DIR]      the bridge phase's machine B on Windows under Wine, from the win32\n"
    "                    build's bin folder DIR [build/win32/bin]: reported, not judged\n"
    "  --help            this text\n";

} // namespace

// The order of the result assigns the roles: place gives order[0] to the writer, server takes
// order[1] when there are three cores or more, and pool hands the rest to the readers.
Cores usableCores() {
  Cores cores;
  cpu_set_t allowed;
  // The mask is that of the calling thread, so a run started under taskset stays within the cores
  // it was given. When the call fails the list stays empty.
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed))
        cores.order.push_back(cpu);
  // The lowest core goes to the end, so that a reader gets it after the others: allowed cores
  // 0,1,2,3 become 1,2,3,0, which puts the writer on 1, the server on 2 and the readers on 3, then
  // 0. With two cores the order stays as it is.
  if (cores.order.size() >= 3) {
    cores.order.push_back(cores.order.front());
    cores.order.erase(cores.order.begin());
  }
  return cores;
}

// The cores readers may take, in the order they are handed out: 1,2,3,0 gives 3,0. The server's
// core is left out even when a cell has no server, so the readers' cores are the same from cell to
// cell.
std::vector<int> Cores::pool() const {
  if (!canPin())
    return {};
  // With two cores there is no room for a server's: the reader takes the second.
  return {order.begin() + (order.size() >= 3 ? 2 : 1), order.end()};
}

// Readers beyond the pool wrap around and share cores: with a pool of 3,0 reader 2 is on core 3
// again. An empty string stands for no pinning.
std::string Cores::reader(int index) const {
  const std::vector<int> readers = pool();
  return readers.empty()
             ? std::string()
             : std::to_string(readers[static_cast<std::size_t>(index) % readers.size()]);
}

// Empty below three cores, where order[1] is already the reader's.
std::string Cores::server() const {
  return order.size() >= 3 ? std::to_string(order[1]) : std::string();
}

// Lays out one cell as comma-separated core lists, one for the writer and one per reader. A
// problem does not end the layout: past the one-core case the lists are still filled, with cores
// shared, so the caller has to look at the problem before relying on a core per process.
Placement Cores::place(int readers, int threads, bool server, bool sleepers) const {
  Placement p;
  if (!canPin()) {
    // One empty list per reader keeps the readers indexable just as in a pinned placement.
    p.problem = "one core: nothing pinned";
    p.readers.assign(static_cast<std::size_t>(readers), std::string());
    return p;
  }
  std::vector<int> free = pool();
  std::size_t next = 0;
  // Hands out the pool's cores in turn and starts over at its end. It needs a pool that is not
  // empty, which the canPin test above is there to ensure.
  auto take = [&] { return free[next++ % free.size()]; };
  p.writer = std::to_string(order[0]);
  // A writer of several threads gets one core from the pool beside its own, however many threads
  // there are; this moves next on, so the readers start one core later.
  if (threads > 1)
    p.writer += "," + std::to_string(take());
  // Pool cores wanted without sharing. With order 1,2,3,0 and one reader of two threads, the
  // writer has taken core 3, so this is 1 + 2 = 3 against a pool of 2, and the message says 4
  // cores needed, 3 there: both counts add the writer's own core and leave out the server's.
  // Sleepers may share, so for them a shortage is no problem.
  const std::size_t needed = next + static_cast<std::size_t>(readers * threads);
  if (server && order.size() < 3)
    p.problem = "no core left for the server";
  else if (needed > free.size() && !sleepers)
    p.problem = std::to_string(readers) + (readers == 1 ? " reader" : " readers") +
                (threads > 1 ? " of " + std::to_string(threads) + " threads" : std::string()) +
                " and the writer need " + std::to_string(needed + 1) + " cores, " +
                std::to_string(free.size() + 1) + " there";
  for (int r = 0; r < readers; ++r) {
    std::string list = std::to_string(take());
    for (int t = 1; t < threads; ++t)
      list += "," + std::to_string(take());
    p.readers.push_back(list);
  }
  // Consecutive takes repeat a core only after the whole pool has gone round, so the distinct
  // cores are the smaller of the two counts.
  p.readerCores =
      static_cast<int>(std::min(free.size(), static_cast<std::size_t>(readers * threads)));
  return p;
}

std::string Cores::describe() const {
  if (!canPin())
    return "nothing pinned (one core)";
  std::string text = "writer " + std::to_string(order[0]);
  if (order.size() >= 3)
    text += ", servers " + server();
  text += ", readers";
  for (int core : pool())
    text += " " + std::to_string(core);
  if (order.size() >= 3)
    text += " (" + std::to_string(order.back()) + " last: the harness's and the interrupts')";
  return text;
}

// Appends to the lists in results. The cores, redis, iceoryx and zeromq fields have to be set
// beforehand, since they decide which cells exist. Results::cell and Results::flood return the
// first match, so an id must be unique within its list.
void planCells(Results &results, const Options &options) {
  // Propagation: the floors, then every map size beside the peers carrying the same text, then
  // more readers; then the unpinned twins of the cells the p50 targets rest on.
  std::vector<LatencyCell> &cells = results.cells;
  cells.emplace_back("B0", "B0 datagram 12 B, poll", Kind::Datagram, 12, 1);
  cells.emplace_back("B2", "B2 POSIX mqueue 12 B", Kind::Queue, 12, 1);
  cells.emplace_back("B0c", "B0 connected socket", Kind::Datagram, 12, 1);
  cells.back().variant = true;
  cells.emplace_back("B2p", "B2 woken by poll", Kind::Queue, 12, 1);
  cells.back().variant = true;
  // The growth targets rest on B3's copy floor: three times the samples, which cost little.
  cells.emplace_back("B3", "B3 spin on shared memory", Kind::Spin, 0, 1).scale = 3;
  cells.emplace_back("B3-65536", "B3 spin, 64 KB copied in and out", Kind::Spin, 65536, 1).scale =
      3;
  cells.emplace_back("B4", "B4 futex wake-up", Kind::Futex, 0, 1);
  cells.emplace_back("B5", "B5 ring record + FIFO doorbell", Kind::Doorbell, 12, 1);
  for (std::size_t size : kSizes) {
    const std::string s = std::to_string(size);
    cells.emplace_back("map-" + s, "map " + sizeName(size), Kind::Map, size, 1);
    // The same change from a program through the C API to another program.
    if (size == 100)
      cells.emplace_back("api-" + s, "map " + sizeName(size) + " through the C API", Kind::Api,
                         size, 1);
    if (results.redis)
      cells.emplace_back("redis-" + s, "R Redis " + sizeName(size), Kind::Redis, size, 1);
    // Skips just the peers for sizes above the last entry of kPeerSizes, which is therefore
    // expected to be the largest; the map and Redis cells of that size are already in.
    if (size > kPeerSizes[std::size(kPeerSizes) - 1])
      continue;
    if (results.iceoryx)
      cells.emplace_back("I-" + s, "I iceoryx " + sizeName(size), Kind::Iceoryx, size, 1);
    if (results.zeromq)
      cells.emplace_back("Z-" + s, "Z ZeroMQ " + sizeName(size), Kind::Zeromq, size, 1);
  }
  cells.emplace_back("map-65536-one", "map 64 KB, one variable", Kind::Map, 65536, 1, true);
  // The map's cost beyond the doorbell it rides on: each size's map and B5 in turns, write by
  // write, so that what the cores do from one cell to the next is not in the difference.
  // The growth with the text is the difference of two such figures.
  auto inTurnsWithB5 = [&](const std::string &map, const std::string &label, std::size_t size,
                           bool oneValue) {
    // For map-1024 the pair is B5-with-map-1024 and map-1024-with-B5. Each turnsWith must match
    // the other's id exactly, since the name is the sole link between them.
    const std::string bell = "B5-with-" + map, mine = map + "-with-B5";
    cells.emplace_back(bell, "B5, in turns with " + label, Kind::Doorbell, 12, 1).turnsWith = mine;
    cells.emplace_back(mine, label + ", in turns with B5", Kind::Map, size, 1, oneValue).turnsWith =
        bell;
  };
  for (std::size_t size : kSizes)
    inTurnsWithB5("map-" + std::to_string(size), "map " + sizeName(size), size, false);
  inTurnsWithB5("map-65536-one", "map 64 KB, one variable", 65536, true);
  // Fan-out: the writer alone (what a write costs before any post), then more and more sleeping
  // readers. The writes are paced wider with more readers, so that each one finds them all asleep
  // again; with 300, half as many per round.
  for (int readers : {0, 8, 64, 300}) {
    LatencyCell &c = cells.emplace_back("map-1024-r" + std::to_string(readers),
                                        "map 1 KB, " + std::to_string(readers) + " readers",
                                        Kind::Map, 1024, readers);
    // 200 us plus 20 us per reader: 200 us alone, 360 us with 8, 1.48 ms with 64 and 6.2 ms with
    // 300.
    c.paceNs = 200000 + static_cast<std::uint64_t>(readers) * 20000;
    c.scale = readers >= 300 ? 0.5 : 1;
  }
  for (int readers : {kFanMapReadersFew, kFanMapReaders}) {
    // The id and the C API clients are counted over all maps, while the cell's readers field holds
    // those of a single map.
    const int windows = kFanMaps * readers;
    LatencyCell &c = cells.emplace_back("maps-" + std::to_string(windows),
                                        std::to_string(kFanMaps) + " maps x " +
                                            std::to_string(readers) + " readers, C API",
                                        Kind::Maps, 100, readers);
    c.maps = kFanMaps;
    // 5 ms between rounds of sets, each round covering all the maps.
    c.paceNs = 5000000;
    c.scale = 0.12;
  }
  if (results.cores >= 2)
    for (const char *id : {"B4", "B5", "map-100", "map-1024", "map-4096", "I-1024", "Z-1024"})
      for (std::size_t i = 0, n = cells.size(); i < n; ++i)
        if (cells[i].id == id) {
          // A copy, not a reference: the original must keep its id, and push_back may move the
          // vector's elements.
          LatencyCell twin = cells[i];
          twin.id += "-free";
          twin.label += ", unpinned";
          twin.pinned = false;
          cells.push_back(twin);
        }
  // Runs after the twins are added, so the pinned test has to keep them out. Cells in turns are
  // left out because a copy would name a partner that names the original back. Fan-out cells fall
  // to the reader count, and the C API cells to their kind.
  if (!options.alt.empty())
    for (std::size_t i = 0, n = cells.size(); i < n; ++i)
      if (cells[i].kind == Kind::Map && cells[i].readers == 1 && cells[i].pinned &&
          cells[i].turnsWith.empty()) {
        LatencyCell alt = cells[i];
        alt.id += "-alt";
        alt.label += " (alt)";
        alt.exe = options.alt;
        cells.push_back(alt);
      }

  // Flat cost: one variable of a map of 10 to 100,000 changed per write, through a script's
  // SetValue and the C API, taken by the C API's records and by `quendar watch --json`; with its
  // length changing in the middle of the text; in bursts, the writer awaiting each burst's last.
  struct FlatRow {
    // The rows below fill these by position. The id ends in a dash because the number of variables
    // is appended to it, as in flat-api-100000.
    const char *id, *label, *writer, *reader;
    bool middle;
    int burst;
    bool allSizes;
    bool foreign = false;
  };
  const FlatRow flatRows[] = {
      {"flat-script-", "script SetValue -> C API records", "flat-writer", "flat-api-reader", false,
       0, true},
      {"flat-api-", "C API quendar_set -> C API records", "flat-api-writer", "flat-api-reader",
       false, 0, true},
      {"flat-py-", "Python m[name] = value -> C API records", "flat-py-writer", "flat-api-reader",
       false, 0, true},
      {"flat-watch-", "script SetValue -> quendar watch --json", "flat-writer", "flat-watch-reader",
       false, 0, true},
      {"flat-mid-script-", "script SetValue, middle, length changes", "flat-writer",
       "flat-api-reader", true, 0, false},
      {"flat-mid-api-", "C API quendar_set, middle, length changes", "flat-api-writer",
       "flat-api-reader", true, 0, false},
      {"flat-foreign-", "not ours (lParam 0) -> C API records", "flat-writer", "flat-api-reader",
       false, 0, false, true},
      {"flat-burst-script-", "script SetValue, bursts", "flat-writer", "flat-api-reader", false,
       static_cast<int>(kFlatBurst), false},
      {"flat-burst-api-", "C API quendar_set, bursts", "flat-api-writer", "flat-api-reader", false,
       static_cast<int>(kFlatBurst), false},
  };
  for (const FlatRow &row : flatRows)
    for (std::size_t vars : kFlatVars) {
      // Rows not marked allSizes run at the smallest and largest maps, or at the largest alone
      // when they write in bursts: flat-mid-api- gives two cells, flat-burst-api- one.
      const bool ends = vars == kFlatVars[0] || vars == kFlatVars[std::size(kFlatVars) - 1];
      if (!row.allSizes && !(row.burst ? vars == kFlatVars[std::size(kFlatVars) - 1] : ends))
        continue;
      // These go into results.flat, so Results::cell, which searches cells, does not find them.
      LatencyCell &c = results.flat.emplace_back(row.id + std::to_string(vars),
                                                 std::to_string(vars) + " vars, " + row.label,
                                                 Kind::Flat, vars, 1);
      c.writerRole = row.writer;
      c.readerRole = row.reader;
      c.middle = row.middle;
      c.foreign = row.foreign;
      c.burst = row.burst;
      c.warmup = 2;
      // A burst cell needs whole bursts, however slow a write is today.
      c.budgetMs = options.flatBudgetMs * (row.burst ? 3 : 1);
    }

  // Write cost: the map with more and more others (hosts, asleep when idle; and busy ones that
  // never sleep), the peers with one and eight subscribers.
  std::vector<FloodCell> &floods = results.floods;
  // FloodCell is filled by position: id, label, readers, rounds, peer, awake, kind. A field added
  // in between would shift these lists; a kind left out means the map.
  for (int readers : kFloodReaders)
    floods.push_back({"flood-" + std::to_string(readers),
                      "map 100 B, " + std::to_string(readers) + " others",
                      readers,
                      {},
                      {},
                      false});
  for (int readers : kAwakeReaders)
    floods.push_back({"flood-awake-" + std::to_string(readers),
                      "map 100 B, " + std::to_string(readers) + " others awake",
                      readers,
                      {},
                      {},
                      true});
  if (results.redis)
    floods.push_back(
        {"redis-flood", "R SET+PUBLISH 100 B, 1 subscriber", 1, {}, {}, false, FloodKind::Redis});
  floods.push_back({"sendto",
                    "sendto 12 B, " + std::to_string(kSendtoReceivers) + " receivers",
                    kSendtoReceivers,
                    {},
                    {},
                    false,
                    FloodKind::Sendto});
  for (const char *peer : {"I", "Z"}) {
    if (!(peer[0] == 'I' ? results.iceoryx : results.zeromq))
      continue;
    const std::string name = peer[0] == 'I' ? "I iceoryx" : "Z ZeroMQ";
    for (int readers : kPeerFloodReaders)
      floods.push_back(
          {std::string(peer) + "-flood-" + std::to_string(readers),
           name + " 100 B, " + std::to_string(readers) + " subscriber" + (readers > 1 ? "s" : ""),
           readers,
           {},
           peer,
           false,
           FloodKind::Peer});
    floods.push_back({std::string(peer) + "-awake-1",
                      name + " 100 B, 1 subscriber awake",
                      1,
                      {},
                      peer,
                      true,
                      FloodKind::Peer});
  }
  floods.push_back({"flood-" + std::to_string(kManyReaders),
                    "map 100 B, " + std::to_string(kManyReaders) + " others",
                    kManyReaders,
                    {},
                    {},
                    false});

  for (int w : kContenders)
    results.contention.push_back({w, {}, {}, 0, 0});
}

void printHelp() { std::fputs(kHelp, stdout); }

// Returns false on the first unknown option, before anything in options is changed. Help is merely
// reported through its flag; printing it is left to the caller.
bool parseOptions(const Args &args, Options &options, bool &help) {
  for (const std::string &key : args.keys())
    if (key != "out" && key != "phases" && key != "breakdown" && key != "cells" && key != "alt" &&
        key != "wine" && key != "rounds" && key != "quick" && key != "repeat" && key != "help") {
      std::fprintf(stderr, "quendar_bench: unknown option --%s (see --help)\n", key.c_str());
      return false;
    }
  help = args.has("help");
  options.out = args.text("out", options.out);
  options.phases = args.text("phases", options.phases);
  options.breakdown = args.has("breakdown");
  options.cells = args.text("cells");
  options.alt = args.text("alt");
  // A bare --wine reads as the text "1", which selects the build's own folder.
  if (args.has("wine"))
    options.wine = args.text("wine") == "1" ? QUENDAR_WIN32_BIN : args.text("wine");
  if (args.has("rounds"))
    options.latencyRounds = static_cast<int>(args.number("rounds"));
  // Zero or a negative number still gives one run.
  if (args.has("repeat"))
    options.repeat = std::max(1, static_cast<int>(args.number("repeat")));
  // Comes after --rounds and so overrides it: --rounds 10 --quick does 2 rounds. --repeat is kept.
  if (args.has("quick")) {
    options.latencyRounds = 2;
    options.samplesPerRound = 200;
    options.flatRounds = 1;
    options.flatBudgetMs = 600;
    options.floodRounds = 1;
    options.floodMs = 200;
    options.contentionRounds = 1;
    options.contentionMs = 150;
    options.endToEndRounds = 1;
    options.endToEndPerRound = 200;
    options.loadMs = 1000;
    options.networkRounds = 20;
    options.networkHeals = 1;
  }
  return true;
}

// Whole kilobytes, rounded down: 1023 gives "1023 B", 1024 gives "1 KB" and 1536 also "1 KB".
std::string sizeName(std::size_t size) {
  return size < 1024 ? std::to_string(size) + " B" : std::to_string(size / 1024) + " KB";
}

// The format must take exactly one double: "%.1f" with 2.56 gives "2.6". Text beyond 63 characters
// is cut off.
std::string format(const char *fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

} // namespace bench
