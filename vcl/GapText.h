// A text kept with a gap where it last changed, as a string list keeps its lines: a change of
// length costs the bytes between it and the change before, not every byte after it, and the same
// line changed again costs its own bytes. Read in one piece through `span`, which moves the gap
// out of the way, through `view` of a range the gap is not inside, or in the two pieces around it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace vcl {

class GapText {
public:
  GapText() = default;
  GapText(const GapText &) = delete;
  GapText &operator=(const GapText &) = delete;

  std::size_t size() const { return size_; }
  char at(std::size_t offset) const { return buffer_[offset < gapAt_ ? offset : offset + gap_]; }
  // Bytes [from, to) in one piece, valid until the next change: the gap is moved to the nearer
  // end of the range when it lies inside.
  std::string_view span(std::size_t from, std::size_t to);
  // Bytes [from, to) of a range that the gap does not lie inside, in one piece, the gap left where
  // it is: the text of a line, for a holder whose every change replaced whole lines.
  std::string_view view(std::size_t from, std::size_t to) const {
    if (from == to)
      return {};
    return {buffer_.get() + (from < gapAt_ ? from : from + gap_), to - from};
  }
  // True when `size()` bytes at `data` are this text's; the gap stays where it is.
  bool sameAs(const char *data) const;
  // The text before the gap and after it, valid until the next change.
  std::string_view beforeGap() const { return {buffer_.get(), gapAt_}; }
  std::string_view afterGap() const { return {buffer_.get() + gapAt_ + gap_, size_ - gapAt_}; }

  void assign(std::string_view text);
  // Replaces `length` bytes from `offset` on by `text`, which must not lie in this text. A change
  // of length leaves the gap right after the new bytes; one that keeps it, where it was.
  void replace(std::size_t offset, std::size_t length, std::string_view text);
  // The same for `size` bytes that the caller writes at the pointer returned, before any other
  // use of this text: a text made in place rather than copied in.
  char *open(std::size_t offset, std::size_t length, std::size_t size);
  void append(std::string_view text) { replace(size_, 0, text); }
  std::size_t capacity() const { return capacity_; }
  // Room for a text of `capacity` bytes without another allocation.
  void reserve(std::size_t capacity);
  void swap(GapText &other) noexcept;
  // True when `data` points into this text's buffer: a view of it, which a change may move.
  bool holds(const char *data) const {
    return buffer_ && std::less_equal<>()(buffer_.get(), data) &&
           std::less<>()(data, buffer_.get() + capacity_);
  }

private:
  void moveGap(std::size_t to);
  void regrow(std::size_t capacity);

  // size_ bytes of text with gap_ unused ones from gapAt_ on. Allocated without being filled, so
  // that the pages of a large gap that nothing was written to are never taken.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::size_t gapAt_ = 0;
  std::size_t gap_ = 0;
};

} // namespace vcl
