// The map's index of its variable list: for each name (ignoring case) the first line that holds
// it. It stores line numbers only, never names, and is kept up to date by the splices that change
// the list, so a lookup costs one name's hash and a splice what it replaced.
#pragma once

#include "vcl/Classes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sharemap {

class NameIndex {
public:
  using Lines = vcl::TStringList;

  bool valid() const { return valid_; }
  // True when no name has more than one line.
  bool unique() const { return shadowed_ == 0; }
  // Forgets everything; the next use rebuilds it from the lines.
  void invalidate() { valid_ = false; }
  void rebuild(const Lines &lines);

  // The first line whose name (the text before its first "=") equals `name` ignoring case, or -1;
  // a name holding "=" is never found. `lines` are those the index was built or spliced on.
  int find(const Lines &lines, std::string_view name) const;
  // The same for a name without "=" whose hashOf is `hash`.
  int find(const Lines &lines, std::string_view name, std::size_t hash) const;
  // Asks for the slot where a name of that hash is looked for first, ahead of its find.
  void prefetch(std::size_t hash) const {
    if (!slots_.empty())
      __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  // A splice of the lines in two halves: `forget` before lines [first, first + count) go,
  // `spliced` once `added` lines stand in their place. Costs the lines replaced, plus one pass
  // over the index when the count of lines changes in the middle.
  void forget(const Lines &lines, std::size_t first, std::size_t count);
  void spliced(const Lines &lines, std::size_t first, std::size_t count, std::size_t added);

  // The hash of a name as names compare, ignoring case: equal for names that match.
  static std::size_t hashOf(std::string_view name);

private:
  // The slot that holds `line`'s entry or the empty one where it would go.
  std::size_t slotOf(const Lines &lines, std::string_view name, std::size_t hash) const;
  // The line an entry names, and the hash bits it keeps of the name.
  std::size_t lineOf(std::uint32_t entry) const { return (entry & lineMask_) - 1; }
  std::uint32_t tagOf(std::size_t hash) const {
    return static_cast<std::uint32_t>(hash) & ~lineMask_;
  }
  void insert(const Lines &lines, std::size_t line);
  // The same for a line whose name and its hash are known.
  void insert(const Lines &lines, std::size_t line, std::string_view name, std::size_t hash);
  void erase(const Lines &lines, std::size_t slot);
  void grow(const Lines &lines, std::size_t needed);
  bool valid_ = false;
  // Open addressing with linear probing: 0 is an empty slot; else the low bits (lineMask_) hold
  // n + 1 for line n, and the bits above them those of the name's hash above the slot's: a probe
  // passes over the other names' entries without reading their lines, most of them in one cache
  // line. There are at least twice as many slots as lines, so that n + 1 fits.
  std::vector<std::uint32_t> slots_;
  std::uint32_t lineMask_ = 0;
  // Lines whose name an earlier line already has: while there are any, a splice rebuilds, since
  // removing a first line would make a later one the variable.
  std::size_t shadowed_ = 0;
  std::size_t lines_ = 0; // how many the index was built or spliced on
};

} // namespace sharemap
