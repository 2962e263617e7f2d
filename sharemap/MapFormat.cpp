// The shared format of a map: names, the text of the sections, the variable rules.
#include "sharemap/MapFormat.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>

namespace sharemap {
namespace {

constexpr std::string_view kParticipantSuffix = "-AppList";
constexpr const char *kTooLarge = "Can't write Strings. Strings are too large!";

std::atomic<std::uint64_t> copies{0};
std::atomic<std::uint64_t> bytesCopied{0};
std::atomic<std::uint64_t> linesTaken{0};
std::atomic<std::uint64_t> comparisons{0};

std::string joined(std::string_view map, std::string_view suffix) {
  std::string name;
  name.reserve(map.size() + suffix.size());
  name.append(map).append(suffix);
  return name;
}

} // namespace

std::string participantSectionName(std::string_view map) { return joined(map, kParticipantSuffix); }
std::string mutexName(std::string_view map) { return joined(map, ".Mtx"); }
std::string syncMessageName(std::string_view map) { return joined(map, "Synch-Now"); }
std::string handlesMessageName(std::string_view map) { return joined(map, "Handles"); }

bool isParticipantSectionName(std::string_view section, std::string_view &map) {
  if (section.size() <= kParticipantSuffix.size() ||
      section.substr(section.size() - kParticipantSuffix.size()) != kParticipantSuffix)
    return false;
  map = section.substr(0, section.size() - kParticipantSuffix.size());
  return true;
}

std::string_view sectionText(const char *data, std::size_t size) {
  const void *nul = std::memchr(data, '\0', size);
  return std::string_view(
      data, nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - data) : size);
}

std::string_view wholeLines(std::string_view text, std::size_t sectionSize) {
  if (text.size() < sectionSize)
    return text;
  const std::size_t lastBreak = text.find_last_of("\r\n");
  return lastBreak == std::string_view::npos ? std::string_view() : text.substr(0, lastBreak + 1);
}

std::size_t textLength(const std::vector<std::string> &lines) {
  std::size_t length = 0;
  for (const std::string &line : lines)
    length += line.size() + 2;
  return length;
}

void writeText(const vcl::TStringList &list, char *out) {
  const std::string_view before = list.text().beforeGap(), after = list.text().afterGap();
  if (!before.empty())
    std::memcpy(out, before.data(), before.size());
  if (!after.empty())
    std::memcpy(out + before.size(), after.data(), after.size());
  out[list.textLength()] = '\0';
  copies.fetch_add(1, std::memory_order_relaxed);
  bytesCopied.fetch_add(list.textLength(), std::memory_order_relaxed);
}

void writeTextSpan(std::string_view bytes, std::size_t at, std::size_t size, char *out) {
  std::memcpy(out + at, bytes.data(), bytes.size());
  if (at + bytes.size() == size)
    out[size] = '\0';
  copies.fetch_add(1, std::memory_order_relaxed);
  bytesCopied.fetch_add(bytes.size(), std::memory_order_relaxed);
}

void moveTextSpan(std::string_view bytes, std::size_t at, std::size_t size, std::size_t oldEnd,
                  char *out) {
  const std::size_t to = at + bytes.size();
  std::memmove(out + to, out + oldEnd, size - to + 1);
  std::memcpy(out + at, bytes.data(), bytes.size());
  copies.fetch_add(1, std::memory_order_relaxed);
  bytesCopied.fetch_add(size - at, std::memory_order_relaxed);
}

std::string textOf(const std::vector<std::string> &lines) {
  std::string text;
  text.reserve(textLength(lines));
  for (const std::string &line : lines)
    text.append(line).append("\r\n");
  return text;
}

