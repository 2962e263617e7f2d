// The journal of a map's writers of ours: a small section beside the map's (its name the map's
// with "-Journal") in which each write under the map mutex leaves where it changed the variable
// text, numbered by a generation, and its announcement says that it did. A reader that can vouch
// for the entries since the text it last read takes in only what they changed; the map's own two
// sections are not touched by it, and a writer that knows nothing of it is met by the reader's
// full comparison. Pure functions on the section's bytes: no operating-system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sharemap {

constexpr std::uint32_t kJournalSize = 4096;
constexpr std::uint32_t kJournalEntries = 128;

std::string journalSectionName(std::string_view map);

// Bytes [offset, offset + removed) of a text of `before` bytes replaced by `inserted` bytes.
struct TextSplice {
  std::uint32_t offset = 0;
  std::uint32_t removed = 0;
  std::uint32_t inserted = 0;
  std::uint32_t before = 0;
};

// A view of the journal's bytes (kJournalSize of them, zeroed when new); used under the mutex.
class JournalView {
public:
  JournalView(char *data, std::size_t size) : data_(size >= kJournalSize ? data : nullptr) {}
  explicit operator bool() const { return data_ != nullptr; }

  // The generation of the newest entry; 0 before the first one.
  std::uint32_t generation() const;
  // Records a splice as the next generation (never 0: after 2^32 - 1 it starts again at 1) and
  // returns that generation.
  std::uint32_t append(const TextSplice &splice);
  // The one splice that takes the text as it was at generation `from`, `length` bytes long, to the
  // text at generation(): the entries between composed. False when they cannot be vouched for:
  // `from` not older than the journal, an entry overwritten since (the journal wrapped), or an
  // entry made on a text of another length (someone wrote in between without an entry).
  bool since(std::uint32_t from, std::size_t length, TextSplice &composed) const;

private:
  struct Entry {
    std::uint32_t generation, offset, removed, inserted, before;
  };
  Entry entry(std::uint32_t generation) const;

  char *data_;
};

} // namespace sharemap
