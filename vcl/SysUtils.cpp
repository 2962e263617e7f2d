// Integer/text conversions and case-insensitive comparison of 8-bit texts. The conversions are
// strict (every rule is checked, nothing is guessed); the comparison is the same on every build and
// never consults the process locale.
#include "vcl/SysUtils.h"

#include <array>
#include <charconv>

namespace vcl {

std::string failureMessage(const platform::Error &error, const char *otherwise) {
  if (!platform::isOutOfSpace(error))
    return otherwise;
  const std::string directory = platform::namedObjectsDirectory();
  return directory.empty() ? "No space left for the session's named objects"
                           : "No space left in the session directory " + directory;
}

std::string intToStr(std::int32_t value) {
  char buffer[16];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string uintToStr(std::uint32_t value) {
  char buffer[16];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool isDecimal(char c) { return c >= '0' && c <= '9'; }

// Hexadecimal digits only: at least one, at most 8 significant ones, read as the
// bits of a 32-bit two's-complement value.
bool parseHex(std::string_view digits, std::int32_t &value) {
  if (digits.empty())
    return false;
  std::uint32_t bits = 0;
  int significant = 0;
  for (char c : digits) {
    int digit = hexDigit(c);
    if (digit < 0)
      return false;
    if (significant == 0 && digit == 0)
      continue; // leading zeros never count towards the 8 digits
    if (++significant > 8)
      return false;
    bits = (bits << 4) | static_cast<std::uint32_t>(digit);
  }
  value = static_cast<std::int32_t>(bits);
  return true;
}

// Decimal digits only: at least one; the magnitude must fit the sign's range.
bool parseDecimal(std::string_view digits, bool negative, std::int32_t &value) {
  if (digits.empty())
    return false;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  std::uint64_t magnitude = 0;
  for (char c : digits) {
    if (!isDecimal(c))
      return false;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > limit) // checked per digit, so the accumulator never overflows
      return false;
  }
  value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
  return true;
}

} // namespace

bool tryStrToInt(std::string_view text, std::int32_t &value) {
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ')
    ++pos;
  std::string_view rest = text.substr(pos);
  if (rest.empty())
    return false;

  switch (rest[0]) {
  case '+':
    return parseDecimal(rest.substr(1), false, value);
  case '-':
    return parseDecimal(rest.substr(1), true, value);
  case '$':
  case 'x':
  case 'X':
    return parseHex(rest.substr(1), value);
  case '0':
    if (rest.size() >= 2 && (rest[1] == 'x' || rest[1] == 'X'))
      return parseHex(rest.substr(2), value);
    break;
  default:
    break;
  }
  return parseDecimal(rest, false, value);
}

std::int32_t strToInt(std::string_view text) {
  std::int32_t value = 0;
  if (!tryStrToInt(text, value))
    throw Exception("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

namespace {

// How far the user's locale is reproduced: a fixed pairing of the letters of Windows-1252, the same
// on every build and independent of the process locale. a-z pair with A-Z; a with grave to thorn
// (0xE0-0xFE) with their capitals (0xC0-0xDE), except the division and multiplication signs
// (0xF7, 0xD7); s, o-e, z with caron/ligature (0x9A, 0x9C, 0x9E) with 0x8A, 0x8C, 0x8E; y with
// diaeresis (0xFF) with 0x9F. Sharp s (0xDF) and the other bytes have no pair. No character is
// ignored when comparing. Folding is to the capital, so it never changes a text's length.
constexpr std::array<unsigned char, 256> makeFoldTable() {
  std::array<unsigned char, 256> table{};
  for (unsigned i = 0; i < 256; ++i)
    table[i] = static_cast<unsigned char>(i);
  for (unsigned c = 'a'; c <= 'z'; ++c)
    table[c] = static_cast<unsigned char>(c - 0x20);
  for (unsigned c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7)
      table[c] = static_cast<unsigned char>(c - 0x20);
  table[0x9A] = 0x8A;
  table[0x9C] = 0x8C;
  table[0x9E] = 0x8E;
  table[0xFF] = 0x9F;
  return table;
}

constexpr std::array<unsigned char, 256> kFold = makeFoldTable();

} // namespace

unsigned char foldCase(unsigned char c) { return kFold[c]; }

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (kFold[static_cast<unsigned char>(a[i])] != kFold[static_cast<unsigned char>(b[i])])
      return false;
  return true;
}

int compareText(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    int x = kFold[static_cast<unsigned char>(a[i])];
    int y = kFold[static_cast<unsigned char>(b[i])];
    if (x != y)
      return x - y;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

} // namespace vcl
