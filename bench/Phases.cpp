// The phases: each cell starts its processes through the run, waits for them and turns the
// shared stamps into one round's figures.
#include "bench/Phases.h"

#include "platform/Library.h"
#include "platform/Section.h"
#include "sharemap/MapFormat.h"
#include "vcl/Classes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace bench {

namespace {

// One process of a cell: its role and options. The cores are the cast's to give.
struct Process {
  Process() = default;
  Process(std::string r, std::vector<std::string> a, std::string e = {})
      : role(std::move(r)), args(std::move(a)), exe(std::move(e)) {}
  std::string role;
  std::vector<std::string> args;
  std::string exe; // another build of the harness (--alt); this one when empty
};

// The processes of one cell, and the order they start in: the side that comes first gets ready
// before the other starts. The map's writer comes first (it creates the map its readers join);
// the peers' and the floors' readers come first (a message sent before they listen is lost).
struct Cast {
  Process writer;
  std::vector<Process> readers;
  bool writerFirst = false;
  bool pinned = true;    // writer and readers on cores of their own (Cores)
  bool twoCores = false; // a peer with a thread of its own beside the caller's (ZeroMQ)
  bool server = false;   // the road runs through the run's redis-server
  bool sleepers = false; // the readers sleep while they wait: they may share cores
  int limitMs = 30000;   // for the writer to end
  int readerCores = 0;   // the fewest cores its sleeping readers may share
};

// The processes of a cast, once started.
struct Players {
  platform::ChildProcess writer;
  std::vector<platform::ChildProcess> readers;
};

// Where a cast's processes go: a problem when a pinned cast's processes do not find cores of their
// own.
Placement placeCast(Run &run, const Cast &cast) {
  Placement place = run.cores().place(static_cast<int>(cast.readers.size()), cast.twoCores ? 2 : 1,
                                      cast.server, cast.sleepers);
  if (cast.pinned && place.problem.empty() &&
      static_cast<int>(run.cores().pool().size()) < cast.readerCores)
    place.problem = std::to_string(cast.readers.size()) + " readers need " +
                    std::to_string(cast.readerCores) + " cores to share, " +
                    std::to_string(run.cores().pool().size()) + " there";
  return place;
}

// Starts the cast on `place`, in its order; `partner`: its processes stamp into run.partner().
Players start(Run &run, const Cast &cast, const Placement &place, const std::string &what,
              bool partner = false) {
  Shared &sh = partner ? run.partner() : run.shared();
  Players players;
  auto awaitReady = [&](std::size_t k) {
    if (!run.waitFor([&] { return sh.ready.load() >= k; }, 60000))
      throw std::runtime_error(what + ": the processes did not get ready");
  };
  auto startWriter = [&] {
    players.writer =
        run.spawn(cast.writer.role, cast.writer.args, cast.pinned ? place.writer : std::string(),
                  cast.writer.exe, partner);
  };
  auto startReaders = [&] {
    for (std::size_t i = 0; i < cast.readers.size(); ++i)
      players.readers.push_back(run.spawn(cast.readers[i].role, cast.readers[i].args,
                                          cast.pinned ? place.readers[i] : std::string(),
                                          cast.readers[i].exe, partner));
  };
  if (cast.writerFirst) {
    startWriter();
    awaitReady(1);
    startReaders();
  } else {
    startReaders();
    awaitReady(cast.readers.size());
    startWriter();
  }
  return players;
}

// Starts the cast, waits for its writer and reaps it all. A pinned cast whose processes do not
// find cores of their own is not started: the reason is returned, and nothing when it ran.
std::string play(Run &run, const Cast &cast, const std::string &what, int *readerCores = nullptr) {
  const Placement place = placeCast(run, cast);
  if (cast.pinned && !place.problem.empty())
    return place.problem;
  if (readerCores)
    *readerCores = cast.pinned ? place.readerCores : 0;
  Players players = start(run, cast, place, what);
  run.finish(players.writer, players.readers, what, cast.limitMs);
  return {};
}

std::vector<std::string> with(std::vector<std::string> args, bool flag, const char *option) {
  if (flag)
    args.push_back(option);
  return args;
}

// ---- propagation: which processes carry a cell's change, by its kind -------------------------

struct Scene {
  Run &run;
  const LatencyCell &cell;
  std::string count, size;
  const RedisServer *redis;
  bool probe;
};

// One reader and one writer, the reader first.
Cast pair(Process reader, Process writer) {
  Cast cast;
  cast.readers.push_back(std::move(reader));
  cast.writer = std::move(writer);
  return cast;
}

Cast mapCast(const Scene &s) {
  const std::string map = s.run.uniqueName(s.cell.id);
  Cast cast;
  cast.writerFirst = true;
  cast.sleepers = true; // asleep in the host's loop whenever nothing came
  cast.writer = {"map-writer",
                 {"--map", map, "--size", s.size, "--count", s.count, "--readers",
                  std::to_string(s.cell.readers), "--shape", s.cell.oneValue ? "one" : "lines",
                  "--pace-ns", std::to_string(s.cell.paceNs ? s.cell.paceNs : 200000)}};
  for (int i = 0; i < s.cell.readers; ++i)
    cast.readers.push_back(
        {"map-reader",
         with({"--map", map, "--size", s.size, "--count", s.count, "--index", std::to_string(i)},
              s.probe, "--probe"),
         s.cell.exe});
  return cast;
}

// One writer on several maps, each reader joined to all of them, all in a session of the cell's
// own (see mapsWriter).
Cast mapsCast(const Scene &s) {
  const std::string session = s.run.dir() + "/" + s.run.uniqueName("session");
  ::mkdir(session.c_str(), 0700);
  const std::string map = s.run.uniqueName(s.cell.id);
  const std::string maps = std::to_string(s.cell.maps);
  Cast cast;
  cast.writerFirst = true;
  cast.sleepers = true;
  // Hundreds of processes joining four maps each, every join told to all the others: on one core
  // that alone outlasts any patience.
  cast.limitMs = 150000;
  cast.readerCores = 3;
  cast.writer = {"maps-writer",
                 {"--session", session, "--map", map, "--maps", maps, "--readers",
                  std::to_string(s.cell.readers), "--count", s.count, "--gap-ns",
                  std::to_string(s.cell.paceNs)}};
  for (int i = 0; i < s.cell.readers; ++i)
    cast.readers.push_back(
        {"maps-reader",
         {"--session", session, "--map", map, "--maps", maps, "--index", std::to_string(i)}});
  return cast;
}

Cast peerCast(const Scene &s, const std::string &peer, const std::string &channel) {
  Cast cast = pair({peer + "-sub", {"--channel", channel, "--count", s.count}},
                   {peer + "-pub", {"--channel", channel, "--count", s.count, "--size", s.size}});
  cast.twoCores = peer == "Z";
  return cast;
}

const struct Road {
  Kind kind;
  Cast (*cast)(const Scene &s);
} kRoads[] = {
    {Kind::Map, mapCast},
    {Kind::Maps, mapsCast},
    {Kind::Flat,
     [](const Scene &s) {
       const std::string map = s.run.uniqueName(s.cell.id);
       Cast cast;
       cast.writerFirst = true;
       std::vector<std::string> args = {
           "--map", map,       "--vars", s.size,        "--readers",
           "1",     "--count", s.count,  "--budget-ms", std::to_string(s.cell.budgetMs)};
       if (s.cell.middle)
         args.push_back("--middle");
       if (s.cell.foreign)
         args.push_back("--foreign");
       if (s.cell.burst > 1)
         args.insert(args.end(), {"--burst", std::to_string(s.cell.burst)});
       cast.writer = {s.cell.writerRole, args};
       cast.readers.push_back({s.cell.readerRole, {"--map", map, "--index", "0"}});
       return cast;
     }},
    {Kind::Api,
     [](const Scene &s) {
       const std::string map = s.run.uniqueName(s.cell.id);
       Cast cast;
       cast.writerFirst = true;
       cast.writer = {"api-writer",
                      {"--map", map, "--size", s.size, "--count", s.count, "--readers",
                       std::to_string(s.cell.readers)}};
       for (int i = 0; i < s.cell.readers; ++i)
         cast.readers.push_back(
             {"api-reader",
              {"--map", map, "--size", s.size, "--count", s.count, "--index", std::to_string(i)}});
       return cast;
     }},
    {Kind::Datagram,
     [](const Scene &s) {
       const std::string socket = s.run.dir() + "/b0.sock";
       return pair({"dgram-reader", {"--socket", socket, "--count", s.count}},
                   {"dgram-writer",
                    with({"--socket", socket, "--count", s.count}, s.cell.variant, "--connect")});
     }},
    {Kind::Queue,
     [](const Scene &s) {
       const std::string queue = "/" + s.run.uniqueName("mq");
       return pair(
           {"mq-reader", with({"--queue", queue, "--count", s.count}, s.cell.variant, "--poll")},
           {"mq-writer", {"--queue", queue, "--count", s.count}});
     }},
    {Kind::Spin,
     [](const Scene &s) {
       return pair({"spin-reader", {"--count", s.count, "--size", s.size}},
                   {"spin-writer", {"--count", s.count, "--size", s.size}});
     }},
    {Kind::Futex,
     [](const Scene &s) {
       return pair({"futex-reader", {"--count", s.count}}, {"futex-writer", {"--count", s.count}});
     }},
    {Kind::Doorbell,
     [](const Scene &s) {
       const std::string fifo = s.run.dir() + "/" + s.run.uniqueName("bell");
       return pair({"bell-reader", {"--fifo", fifo, "--count", s.count}},
                   {"bell-writer", {"--fifo", fifo, "--count", s.count}});
     }},
    {Kind::Redis,
     [](const Scene &s) {
       Cast cast = pair(
           {"redis-sub", {"--socket", s.redis->socket(), "--count", s.count}},
           {"redis-pub", {"--socket", s.redis->socket(), "--count", s.count, "--size", s.size}});
       cast.server = true;
       return cast;
     }},
    {Kind::Iceoryx, [](const Scene &s) { return peerCast(s, "I", s.run.uniqueName(s.cell.id)); }},
    {Kind::Zeromq,
     [](const Scene &s) {
       return peerCast(s, "Z", "ipc://" + s.run.dir() + "/" + s.run.uniqueName(s.cell.id));
     }},
};

} // namespace

