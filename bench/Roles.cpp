// The processes the harness starts of itself: writers and readers of the map, and the peers of
// the floors and baselines (datagram, message queue, spinning, futex, ring and doorbell, Redis;
// iceoryx and ZeroMQ are in Peers.cpp). Each one stamps the moment it wrote
// and the moment it saw a write into the shared file, by sequence number, and does nothing else
// between the two stamps than the thing measured.
#include "bench/Roles.h"
#include "bench/ApiRoles.h"
#include "bench/BridgePhase.h"
#include "bench/Peers.h"

#include "platform/Library.h"
#include "platform/MessageLoop.h"
#include "sharemap/Participant.h"

#include <hiredis/hiredis.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <memory>
#include <mqueue.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace bench {
namespace {

// Waits, up to `limitMs`, for `done()`, taking the calling thread's messages meanwhile.
bool waitFor(const std::function<bool()> &done, int limitMs) {
  const std::uint64_t deadline = now() + static_cast<std::uint64_t>(limitMs) * kMs;
  bool met = false;
  runLoop(
      [&] {
        met = done();
        return met || now() > deadline;
      },
      2);
  return met;
}

// A participant as the extension makes it: it joins as a script's CREATE does.
struct FormParticipant {
  FormParticipant(const std::string &name, std::uint32_t maxSize)
      : core({.mapName = name, .maxSize = maxSize}), map(&core.map()) {}
  sharemap::Participant core;
  TRkShareMap *map; // the core's
};

// ---- the map ---------------------------------------------------------------------------------

// A writer's start: the map with the text of `--size` bytes (one variable if `oneVariable`),
// opened, then every reader joined and ready. False when they did not come within 20 s.
bool openAndAwaitReaders(FormParticipant &p, const Args &args, Shared &sh, std::uint64_t readers,
                         bool oneVariable) {
  vcl::TStringList lines;
  for (std::string &line : mapLines(args.number("size"), oneVariable))
    lines.Add(std::move(line));
  p.map->SetMapStrings(lines);
  p.core.join();
  sh.ready.fetch_add(1);
  return waitFor(
      [&] {
        return p.map->AppList().Count() == static_cast<int>(readers + 1) &&
               sh.ready.load() == readers + 1;
      },
      20000);
}

// Creates the map with the text of `--size` bytes, waits for `--readers` to join, then sets the
// variable seq `--count` times, paced, stamping before and after each SetValue.
int mapWriter(const Args &args, Shared &sh) {
  const std::uint64_t readers = args.number("readers", 1);
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  FormParticipant p(args.text("map"), capacityFor(args.number("size")));
  if (!openAndAwaitReaders(p, args, sh, readers, args.text("shape") == "one"))
    return 3;
  waitFor([] { return false; }, 20); // let the readers settle into their loops
  Pacer pacer(args.number("pace-ns", 200000));
  if (!pacer.takeTurns(args, sh))
    return 0;
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    platform::dispatchPendingMessages();
    pacer.wait();
    sh.sent[seq] = now();
    p.map->SetValue("seq", seqValue(seq));
    sh.sentEnd[seq] = now();
  }
  waitFor([&] { return sh.finished.load() >= readers || sh.stop.load() != 0; }, 5000);
  return 0;
}

