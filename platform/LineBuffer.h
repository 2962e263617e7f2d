// Text that arrives in pieces, taken back one line at a time. A line ends at LF; a CR before the
// LF is dropped with it, so lines written in text mode on Windows read the same.
#pragma once

#include "platform/Export.h"

#include <cstddef>
#include <string>

namespace platform {

class LineBuffer {
public:
  PLATFORM_API void append(const char *data, std::size_t size);
  // Takes the next complete line, without its line break. False when no line is complete.
  PLATFORM_API bool takeLine(std::string &line);
  // At the end of the input: takes the next line, the last one also without a line break. False
  // when nothing is left.
  PLATFORM_API bool takeRest(std::string &line);
  bool hasLine() const { return text_.find('\n', start_) != std::string::npos; }
  bool empty() const { return start_ == text_.size(); }

private:
  std::string text_;
  std::size_t start_ = 0; // what is before it has been taken
};

} // namespace platform
