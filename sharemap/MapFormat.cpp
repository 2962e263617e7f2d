// The shared format of a map: names, the text of the sections, the variable rules.
#include "sharemap/MapFormat.h"

#include <atomic>
#include <cstring>

namespace sharemap {
namespace {

constexpr std::string_view kParticipantSuffix = "-AppList";
constexpr const char *kTooLarge = "Can't write Strings. Strings are too large!";

std::atomic<std::uint64_t> copies{0};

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

void writeText(const std::vector<std::string> &lines, char *out) {
  for (const std::string &line : lines) {
    std::memcpy(out, line.data(), line.size());
    out += line.size();
    *out++ = '\r';
    *out++ = '\n';
  }
  *out = '\0';
  copies.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t textCopies() { return copies.load(std::memory_order_relaxed); }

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
  forEachLine(wholeLines(text, sectionSize), [&](std::string_view line) {
    if (isVariableLine(line))
      lines.emplace_back(line);
  });
  return lines;
}

bool isValidName(std::string_view name) {
  return name.find_first_of("=\r\n") == std::string_view::npos;
}

bool isValidValue(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos;
}

void checkVariable(std::string_view name, std::string_view value) {
  if (!isValidName(name))
    throw vcl::Exception("A variable name must not contain '=', CR or LF");
  if (!isValidValue(value))
    throw vcl::Exception("A variable value must not contain CR or LF");
}

TooLarge::TooLarge(std::size_t needed, std::size_t capacity)
    : vcl::Exception(kTooLarge), needed_(needed), capacity_(capacity) {}

} // namespace sharemap