// Joins the map and stamps each OnChange with the sequence number it finds; ends once it saw the
// last one, or when told to.
int mapReader(const Args &args, Shared &sh) {
  const std::uint64_t index = args.number("index");
  const std::uint64_t count = args.number("count");
  FormParticipant p(args.text("map"), capacityFor(args.number("size")));
  std::uint64_t last = 0;
  bool sawLast = false;
  std::uint64_t events = 0;
  // What taking the changes in costs this process (its loop's waits and wake-ups, the reloads and
  // the handler), from the first counted write on: by then every reader has joined, and what the
  // joins of the others cost is left out.
  std::uint64_t cpuStart = 0, eventsStart = 0;
  // --probe: a window procedure in front of the map's stamps when the message was dispatched,
  // which splits the latency into the road to the loop and the reload. A diagnosis only: it adds
  // a call to the measured path.
  struct Probe {
    platform::WindowProc next = nullptr;
    platform::WindowHandle window = 0;
    std::uint64_t at = 0;
    static void method(void *self, platform::Message &m) {
      auto *probe = static_cast<Probe *>(self);
      probe->at = now();
      m.result = platform::callWindowProc(probe->next, probe->window, m.msg, m.wParam, m.lParam);
    }
  } probe;
  if (args.has("probe") && index == 0) {
    probe.window = p.map->OwnerWindow();
    probe.next = platform::getWindowProc(probe.window);
    platform::setWindowProc(probe.window, platform::makeObjectInstance(&Probe::method, &probe));
  }
  p.map->OnChange = [&](vcl::TObject *) {
    const std::uint64_t t = now();
    ++events;
    const std::string value = p.map->GetValue("seq");
    std::uint64_t seq = 0;
    if (!parseSeq(value.data(), value.size(), seq) || seq >= kMaxSeq)
      return;
    if (cpuStart == 0 && seq >= kWarmup) {
      cpuStart = threadCpuNow();
      eventsStart = events;
    }
    if (sh.received[index][seq] == 0) {
      sh.received[index][seq] = t;
      if (index == 0)
        sh.dispatched[seq] = probe.at;
    }
    last = seq;
    sawLast = sawLast || seq + 1 == count;
  };
  p.core.join();
  sh.ready.fetch_add(1);
  runLoop([&] { return sawLast || sh.stop.load() != 0; }, 100);
  sh.slots[index].v[kCpuNs] = cpuStart ? threadCpuNow() - cpuStart : 0;
  sh.slots[index].v[kEvents] = events - eventsStart;
  sh.slots[index].v[kLast] = last;
  sh.finished.fetch_add(1);
  return 0;
}

// A flat-cost cell's writer as a script's SetValue makes the change: the map of `--vars` variables
// (seq in the middle with `--middle`, its length then changing at every other write), opened, its
// `--readers` joined, then the writes of flatWrites. With `--foreign` it writes as a writer that is
// not ours: announcements with lParam 0 and no journal, so that a reader has to find the change.
int flatWriter(const Args &args, Shared &sh) {
  const std::uint64_t readers = args.number("readers", 1);
  const bool middle = args.has("middle");
  FormParticipant p(args.text("map"), flatCapacity(args.number("vars")));
  p.map->SetHints(!args.has("foreign"));
  vcl::TStringList lines;
  for (std::string &line : flatLines(args.number("vars"), middle))
    lines.Add(std::move(line));
  p.map->SetMapStrings(lines);
  p.core.join();
  sh.ready.fetch_add(1);
  if (!waitFor(
          [&] {
            return p.map->AppList().Count() == static_cast<int>(readers + 1) &&
                   sh.ready.load() == readers + 1;
          },
          60000))
    return 3;
  waitFor([] { return false; }, 20);
  flatWrites(
      sh, args, [&](std::uint64_t seq) { p.map->SetValue("seq", flatValue(seq, middle)); },
      [] { platform::dispatchPendingMessages(); });
  return 0;
}

// Sets the variable as fast as it can for `--duration-ms`, the others listening.
int mapFloodWriter(const Args &args, Shared &sh) {
  const std::uint64_t readers = args.number("readers");
  FormParticipant p(args.text("map"), capacityFor(args.number("size")));
  if (!openAndAwaitReaders(p, args, sh, readers, false))
    return 3;
  waitFor([] { return false; }, 20);
  const std::uint64_t slot = kMaxReaders;
  sh.go.store(1); // the readers count what they saw before this as joining
  const std::uint64_t start = now();
  const std::uint64_t end = start + args.number("duration-ms") * kMs;
  std::uint64_t writes = 0;
  std::uint64_t t = start;
  while (t < end) {
    for (int i = 0; i < 64; ++i)
      p.map->SetValue("seq", seqValue(++writes));
    t = now();
  }
  sh.slots[slot].v[kWrites] = writes;
  sh.slots[slot].v[kElapsed] = t - start;
  sh.slots[slot].v[kLast] = writes;
  sh.slots[slot].v[kExtra] = 1; // done: the readers may end once their queue is quiet
  waitFor([&] { return sh.finished.load() >= readers || sh.stop.load() != 0; }, 10000);
  return 0;
}

