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
#include <stdexcept>
#include <unistd.h>

namespace bench {

// Runs one round of a cell and appends its series, in microseconds, to the cell. Writer and
// readers stamp shared arrays indexed by sequence number, so a message's stamps pair up here
// without the message carrying a time. `count` must fit those arrays. `redis` is dereferenced for
// Kind::Redis alone and must not be null there; `probe` matters for Kind::Map alone.
void runLatency(Run &run, LatencyCell &cell, std::size_t count, const RedisServer *redis,
                bool probe) {
  const std::string &exe = cell.exe;
  Shared &sh = run.shared();
  // Must come before any spawn: the waits count `ready` up from zero, and a zero stamp stands for
  // something that did not happen.
  resetShared(sh);
  const std::string n = std::to_string(count);
  const Cores &cores = run.cores();
  const bool two = cell.kind == Kind::Zeromq; // its I/O thread beside the caller's
  const std::string writerCpus = cell.pinned ? cores.writer(two) : std::string();
  auto readerCpus = [&](int i) { return cell.pinned ? cores.reader(i, two) : std::string(); };
  platform::ChildProcess writer;
  std::vector<platform::ChildProcess> readers;
  // `k` is the total of processes ready since the reset, not the number still to come.
  auto awaitReady = [&](std::uint32_t k) {
    if (!run.waitFor([&] { return sh.ready.load() >= k; }, 20000))
      throw std::runtime_error(cell.id + ": the processes did not get ready");
  };
  // A pair of processes: the reader first, then the writer once it listens.
  auto pair = [&](const std::string &role, std::vector<std::string> readerArgs,
                  std::vector<std::string> writerArgs) {
    readers.push_back(run.spawn(role + "-reader", std::move(readerArgs), readerCpus(0)));
    awaitReady(1);
    writer = run.spawn(role + "-writer", std::move(writerArgs), writerCpus);
  };
  const std::string size = std::to_string(cell.size);
  switch (cell.kind) {
  case Kind::Map: {
    const std::string map = run.uniqueName(cell.id);
    // Here the writer starts first and the readers follow once it is ready, the reverse of the
    // other kinds. It is told how many readers to expect.
    writer = run.spawn("map-writer",
                       {"--map", map, "--size", size, "--count", n, "--readers",
                        std::to_string(cell.readers), "--shape", cell.oneValue ? "one" : "lines"},
                       writerCpus);
    awaitReady(1);
    for (int i = 0; i < cell.readers; ++i) {
      std::vector<std::string> args = {"--map",   map, "--size",  size,
                                       "--count", n,   "--index", std::to_string(i)};
      if (probe)
        args.push_back("--probe");
      // The map readers are the one role here that is started with the cell's own `exe`.
      readers.push_back(run.spawn("map-reader", args, readerCpus(i), exe));
    }
    break;
  }
  case Kind::Datagram: {
    const std::string socket = run.dir() + "/b0.sock";
    std::vector<std::string> args = {"--socket", socket, "--count", n};
    // `variant` depends on the kind: here it gives the writer --connect, for the queue below it
    // gives the reader --poll.
    if (cell.variant)
      args.push_back("--connect");
    pair("dgram", {"--socket", socket, "--count", n}, args);
    break;
  }
  case Kind::Queue: {
    const std::string queue = "/" + run.uniqueName("mq");
    std::vector<std::string> args = {"--queue", queue, "--count", n};
    if (cell.variant)
      args.push_back("--poll");
    pair("mq", args, {"--queue", queue, "--count", n});
    break;
  }
  case Kind::Spin:
    pair("spin", {"--count", n, "--size", size}, {"--count", n, "--size", size});
    break;
  case Kind::Futex:
    pair("futex", {"--count", n}, {"--count", n});
    break;
  case Kind::Doorbell: {
    const std::string fifo = run.dir() + "/" + run.uniqueName("bell");
    pair("bell", {"--fifo", fifo, "--count", n}, {"--fifo", fifo, "--count", n});
    break;
  }
  case Kind::Redis:
    readers.push_back(
        run.spawn("redis-sub", {"--socket", redis->socket(), "--count", n}, readerCpus(0)));
    awaitReady(1);
    writer = run.spawn("redis-pub", {"--socket", redis->socket(), "--count", n, "--size", size},
                       writerCpus);
    break;
  case Kind::Iceoryx:
  case Kind::Zeromq: {
    const std::string peer = cell.kind == Kind::Iceoryx ? "I" : "Z";
    const std::string channel = cell.kind == Kind::Iceoryx
                                    ? run.uniqueName(cell.id)
                                    : "ipc://" + run.dir() + "/" + run.uniqueName(cell.id);
    readers.push_back(
        run.spawn(peer + "-sub", {"--channel", channel, "--count", n}, readerCpus(0)));
    awaitReady(1);
    // Without --readers the publisher's warm-up falls back to its default of one reader, which is
    // the one started above.
    writer =
        run.spawn(peer + "-pub", {"--channel", channel, "--count", n, "--size", size}, writerCpus);
    break;
  }
  }
  // The stamps are evaluated after this, when the processes are done with them.
  run.finish(writer, readers, cell.id);

  std::vector<double> latency, first, reached, written;
  // The first kWarmup messages stay out of every series. A message that was not sent is skipped as
  // well and does not count as missing.
  for (std::size_t seq = kWarmup; seq < count; ++seq) {
    if (sh.sent[seq] == 0)
      continue;
    written.push_back(static_cast<double>(sh.sentEnd[seq] - sh.sent[seq]) / 1000.0);
    std::uint64_t earliest = UINT64_MAX, last = 0;
    bool all = true;
    for (int r = 0; r < cell.readers; ++r) {
      const std::uint64_t t = sh.received[r][seq];
      // A stamp before the send counts as missing too: the difference is unsigned and would wrap
      // to a huge latency.
      if (t == 0 || t < sh.sent[seq]) {
        ++cell.missing;
        all = false;
        continue;
      }
      latency.push_back(static_cast<double>(t - sh.sent[seq]) / 1000.0);
      earliest = std::min(earliest, t);
      last = std::max(last, t);
    }
    // Example with two readers: sent at 1000 ns, received at 6000 and 9000. `latency` gets 5 and
    // 8, `first` gets 5 and `reached` gets 8. Had the second reader missed it, `latency` and
    // `first` would get 5, `missing` would grow by one and `reached` would get nothing.
    if (earliest != UINT64_MAX)
      first.push_back(static_cast<double>(earliest - sh.sent[seq]) / 1000.0);
    if (all)
      reached.push_back(static_cast<double>(last - sh.sent[seq]) / 1000.0);
    // Splits reader 0's latency at the dispatch stamp, if the three stamps are in order: sent
    // 1000, dispatched 4000, received 6000 gives 3 us to the dispatch and 2 us for the reload. A
    // missing dispatch stamp is 0 and fails the first comparison.
    if (probe && cell.kind == Kind::Map && sh.dispatched[seq] >= sh.sent[seq] &&
        sh.received[0][seq] >= sh.dispatched[seq]) {
      cell.toDispatch.push_back(static_cast<double>(sh.dispatched[seq] - sh.sent[seq]) / 1000.0);
      cell.reload.push_back(static_cast<double>(sh.received[0][seq] - sh.dispatched[seq]) / 1000.0);
    }
  }
  // Empty series are pushed too, so one index means the same round in all four. toDispatch and
  // reload are not split by round; they grow across calls.
  cell.rounds.push_back(std::move(latency));
  cell.firstReached.push_back(std::move(first));
  cell.allReached.push_back(std::move(reached));
  cell.writeTime.push_back(std::move(written));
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

// One writer writes for `ms` while the readers follow. Reader i reports in slot i and the writer
// in slot kMaxReaders, behind them all. Events per write below 1 mean that readers saw several
// writes as one event: 250 events for 1000 writes give 0.25. A readerCount of 0 is valid and
// measures the writer by itself.
FloodRound runMapFlood(Run &run, int readerCount, int ms, bool awake) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string map = run.uniqueName("flood");
  const std::string size = "100";
  platform::ChildProcess writer =
      run.spawn("flood-writer",
                {"--map", map, "--size", size, "--readers", std::to_string(readerCount),
                 "--duration-ms", std::to_string(ms)},
                run.cores().writer());
  if (!run.waitFor([&] { return sh.ready.load() >= 1; }, 20000))
    throw std::runtime_error("flood writer did not start");
  std::vector<platform::ChildProcess> readers;
  for (int i = 0; i < readerCount; ++i) {
    std::vector<std::string> args = {"--map", map, "--size", size, "--index", std::to_string(i)};
    if (awake)
      args.push_back("--awake");
    readers.push_back(run.spawn("flood-reader", args, run.cores().reader(i)));
  }
  run.finish(writer, readers, "flood");
  FloodRound r;
  const Slot &w = sh.slots[kMaxReaders];
  const double writes = static_cast<double>(w.v[kWrites].load());
  // kElapsed is in nanoseconds: 2000000 writes in 1e9 ns give 2000000 per second and so a cost of
  // 0.5 us.
  r.writesPerSecond = writes / (static_cast<double>(w.v[kElapsed].load()) / 1e9);
  r.costUs = 1e6 / r.writesPerSecond;
  // NAN marks that there is no figure without readers. With readers these are start values that
  // the first one replaces.
  r.eventsPerWriteMin = readerCount ? INFINITY : NAN;
  r.eventsPerWriteMax = readerCount ? 0 : NAN;
  for (int i = 0; i < readerCount; ++i) {
    const double e = static_cast<double>(sh.slots[i].v[kEvents].load()) / writes;
    r.eventsPerWriteMin = std::min(r.eventsPerWriteMin, e);
    r.eventsPerWriteMax = std::max(r.eventsPerWriteMax, e);
    // The writer's last number is reduced modulo 100000000 before the comparison: a reader that
    // ends on 5 matches a writer that ended on 100000005.
    if (sh.slots[i].v[kLast].load() == w.v[kLast].load() % 100000000u)
      ++r.onLastValue;
  }
  return r;
}

FloodRound runRedisFlood(Run &run, const RedisServer &redis, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  std::vector<platform::ChildProcess> readers;
  // The subscriber must be ready before the flood starts, because Redis keeps no published message
  // for later subscribers. The flood ends by time, so there is no message count to give it.
  readers.push_back(
      run.spawn("redis-sub", {"--socket", redis.socket(), "--count", "0"}, run.cores().reader(0)));
  if (!run.waitFor([&] { return sh.ready.load() >= 1; }, 20000))
    throw std::runtime_error("redis subscriber did not start");
  platform::ChildProcess writer =
      run.spawn("redis-flood",
                {"--socket", redis.socket(), "--size", "100", "--duration-ms", std::to_string(ms)},
                run.cores().writer());
  run.finish(writer, readers, "redis flood");
  FloodRound r;
  const Slot &w = sh.slots[kMaxReaders];
  const double writes = static_cast<double>(w.v[kWrites].load());
  r.writesPerSecond = writes / (static_cast<double>(w.v[kElapsed].load()) / 1e9);
  r.costUs = 1e6 / r.writesPerSecond;
  // With a single subscriber the minimum and the maximum are the same figure.
  r.eventsPerWriteMin = r.eventsPerWriteMax = static_cast<double>(sh.slots[0].v[kEvents]) / writes;
  return r;
}

FloodRound runSendtoFlood(Run &run, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string socket = run.dir() + "/st.sock";
  std::vector<platform::ChildProcess> readers;
  // Receiver i gets the base path plus "." and its index; the writer is given the base path and
  // the number of receivers.
  for (int i = 0; i < kSendtoReceivers; ++i)
    readers.push_back(run.spawn("dgram-reader",
                                {"--socket", socket + "." + std::to_string(i), "--count", "0",
                                 "--index", std::to_string(i)},
                                run.cores().reader(i)));
  if (!run.waitFor([&] { return sh.ready.load() >= kSendtoReceivers; }, 20000))
    throw std::runtime_error("sendto receivers did not start");
  platform::ChildProcess writer =
      run.spawn("sendto-flood",
                {"--socket", socket, "--receivers", std::to_string(kSendtoReceivers),
                 "--duration-ms", std::to_string(ms)},
                run.cores().writer());
  run.finish(writer, readers, "sendto");
  FloodRound r;
  const Slot &w = sh.slots[kMaxReaders];
  // Refused calls count as calls, so cost and rate are per attempt: 900 sent and 100 refused in
  // 2000000 ns give 2 us, 500000 calls per second and a refused share of 0.1.
  const double calls = static_cast<double>(w.v[kWrites].load() + w.v[kFailed].load());
  r.costUs = static_cast<double>(w.v[kElapsed].load()) / 1000.0 / calls;
  r.writesPerSecond = 1e6 / r.costUs;
  r.refusedShare = static_cast<double>(w.v[kFailed].load()) / calls;
  return r;
}

// Floods one peer. The subscribers start first, and the publisher's warm-up then holds the timed
// part back until each of them has had a message. With `awake` the subscribers poll without
// sleeping.
FloodRound runPeerFlood(Run &run, const std::string &peer, int readerCount, int ms, bool awake) {
  Shared &sh = run.shared();
  resetShared(sh);
  const bool two = peer == "Z";
  const std::string channel =
      peer == "I" ? run.uniqueName("flood") : "ipc://" + run.dir() + "/" + run.uniqueName("flood");
  std::vector<platform::ChildProcess> readers;
  for (int i = 0; i < readerCount; ++i) {
    std::vector<std::string> args = {"--channel", channel,   "--count",
                                     "0",         "--index", std::to_string(i)};
    if (awake)
      args.push_back("--awake");
    readers.push_back(run.spawn(peer + "-sub", args, run.cores().reader(i, two)));
  }
  if (!run.waitFor([&] { return sh.ready.load() >= static_cast<std::uint32_t>(readerCount); },
                   20000))
    throw std::runtime_error(peer + " subscribers did not start");
  platform::ChildProcess writer =
      run.spawn(peer + "-pub",
                {"--channel", channel, "--size", "100", "--readers", std::to_string(readerCount),
                 "--duration-ms", std::to_string(ms)},
                run.cores().writer(two));
  run.finish(writer, readers, peer + " flood");
  FloodRound r;
  const Slot &w = sh.slots[kMaxReaders];
  const double writes = static_cast<double>(w.v[kWrites].load());
  r.writesPerSecond = writes / (static_cast<double>(w.v[kElapsed].load()) / 1e9);
  r.costUs = 1e6 / r.writesPerSecond;
  // Unlike in the sendto flood, kWrites already includes the refused sends, so it is the whole by
  // itself.
  r.refusedShare = static_cast<double>(w.v[kFailed].load()) / writes;
  r.eventsPerWriteMin = INFINITY;
  r.eventsPerWriteMax = 0;
  for (int i = 0; i < readerCount; ++i) {
    // Warm-up messages carry no sequence number and are therefore not in kEvents.
    const double e = static_cast<double>(sh.slots[i].v[kEvents].load()) / writes;
    r.eventsPerWriteMin = std::min(r.eventsPerWriteMin, e);
    r.eventsPerWriteMax = std::max(r.eventsPerWriteMax, e);
  }
  return r;
}

// Several writers change one map at once, then the final text is compared with what each wrote
// last. The shared counters mark the steps: `ready` when a writer has the map open, `armed` when
// it sees all the others, `go` to start them together and `finished` at the end.
void runContention(Run &run, ContentionCell &cell, int ms) {
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string map = run.uniqueName("contend");
  const std::string w = std::to_string(cell.writers);
  std::vector<platform::ChildProcess> writers;
  // The first one creates the map before the others join it: a participant that creates the
  // sections writes its participant list without reading the section first, so one that joins
  // the new section in that moment would drop out of the list (see README).
  for (int i = 0; i < cell.writers; ++i) {
    writers.push_back(
        run.spawn("contend-writer", {"--map", map, "--writers", w, "--index", std::to_string(i),
                                     "--duration-ms", std::to_string(ms)}));
    if (i == 0 && !run.waitFor([&] { return sh.ready.load() >= 1; }, 20000))
      throw std::runtime_error("the first contention writer did not open the map");
  }
  const auto n = static_cast<std::uint32_t>(cell.writers);
  // Being open is not enough: `go` waits until the writers see each other, so that no one starts
  // writing to a partial list.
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
  // strnlen keeps the read inside the view even when there is no terminator. Without a view the
  // text stays empty, and the comparison below finds no writer's value.
  if (view)
    text.SetText(std::string(view.data(), strnlen(view.data(), view.size())));
  // The writers are handed over in the place of the readers, so the single writer's place gets an
  // empty process.
  platform::ChildProcess none;
  run.finish(none, writers, "contention");

  std::vector<double> times;
  double perSecond = 0;
  for (int i = 0; i < cell.writers; ++i) {
    const std::uint64_t k = sh.slots[i].v[kWrites].load();
    // Adds up each writer's rate over its own elapsed time: 1000 writes in 0.5 s and 1000 in 1 s
    // make 3000 per second.
    perSecond += static_cast<double>(k) / (static_cast<double>(sh.slots[i].v[kElapsed]) / 1e9);
    for (std::uint64_t j = 0; j < k; ++j)
      times.push_back(sh.durations[i][j] / 1000.0);
    ++cell.checked;
    // The final text must hold writer i's last value under "w" and its index; anything else there
    // counts as a lost write. `checked` and `lost` add up over the rounds.
    if (text.Values("w" + std::to_string(i)) != seqValue(sh.slots[i].v[kLast].load()))
      ++cell.lost;
  }
  cell.rounds.push_back(std::move(times));
  cell.writesPerSecond.push_back(perSecond);
}

namespace {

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

// Drives two vdshost processes through their input and output. `change` is the time from a SETVAR
// written to one until the other reports the event; `label` is the time for an event that the
// writing host reports itself, so it covers the pipes and the host without the map between. A
// failure is left in e2e.problem instead of thrown, and rounds already finished are kept.
void runEndToEnd(Run &run, EndToEnd &e2e, const Options &options) {
  const std::string vdshost = platform::executableDirectory() + "/vdshost";
  if (access(vdshost.c_str(), X_OK) != 0) {
    e2e.problem = "no vdshost beside the harness";
    return;
  }
  const std::string map = run.uniqueName("e2e");
  platform::ChildProcess writer = platform::ChildProcess::spawn({vdshost, "-"});
  platform::ChildProcess reader = platform::ChildProcess::spawn({vdshost, "-"});
  if (!writer || !reader) {
    e2e.problem = "vdshost did not start";
    return;
  }
  writer.write("QUENDAR CREATE," + map + ",4096\n");
  for (const std::string &line : mapLines(100)) {
    writer.write("QUENDAR SETVAR," + std::string(sharemap::nameOf(line)) + "," +
                 std::string(sharemap::valueOf(line)) + "\n");
  }
  // Used as a barrier: once the line comes back, the host has worked through the commands before
  // it.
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
  // Up to 50 tries of 100 ms each. The value is new each time, so that every try is a change to
  // report.
  for (int i = 0; i < 50 && !through; ++i) {
    writer.write("QUENDAR SETVAR,seq,warm" + std::to_string(i) + "\n");
    through = expectLine(reader, "event: QUENDARCHANGED", 100);
  }
  // Drains late warm-up events until 50 ms pass without one; a leftover would be taken for the
  // answer to the first measured change.
  while (expectLine(reader, "event: QUENDARCHANGED", 50)) {
  }
  if (!through) {
    e2e.problem = "no change reached the reading vdshost";
    return;
  }
  // The seed is fixed, so the sequence of pauses repeats from run to run.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto pause = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Sleeps 150000 to 249999 ns; a remainder of 40000 gives 190 us. The uneven pause keeps the
    // writes from falling into step with a periodic timer. The upper bits are used because the low
    // bits of such a generator repeat after few steps.
    sleepUntil(now() + 150000 + (state >> 33) % 100000);
  };
  std::uint64_t seq = 0;
  for (int round = 0; round < options.endToEndRounds; ++round) {
    std::vector<double> change, label;
    for (std::size_t i = 0; i < options.endToEndPerRound; ++i) {
      pause();
      // Built before t0 so that formatting is not timed. `seq` runs on across the rounds, so no
      // value is written twice in a row.
      const std::string line = "QUENDAR SETVAR,seq," + seqValue(++seq) + "\n";
      const std::uint64_t t0 = now();
      writer.write(line);
      // One change is under way at a time: its event is awaited before the next write, so an event
      // belongs to the write just made.
      if (!expectLine(reader, "event: QUENDARCHANGED", 2000)) {
        e2e.problem = "an event did not come";
        return;
      }
      // The first kWarmup passes of each round are carried out but not recorded.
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
platform::ChildProcess spawnOn(const std::string &cpus, const std::vector<std::string> &argv) {
  cpu_set_t before;
  // A child inherits the CPU mask of the thread that spawns it. The old mask is saved before pinTo
  // replaces it, and is put back after the spawn. If either step fails, the child starts without
  // the pinning and nothing is restored.
  const bool pinned =
      !cpus.empty() && sched_getaffinity(0, sizeof before, &before) == 0 && pinTo(cpus);
  platform::ChildProcess child = platform::ChildProcess::spawn(argv);
  if (pinned)
    sched_setaffinity(0, sizeof before, &before);
  return child;
}

// Reads the peak resident size, which the kernel gives in kB: 51200 becomes 50. The process must
// still exist, as its status file goes with it; NAN when the file or the line is not there.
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

// Measures how quickly a vdshost answers while kLoadWriters processes keep changing a map it has
// joined. Numbered "print" commands serve as probes, and the time until each comes back shows how
// long the host's loop was busy with other work. Setup failures go to load.problem. `load` must
// come in with its counters at zero, since they are only added to here.
void runLoad(Run &run, Load &load, const Options &options) {
  const std::string vdshost = platform::executableDirectory() + "/vdshost";
  if (access(vdshost.c_str(), X_OK) != 0) {
    load.problem = "no vdshost beside the harness";
    return;
  }
  Shared &sh = run.shared();
  resetShared(sh);
  const std::string map = run.uniqueName("load");
  std::vector<platform::ChildProcess> writers;
  // The host counts as a participant, hence one more than the writers: `armed` then also means
  // that the writers see the host. Core 0 of the reader cores is left to the host, so writer i
  // takes i + 1.
  auto startWriter = [&](int index) {
    writers.push_back(
        run.spawn("contend-writer",
                  {"--map", map, "--writers", std::to_string(kLoadWriters), "--participants",
                   std::to_string(kLoadWriters + 1), "--index", std::to_string(index),
                   "--duration-ms", std::to_string(options.loadMs), "--untimed"},
                  run.cores().reader(index + 1)));
  };
  startWriter(0); // creates the map
  if (!run.waitFor([&] { return sh.ready.load() >= 1; }, 20000)) {
    load.problem = "the first writer did not open the map";
    return;
  }
  // The host on a core of its own, the writers on others: what is measured is the host's loop,
  // not how the scheduler shares one core between it and a writer.
  platform::ChildProcess host = spawnOn(run.cores().reader(0), {vdshost, "-"});
  if (!host) {
    load.problem = "vdshost did not start";
    return;
  }
  // "joined" is printed after the CREATE has been carried out. The remaining writers start after
  // that.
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
  // Milliseconds to nanoseconds, the unit of now(): 2000 ms become 2000000000.
  const std::uint64_t end = start + static_cast<std::uint64_t>(options.loadMs) * 1000000u;
  const std::uint64_t every = static_cast<std::uint64_t>(options.probeEveryMs) * 1000000u;
  std::vector<std::uint64_t> sentAt;
  std::uint64_t nextProbe = start + every;
  // After the writers stop, probes still unanswered get 5 s more.
  const std::uint64_t giveUp = end + 5000000000u;
  std::string line;
  // Each turn sends at most one probe and reads at most one line, waiting 1 ms for it, so that
  // neither a quiet host nor a stream of events holds up the next probe for long.
  for (std::uint64_t t = now(); t < giveUp; t = now()) {
    if (t >= nextProbe && t < end) {
      // The probe's number is its index in sentAt; the echoed number leads back to its send time.
      sentAt.push_back(now());
      host.write("print probe" + std::to_string(sentAt.size() - 1) + "\n");
      // Advances from the planned time, not from now, so a late turn does not shift the schedule;
      // missed probes follow in the next turns.
      nextProbe += every;
    }
    // After `end` no probe is added, so the loop may stop as soon as all are answered.
    if (t >= end && load.answered == static_cast<int>(sentAt.size()))
      break;
    if (!host.readLine(line, 1))
      continue;
    const std::uint64_t at = now();
    if (line.rfind("probe", 0) == 0) {
      const std::size_t k = std::strtoul(line.c_str() + 5, nullptr, 10);
      // A number without a matching probe is ignored instead of indexing past sentAt.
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
  // Unanswered probes are entered with the time they have waited so far; left out, the slowest
  // cases would vanish from the figures. As the host answers in order, they are the last ones:
  // with 8 of 10 answered, these are 8 and 9.
  for (int k = load.answered; k < load.probes; ++k)
    load.probeMs.push_back(static_cast<double>(stopped - sentAt[static_cast<std::size_t>(k)]) /
                           1e6);
  // Must be read while the host is still running, so before its input is closed below.
  load.peakRssMb = peakRssMb(host.pid());
  run.waitFor([&] { return sh.finished.load() >= kLoadWriters; }, 5000);
  for (int i = 0; i < kLoadWriters; ++i)
    load.writes += sh.slots[i].v[kWrites].load();
  platform::ChildProcess none;
  run.finish(none, writers, "load");
  host.closeInput();
  // Closing the input asks the host to end; a negative result after 5 s leads to the kill, so that
  // it does not outlive the phase.
  if (host.wait(5000) < 0)
    host.kill();
}

} // namespace bench
