// What the roles (the processes the harness starts of itself, and the peers' among them) share:
// the pacing of writes and the text a peer carries in place of the map's.
#pragma once

#include "bench/Shared.h"
#include "sharemap/MapFormat.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/prctl.h>

namespace bench {

constexpr std::uint64_t kMs = 1000000;

// The writes of one round: about `paceNs` apart, each gap drawn from 0.75 to 1.25 of it, so that
// the writer never falls into step with a timer of the reader's.
class Pacer {
public:
  explicit Pacer(std::uint64_t paceNs) : pace_(paceNs), next_(now()) {
    // Sleeps of a few hundred microseconds: the default 50 us timer slack would be most of one.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  }
  void wait() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    next_ += pace_ * 3 / 4 + (state_ >> 33) % (pace_ / 2 + 1);
    if (now() < next_)
      sleepUntil(next_);
  }

private:
  std::uint64_t pace_;
  std::uint64_t next_;
  std::uint64_t state_ = 88172645463325252ULL;
};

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