namespace {

std::size_t writesOf(const LatencyCell &cell, std::size_t count) {
  return std::min(kMaxSeq, static_cast<std::size_t>(static_cast<double>(count) * cell.scale));
}

Cast castOf(Run &run, const LatencyCell &cell, std::size_t writes, const RedisServer *redis,
            bool probe) {
  const Scene scene{run, cell, std::to_string(writes), std::to_string(cell.size), redis, probe};
  const Road *road = std::find_if(std::begin(kRoads), std::end(kRoads),
                                  [&](const Road &r) { return r.kind == cell.kind; });
  Cast cast = road->cast(scene);
  cast.pinned = cell.pinned;
  return cast;
}

// One round's figures of a cell from the stamps its processes left in `sh`.
void collect(LatencyCell &cell, const Shared &sh, std::size_t count, bool probe) {
  std::vector<double> latency, first, reached, written, wakeToRecords, afterWrite;
  const std::size_t stamps =
      std::min(kMaxSeq, count * static_cast<std::size_t>(std::max(cell.maps, 1)));
  for (std::size_t seq = cell.warmup; seq < stamps; ++seq) {
    if (sh.sent[seq] == 0)
      continue;
    if (cell.kind == Kind::Flat) {
      const std::uint64_t had = sh.received[0][seq];
      if (cell.burst > 1 &&
          seq % static_cast<std::size_t>(cell.burst) == static_cast<std::size_t>(cell.burst - 1)) {
        ++cell.bursts;
        cell.burstsSeen += had != 0;
      }
      if (had >= sh.sentEnd[seq] && sh.sentEnd[seq] != 0)
        afterWrite.push_back(static_cast<double>(had - sh.sentEnd[seq]) / 1000.0);
      // From the wake-up, or from the write where the reader was already awake (busy with an
      // earlier one) when it came.
      const std::uint64_t from = std::max(sh.dispatched[seq], sh.sent[seq]);
      if (had != 0 && sh.dispatched[seq] != 0 && had >= from)
        wakeToRecords.push_back(static_cast<double>(had - from) / 1000.0);
    }
    written.push_back(static_cast<double>(sh.sentEnd[seq] - sh.sent[seq]) / 1000.0);
    if (cell.maps > 0 || cell.readers == 0)
      continue; // the writer's cost alone
    std::uint64_t earliest = UINT64_MAX, last = 0;
    bool all = true;
    for (int r = 0; r < cell.readers; ++r) {
      const std::uint64_t t = sh.received[r][seq];
      if (t == 0 || t < sh.sent[seq]) {
        ++cell.missing;
        all = false;
        continue;
      }
      latency.push_back(static_cast<double>(t - sh.sent[seq]) / 1000.0);
      earliest = std::min(earliest, t);
      last = std::max(last, t);
    }
    if (earliest != UINT64_MAX)
      first.push_back(static_cast<double>(earliest - sh.sent[seq]) / 1000.0);
    if (all)
      reached.push_back(static_cast<double>(last - sh.sent[seq]) / 1000.0);
    if (probe && cell.kind == Kind::Map && sh.dispatched[seq] >= sh.sent[seq] &&
        sh.received[0][seq] >= sh.dispatched[seq]) {
      cell.toDispatch.push_back(static_cast<double>(sh.dispatched[seq] - sh.sent[seq]) / 1000.0);
      cell.reload.push_back(static_cast<double>(sh.received[0][seq] - sh.dispatched[seq]) / 1000.0);
    }
  }
  if (cell.kind == Kind::Map || cell.kind == Kind::Api) {
    double cpu = 0;
    for (int r = 0; r < cell.readers; ++r)
      cpu += static_cast<double>(sh.slots[r].v[kCpuNs].load()) / 1000.0 /
             static_cast<double>(std::max<std::uint64_t>(sh.slots[r].v[kEvents].load(), 1));
    cell.receiverCpu.push_back(cpu / cell.readers);
  }
  cell.rounds.push_back(std::move(latency));
  cell.firstReached.push_back(std::move(first));
  cell.allReached.push_back(std::move(reached));
  cell.writeTime.push_back(std::move(written));
  if (cell.kind == Kind::Flat) {
    cell.wakeToRecords.push_back(std::move(wakeToRecords));
    cell.afterWrite.push_back(std::move(afterWrite));
  }
}

} // namespace

