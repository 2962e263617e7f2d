// What every process that opens a map agrees on: the names of its objects and messages, the text
// of its two sections and the rules for a variable's name and value. The map, quendar, the bridge
// and the bench read and write the shared memory through this unit and spell none of it again.
// Pure functions on bytes: no operating-system call, no state but the count of copies.
#pragma once

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sharemap {

// ---- names ----------------------------------------------------------------------------------

// A map's name may have at most this many bytes; a longer one is ignored where it is set.
constexpr std::size_t kMaxMapNameLength = 245;
// The largest variable section a map may be made with, in every front end: the script command's
// size is a signed 32-bit number, and no front end may make a map the others cannot name.
constexpr std::uint32_t kMaxMapSize = 2147483647;
// The participant section's size, whoever creates it.
constexpr std::uint32_t kParticipantSectionSize = 2000;

// The variable section is named as the map itself; these are the map's other objects.
std::string participantSectionName(std::string_view map);
std::string mutexName(std::string_view map);
std::string syncMessageName(std::string_view map);    // a new text in the variable section
std::string handlesMessageName(std::string_view map); // a new text in the participant section
// True when `section` names a map's participant section; `map` is then the map's name.
bool isParticipantSectionName(std::string_view section, std::string_view &map);

// ---- the text of a section ------------------------------------------------------------------

// A section's text: its bytes up to the first NUL, or all of them when it holds none.
std::string_view sectionText(const char *data, std::size_t size);
// The part of a section's text that a reader takes in: the text itself, except that a text that
// fills the section without a NUL was cut while it was written elsewhere (or is damage), so its
// last line, unbroken, is left out.
std::string_view wholeLines(std::string_view text, std::size_t sectionSize);

// The lines of a text: a line ends at CR LF, a lone CR or a lone LF; a last line without a break
// counts; a break at the very end adds none. `visit` is called with each line in order.
template <class Visit> void forEachLine(std::string_view text, Visit &&visit) {
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c != '\r' && c != '\n') {
      ++pos;
      continue;
    }
    visit(text.substr(start, pos - start));
    ++pos;
    if (c == '\r' && pos < text.size() && text[pos] == '\n')
      ++pos; // CR LF is one break; LF CR is two
    start = pos;
  }
  if (start < text.size())
    visit(text.substr(start));
}

// The bytes the lines take as a section's text, each followed by CR LF; the NUL not counted.
std::size_t textLength(const std::vector<std::string> &lines);
// Copies `bytes`, the text's from offset `at` on, to out + at, for a section that holds the rest of
// a text of `size` bytes already: a write that changed only those bytes. When they end the text
// the NUL follows. Counts as one copy, as writeText does.
void writeTextSpan(std::string_view bytes, std::size_t at, std::size_t size, char *out);
// For a section that holds the text before one splice, whose bytes [at, oldEnd) became `bytes`
// in a text of `size` bytes now: the bytes after it are moved within the section, NUL and all,
// and then the splice's own are copied. A move within one buffer costs about half a copy from
// another. Counts as a writeTextSpan of everything from `at` on does.
void moveTextSpan(std::string_view bytes, std::size_t at, std::size_t size, std::size_t oldEnd,
                  char *out);
// Writes the list's text (each line followed by CR LF), then the NUL, to `out`, which holds its
// length + 1 bytes. Each call counts as one copy into a section.
void writeText(const vcl::TStringList &list, char *out);
// The lines' text, each followed by CR LF, without the NUL: not a copy into a section.
std::string textOf(const std::vector<std::string> &lines);
// How many texts this process has written with writeText or writeTextSpan, and how many bytes:
// tests count a write's copies with them.
std::uint64_t textCopies();
std::uint64_t textBytesCopied();
// How many times this process compared (diffLines) or took in a whole text: tests count what a
// reader looked at with it.
std::uint64_t wholeTextReads();
void countWholeText();
// How many lines the readers of this process took out of their lists or into them, splice by
// splice: tests count what a reader took in with it.
std::uint64_t linesTakenIn();
void countLinesTakenIn(std::size_t lines);
// True when `text` is the list's text: compared in place, nothing built.
bool holdsLines(std::string_view text, const vcl::TStringList &list);
// The list's lines, copied.
std::vector<std::string> linesOf(const vcl::TStringList &list);

// What changed from a text of whole CR LF lines (`before`, as a writer writes it) to another text
// (`after`, any text): the lines of `before` from `firstLine` on, `lineCount` of them, which take
// `length` bytes from `offset` on, are to be replaced by the lines of `text`, which starts at the
// same offset in `after`. The lines before and after that range are the same bytes in both texts.
// `beforeLines` is the number of lines of `before`, which its holder knows. Costs a comparison of
// the two texts from both ends and a count of the line breaks between the change and the nearer
// end of `before`; nothing is copied.
struct LineSplice {
  std::size_t firstLine = 0;
  std::size_t lineCount = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string_view text;
  bool unchanged() const { return length == 0 && text.empty(); }
};
LineSplice diffLines(std::string_view before, std::string_view after, std::size_t beforeLines);
// What changed from `before` (as diffLines takes it, a text without NUL) to the text of a section
// of `size` bytes at `data`, read in one pass: the bytes that agree with `before`, then the
// section's end looked for past them only. Nothing when the section holds no NUL (its text was
// cut while written elsewhere, or is damage), which only a reload of the whole text can take in.
std::optional<LineSplice> diffSection(std::string_view before, const char *data, std::size_t size,
                                      std::size_t beforeLines);