// Counts the OnChange events of a flood and reports the value it ends on. With `--awake` it never
// sleeps while the writer writes: it takes what came without waiting, as a busy participant does
// between its own work, so every post finds it awake.
int mapFloodReader(const Args &args, Shared &sh) {
  const std::uint64_t index = args.number("index");
  const bool awake = args.has("awake");
  FormParticipant p(args.text("map"), capacityFor(args.number("size")));
  std::uint64_t events = 0;
  p.map->OnChange = [&](vcl::TObject *) { ++events; };
  p.core.join();
  sh.ready.fetch_add(1);
  std::uint64_t before = 0;
  bool writing = true;
  std::uint64_t seen = 0, lastEventAt = now();
  platform::runMessageLoop(
      [&] {
        writing = sh.slots[kMaxReaders].v[kExtra].load() == 0;
        if (sh.go.load() == 0)
          before = events;
        if (events != seen) {
          seen = events;
          lastEventAt = now();
        }
        // The writer has stopped and nothing came for 20 ms: everything posted has been taken.
        return sh.stop.load() != 0 || (!writing && now() - lastEventAt > 20 * kMs);
      },
      [&] {
        return platform::LoopWait{nullptr, {}, awake && writing ? 0 : 20};
      });
  const std::string value = p.map->GetValue("seq");
  std::uint64_t last = 0;
  parseSeq(value.data(), value.size(), last);
  sh.slots[index].v[kEvents] = events - before;
  sh.slots[index].v[kLast] = last;
  sh.finished.fetch_add(1);
  return 0;
}

// One of `--writers` writers on one map, each setting its own variable w<index> as fast as it
// can, taking the others' announcements between its writes as a host would. Each SetValue is
// timed: it holds the wait for the map mutex. With `--participants` it also waits for the others
// that are not writers (a host that only listens); `--untimed` keeps no durations and no cap.
int contendWriter(const Args &args, Shared &sh) {
  const std::uint64_t index = args.number("index");
  const std::uint64_t writers = args.number("writers");
  const std::uint64_t participants = args.number("participants", writers);
  const bool timed = !args.has("untimed");
  FormParticipant p(args.text("map"), 4096);
  vcl::TStringList lines;
  for (std::uint64_t i = 0; i < writers; ++i)
    lines.Add("w" + std::to_string(i) + "=--------");
  p.map->SetMapStrings(lines);
  p.core.join();
  sh.ready.fetch_add(1);
  if (!waitFor([&] { return p.map->AppList().Count() == static_cast<int>(participants); }, 20000))
    return 3;
  sh.armed.fetch_add(1);
  if (!waitFor([&] { return sh.go.load() != 0; }, 20000))
    return 3;
  const std::string name = "w" + std::to_string(index);
  const std::uint64_t start = now();
  const std::uint64_t end = start + args.number("duration-ms") * kMs;
  std::uint64_t writes = 0;
  std::uint32_t *durations = sh.durations[index];
  for (std::uint64_t t = now(); t < end && (!timed || writes < kMaxDurations);) {
    platform::QueuedMessage message;
    while (platform::peekMessage(message))
      platform::dispatchMessage(message);
    const std::string value = seqValue(writes + 1);
    const std::uint64_t t0 = now();
    p.map->SetValue(name, value);
    t = now();
    if (timed)
      durations[writes] = static_cast<std::uint32_t>(std::min<std::uint64_t>(t - t0, 0xffffffffu));
    ++writes;
  }
  sh.slots[index].v[kWrites] = writes;
  sh.slots[index].v[kLast] = writes;
  sh.slots[index].v[kElapsed] = now() - start;
  sh.finished.fetch_add(1);
  // Keep taking announcements until the parent has read the final text.
  runLoop([&] { return sh.stop.load() != 0; }, 10);
  return 0;
}

// ---- B0: a datagram of 12 bytes, the receiver woken by poll ------------------------------------

struct Ping {
  std::uint32_t seq;
  std::uint32_t pad[2];
};
static_assert(sizeof(Ping) == 12);

sockaddr_un unixAddress(const std::string &path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int datagramReader(const Args &args, Shared &sh) {
  const std::uint64_t index = args.number("index");
  const std::uint64_t count = args.number("count");
  const std::string path = args.text("socket");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unixAddress(path);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return 3;
  sh.ready.fetch_add(1);
  std::uint64_t events = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (sh.stop.load() != 0)
        break;
      continue;
    }
    Ping ping;
    if (::recv(fd, &ping, sizeof ping, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof ping))
      continue;
    const std::uint64_t t = now();
    ++events;
    if (ping.seq < kMaxSeq && sh.received[index][ping.seq] == 0)
      sh.received[index][ping.seq] = t;
    if (count != 0 && ping.seq + 1 == count)
      break;
  }
  sh.slots[index].v[kEvents] = events;
  sh.finished.fetch_add(1);
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