void runLatency(Run &run, LatencyCell &cell, std::size_t count, const RedisServer *redis,
                bool probe) {
  Shared &sh = run.shared();
  resetShared(sh);
  count = writesOf(cell, count);
  cell.unplaced = play(run, castOf(run, cell, count, redis, probe), cell.id, &cell.readerCores);
  if (cell.unplaced.empty())
    collect(cell, sh, count, probe);
}

void runInTurns(Run &run, LatencyCell &a, LatencyCell &b, std::size_t count) {
  Shared &sa = run.shared(), &sb = run.partner();
  resetShared(sa);
  resetShared(sb);
  // Both on the cores the first would have alone: the writers on the writer's, the readers on the
  // readers'. Only one of each pair is ever busy, in its turn.
  const std::size_t writes = std::min(writesOf(a, count), writesOf(b, count));
  Cast ca = castOf(run, a, writes, nullptr, false), cb = castOf(run, b, writes, nullptr, false);
  const Placement place = placeCast(run, ca);
  if (!place.problem.empty() || ca.readers.size() != cb.readers.size()) {
    a.unplaced = b.unplaced = place.problem.empty() ? "not the same readers" : place.problem;
    return;
  }
  a.readerCores = b.readerCores = place.readerCores;
  ca.writer.args.insert(ca.writer.args.end(), {"--turn", "0", "--turns", "2"});
  cb.writer.args.insert(cb.writer.args.end(), {"--turn", "1", "--turns", "2"});
  Players pa = start(run, ca, place, a.id), pb = start(run, cb, place, b.id, true);
  // Both writers set up and waiting, then a start a little ahead.
  if (!run.waitFor([&] { return sa.awaiting.load() >= 1 && sb.awaiting.load() >= 1; }, 60000))
    throw std::runtime_error(a.id + " with " + b.id + ": the writers did not get ready");
  const std::uint64_t startNs = now() + 20000000u;
  sa.startNs.store(startNs);
  sb.startNs.store(startNs);
  run.finish(pa.writer, pa.readers, a.id, ca.limitMs, &sa);
  run.finish(pb.writer, pb.readers, b.id, cb.limitMs, &sb);
  collect(a, sa, writes, false);
  collect(b, sb, writes, false);
}

