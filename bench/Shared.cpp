// The shared stamp file, the clock and the command line of a role.
#include "bench/Shared.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

namespace bench {

// Supplies what the parent and the role processes have in common: a clock, core pinning, the
// mapped stamp file, the command line and the texts that writes carry. Stamps from different
// processes can be subtracted because they come from the same monotonic clock. mapLines() and
// flatLines() build a starting text with one seq line, seqValue() and flatValue() make its later
// values, and parseSeq() turns the eight digits back into a number.
std::uint64_t now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleepUntil(std::uint64_t deadline) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline / 1000000000u);
  ts.tv_nsec = static_cast<long>(deadline % 1000000000u);
  // The deadline is absolute, so sleeping again after a signal does not lengthen the wait, and one
  // already past returns at once.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

bool pinTo(const std::string &list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  for (std::size_t at = 0; at < list.size();) {
    // Without a further comma, find gives npos and min turns it into the end of the list. For
    // "3,5" the items start at 0 and 2, then at becomes 4 and the loop ends.
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const int cpu = std::atoi(list.substr(at, comma - at).c_str());
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
      CPU_SET(static_cast<std::size_t>(cpu), &set);
      any = true;
    }
    at = comma + 1;
  }
  return any && sched_setaffinity(0, sizeof set, &set) == 0;
}

Shared *mapShared(const std::string &path, bool create) {
  const int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0600);
  if (fd < 0)
    throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  // Growing the truncated file fills it with zeros, the state in which every counter starts.
  if (create && ::ftruncate(fd, sizeof(Shared)) != 0) {
    ::close(fd);
    throw std::runtime_error("ftruncate " + path + ": " + std::strerror(errno));
  }
  // The mapping stays valid after the descriptor is closed.
  void *p = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED)
    throw std::runtime_error("mmap " + path + ": " + std::strerror(errno));
  return static_cast<Shared *>(p);
}

void resetShared(Shared &shared) {
  // Relies on durations being the last member: a field added after it would not be cleared. Plain
  // memset over atomics, so no process should be storing here meanwhile.
  std::memset(static_cast<void *>(&shared), 0, offsetof(Shared, durations));
}

Args::Args(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0)
      continue;
    // A key without a value (the next word is a key too, or there is none) is a flag.
    const bool valued = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
    // "--cpus 3 --probe" gives cpus = "3" and probe = "1". A single dash does not make a key, so
    // "-5" is taken as a value.
    values_[key.substr(2)] = valued ? argv[++i] : "1";
  }
}

std::string Args::text(const std::string &key, const std::string &otherwise) const {
  auto found = values_.find(key);
  return found == values_.end() ? otherwise : found->second;
}

std::uint64_t Args::number(const std::string &key, std::uint64_t otherwise) const {
  auto found = values_.find(key);
  // The default serves only a missing key; a value that is not a number reads as 0.
  return found == values_.end() ? otherwise : std::strtoull(found->second.c_str(), nullptr, 10);
}

std::vector<std::string> Args::keys() const {
  std::vector<std::string> keys;
  for (const auto &entry : values_)
    keys.push_back(entry.first);
  return keys;
}

std::vector<std::string> mapLines(std::size_t size, bool oneValue) {
  const std::string last = "seq=--------";
  std::vector<std::string> lines;
  // Sets aside the seq line and its CR LF, 14 bytes: a size of 100 leaves 86 for filler.
  std::size_t left = size > last.size() + 2 ? size - last.size() - 2 : 0;
  if (oneValue && left > 8) {
    // The 6 bytes are "big=" and the CR LF.
    lines.push_back("big=" + std::string(left - 6, 'x'));
    left = 0;
  }
  // 86 bytes become lines of 64 and 22, while 70 stay one line, as a rest of 6 could not hold a
  // name.
  for (int i = 0; left > 0; ++i) {
    // 64 bytes a line with its CR LF; a short rest joins the line before it.
    std::size_t length = left >= 64 + 16 || left <= 64 ? std::min<std::size_t>(left, 64) : left;
    char name[16];
    std::snprintf(name, sizeof name, "v%04d=", i);
    std::string line = name;
    // A line needs at least its name and CR LF, 8 bytes, so a very small size comes out slightly
    // larger than asked.
    if (length < line.size() + 2)
      length = line.size() + 2;
    line.append(length - 2 - line.size(), static_cast<char>('a' + i % 26));
    lines.push_back(std::move(line));
    left -= std::min(left, length);
  }
  lines.push_back(last);
  return lines;
}

std::vector<std::string> flatLines(std::size_t vars, bool middle) {
  std::vector<std::string> lines;
  const std::size_t changing = middle ? vars / 2 : vars - 1;
  for (std::size_t i = 0; i < vars; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "v%07zu=%032zu", i, i);
    lines.emplace_back(i == changing ? "seq=" + flatValue(0, false) : line);
  }
  return lines;
}

std::string flatValue(std::uint64_t seq, bool grow) {
  // With grow, odd writes carry 37 characters and even ones 36, so each successive write changes
  // the length.
  return seqValue(seq) + std::string(grow && seq % 2 ? 29 : 28, 'f');
}

std::string seqValue(std::uint64_t seq) {
  char digits[16];
  // The remainder keeps the value at eight digits: write 100000000 reads as 00000000 again.
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(seq % 100000000u));
  return digits;
}

bool parseSeq(const char *digits, std::size_t length, std::uint64_t &seq) {
  // seq is assigned only on success, so the caller's value survives a refused text.
  if (length != 8)
    return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (digits[i] < '0' || digits[i] > '9')
      return false;
    value = value * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  }
  seq = value;
  return true;
}

} // namespace bench