int datagramWriter(const Args &args, Shared &sh) {
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  const sockaddr_un address = unixAddress(args.text("socket"));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // --connect: the same socket connected once, so that a send looks up no path.
  const bool connected =
      args.has("connect") &&
      ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  Pacer pacer(args.number("pace-ns", 200000));
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    pacer.wait();
    Ping ping{static_cast<std::uint32_t>(seq), {0, 0}};
    sh.sent[seq] = now();
    if (connected)
      ::send(fd, &ping, sizeof ping, MSG_DONTWAIT);
    else
      ::sendto(fd, &ping, sizeof ping, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&address),
               sizeof address);
    sh.sentEnd[seq] = now();
  }
  ::close(fd);
  return 0;
}

// The cost of one 12-byte sendto when it wakes a receiver: as fast as it can, round robin over
// the `--receivers` sockets sock.0 .. sock.N-1, for `--duration-ms`.
int sendtoFlood(const Args &args, Shared &sh) {
  const std::uint64_t receivers = args.number("receivers");
  std::vector<sockaddr_un> addresses;
  for (std::uint64_t i = 0; i < receivers; ++i)
    addresses.push_back(unixAddress(args.text("socket") + "." + std::to_string(i)));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::uint64_t slot = kMaxReaders;
  const std::uint64_t start = now();
  const std::uint64_t end = start + args.number("duration-ms") * kMs;
  std::uint64_t sent = 0, refused = 0;
  std::uint64_t t = start;
  Ping ping{1, {0, 0}};
  while (t < end) {
    for (const sockaddr_un &address : addresses) {
      if (::sendto(fd, &ping, sizeof ping, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr *>(&address), sizeof address) > 0)
        ++sent;
      else
        ++refused;
    }
    t = now();
  }
  sh.slots[slot].v[kWrites] = sent;
  sh.slots[slot].v[kFailed] = refused;
  sh.slots[slot].v[kElapsed] = t - start;
  ::close(fd);
  return 0;
}

// ---- B2: a POSIX message queue -----------------------------------------------------------------

int queueReader(const Args &args, Shared &sh) {
  const std::uint64_t count = args.number("count");
  const std::string name = args.text("queue");
  mq_attr attr = {};
  attr.mq_maxmsg = 10;
  attr.mq_msgsize = sizeof(Ping);
  mq_unlink(name.c_str());
  const mqd_t q = mq_open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
  if (q == static_cast<mqd_t>(-1)) {
    std::fprintf(stderr, "mq_open %s: %s\n", name.c_str(), std::strerror(errno));
    return 3;
  }
  // --poll: woken by poll on the queue's descriptor (Linux), as a loop that also waits for input
  // would be, then the receive.
  const bool polled = args.has("poll");
  sh.ready.fetch_add(1);
  for (;;) {
    if (polled) {
      pollfd p{static_cast<int>(q), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (sh.stop.load() != 0)
          break;
        continue;
      }
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += 100000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    Ping ping;
    const ssize_t got =
        mq_timedreceive(q, reinterpret_cast<char *>(&ping), sizeof ping, nullptr, &deadline);
    if (got != static_cast<ssize_t>(sizeof ping)) {
      if (sh.stop.load() != 0)
        break;
      continue;
    }
    const std::uint64_t t = now();
    if (ping.seq < kMaxSeq && sh.received[0][ping.seq] == 0)
      sh.received[0][ping.seq] = t;
    if (ping.seq + 1 == count)
      break;
  }
  sh.finished.fetch_add(1);
  mq_close(q);
  mq_unlink(name.c_str());
  return 0;
}

int queueWriter(const Args &args, Shared &sh) {
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  const mqd_t q = mq_open(args.text("queue").c_str(), O_WRONLY | O_NONBLOCK);
  if (q == static_cast<mqd_t>(-1))
    return 3;
  Pacer pacer(args.number("pace-ns", 200000));
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    pacer.wait();
    Ping ping{static_cast<std::uint32_t>(seq), {0, 0}};
    sh.sent[seq] = now();
    mq_send(q, reinterpret_cast<const char *>(&ping), sizeof ping, 0);
    sh.sentEnd[seq] = now();
  }
  mq_close(q);
  return 0;
}

