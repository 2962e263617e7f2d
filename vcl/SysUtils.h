// The exception every failure of the system raises, the text/integer conversions, and comparison
// of texts ignoring letter case.
#pragma once

#include "platform/Error.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace vcl {

// A failure with one message text.
class Exception : public std::exception {
public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  const char *what() const noexcept override { return Message.c_str(); }

  std::string Message;
};

// The message of a failure to make a named object: when the platform says that there was no room
// left for it, that cause ("No space left in the session directory PATH"), else `otherwise`, the
// caller's fixed message.
std::string failureMessage(const platform::Error &error, const char *otherwise);

// Decimal digits without leading zeros, with "-" for negative values.
std::string intToStr(std::int32_t value);
// Decimal digits of an unsigned 32-bit value (a window handle): never a sign.
std::string uintToStr(std::uint32_t value);

// Text to a 32-bit signed integer: leading spaces (byte 32 only); then an optional "+" or "-" with
// decimal digits in -2147483648..2147483647, or without a sign "$", "x", "X", "0x" or "0X" with
// hexadecimal digits, at most 8 after leading zeros, taken as two's complement ($FFFFFFFF is -1).
// Nothing may follow the digits. Anything else raises "'<text>' is not a valid integer value".
std::int32_t strToInt(std::string_view text);
// The same rules; false instead of an exception.
bool tryStrToInt(std::string_view text, std::int32_t &value);

// Case folding for comparisons: a to z match A to Z; beyond ASCII the letters of the Windows-1252
// character set match their other case (see SysUtils.cpp for how far this goes).
unsigned char foldCase(unsigned char c);
// Equal ignoring case.
bool sameText(std::string_view a, std::string_view b);
// Orders ignoring case, byte by byte on the folded bytes, a text that is the start of a longer one
// first (so "1000" < "200"). <0, 0 or >0.
int compareText(std::string_view a, std::string_view b);

} // namespace vcl
