// The journal's layout: a magic number and the newest generation, then a ring of entries, every
// field a 32-bit little-endian number, so that 32- and 64-bit processes read it alike.
#include "sharemap/Journal.h"

#include <algorithm>
#include <cstring>

namespace sharemap {
namespace {

constexpr std::uint32_t kMagic = 0x4c4e524a; // "JRNL"
constexpr std::size_t kHeader = 8;
constexpr std::size_t kEntrySize = 20;
static_assert(kHeader + kJournalEntries * kEntrySize <= kJournalSize);

std::uint32_t load(const char *at) {
  std::uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

void store(char *at, std::uint32_t value) { std::memcpy(at, &value, 4); }

} // namespace

std::string journalSectionName(std::string_view map) { return std::string(map) + "-Journal"; }

std::uint32_t JournalView::generation() const {
  return load(data_) == kMagic ? load(data_ + 4) : 0;
}

JournalView::Entry JournalView::entry(std::uint32_t generation) const {
  const char *at = data_ + kHeader + (generation % kJournalEntries) * kEntrySize;
  return {load(at), load(at + 4), load(at + 8), load(at + 12), load(at + 16)};
}

std::uint32_t JournalView::append(const TextSplice &splice) {
  std::uint32_t next = generation() + 1;
  if (next == 0)
    next = 1; // 0 is what a writer that keeps no journal announces
  char *at = data_ + kHeader + (next % kJournalEntries) * kEntrySize;
  store(at, next);
  store(at + 4, splice.offset);
  store(at + 8, splice.removed);
  store(at + 12, splice.inserted);
  store(at + 16, splice.before);
  store(data_ + 4, next);
  store(data_, kMagic);
  return next;
}

bool JournalView::since(std::uint32_t from, std::size_t length, TextSplice &composed) const {
  const std::uint32_t newest = generation();
  // A journal made anew (or, after 2^32 writes, wrapped to 1) is not the one `from` came from.
  if (newest <= from || newest - from >= kJournalEntries)
    return false;
  const std::uint32_t count = newest - from;
  // The changed range, in the text before (lo, hiOld) and in the text now (lo, hiNew).
  std::size_t lo = 0, hiOld = 0, hiNew = 0, now = length;
  for (std::uint32_t g = from + 1, i = 0; i < count; ++g, ++i) {
    const Entry e = entry(g);
    if (e.generation != g || e.before != now || e.offset > e.before ||
        e.removed > e.before - e.offset)
      return false;
    if (i == 0) {
      lo = e.offset;
      hiOld = e.offset + e.removed;
      hiNew = e.offset + e.inserted;
    } else {
      // The bytes of the text now outside [lo, hiNew) are those of the text before.
      const std::size_t end = std::max<std::size_t>(hiNew, e.offset + e.removed);
      hiOld += end - hiNew;
      lo = std::min<std::size_t>(lo, e.offset);
      hiNew = end + e.inserted - e.removed;
    }
    now = e.before - e.removed + e.inserted;
  }
  composed = {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hiOld - lo),
              static_cast<std::uint32_t>(hiNew - lo), static_cast<std::uint32_t>(length)};
  return true;
}

} // namespace sharemap