double memmoveCost(std::size_t size) {
  std::vector<char> text(size + 64, 'x');
  void *(*volatile move)(void *, const void *, std::size_t) = std::memmove;
  double best = INFINITY;
  for (int batch = 0; batch < 5; ++batch) {
    const std::uint64_t t0 = now();
    for (int i = 0; i < 8; ++i) // one byte up, then back down
      move(text.data() + (i + 1) % 2, text.data() + i % 2, size);
    best = std::min(best, static_cast<double>(now() - t0) / 1000.0 / 8);
  }
  return best;
}

// Gives the microseconds of one memcpy for each of kSizes. Each size is timed in five batches and
// the lowest batch mean is kept, since interruptions can only make a batch slower.
std::map<std::size_t, double> memcpyCosts() {
  // Both buffers are filled on construction, so their pages are touched before the timing starts.
  // No size may exceed their 65600 bytes.
  static std::vector<char> from(65536 + 64, 'x'), to(65536 + 64);
  // The pointer is volatile so that the compiler must read it and make the call each time; it
  // could otherwise drop copies whose result nobody reads.
  void *(*volatile copy)(void *, const void *, std::size_t) = std::memcpy;
  std::map<std::size_t, double> costs;
  for (std::size_t size : kSizes) {
    // About 4 MiB per batch, but at least 200 copies: size 64 gives 65536 copies, while size 65536
    // would give 64 and is raised to 200.
    const std::size_t reps = std::max<std::size_t>(200, (std::size_t{1} << 22) / size);
    double best = INFINITY;
    for (int batch = 0; batch < 5; ++batch) {
      const std::uint64_t t0 = now();
      for (std::size_t i = 0; i < reps; ++i)
        copy(to.data(), from.data(), size);
      best = std::min(best, static_cast<double>(now() - t0) / 1000.0 / static_cast<double>(reps));
    }
    costs[size] = best;
  }
  return costs;
}

double compareAndCopyCost(std::size_t size) {
  static std::vector<char> from(65536 + 64, 'x'), to(65536 + 64, 'x');
  void *(*volatile copy)(void *, const void *, std::size_t) = std::memcpy;
  int (*volatile compare)(const void *, const void *, std::size_t) = std::memcmp;
  size = std::min(size, from.size());
  const std::size_t reps = std::max<std::size_t>(200, (std::size_t{1} << 22) / size);
  double best = INFINITY;
  for (int batch = 0; batch < 5; ++batch) {
    const std::uint64_t t0 = now();
    for (std::size_t i = 0; i < reps; ++i)
      if (compare(to.data(), from.data(), size) == 0) // equal: it reads all of both
        copy(to.data(), from.data(), size);
    best = std::min(best, static_cast<double>(now() - t0) / 1000.0 / static_cast<double>(reps));
  }
  return best;
}

