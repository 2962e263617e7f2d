// What the processes of one benchmark run share: a file mapped by every one of them that holds
// the time stamps by sequence number and a few counters, the clock, and the command line of a
// role. Nothing here is on a measured path except now() and the stores into the stamp arrays.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

constexpr std::size_t kMaxSeq = 4096;           // writes of one cell in one round
constexpr std::size_t kWarmup = 16;             // first writes of a cell, not counted
constexpr std::size_t kMaxReaders = 320;        // readers of one cell
constexpr std::size_t kMaxWriters = 8;          // writers of one contention cell
constexpr std::size_t kMaxDurations = 1u << 17; // timed writes of one contention writer
constexpr std::size_t kSlots = kMaxReaders + kMaxWriters + 2;

// CLOCK_MONOTONIC in nanoseconds: one vDSO call, the same clock in every process.
std::uint64_t now();
// Sleeps until `deadline` (a now() value) without spinning.
void sleepUntil(std::uint64_t deadline);

// Figures a process hands back to the parent, one slot per process.
struct Slot {
  std::atomic<std::uint64_t> v[8];
};

enum SlotField : std::size_t {
  kEvents = 0,     // OnChange (or messages) seen
  kLast = 1,       // the last sequence number seen or written
  kWrites = 2,     // writes done
  kElapsed = 3,    // nanoseconds the writes took
  kJoinEvents = 4, // events seen before the measured writes began
  kFailed = 5,     // sends refused (queue full) or errors
  kExtra = 6,
  kCpuNs = 7, // a reader's thread CPU time from joined to done, nanoseconds
};

// B5: a mailbox reduced to its road: 12-byte records in a ring (one writer), published by the
// head, and the "armed" word the reader sets before it sleeps on its FIFO.
struct Ring {
  static constexpr std::size_t kRecords = 1024;
  struct Record {
    std::uint32_t seq, msg, param;
  };
  std::atomic<std::uint64_t> head; // records pushed
  std::atomic<std::uint32_t> armed;
  Record records[kRecords];
};

struct Shared {
  std::atomic<std::uint32_t> ready;     // processes set up and listening
  std::atomic<std::uint32_t> armed;     // writers that see every participant
  std::atomic<std::uint32_t> go;        // the parent lets the writers start
  std::atomic<std::uint32_t> finished;  // processes that are done
  std::atomic<std::uint32_t> stop;      // the parent tells everyone to end
  std::atomic<std::uint64_t> spinSeq;   // B3: sequence number + 1 of the latest write
  std::atomic<std::uint32_t> futexWord; // B4: sequence number + 1 of the latest write
  std::atomic<std::uint32_t> awaiting;  // writers in turns waiting for their schedule to begin
  std::atomic<std::uint64_t> startNs;   // when it begins (0 until the parent says)
  Ring ring;                            // B5
  Slot slots[kSlots];
  std::uint64_t sent[kMaxSeq];    // writer: just before the write
  std::uint64_t sentEnd[kMaxSeq]; // writer: just after the write returned
  std::uint64_t received[kMaxReaders][kMaxSeq];
  std::uint64_t dispatched[kMaxSeq]; // reader 0 with --probe: when its window procedure was called
  char payload[65536]; // B3 with a text: written before spinSeq moves, copied out after
  std::uint32_t durations[kMaxWriters][kMaxDurations];
};

// Pins the calling thread (and the threads and processes it starts afterwards) to the cores of
// `list` ("3" or "3,5"); false, and nothing changed, when the list is empty or refused.
bool pinTo(const std::string &list);

// Maps the file at `path`, creating it (zeroed, the right size) when `create`.
Shared *mapShared(const std::string &path, bool create);
// Zeroes everything but the durations, which only contention cells fill (and then wholly).
void resetShared(Shared &shared);

// "--key value" pairs of a role's command line.
class Args {
public:
  Args(int argc, char **argv);
  bool has(const std::string &key) const { return values_.count(key) != 0; }
  std::string text(const std::string &key, const std::string &otherwise = {}) const;
  std::uint64_t number(const std::string &key, std::uint64_t otherwise = 0) const;
  std::vector<std::string> keys() const;

private:
  std::map<std::string, std::string> values_;
};

// The map's text of `size` bytes: filler variables of 64-byte lines (or, `oneValue`, one filler
// variable as long as it takes), then "seq=--------" last.
std::vector<std::string> mapLines(std::size_t size, bool oneValue = false);
// A map of `vars` variables of about 40 bytes a line (v0000001=...), the one that changes named
// seq: the last one or, `middle`, the one in the middle.
std::vector<std::string> flatLines(std::size_t vars, bool middle);
// seq's value in such a map at write `seq`: its eight digits and filler; with `grow`, one byte
// longer at every other write.
std::string flatValue(std::uint64_t seq, bool grow);
// The map's capacity for `vars` such variables: 80 bytes each (8 MB for 100,000), and room.
inline std::uint32_t flatCapacity(std::uint64_t vars) {
  return static_cast<std::uint32_t>(vars * 80 + 4096);
}

// The value a write of sequence number `seq` carries: eight decimal digits.
std::string seqValue(std::uint64_t seq);
// The sequence number in an eight-digit value; false for anything else (the initial dashes).
bool parseSeq(const char *digits, std::size_t length, std::uint64_t &seq);

// Runs the role named on the command line of a child; its exit code.
int runRole(const Args &args);

} // namespace bench
