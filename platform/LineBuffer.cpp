// LineBuffer: lines are cut out from an offset, and the taken text is dropped only once it is most
// of the buffer, so that a long input split into many lines costs linear time.
#include "platform/LineBuffer.h"

namespace platform {
namespace {

void dropCarriageReturn(std::string &line) {
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
}

} // namespace

void LineBuffer::append(const char *data, std::size_t size) {
  if (start_ > 0 && start_ >= text_.size() / 2) {
    text_.erase(0, start_);
    start_ = 0;
  }
  text_.append(data, size);
}

bool LineBuffer::takeLine(std::string &line) {
  const std::size_t end = text_.find('\n', start_);
  if (end == std::string::npos)
    return false;
  line.assign(text_, start_, end - start_);
  start_ = end + 1;
  dropCarriageReturn(line);
  return true;
}

bool LineBuffer::takeRest(std::string &line) {
  if (takeLine(line))
    return true;
  if (empty())
    return false;
  line.assign(text_, start_);
  text_.clear();
  start_ = 0;
  dropCarriageReturn(line);
  return true;
}

} // namespace platform