// ---- B3: spinning on shared memory -------------------------------------------------------------

// With `--size`, the writer copies a text of that size into the shared page before it moves the
// sequence number, and the reader copies it out before it stamps: the least that moving a text
// from one process to another costs.
int spinReader(const Args &args, Shared &sh) {
  const std::uint64_t count = args.number("count");
  const std::size_t size = std::min<std::size_t>(args.number("size"), sizeof sh.payload);
  std::vector<char> copy(sizeof sh.payload);
  sh.ready.fetch_add(1);
  std::uint64_t seen = 0;
  std::uint64_t idle = 0;
  while (seen < count) {
    const std::uint64_t v = sh.spinSeq.load(std::memory_order_acquire);
    if (v != seen) {
      if (size)
        std::memcpy(copy.data(), sh.payload, size);
      const std::uint64_t t = now();
      if (v - 1 < kMaxSeq)
        sh.received[0][v - 1] = t;
      seen = v;
      idle = 0;
    } else if (++idle % 4096 == 0 && sh.stop.load(std::memory_order_relaxed) != 0) {
      break;
    }
  }
  sh.finished.fetch_add(1);
  return 0;
}

int spinWriter(const Args &args, Shared &sh) {
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  const std::size_t size = std::min<std::size_t>(args.number("size"), sizeof sh.payload);
  std::vector<char> text(sizeof sh.payload, 'x');
  Pacer pacer(args.number("pace-ns", 200000));
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    pacer.wait();
    sh.sent[seq] = now();
    if (size)
      std::memcpy(sh.payload, text.data(), size);
    sh.spinSeq.store(seq + 1, std::memory_order_release);
    sh.sentEnd[seq] = now();
  }
  return 0;
}

// ---- B4: a futex wake-up between two processes -------------------------------------------------

long futex(std::atomic<std::uint32_t> &word, int op, std::uint32_t value, const timespec *timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), op, value, timeout, nullptr,
                   0);
}

// Sleeps on the shared word until it moves, and stamps each value it finds.
int futexReader(const Args &args, Shared &sh) {
  const std::uint64_t count = args.number("count");
  sh.ready.fetch_add(1);
  std::uint32_t seen = 0;
  const timespec limit{0, 100000000};
  while (seen < count && sh.stop.load() == 0) {
    const std::uint32_t v = sh.futexWord.load(std::memory_order_acquire);
    if (v == seen) {
      futex(sh.futexWord, FUTEX_WAIT, seen, &limit);
      continue;
    }
    const std::uint64_t t = now();
    if (v - 1 < kMaxSeq)
      sh.received[0][v - 1] = t;
    seen = v;
  }
  sh.finished.fetch_add(1);
  return 0;
}

int futexWriter(const Args &args, Shared &sh) {
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  Pacer pacer(args.number("pace-ns", 200000));
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    pacer.wait();
    sh.sent[seq] = now();
    sh.futexWord.store(static_cast<std::uint32_t>(seq + 1), std::memory_order_release);
    futex(sh.futexWord, FUTEX_WAKE, 1, nullptr);
    sh.sentEnd[seq] = now();
  }
  return 0;
}

// ---- B5: a ring record in shared memory, then a doorbell byte for a sleeping reader ------------

// The reader's loop as a mailbox's owner runs it: take the ring; before sleeping set "armed" and
// look at the ring once more; sleep in poll on the FIFO; after waking clear "armed", take the
// ring, and only then empty the doorbell, so that nothing stands between the wake-up and the
// record.
int doorbellReader(const Args &args, Shared &sh) {
  const std::uint64_t count = args.number("count");
  const std::string path = args.text("fifo");
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0)
    return 3;
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return 3;
  Ring &ring = sh.ring;
  std::uint64_t tail = 0;
  bool sawLast = false;
  auto take = [&] {
    const std::uint64_t head = ring.head.load(std::memory_order_acquire);
    for (; tail < head; ++tail) {
      const Ring::Record record = ring.records[tail % Ring::kRecords];
      const std::uint64_t t = now();
      if (record.seq < kMaxSeq && sh.received[0][record.seq] == 0)
        sh.received[0][record.seq] = t;
      sawLast = sawLast || record.seq + 1 == count;
    }
  };
  sh.ready.fetch_add(1);
  while (!sawLast && sh.stop.load() == 0) {
    take();
    ring.armed.store(1);
    if (ring.head.load() != tail) {
      ring.armed.store(0);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    ring.armed.store(0);
    take();
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
  }
  sh.finished.fetch_add(1);
  ::close(fd);
  ::unlink(path.c_str());
  return 0;
}