namespace {

// ---- write cost: the processes of a flood cell and what its round's figures are made of -------

struct Flood {
  Run &run;
  const FloodCell &cell;
  const RedisServer &redis;
  std::string ms;
};

// Writes per second and the cost of one, from the writer's slot.
FloodRound rate(const Slot &w) {
  FloodRound r;
  const double writes = static_cast<double>(w.v[kWrites].load());
  r.writesPerSecond = writes / (static_cast<double>(w.v[kElapsed].load()) / 1e9);
  r.costUs = 1e6 / r.writesPerSecond;
  return r;
}

// The fewest and the most events per write that a reader of the first `readers` slots saw.
void eventsPerWrite(FloodRound &r, const Shared &sh, int readers, double writes) {
  r.eventsPerWriteMin = INFINITY;
  r.eventsPerWriteMax = 0;
  for (int i = 0; i < readers; ++i) {
    const double e = static_cast<double>(sh.slots[i].v[kEvents].load()) / writes;
    r.eventsPerWriteMin = std::min(r.eventsPerWriteMin, e);
    r.eventsPerWriteMax = std::max(r.eventsPerWriteMax, e);
  }
}

const struct FloodRoad {
  FloodKind kind;
  Cast (*cast)(const Flood &f);
  FloodRound (*reduce)(const Shared &sh, const FloodCell &cell);
} kFloodRoads[] = {
    {FloodKind::Map,
     [](const Flood &f) {
       const std::string map = f.run.uniqueName("flood");
       Cast cast;
       cast.writerFirst = true;
       cast.sleepers = !f.cell.awake;
       cast.writer = {"flood-writer",
                      {"--map", map, "--size", "100", "--readers", std::to_string(f.cell.readers),
                       "--duration-ms", f.ms}};
       for (int i = 0; i < f.cell.readers; ++i)
         cast.readers.push_back(
             {"flood-reader", with({"--map", map, "--size", "100", "--index", std::to_string(i)},
                                   f.cell.awake, "--awake")});
       return cast;
     },
     [](const Shared &sh, const FloodCell &cell) {
       const Slot &w = sh.slots[kMaxReaders];
       FloodRound r = rate(w);
       if (cell.readers == 0)
         return r;
       eventsPerWrite(r, sh, cell.readers, static_cast<double>(w.v[kWrites].load()));
       for (int i = 0; i < cell.readers; ++i)
         if (sh.slots[i].v[kLast].load() == w.v[kLast].load() % 100000000u)
           ++r.onLastValue;
       return r;
     }},
    {FloodKind::Redis,
     [](const Flood &f) {
       Cast cast = pair(
           {"redis-sub", {"--socket", f.redis.socket(), "--count", "0"}},
           {"redis-flood", {"--socket", f.redis.socket(), "--size", "100", "--duration-ms", f.ms}});
       cast.server = true;
       return cast;
     },
     [](const Shared &sh, const FloodCell &) {
       const Slot &w = sh.slots[kMaxReaders];
       FloodRound r = rate(w);
       eventsPerWrite(r, sh, 1, static_cast<double>(w.v[kWrites].load()));
       return r;
     }},
    {FloodKind::Sendto,
     [](const Flood &f) {
       const std::string socket = f.run.dir() + "/st.sock";
       Cast cast;
       cast.sleepers = true;
       for (int i = 0; i < kSendtoReceivers; ++i)
         cast.readers.push_back({"dgram-reader",
                                 {"--socket", socket + "." + std::to_string(i), "--count", "0",
                                  "--index", std::to_string(i)}});
       cast.writer = {"sendto-flood",
                      {"--socket", socket, "--receivers", std::to_string(kSendtoReceivers),
                       "--duration-ms", f.ms}};
       return cast;
     },
     [](const Shared &sh, const FloodCell &) {
       // Every call counts, refused or not: the figure is what one sendto costs.
       FloodRound r;
       const Slot &w = sh.slots[kMaxReaders];
       const double calls = static_cast<double>(w.v[kWrites].load() + w.v[kFailed].load());
       r.costUs = static_cast<double>(w.v[kElapsed].load()) / 1000.0 / calls;
       r.writesPerSecond = 1e6 / r.costUs;
       r.refusedShare = static_cast<double>(w.v[kFailed].load()) / calls;
       return r;
     }},
    {FloodKind::Peer,
     [](const Flood &f) {
       const std::string &peer = f.cell.peer;
       const std::string channel = peer == "I"
                                       ? f.run.uniqueName("flood")
                                       : "ipc://" + f.run.dir() + "/" + f.run.uniqueName("flood");
       Cast cast;
       cast.twoCores = peer == "Z";
       cast.sleepers = !f.cell.awake;
       for (int i = 0; i < f.cell.readers; ++i)
         cast.readers.push_back({peer + "-sub", with({"--channel", channel, "--count", "0",
                                                      "--index", std::to_string(i)},
                                                     f.cell.awake, "--awake")});
       cast.writer = {peer + "-pub",
                      {"--channel", channel, "--size", "100", "--readers",
                       std::to_string(f.cell.readers), "--duration-ms", f.ms}};
       return cast;
     },
     [](const Shared &sh, const FloodCell &cell) {
       const Slot &w = sh.slots[kMaxReaders];
       const double writes = static_cast<double>(w.v[kWrites].load());
       FloodRound r = rate(w);
       r.refusedShare = static_cast<double>(w.v[kFailed].load()) / writes;
       eventsPerWrite(r, sh, cell.readers, writes);
       return r;
     }},
};

} // namespace

