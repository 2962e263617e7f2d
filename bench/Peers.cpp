// The peers' writer and reader roles: the same pacing, stamps and warm-up for every peer.
#include "bench/Peers.h"

#include "bench/Roles.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace bench {

namespace {

#ifndef QUENDAR_BENCH_ICEORYX
#define QUENDAR_BENCH_ICEORYX 0
#endif
#ifndef QUENDAR_BENCH_ZEROMQ
#define QUENDAR_BENCH_ZEROMQ 0
#endif

// Until every reader has had a message (a subscription reaches the publisher some time after it
// is made), messages that carry no sequence number, a millisecond apart; false after 10 s.
bool warmUp(PeerWriter &peer, Shared &sh, std::uint64_t readers, std::uint64_t size) {
  const Text text(size);
  const std::uint64_t deadline = now() + 10000 * kMs;
  while (sh.armed.load() < readers) {
    if (now() > deadline)
      return false;
    peer.send(text.text);
    usleep(1000);
  }
  usleep(20000); // let the readers take the rest and fall asleep
  return true;
}

// Paced writes of the map's text of `--size` bytes with the sequence number in it, stamped before
// and after each send; with `--duration-ms`, unpaced writes for that long instead (the cost of a
// send), counted in the writer's slot.
int peerWriter(const Args &args, Shared &sh, PeerWriter &peer) {
  const std::uint64_t readers = args.number("readers", 1);
  const std::uint64_t size = args.number("size");
  if (!warmUp(peer, sh, readers, size))
    return 3;
  Text text(size);
  if (args.has("duration-ms")) {
    const std::uint64_t slot = kMaxReaders;
    const std::uint64_t start = now();
    const std::uint64_t end = start + args.number("duration-ms") * kMs;
    std::uint64_t writes = 0, refused = 0;
    for (std::uint64_t t = start; t < end; t = now())
      for (int i = 0; i < 16; ++i) {
        text.set(++writes);
        if (!peer.send(text.text))
          ++refused;
      }
    sh.slots[slot].v[kWrites] = writes;
    sh.slots[slot].v[kFailed] = refused;
    sh.slots[slot].v[kElapsed] = now() - start;
    return 0;
  }
  const std::uint64_t count = std::min<std::uint64_t>(args.number("count"), kMaxSeq);
  Pacer pacer(args.number("pace-ns", 200000));
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    text.set(seq);
    pacer.wait();
    sh.sent[seq] = now();
    peer.send(text.text);
    sh.sentEnd[seq] = now();
  }
  return 0;
}

// Stamps each message it takes (after copying it out, as a user keeping the value would) by the
// sequence number in it; ends on the last one of `--count`, or when told to. With `--awake` it
// never sleeps: it looks for the next message without waiting.
int peerReader(const Args &args, Shared &sh, PeerReader &peer) {
  const std::uint64_t index = args.number("index");
  const std::uint64_t count = args.number("count");
  const int waitMs = args.has("awake") ? 0 : 100;
  sh.ready.fetch_add(1);
  bool warm = false;
  std::uint64_t events = 0;
  std::string text;
  while (sh.stop.load() == 0) {
    if (!peer.receive(waitMs, text))
      continue;
    const std::uint64_t t = now();
    if (!warm) {
      warm = true;
      sh.armed.fetch_add(1);
    }
    std::uint64_t seq = 0;
    if (!seqOfText(text.data(), text.size(), seq))
      continue;
    ++events;
    if (seq < kMaxSeq && sh.received[index][seq] == 0)
      sh.received[index][seq] = t;
    if (count != 0 && seq + 1 == count)
      break;
  }
  sh.slots[index].v[kEvents] = events;
  sh.finished.fetch_add(1);
  return 0;
}

// The channel of a peer this build has; null for one it has not.
std::unique_ptr<PeerWriter> writerOf(bool iceoryx, const std::string &channel) {
#if QUENDAR_BENCH_ICEORYX
  if (iceoryx)
    return makeIceoryxWriter(channel);
#endif
#if QUENDAR_BENCH_ZEROMQ
  if (!iceoryx)
    return makeZeromqWriter(channel);
#endif
  (void)iceoryx;
  (void)channel;
  return nullptr;
}

std::unique_ptr<PeerReader> readerOf(bool iceoryx, const std::string &channel) {
#if QUENDAR_BENCH_ICEORYX
  if (iceoryx)
    return makeIceoryxReader(channel);
#endif
#if QUENDAR_BENCH_ZEROMQ
  if (!iceoryx)
    return makeZeromqReader(channel);
#endif
  (void)iceoryx;
  (void)channel;
  return nullptr;
}

int notBuilt(bool iceoryx) {
  std::fprintf(stderr, "%s\n", peerMissing(iceoryx ? "I" : "Z").c_str());
  return 2;
}

} // namespace

bool peerBuilt(const std::string &peer) {
  return peer == "I" ? QUENDAR_BENCH_ICEORYX != 0 : peer == "Z" && QUENDAR_BENCH_ZEROMQ != 0;
}

std::string peerMissing(const std::string &peer) {
  return peer == "I" ? "iceoryx (libiceoryx-posh-dev) was not found when the harness was built"
                     : "ZeroMQ (libzmq3-dev) was not found when the harness was built";
}

namespace {

template <bool Iceoryx> int publisher(const Args &args, Shared &sh) {
  const std::unique_ptr<PeerWriter> writer = writerOf(Iceoryx, args.text("channel"));
  return writer ? peerWriter(args, sh, *writer) : notBuilt(Iceoryx);
}

template <bool Iceoryx> int subscriber(const Args &args, Shared &sh) {
  const std::unique_ptr<PeerReader> reader = readerOf(Iceoryx, args.text("channel"));
  return reader ? peerReader(args, sh, *reader) : notBuilt(Iceoryx);
}

const char kPublisherOptions[] = "channel readers size count pace-ns duration-ms";
const char kSubscriberOptions[] = "channel index count awake";

const Role kPeerRoles[] = {
    {"I-pub", publisher<true>, kPublisherOptions},
    {"I-sub", subscriber<true>, kSubscriberOptions},
    {"Z-pub", publisher<false>, kPublisherOptions},
    {"Z-sub", subscriber<false>, kSubscriberOptions},
};

} // namespace

std::span<const Role> peerRoles() { return kPeerRoles; }

} // namespace bench
