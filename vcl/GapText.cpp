// The gap buffer of a participant's text.
#include "vcl/GapText.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vcl {
namespace {

// memcpy for a count that may be 0 where a pointer is still null.
void copyBytes(char *to, const char *from, std::size_t count) {
  if (count > 0)
    std::memcpy(to, from, count);
}

} // namespace

void GapText::moveGap(std::size_t to) {
  char *const data = buffer_.get();
  if (to < gapAt_ && gap_ > 0)
    std::memmove(data + to + gap_, data + to, gapAt_ - to);
  else if (to > gapAt_ && gap_ > 0)
    std::memmove(data + gapAt_, data + gapAt_ + gap_, to - gapAt_);
  gapAt_ = to;
}

std::string_view GapText::span(std::size_t from, std::size_t to) {
  if (gapAt_ > from && gapAt_ < to)
    moveGap(gapAt_ - from < to - gapAt_ ? from : to);
  const std::size_t start = from < gapAt_ ? from : from + gap_;
  return {buffer_.get() + start, to - from};
}

bool GapText::sameAs(const char *data) const {
  const char *const text = buffer_.get();
  const std::size_t after = size_ - gapAt_;
  return (gapAt_ == 0 || std::memcmp(data, text, gapAt_) == 0) &&
         (after == 0 || std::memcmp(data + gapAt_, text + gapAt_ + gap_, after) == 0);
}

void GapText::reserve(std::size_t capacity) {
  if (capacity > capacity_)
    regrow(capacity);
}

void GapText::swap(GapText &other) noexcept {
  std::swap(buffer_, other.buffer_);
  std::swap(capacity_, other.capacity_);
  std::swap(size_, other.size_);
  std::swap(gapAt_, other.gapAt_);
  std::swap(gap_, other.gap_);
}

void GapText::regrow(std::size_t capacity) {
  std::unique_ptr<char[]> grown(new char[capacity]);
  const std::size_t after = size_ - gapAt_;
  copyBytes(grown.get(), buffer_.get(), gapAt_);
  copyBytes(grown.get() + capacity - after, buffer_.get() + gapAt_ + gap_, after);
  buffer_ = std::move(grown);
  capacity_ = capacity;
  gap_ = capacity - size_;
}

void GapText::assign(std::string_view text) {
  if (text.size() > capacity_) {
    buffer_.reset(new char[text.size()]);
    capacity_ = text.size();
  }
  copyBytes(buffer_.get(), text.data(), text.size());
  size_ = gapAt_ = text.size();
  gap_ = capacity_ - size_;
}

void GapText::replace(std::size_t offset, std::size_t length, std::string_view text) {
  if (text.size() == length) {
    // Overwritten where they are, on either side of the gap, which stays: a change that keeps
    // its length costs its own bytes wherever the last one was.
    const std::size_t end = offset + length;
    const std::size_t before = offset < gapAt_ ? std::min(end, gapAt_) - offset : 0;
    copyBytes(buffer_.get() + offset, text.data(), before);
    copyBytes(buffer_.get() + offset + before + gap_, text.data() + before, length - before);
    return;
  }
  copyBytes(open(offset, length, text.size()), text.data(), text.size());
}

char *GapText::open(std::size_t offset, std::size_t length, std::size_t size) {
  const std::size_t end = offset + length;
  if (size == length && (end <= gapAt_ || offset >= gapAt_))
    return buffer_.get() + (offset < gapAt_ || length == 0 ? offset : offset + gap_);
  // The bytes replaced join the gap: only those between the gap and them move.
  if (gapAt_ > end)
    moveGap(end);
  else if (gapAt_ < offset)
    moveGap(offset);
  gapAt_ = offset;
  gap_ += length;
  size_ -= length;
  if (size > gap_)
    regrow(std::max(size_ + size, 2 * capacity_)); // so that appends cost what they add
  char *const at = buffer_.get() + gapAt_;
  gapAt_ += size;
  gap_ -= size;
  size_ += size;
  return at;
}

} // namespace vcl