void runFlood(Run &run, FloodCell &cell, const RedisServer &redis, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  const FloodRoad *road = std::find_if(std::begin(kFloodRoads), std::end(kFloodRoads),
                                       [&](const FloodRoad &r) { return r.kind == cell.kind; });
  cell.unplaced = play(run, road->cast({run, cell, redis, std::to_string(ms)}), cell.label);
  if (cell.unplaced.empty())
    cell.rounds.push_back(road->reduce(sh, cell));
}
void runContention(Run &run, ContentionCell &cell, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string map = run.uniqueName("contend");
  const std::string w = std::to_string(cell.writers);
  // A core for each writer while there are cores; the rest share (the report says so).
  const Placement place = run.cores().place(cell.writers - 1, 1, false, true);
  cell.shared = place.problem;
  if (place.readerCores < cell.writers - 1)
    cell.shared = std::to_string(cell.writers) + " writers on " +
                  std::to_string(place.readerCores + 1) + " cores";
  std::vector<platform::ChildProcess> writers;
  // The first one creates the map before the others join it: a participant that creates the
  // sections writes its participant list without reading the section first, so one that joins
  // the new section in that moment would drop out of the list (see README).
  for (int i = 0; i < cell.writers; ++i) {
    writers.push_back(
        run.spawn("contend-writer",
                  {"--map", map, "--writers", w, "--index", std::to_string(i), "--duration-ms",
                   std::to_string(ms)},
                  i == 0 ? place.writer : place.readers[static_cast<std::size_t>(i - 1)]));
    if (i == 0 && !run.waitFor([&] { return sh.ready.load() >= 1; }, 20000))
      throw std::runtime_error("the first contention writer did not open the map");
  }
  const auto n = static_cast<std::uint32_t>(cell.writers);
  if (!run.waitFor([&] { return sh.armed.load() >= n; }, 20000))
    throw std::runtime_error(
        "contention writers did not get ready: " + std::to_string(sh.ready.load()) + " open, " +
        std::to_string(sh.armed.load()) + " see all of " + std::to_string(n));
  sh.go.store(1);
  run.waitFor([&] { return sh.finished.load() >= n; }, ms + 20000);
  usleep(100000); // every announcement taken: the text is final
  platform::Section section = platform::Section::createOrOpen(map, 4096);
  platform::SectionView view = platform::SectionView::map(section);
  vcl::TStringList text;
  if (view)
    text.SetText(std::string(view.data(), strnlen(view.data(), view.size())));
  platform::ChildProcess none;
  run.finish(none, writers, "contention");

  std::vector<double> times;
  double perSecond = 0;
  for (int i = 0; i < cell.writers; ++i) {
    const std::uint64_t k = sh.slots[i].v[kWrites].load();
    perSecond += static_cast<double>(k) / (static_cast<double>(sh.slots[i].v[kElapsed]) / 1e9);
    for (std::uint64_t j = 0; j < k; ++j)
      times.push_back(sh.durations[i][j] / 1000.0);
    ++cell.checked;
    if (text.Values("w" + std::to_string(i)) != seqValue(sh.slots[i].v[kLast].load()))
      ++cell.lost;
  }
  cell.rounds.push_back(std::move(times));
  cell.writesPerSecond.push_back(perSecond);
}