std::uint64_t textCopies() { return copies.load(std::memory_order_relaxed); }
std::uint64_t textBytesCopied() { return bytesCopied.load(std::memory_order_relaxed); }
std::uint64_t wholeTextReads() { return comparisons.load(std::memory_order_relaxed); }
void countWholeText() { comparisons.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t linesTakenIn() { return linesTaken.load(std::memory_order_relaxed); }
void countLinesTakenIn(std::size_t lines) {
  linesTaken.fetch_add(lines, std::memory_order_relaxed);
}

bool holdsLines(std::string_view text, const vcl::TStringList &list) {
  const std::string_view before = list.text().beforeGap(), after = list.text().afterGap();
  return text.size() == list.textLength() && text.substr(0, before.size()) == before &&
         text.substr(before.size()) == after;
}

std::vector<std::string> linesOf(const vcl::TStringList &list) {
  std::vector<std::string> lines(static_cast<std::size_t>(list.Count()));
  for (int i = 0; i < list.Count(); ++i)
    lines[static_cast<std::size_t>(i)] = list.Strings(i);
  return lines;
}

namespace {

// Bytes compared at once by memcmp before the byte that differs is looked for: the texts of a map
// mostly agree, and memcmp is many times faster than a loop over bytes. Large blocks first, as a
// call per 256 bytes of a text of megabytes costs as much again as the comparison; then small
// ones within the block that differs.
constexpr std::size_t kBlock = 16384;
constexpr std::size_t kChunk = 256;

std::size_t commonPrefix(const char *a, const char *b, std::size_t n) {
  std::size_t at = 0;
  while (n - at >= kBlock && std::memcmp(a + at, b + at, kBlock) == 0)
    at += kBlock;
  while (n - at >= kChunk && std::memcmp(a + at, b + at, kChunk) == 0)
    at += kChunk;
  while (at < n && a[at] == b[at])
    ++at;
  return at;
}

// The common length of the ends of a[0, aSize) and b[0, bSize), at most n.
std::size_t commonSuffix(const char *aEnd, const char *bEnd, std::size_t n) {
  std::size_t at = 0;
  while (n - at >= kBlock && std::memcmp(aEnd - at - kBlock, bEnd - at - kBlock, kBlock) == 0)
    at += kBlock;
  while (n - at >= kChunk && std::memcmp(aEnd - at - kChunk, bEnd - at - kChunk, kChunk) == 0)
    at += kChunk;
  while (at < n &&
         aEnd[-1 - static_cast<std::ptrdiff_t>(at)] == bEnd[-1 - static_cast<std::ptrdiff_t>(at)])
    ++at;
  return at;
}

std::size_t breaks(std::string_view text) {
  // Eight bytes at a time: x has a zero byte where the text holds LF. (x & 0x7f..) + 0x7f.. sets
  // a byte's high bit unless its low seven bits are zero, and "| x" sets it where x's own is set:
  // the high bits left clear mark exactly the zero bytes, and the multiply adds them up.
  constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t kLf = 0x0a0a0a0a0a0a0a0aULL;
  std::size_t count = 0;
  std::size_t at = 0;
  for (; text.size() - at >= 8; at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    const std::uint64_t x = word ^ kLf;
    const std::uint64_t zeros = (~(((x & kLow) + kLow) | x) & ~kLow) >> 7;
    count += static_cast<std::size_t>((zeros * 0x0101010101010101ULL) >> 56);
  }
  for (; at < text.size(); ++at)
    count += text[at] == '\n';
  return count;
}

bool startsLine(SplitText text, std::size_t at) { return at == 0 || text.at(at - 1) == '\n'; }
bool startsLine(std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; }

// The three operations of a comparison, each on the two pieces in turn.
std::size_t commonPrefix(SplitText a, const char *b, std::size_t n) {
  const std::size_t first = std::min(n, a.first.size());
  std::size_t at = commonPrefix(a.first.data(), b, first);
  if (at == a.first.size() && n > at)
    at += commonPrefix(a.second.data(), b + at, n - at);
  return at;
}

std::size_t commonSuffix(SplitText a, const char *bEnd, std::size_t n) {
  const std::size_t second = std::min(n, a.second.size());
  std::size_t at = commonSuffix(a.second.data() + a.second.size(), bEnd, second);
  if (at == a.second.size() && n > at)
    at += commonSuffix(a.first.data() + a.first.size(), bEnd - at, n - at);
  return at;
}

std::size_t breaks(SplitText text, std::size_t from, std::size_t to) {
  const std::size_t split = text.first.size();
  std::size_t count = 0;
  if (from < split)
    count += breaks(text.first.substr(from, std::min(to, split) - from));
  if (to > split)
    count += breaks(text.second.substr(std::max(from, split) - split, to - std::max(from, split)));
  return count;
}

} // namespace

namespace {

// diffLines with the length of the bytes both texts begin with already known.
LineSplice diffFrom(SplitText before, std::string_view after, std::size_t beforeLines,
                    std::size_t prefix) {
  countWholeText();
  LineSplice splice;
  const std::size_t size = before.size();
  const std::size_t common = std::min(size, after.size());
  if (prefix == size && prefix == after.size()) {
    splice.offset = prefix;
    return splice;
  }
  // Back to the start of the line of `before` that holds the first difference: the same place in
  // `after`, since the bytes before it agree.
  std::size_t start = prefix;
  while (start > 0 && before.at(start - 1) != '\n')
    --start;
  const std::size_t suffix = commonSuffix(before, after.data() + after.size(), common - start);
  std::size_t beforeEnd = size - suffix;
  std::size_t afterEnd = after.size() - suffix;
  // The lines after the change begin where a line begins in both texts; the bytes from there on
  // agree, so the lines do too.
  while (beforeEnd < size && !(startsLine(before, beforeEnd) && startsLine(after, afterEnd))) {
    ++beforeEnd;
    ++afterEnd;
  }
  // Lines are counted from the nearer end: a change near the end, where new variables go, costs
  // no count of all the lines before it.
  splice.firstLine =
      start <= size / 2 ? breaks(before, 0, start) : beforeLines - breaks(before, start, size);
  splice.lineCount = breaks(before, start, beforeEnd);
  splice.offset = start;
  splice.length = beforeEnd - start;
  splice.text = after.substr(start, afterEnd - start);
  return splice;
}

} // namespace

LineSplice diffLines(std::string_view before, std::string_view after, std::size_t beforeLines) {
  return diffFrom({before, {}}, after, beforeLines,
                  commonPrefix(before.data(), after.data(), std::min(before.size(), after.size())));
}

std::optional<LineSplice> diffSection(std::string_view before, const char *data, std::size_t size,
                                      std::size_t beforeLines) {
  return diffSection(SplitText{before, {}}, data, size, beforeLines);
}

std::optional<LineSplice> diffSection(SplitText before, const char *data, std::size_t size,
                                      std::size_t beforeLines) {
  const std::size_t prefix = commonPrefix(before, data, std::min(before.size(), size));
  // The bytes that agree with `before` hold no NUL, as `before` holds none.
  const void *nul = std::memchr(data + prefix, '\0', size - prefix);
  if (nul == nullptr)
    return std::nullopt;
  const std::string_view after(data,
                               static_cast<std::size_t>(static_cast<const char *>(nul) - data));
  return diffFrom(before, after, beforeLines, prefix);
}

std::string participantEntry(std::uint32_t window) { return vcl::uintToStr(window); }

std::vector<std::string> participantEntries(std::string_view text) {
  std::vector<std::string> entries;
  forEachLine(text, [&](std::string_view line) { entries.emplace_back(line); });
  return entries;
}

std::uint32_t windowOf(std::string_view entry) {
  std::int32_t handle = 0;
  return vcl::tryStrToInt(entry, handle) && handle > 0 ? static_cast<std::uint32_t>(handle) : 0;
}

bool isVariableLine(std::string_view line) {
  const std::size_t equals = line.find('=');
  return equals != std::string_view::npos && equals > 0;
}

std::string_view nameOf(std::string_view line) { return line.substr(0, line.find('=')); }

std::string_view valueOf(std::string_view line) {
  const std::size_t equals = line.find('=');
  return equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
}

std::vector<std::string> variableLines(std::string_view text, std::size_t sectionSize) {
  std::vector<std::string> lines;
  appendVariableLines(wholeLines(text, sectionSize), lines);
  return lines;
}

bool appendVariableLines(std::string_view text, std::vector<std::string> &lines) {
  std::vector<std::string_view> views;
  const bool everyLine = appendVariableLines(text, views);
  lines.insert(lines.end(), views.begin(), views.end());
  return everyLine;
}

bool appendVariableLines(std::string_view text, std::vector<std::string_view> &lines) {
  // With every line kept, each line's break has at most the two bytes of CR LF (none after a last
  // line without one), so the lines' text is as long as the text only when every break is CR LF.
  bool everyLine = true;
  std::size_t length = 0;
  forEachLine(text, [&](std::string_view line) {
    if (!isVariableLine(line)) {
      everyLine = false;
      return;
    }
    lines.emplace_back(line);
    length += line.size() + 2;
  });
  return everyLine && length == text.size();
}

std::string foldedName(std::string_view name) {
  std::string key(name);
  for (char &c : key)
    c = static_cast<char>(vcl::foldCase(static_cast<unsigned char>(c)));
  return key;
}

namespace {

// Whether `text` holds `c`: one memchr over it, where find_first_of calls one per byte of it.
bool holds(std::string_view text, char c) {
  return !text.empty() && std::memchr(text.data(), c, text.size()) != nullptr;
}

} // namespace

bool isValidName(std::string_view name) { return !holds(name, '=') && isValidValue(name); }

bool isValidValue(std::string_view value) { return !holds(value, '\r') && !holds(value, '\n'); }

void checkVariable(std::string_view name, std::string_view value) {
  if (!isValidName(name))
    throw vcl::Exception("A variable name must not contain '=', CR or LF");
  if (!isValidValue(value))
    throw vcl::Exception("A variable value must not contain CR or LF");
}

TooLarge::TooLarge(std::size_t needed, std::size_t capacity)
    : vcl::Exception(kTooLarge), needed_(needed), capacity_(capacity) {}

ChangeText::ChangeText(Changes changes) {
  std::size_t bytes = 0;
  for (const auto &[name, value] : changes)
    bytes += name.size() + 1 + value.size();
  reserve(changes.size(), bytes);
  for (const auto &[name, value] : changes)
    add(name, value);
}

void ChangeText::add(std::string_view name, std::string_view value) {
  checkVariable(name, value);
  if (name.size() + 1 + value.size() > UINT32_MAX - text_.size())
    throw vcl::Exception("A batch of changes can hold at most 4 GiB of names and values");
  text_.append(name).append(1, '=').append(value);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
}

void ChangeText::reserve(std::size_t count, std::size_t bytes) {
  ends_.reserve(count);
  text_.reserve(bytes);
}

void ChangeText::swap(ChangeText &other) noexcept {
  text_.swap(other.text_);
  ends_.swap(other.ends_);
}

bool applyChanges(std::vector<std::string> &lines, const ChangeText &changes) {
  std::vector<bool> removed(lines.size(), false);
  // Every line of a name, in order, the live ones only: after a removal the next one counts.
  std::unordered_map<std::string, std::vector<std::size_t>> byName;
  byName.reserve(lines.size() + changes.size());
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find('=') != std::string::npos)
      byName[foldedName(nameOf(lines[i]))].push_back(i);
  bool changed = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string_view name = changes.name(i), value = changes.value(i);
    std::vector<std::size_t> &found = byName[foldedName(name)];
    if (found.empty()) {
      if (value.empty())
        continue;
      found.push_back(lines.size());
      lines.emplace_back(changes.line(i));
      removed.push_back(false);
      changed = true;
      continue;
    }
    std::string &line = lines[found.front()];
    if (std::string_view(line).substr(name.size() + 1) == value)
      continue;
    changed = true;
    if (value.empty()) {
      removed[found.front()] = true;
      found.erase(found.begin());
    } else {
      line = changes.line(i);
    }
  }
  if (!changed)
    return false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (removed[i])
      continue;
    if (kept != i)
      lines[kept] = std::move(lines[i]);
    ++kept;
  }
  lines.resize(kept);
  return true;
}

} // namespace sharemap