// A text held in two pieces, the second right after the first: a text with a gap where it last
// changed, compared where it lies.
struct SplitText {
  std::string_view first, second;
  std::size_t size() const { return first.size() + second.size(); }
  char at(std::size_t offset) const {
    return offset < first.size() ? first[offset] : second[offset - first.size()];
  }
};
// diffSection of a text in two pieces, at the same cost.
std::optional<LineSplice> diffSection(SplitText before, const char *data, std::size_t size,
                                      std::size_t beforeLines);

// ---- participants ----------------------------------------------------------------------------

// A participant's entry: its owner window's handle as unsigned decimal text.
std::string participantEntry(std::uint32_t window);
// The entries of the participant section's text, as it lists them (every line, in its order).
std::vector<std::string> participantEntries(std::string_view text);
// The window an entry names; 0 when it names none (not a number, or not a positive one).
std::uint32_t windowOf(std::string_view entry);

// ---- variables ------------------------------------------------------------------------------

// A line of the variable section that a SetValue can make: NAME=VALUE with a non-empty name. Other
// lines are damage: a reader leaves them out, so that a writer never writes them back (a line
// without "=" could never be removed by its name, and kept it could outgrow the section).
bool isVariableLine(std::string_view line);
// The text before a line's first "=" (the whole line when it holds none) and the text after it.
std::string_view nameOf(std::string_view line);
std::string_view valueOf(std::string_view line);
// The variable lines of a section's text, as a reader takes them in (cut line and damage left out).
std::vector<std::string> variableLines(std::string_view text, std::size_t sectionSize);
// The variable lines of whole lines of text (no cut line): appended to `lines`. True when the text
// was nothing but variable lines, each followed by CR LF, so that writing the lines back gives the
// same text.
bool appendVariableLines(std::string_view text, std::vector<std::string> &lines);
// The same, the lines given as views of the text.
bool appendVariableLines(std::string_view text, std::vector<std::string_view> &lines);

// The name as names compare, ignoring case: equal keys for names that match.
std::string foldedName(std::string_view name);
// A name a variable may have: no "=", CR or LF, which would make it another line or another
// name when read back. A value may hold anything but CR and LF.
bool isValidName(std::string_view name);
bool isValidValue(std::string_view value);
// Raises the map's Exception for a name or value that is not valid; nothing else.
void checkVariable(std::string_view name, std::string_view value);

// Changes of variables: (name, value) pairs, an empty value removing the variable.
using Changes = std::span<const std::pair<std::string, std::string>>;

// Changes of variables as one text: a NAME=VALUE line for each, in their order (an empty VALUE
// removing the variable). A batch of a million changes takes its bytes and a number for each,
// where pairs of strings would take about a hundred bytes each. It holds valid changes only: a
// name with "=" would read back as another name. Its text may take up to 4 GiB, twice the largest
// map.
class ChangeText {
public:
  ChangeText() = default;
  // The pairs' changes, in their order; raises as add does.
  explicit ChangeText(Changes changes);

  // Raises checkVariable's Exception for a name or value that is not valid, and an Exception for
  // a change beyond 4 GiB of text, adding nothing.
  void add(std::string_view name, std::string_view value);
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Change i as the variable's line: NAME=VALUE.
  std::string_view line(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(start, ends_[i] - start);
  }
  std::string_view name(std::size_t i) const {
    const std::string_view text = line(i);
    return text.substr(0, text.find('='));
  }
  std::string_view value(std::size_t i) const {
    const std::string_view text = line(i);
    return text.substr(text.find('=') + 1);
  }
  // Room for `count` changes of `bytes` bytes in all, without another allocation.
  void reserve(std::size_t count, std::size_t bytes);
  void swap(ChangeText &other) noexcept;

private:
  std::string text_;
  std::vector<std::uint32_t> ends_; // where each change's line ends in text_
};

// Makes each change on the lines as SetValue makes it on a list: the first line whose name
// matches ignoring case is the variable; a new one goes at the end; an empty value removes. The
// lines are found through an index by folded name, so a batch of many changes costs what its
// lines do, not their product. False when nothing changed.
bool applyChanges(std::vector<std::string> &lines, const ChangeText &changes);

// ---- failures -------------------------------------------------------------------------------

// A write whose text, its NUL included, does not fit the section: raised before the section
// changed (and, from SetValues, before the local list changed too).
class TooLarge : public vcl::Exception {
public:
  TooLarge(std::size_t needed, std::size_t capacity);
  std::size_t needed() const { return needed_; }     // bytes the text would take, its NUL included
  std::size_t capacity() const { return capacity_; } // bytes the section holds

private:
  std::size_t needed_;
  std::size_t capacity_;
};

} // namespace sharemap
