// The name index: a table of line numbers hashed by folded name.
#include "sharemap/NameIndex.h"

#include "vcl/SysUtils.h"

#include <algorithm>

namespace sharemap {
namespace {

// A line's name, or nothing when the line holds no "=" and so has none.
bool nameOfLine(std::string_view line, std::string_view &name) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return false;
  name = line.substr(0, equals);
  return true;
}

} // namespace

std::size_t NameIndex::hashOf(std::string_view name) {
  std::uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a over the folded bytes
  for (const char c : name) {
    hash ^= vcl::foldCase(static_cast<unsigned char>(c));
    hash *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(hash ^ (hash >> 29)); // the low bits choose the slot
}

void NameIndex::rebuild(const Lines &lines) {
  std::size_t size = 16;
  lines_ = static_cast<std::size_t>(lines.Count());
  while (size < 2 * (lines_ + 1))
    size *= 2;
  slots_.assign(size, 0);
  lineMask_ = static_cast<std::uint32_t>(size - 1);
  shadowed_ = 0;
  // Each line's name and hash are found some lines ahead of its insertion, and its slot asked
  // for then: a table of a million names is a cache miss at every line otherwise.
  constexpr std::size_t kAhead = 16;
  struct Ahead {
    std::string_view name;
    bool named = false;
    std::size_t hash = 0;
  };
  Ahead ahead[kAhead];
  const auto lookAhead = [&](std::size_t line) {
    Ahead &a = ahead[line % kAhead];
    a.named = nameOfLine(lines.Strings(static_cast<int>(line)), a.name);
    if (a.named) {
      a.hash = hashOf(a.name);
      __builtin_prefetch(&slots_[a.hash & (size - 1)], 1);
    }
  };
  for (std::size_t i = 0; i < std::min(kAhead, lines_); ++i)
    lookAhead(i);
  for (std::size_t i = 0; i < lines_; ++i) {
    const Ahead a = ahead[i % kAhead];
    if (i + kAhead < lines_)
      lookAhead(i + kAhead);
    if (a.named)
      insert(lines, i, a.name, a.hash);
  }
  valid_ = true;
}

std::size_t NameIndex::slotOf(const Lines &lines, std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint32_t tag = tagOf(hash);
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0)
      return slot;
    if ((entry & ~lineMask_) != tag)
      continue;
    const std::string_view line = lines.Strings(static_cast<int>(lineOf(entry)));
    if (line.size() > name.size() && line[name.size()] == '=' &&
        vcl::sameText(line.substr(0, name.size()), name))
      return slot;
  }
}

int NameIndex::find(const Lines &lines, std::string_view name) const {
  if (name.find('=') != std::string_view::npos)
    return -1;
  return find(lines, name, hashOf(name));
}

int NameIndex::find(const Lines &lines, std::string_view name, std::size_t hash) const {
  const std::uint32_t entry = slots_[slotOf(lines, name, hash)];
  return entry == 0 ? -1 : static_cast<int>(lineOf(entry));
}

void NameIndex::insert(const Lines &lines, std::size_t line) {
  std::string_view name;
  if (nameOfLine(lines.Strings(static_cast<int>(line)), name))
    insert(lines, line, name, hashOf(name));
}

void NameIndex::insert(const Lines &lines, std::size_t line, std::string_view name,
                       std::size_t hash) {
  std::uint32_t &entry = slots_[slotOf(lines, name, hash)];
  if (entry == 0) {
    entry = tagOf(hash) | static_cast<std::uint32_t>(line + 1);
    return;
  }
  ++shadowed_;
  if (lineOf(entry) > line) // an earlier line of the name is the variable
    entry = tagOf(hash) | static_cast<std::uint32_t>(line + 1);
}

void NameIndex::erase(const Lines &lines, std::size_t slot) {
  // Linear probing's deletion: later entries of the run move back into the hole when their home
  // slot does not lie between the hole and them, so that every lookup still reaches them.
  const std::size_t mask = slots_.size() - 1;
  slots_[slot] = 0;
  for (std::size_t next = (slot + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    std::string_view name;
    nameOfLine(lines.Strings(static_cast<int>(lineOf(slots_[next]))), name);
    const std::size_t home = hashOf(name) & mask;
    const bool stays = slot <= next ? (slot < home && home <= next) : (slot < home || home <= next);
    if (stays)
      continue;
    slots_[slot] = slots_[next];
    slots_[next] = 0;
    slot = next;
  }
}

void NameIndex::forget(const Lines &lines, std::size_t first, std::size_t count) {
  if (!valid_ || shadowed_ > 0) {
    valid_ = false;
    return;
  }
  for (std::size_t i = first; i < first + count; ++i) {
    std::string_view name;
    if (nameOfLine(lines.Strings(static_cast<int>(i)), name))
      erase(lines, slotOf(lines, name, hashOf(name)));
  }
}

void NameIndex::spliced(const Lines &lines, std::size_t first, std::size_t count,
                        std::size_t added) {
  const std::size_t after = lines_ - count + added;
  if (!valid_ || 2 * (after + 1) > slots_.size() || count == lines_) {
    rebuild(lines);
    return;
  }
  if (added != count) {
    // The lines after the splice moved: one pass over the table, which holds line numbers only.
    const std::uint32_t end = static_cast<std::uint32_t>(first + count);
    const std::uint32_t shift = static_cast<std::uint32_t>(added - count); // modulo 2^32
    for (std::uint32_t &entry : slots_)
      if (const std::uint32_t number = entry & lineMask_; number > end)
        entry = (entry & ~lineMask_) | ((number + shift) & lineMask_);
  }
  lines_ = after;
  for (std::size_t i = first; i < first + added; ++i)
    insert(lines, i);
  if (shadowed_ > 0)
    rebuild(lines); // the new lines may hide a later line's name, or be hidden by one
}

} // namespace sharemap