int doorbellWriter(const Args &args, Shared &sh) {
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  const int fd = ::open(args.text("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return 3;
  Ring &ring = sh.ring;
  Pacer pacer(args.number("pace-ns", 200000));
  if (!pacer.takeTurns(args, sh))
    return 0;
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    pacer.wait();
    sh.sent[seq] = now();
    const std::uint64_t head = ring.head.load(std::memory_order_relaxed);
    ring.records[head % Ring::kRecords] = {static_cast<std::uint32_t>(seq), 0x8000, 1};
    ring.head.store(head + 1);
    if (ring.armed.load() != 0) {
      const char bell = 1;
      [[maybe_unused]] const ssize_t written = ::write(fd, &bell, 1);
    }
    sh.sentEnd[seq] = now();
  }
  ::close(fd);
  return 0;
}

// ---- R: Redis pub/sub through hiredis -----------------------------------------------------------

struct Reply {
  explicit Reply(void *r) : reply(static_cast<redisReply *>(r)) {}
  ~Reply() {
    if (reply)
      freeReplyObject(reply);
  }
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  redisReply *reply;
};

struct Connection {
  explicit Connection(const std::string &path) : c(redisConnectUnix(path.c_str())) {
    if (!c || c->err)
      throw std::runtime_error("redis connect " + path + ": " + (c ? c->errstr : "out of memory"));
  }
  ~Connection() { redisFree(c); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  redisContext *c;
};

int redisSubscriber(const Args &args, Shared &sh) {
  const std::uint64_t count = args.number("count");
  Connection conn(args.text("socket"));
  Reply subscribed(redisCommand(conn.c, "SUBSCRIBE bench"));
  if (!subscribed.reply)
    return 3;
  sh.ready.fetch_add(1);
  std::uint64_t events = 0;
  for (;;) {
    void *raw = nullptr;
    if (redisGetReply(conn.c, &raw) != REDIS_OK)
      break;
    const std::uint64_t t = now();
    Reply message(raw);
    redisReply *r = message.reply;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3)
      continue;
    const redisReply *payload = r->element[2];
    if (payload->len == 4 && std::memcmp(payload->str, "STOP", 4) == 0)
      break;
    ++events;
    std::uint64_t seq = 0;
    if (!seqOfText(payload->str, payload->len, seq))
      continue;
    if (seq < kMaxSeq && sh.received[0][seq] == 0)
      sh.received[0][seq] = t;
    if (count != 0 && seq + 1 == count)
      break;
  }
  sh.slots[0].v[kEvents] = events;
  sh.finished.fetch_add(1);
  return 0;
}

// SET and PUBLISH of the same text, sent together, both replies awaited: one change as a Redis
// client would make it.
void setAndPublish(redisContext *c, const std::string &text) {
  redisAppendCommand(c, "SET bench %b", text.data(), text.size());
  redisAppendCommand(c, "PUBLISH bench %b", text.data(), text.size());
  for (int i = 0; i < 2; ++i) {
    void *raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK)
      throw std::runtime_error(std::string("redis: ") + c->errstr);
    Reply done(raw);
  }
}

int redisPublisher(const Args &args, Shared &sh) {
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  Connection conn(args.text("socket"));
  Text text(args.number("size"));
  Pacer pacer(args.number("pace-ns", 200000));
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    text.set(seq);
    pacer.wait();
    sh.sent[seq] = now();
    setAndPublish(conn.c, text.text);
    sh.sentEnd[seq] = now();
  }
  Reply stop(redisCommand(conn.c, "PUBLISH bench STOP"));
  return 0;
}

