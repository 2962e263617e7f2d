// What the roles (the processes the harness starts of itself, and the peers' among them) share:
// their table's row, the pacing of writes, the host's loop, and the text a peer carries in place
// of the map's.
#pragma once

#include "bench/Shared.h"

#include "platform/MessageLoop.h"
#include "sharemap/MapFormat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <time.h>

namespace bench {

constexpr std::uint64_t kMs = 1000000;

// A process the harness can be started as: its name on --role, the function that is the process
// (its exit code), and the options it reads, space-separated. --role, --shared and --cpus, which
// the run gives every one, are not listed; any other option is refused, so that a phase that
// misspells one fails at once instead of running its cell on a default.
struct Role {
  const char *name;
  int (*process)(const Args &args, Shared &sh);
  const char *options;
};

// The calling thread's CPU time, ns.
inline std::uint64_t threadCpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The map's capacity for a text of `size` bytes.
inline std::uint32_t capacityFor(std::uint64_t size) {
  return static_cast<std::uint32_t>(size + 1024);
}

// The writes of one round: about `paceNs` apart, each gap drawn from 0.75 to 1.25 of it, so that
// the writer never falls into step with a timer of the reader's. With `--turns N` the writer takes
// turn `--turn K` in a schedule that N writers share (each gap the same draw in all of them, from
// the moment the parent sets `startNs`): their writes alternate, one gap apart, and a figure of one
// writer's cell can be held against the other's write by write, on the same state of the machine.
class Pacer {
public:
  explicit Pacer(std::uint64_t paceNs) : pace_(paceNs), next_(now()) {
    // Sleeps of a few hundred microseconds: the default 50 us timer slack would be most of one.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  }
  // False when the parent said stop before it set the schedule's start.
  bool takeTurns(const Args &args, Shared &sh) {
    if (!args.has("turns"))
      return true;
    turns_ = std::max<std::uint64_t>(args.number("turns"), 1);
    skip_ = args.number("turn");
    sh.awaiting.fetch_add(1);
    while (sh.startNs.load() == 0) {
      if (sh.stop.load() != 0)
        return false;
      sleepUntil(now() + 100000);
    }
    next_ = sh.startNs.load();
    return true;
  }
  void wait() {
    for (std::uint64_t i = 0; i < skip_ + 1; ++i)
      next_ += gap();
    skip_ = turns_ - 1;
    if (now() < next_)
      sleepUntil(next_);
  }

private:
  std::uint64_t gap() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return pace_ * 3 / 4 + (state_ >> 33) % (pace_ / 2 + 1);
  }
  std::uint64_t pace_;
  std::uint64_t next_;
  std::uint64_t turns_ = 1, skip_ = 0;
  std::uint64_t state_ = 88172645463325252ULL;
};

// The host's loop, as vdshost runs it, until `stop()`: what came is dispatched, and a wait for the
// next message lasts at most `timeoutMs` (0: none, the loop never sleeps).
inline void runLoop(const std::function<bool()> &stop, int timeoutMs) {
  platform::runMessageLoop(stop, [timeoutMs] {
    return platform::LoopWait{nullptr, {}, timeoutMs};
  });
}

// The writes of a flat-cost cell: `--count` of them, paced, each stamped, until `--budget-ms` is
// spent; with `--burst N`, bursts of N unpaced writes, after each of which the writer waits (up to
// a second) for reader 0 to have the burst's last write. `write(seq)` makes one write, `idle()`
// takes the writer's own messages.
inline void flatWrites(Shared &sh, const Args &args,
                       const std::function<void(std::uint64_t)> &write,
                       const std::function<void()> &idle) {
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  const std::uint64_t burst = std::max<std::uint64_t>(args.number("burst", 1), 1);
  const std::uint64_t end = now() + args.number("budget-ms", 2000) * kMs;
  Pacer pacer(args.number("pace-ns", 200000));
  for (std::uint64_t seq = 0; seq < count && now() < end; ++seq) {
    if (seq % burst == 0) {
      idle();
      pacer.wait();
    }
    sh.sent[seq] = now();
    write(seq);
    sh.sentEnd[seq] = now();
    if (burst > 1 && seq % burst == burst - 1) {
      const std::uint64_t patience = now() + 1000 * kMs;
      while (sh.received[0][seq] == 0 && now() < patience && sh.stop.load() == 0) {
        idle();
        sleepUntil(now() + 50000);
      }
    }
  }
  // The last write reaches the reader (or two seconds pass) before the writer leaves the map.
  for (std::uint64_t last = 0, patience = now() + 2000 * kMs; now() < patience;) {
    while (last < kMaxSeq && sh.sent[last] != 0)
      ++last;
    if (last == 0 || sh.received[0][last - 1] != 0 || sh.stop.load() != 0)
      break;
    idle();
    sleepUntil(now() + 50000);
  }
}

// The map's text with the sequence number in place of the dashes of its last line.
struct Text {
  explicit Text(std::uint64_t size) {
    text = sharemap::textOf(mapLines(size));
    digits = text.size() - 10;
  }
  void set(std::uint64_t seq) { std::memcpy(&text[digits], seqValue(seq).data(), 8); }
  std::string text;
  std::size_t digits;
};

// The sequence number a Text carries; false for one that carries none (a peer's warm-up message).
inline bool seqOfText(const char *data, std::size_t length, std::uint64_t &seq) {
  return length >= 10 && parseSeq(data + length - 10, 8, seq);
}

} // namespace bench