namespace {

// The calling thread on the cores of `cpus` (unchanged when empty) while it lives.
class PinnedHere {
public:
  explicit PinnedHere(const std::string &cpus) {
    pinned_ = !cpus.empty() && sched_getaffinity(0, sizeof before_, &before_) == 0 && pinTo(cpus);
  }
  ~PinnedHere() {
    if (pinned_)
      sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedHere(const PinnedHere &) = delete;
  PinnedHere &operator=(const PinnedHere &) = delete;

private:
  cpu_set_t before_;
  bool pinned_ = false;
};

// A child started on the cores of `cpus` (all when empty): it takes the spawning thread's.
platform::ChildProcess spawnOn(const std::string &cpus, const std::vector<std::string> &argv) {
  PinnedHere during(cpus);
  return platform::ChildProcess::spawn(argv);
}

// Reads on until `want` comes and drops the lines before it, so a later call cannot find them. The
// timeout applies to each line, not to the whole search.
bool expectLine(platform::ChildProcess &host, const std::string &want, int timeoutMs) {
  std::string line;
  while (host.readLine(line, timeoutMs))
    if (line == want)
      return true;
  return false;
}

} // namespace

void runEndToEnd(Run &run, EndToEnd &e2e, const Options &options) {
  const std::string vdshost = platform::executableDirectory() + "/vdshost";
  if (access(vdshost.c_str(), X_OK) != 0) {
    e2e.problem = "no vdshost beside the harness";
    return;
  }
  const std::string map = run.uniqueName("e2e");
  // Each host on a core of its own, and the harness that writes and reads their lines on a third.
  PinnedHere harness(run.cores().server());
  platform::ChildProcess writer = spawnOn(run.cores().writer(), {vdshost, "-"});
  platform::ChildProcess reader = spawnOn(run.cores().reader(0), {vdshost, "-"});
  if (!writer || !reader) {
    e2e.problem = "vdshost did not start";
    return;
  }
  writer.write("QUENDAR CREATE," + map + ",4096\n");
  for (const std::string &line : mapLines(100)) {
    writer.write("QUENDAR SETVAR," + std::string(sharemap::nameOf(line)) + "," +
                 std::string(sharemap::valueOf(line)) + "\n");
  }
  writer.write("print ready\n");
  if (!expectLine(writer, "ready", 10000)) {
    e2e.problem = "the writing vdshost did not take its script";
    return;
  }
  reader.write("QUENDAR CREATE," + map + ",4096\n");
  if (!expectLine(reader, "event: QUENDARCHANGED", 10000)) {
    e2e.problem = "the reading vdshost did not join";
    return;
  }
  // Until the writer has taken the reader's entry, its changes reach no one.
  bool through = false;
  for (int i = 0; i < 50 && !through; ++i) {
    writer.write("QUENDAR SETVAR,seq,warm" + std::to_string(i) + "\n");
    through = expectLine(reader, "event: QUENDARCHANGED", 100);
  }
  while (expectLine(reader, "event: QUENDARCHANGED", 50)) {
  }
  if (!through) {
    e2e.problem = "no change reached the reading vdshost";
    return;
  }
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto pause = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    sleepUntil(now() + 150000 + (state >> 33) % 100000);
  };
  std::uint64_t seq = 0;
  for (int round = 0; round < options.endToEndRounds; ++round) {
    std::vector<double> change, label;
    for (std::size_t i = 0; i < options.endToEndPerRound; ++i) {
      pause();
      const std::string line = "QUENDAR SETVAR,seq," + seqValue(++seq) + "\n";
      const std::uint64_t t0 = now();
      writer.write(line);
      if (!expectLine(reader, "event: QUENDARCHANGED", 2000)) {
        e2e.problem = "an event did not come";
        return;
      }
      if (i >= kWarmup)
        change.push_back(static_cast<double>(now() - t0) / 1000.0);
    }
    for (std::size_t i = 0; i < options.endToEndPerRound; ++i) {
      pause();
      const std::uint64_t t0 = now();
      writer.write("QUENDAR LABEL,ping\n");
      if (!expectLine(writer, "event: ping", 2000)) {
        e2e.problem = "the LABEL event did not come";
        return;
      }
      if (i >= kWarmup)
        label.push_back(static_cast<double>(now() - t0) / 1000.0);
    }
    e2e.change.push_back(std::move(change));
    e2e.label.push_back(std::move(label));
  }
  writer.closeInput();
  reader.closeInput();
  writer.wait(5000);
  reader.wait(5000);
}

namespace {

// A child started on the cores of `cpus` (all when empty): it takes the spawning thread's.

double peakRssMb(int pid) {
  std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f)
    return NAN;
  char line[256];
  double mb = NAN;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmHWM:", 6) == 0)
      mb = std::strtod(line + 6, nullptr) / 1024.0;
  std::fclose(f);
  return mb;
}

} // namespace

double memcmpCost(std::size_t size) {
  std::vector<char> a(size, 'x'), b(size, 'x');
  int (*volatile compare)(const void *, const void *, std::size_t) = std::memcmp;
  double best = INFINITY;
  for (int batch = 0; batch < 5; ++batch) {
    const std::uint64_t t0 = now();
    for (int i = 0; i < 4; ++i)
      if (compare(a.data(), b.data(), size) != 0) // equal: it reads all of both
        break;
    best = std::min(best, static_cast<double>(now() - t0) / 1000.0 / 4);
  }
  return best;
}