int redisFlood(const Args &args, Shared &sh) {
  Connection conn(args.text("socket"));
  Text text(args.number("size"));
  const std::uint64_t slot = kMaxReaders;
  const std::uint64_t start = now();
  const std::uint64_t end = start + args.number("duration-ms") * kMs;
  std::uint64_t writes = 0;
  std::uint64_t t = start;
  while (t < end) {
    text.set(++writes);
    setAndPublish(conn.c, text.text);
    t = now();
  }
  sh.slots[slot].v[kWrites] = writes;
  sh.slots[slot].v[kElapsed] = t - start;
  Reply stop(redisCommand(conn.c, "PUBLISH bench STOP"));
  return 0;
}

// Runs `quendar load --create=SIZE MAP FILE` and prints "<peak KB> <ns> <exit status>". The
// kernel's peak of a child counts the memory of the process that started it as it was at the
// exec: started by the harness, a small load would be measured at the harness's size. Started
// from this small process, it is measured at its own.
int loadFile(const Args &args, Shared &) {
  const std::string quendar = platform::executableDirectory() + "/quendar";
  std::vector<std::string> words = {quendar, "load", "--create=" + args.text("create"),
                                    args.text("map"), args.text("file")};
  std::vector<char *> argv;
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const std::uint64_t start = now();
  if (posix_spawn(&pid, quendar.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return 1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return 1;
  std::printf("%ld %llu %d\n", usage.ru_maxrss, static_cast<unsigned long long>(now() - start),
              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}

// The map's roles and the floors'; the peers' and the bridge's are in their own files.
const Role kRoles[] = {
    {"map-writer", mapWriter, "map size count readers shape pace-ns turn turns"},
    {"map-reader", mapReader, "map size count index probe"},
    {"flat-writer", flatWriter, "map vars readers middle foreign count budget-ms burst pace-ns"},
    {"flood-writer", mapFloodWriter, "map size readers duration-ms"},
    {"flood-reader", mapFloodReader, "map size index awake"},
    {"contend-writer", contendWriter, "map writers participants index duration-ms untimed"},
    {"load-file", loadFile, "map file create"},
    {"dgram-reader", datagramReader, "socket count index"},
    {"dgram-writer", datagramWriter, "socket count connect pace-ns"},
    {"sendto-flood", sendtoFlood, "socket receivers duration-ms"},
    {"mq-reader", queueReader, "queue count poll"},
    {"mq-writer", queueWriter, "queue count pace-ns"},
    {"spin-reader", spinReader, "count size"},
    {"spin-writer", spinWriter, "count size pace-ns"},
    {"futex-reader", futexReader, "count"},
    {"futex-writer", futexWriter, "count pace-ns"},
    {"bell-reader", doorbellReader, "fifo count"},
    {"bell-writer", doorbellWriter, "fifo count pace-ns turn turns"},
    {"redis-sub", redisSubscriber, "socket count"},
    {"redis-pub", redisPublisher, "socket count size pace-ns"},
    {"redis-flood", redisFlood, "socket size duration-ms"},
};

const Role *findRole(const std::string &name) {
  for (std::span<const Role> table :
       {std::span<const Role>(kRoles), peerRoles(), bridgeRoles(), apiRoles()})
    for (const Role &role : table)
      if (name == role.name)
        return &role;
  return nullptr;
}

// The first option of `args` that `role` does not read; empty when there is none.
std::string unknownOption(const Role &role, const Args &args) {
  const std::string known = std::string(" role shared cpus ") + role.options + " ";
  for (const std::string &key : args.keys())
    if (known.find(" " + key + " ") == std::string::npos)
      return key;
  return {};
}

} // namespace

int runRole(const Args &args) {
  const std::string name = args.text("role");
  const Role *role = findRole(name);
  if (!role) {
    std::fprintf(stderr, "unknown role %s\n", name.c_str());
    return 2;
  }
  if (const std::string option = unknownOption(*role, args); !option.empty()) {
    std::fprintf(stderr, "%s: no option --%s\n", name.c_str(), option.c_str());
    return 2;
  }
  Shared &sh = *mapShared(args.text("shared"), false);
  // Named after the role, so that a profile of the whole run tells the processes apart.
  prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
  if (args.has("cpus") && !pinTo(args.text("cpus"))) {
    std::fprintf(stderr, "%s: cannot pin to cores %s\n", name.c_str(), args.text("cpus").c_str());
    return 2;
  }
  try {
    return role->process(args, sh);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.what());
    return 4;
  }
}

} // namespace bench
