// The map's index of its variable list: for each name (ignoring case) the first line that holds
// it, and where each line starts in the list's text. It stores line numbers only, never names, and
// is kept up to date by the splices that change the list, so a lookup costs one name's hash and
// a splice what it replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sharemap {

class NameIndex {
public:
  using Lines = std::vector<std::string>;

  bool valid() const { return valid_; }
  // True when no name has more than one line.
  bool unique() const { return shadowed_ == 0; }
  // Forgets everything; the next use rebuilds it from the lines.
  void invalidate() { valid_ = false; }
  void rebuild(const Lines &lines);

  // The first line whose name (the text before its first "=") equals `name` ignoring case, or -1;
  // a name holding "=" is never found. `lines` are those the index was built or spliced on.
  int find(const Lines &lines, std::string_view name) const;
  // Where line `line` starts in the lines' text (each line followed by CR LF); `line` may be the
  // number of lines, for the end of the text.
  std::size_t offsetOf(std::size_t line) const {
    return offsets_[line] + (line >= shiftFrom_ ? shift_ : 0);
  }
  std::size_t textLength() const { return offsetOf(offsets_.size() - 1); }
  // The line that starts at `offset` of the text (the number of lines at its end); an offset
  // inside a line gives the line after it.
  std::size_t lineAt(std::size_t offset) const;

  // A splice of the lines in two halves: `forget` before lines [first, first + count) go,
  // `spliced` once `added` lines stand in their place. Costs the lines replaced, plus one pass
  // over the index when the count of lines changes in the middle, plus the offsets from `first`
  // on when a length changes, made only over the lines between this change and the last one.
  void forget(const Lines &lines, std::size_t first, std::size_t count);
  void spliced(const Lines &lines, std::size_t first, std::size_t count, std::size_t added);

  // The hash of a name as names compare, ignoring case: equal for names that match.
  static std::size_t hashOf(std::string_view name);

private:
  // The slot that holds `line`'s entry or the empty one where it would go.
  std::size_t slotOf(const Lines &lines, std::string_view name, std::size_t hash) const;
  void insert(const Lines &lines, std::size_t line);
  void erase(const Lines &lines, std::size_t slot);
  void grow(const Lines &lines, std::size_t needed);
  // Makes the pending shift start at `line`: the offsets between there and where it started take
  // it in, or give it back.
  void shiftFrom(std::size_t line);

  bool valid_ = false;
  // Open addressing with linear probing: 0 is an empty slot, n + 1 names line n.
  std::vector<std::uint32_t> slots_;
  std::size_t entries_ = 0;
  // Lines whose name an earlier line already has: while there are any, a splice rebuilds, since
  // removing a first line would make a later one the variable.
  std::size_t shadowed_ = 0;
  // A line's offset is offsets_[line], plus shift_ from line shiftFrom_ on: a length change moves
  // every later line's start, and the next change is most often near the last one (the same
  // variable again), so the shift is added only to the lines between the two.
  std::vector<std::size_t> offsets_{0};
  std::size_t shiftFrom_ = 1;
  std::size_t shift_ = 0; // modulo: also when the text grew shorter
};

} // namespace sharemap