LoadFileRun runQuendarLoad(Run &run, std::size_t lines) {
  LoadFileRun result;
  result.lines = lines;
  const std::string quendar = platform::executableDirectory() + "/quendar";
  const std::string file = run.dir() + "/" + run.uniqueName("load") + ".txt";
  if (std::FILE *f = std::fopen(file.c_str(), "w")) {
    for (std::size_t i = 0; i < lines; ++i)
      std::fprintf(f, "k%07zu=%032zu\n", i, i);
    result.bytes = static_cast<double>(std::ftell(f));
    std::fclose(f);
  }
  if (access(quendar.c_str(), X_OK) != 0 || result.bytes == 0) {
    result.problem = "no quendar beside the harness, or no room for the file";
    return result;
  }
  platform::ChildProcess child =
      run.spawn("load-file", {"--map", run.uniqueName("load"), "--file", file, "--create",
                              std::to_string(lines * 64 + 4096)});
  std::string line;
  long peakKb = 0;
  unsigned long long ns = 0;
  int status = -1;
  if (!child.readLine(line, 120000) ||
      std::sscanf(line.c_str(), "%ld %llu %d", &peakKb, &ns, &status) != 3 || status != 0)
    result.problem = "quendar load failed";
  child.wait();
  result.seconds = static_cast<double>(ns) / 1e9;
  result.peakMb = static_cast<double>(peakKb) / 1024.0;
  ::unlink(file.c_str());
  return result;
}

void runLoad(Run &run, Load &load, const Options &options) {
  const std::string vdshost = platform::executableDirectory() + "/vdshost";
  if (access(vdshost.c_str(), X_OK) != 0) {
    load.problem = "no vdshost beside the harness";
    return;
  }
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string map = run.uniqueName("load");
  // The host on a core that no writer shares, and so is the harness that probes it (its reads
  // are in every answer's time); the writers on the rest, sharing them when they must.
  const Cores &cores = run.cores();
  const std::string hostCore = cores.writer();
  const std::string proberCore = cores.server();
  if (!cores.canPin())
    load.unplaced = "one core: nothing pinned";
  else if (proberCore.empty())
    load.unplaced = "two cores: the probing harness shares the writers' core";
  PinnedHere pinned(proberCore);
  std::vector<platform::ChildProcess> writers;
  auto startWriter = [&](int index) {
    writers.push_back(
        run.spawn("contend-writer",
                  {"--map", map, "--writers", std::to_string(kLoadWriters), "--participants",
                   std::to_string(kLoadWriters + 1), "--index", std::to_string(index),
                   "--duration-ms", std::to_string(options.loadMs), "--untimed"},
                  cores.reader(index)));
  };
  startWriter(0); // creates the map
  if (!run.waitFor([&] { return sh.ready.load() >= 1; }, 20000)) {
    load.problem = "the first writer did not open the map";
    return;
  }
  // The host on a core of its own, the writers on others: what is measured is the host's loop,
  // not how the scheduler shares one core between it and a writer.
  platform::ChildProcess host = spawnOn(hostCore, {vdshost, "-"});
  if (!host) {
    load.problem = "vdshost did not start";
    return;
  }
  host.write("QUENDAR CREATE," + map + ",4096\nprint joined\n");
  if (!expectLine(host, "joined", 10000)) {
    load.problem = "vdshost did not join the map";
    return;
  }
  for (int i = 1; i < kLoadWriters; ++i)
    startWriter(i);
  if (!run.waitFor([&] { return sh.armed.load() >= kLoadWriters; }, 20000)) {
    load.problem = "the writers did not see each other and the host";
    return;
  }
  sh.go.store(1);
  const std::uint64_t start = now();
  const std::uint64_t end = start + static_cast<std::uint64_t>(options.loadMs) * 1000000u;
  const std::uint64_t every = static_cast<std::uint64_t>(options.probeEveryMs) * 1000000u;
  std::vector<std::uint64_t> sentAt;
  std::uint64_t nextProbe = start + every;
  // After the writers stop, probes still unanswered get 5 s more.
  const std::uint64_t giveUp = end + 5000000000u;
  std::string line;
  for (std::uint64_t t = now(); t < giveUp; t = now()) {
    if (t >= nextProbe && t < end) {
      sentAt.push_back(now());
      host.write("print probe" + std::to_string(sentAt.size() - 1) + "\n");
      nextProbe += every;
    }
    if (t >= end && load.answered == static_cast<int>(sentAt.size()))
      break;
    if (!host.readLine(line, 1))
      continue;
    const std::uint64_t at = now();
    if (line.rfind("probe", 0) == 0) {
      const std::size_t k = std::strtoul(line.c_str() + 5, nullptr, 10);
      if (k < sentAt.size()) {
        load.probeMs.push_back(static_cast<double>(at - sentAt[k]) / 1e6);
        ++load.answered;
      }
    } else if (line.rfind("event: ", 0) == 0) {
      ++load.events;
    }
  }
  load.probes = static_cast<int>(sentAt.size());
  const std::uint64_t stopped = now();
  for (int k = load.answered; k < load.probes; ++k)
    load.probeMs.push_back(static_cast<double>(stopped - sentAt[static_cast<std::size_t>(k)]) /
                           1e6);
  load.peakRssMb = peakRssMb(host.pid());
  run.waitFor([&] { return sh.finished.load() >= kLoadWriters; }, 5000);
  for (int i = 0; i < kLoadWriters; ++i)
    load.writes += sh.slots[i].v[kWrites].load();
  platform::ChildProcess none;
  run.finish(none, writers, "load");
  host.closeInput();
  if (host.wait(5000) < 0)
    host.kill();
}

} // namespace bench
