// The RESP2 codec. The decoder keeps the arrays of the reply in progress open between feeds, so
// that every element is parsed once, whatever the cuts between reads: only an element that is
// not yet whole is looked at again, and a long one (a line, a bulk string) not before the bytes
// it was short of have arrived.
#include "bridge/Resp.h"

#include <algorithm>
#include <charconv>

namespace bridge::resp {

void encodeCommand(const std::vector<std::string> &words, std::string &out) {
  out += '*';
  out += std::to_string(words.size());
  out += "\r\n";
  for (const std::string &word : words) {
    out += '$';
    out += std::to_string(word.size());
    out += "\r\n";
    out += word;
    out += "\r\n";
  }
}

namespace {

// Every element takes at least this many bytes on the wire ("+\r\n"), so that an array's count
// can be checked against the bytes it would need before anything is made for it.
constexpr std::size_t kSmallestElement = 3;

} // namespace

std::string Decoder::tooLarge() const {
  return "a reply of more than " + std::to_string(limits_.replyBytes) + " bytes";
}

Decoder::Step Decoder::failed(std::string why) {
  error_ = std::move(why);
  return Step::Failed;
}

Decoder::Step Decoder::shortOf(std::size_t end) {
  needed_ = end;
  return replyBytes_ + (end - at_) > limits_.replyBytes ? failed(tooLarge()) : Step::Short;
}

void Decoder::consume(std::size_t end) {
  replyBytes_ += end - at_;
  at_ = end;
  needed_ = 0;
  scanned_ = 0;
}

Decoder::Step Decoder::line(std::size_t from, std::string_view &text, std::size_t &end) {
  const std::size_t cr = buffer_.find('\r', std::max(from, scanned_));
  if (cr == std::string::npos) {
    scanned_ = buffer_.size();
    return shortOf(buffer_.size() + 1);
  }
  if (cr + 1 == buffer_.size()) {
    scanned_ = cr;
    return shortOf(cr + 2);
  }
  if (buffer_[cr + 1] != '\n')
    return failed("a line with CR but no LF after it");
  text = std::string_view(buffer_).substr(from, cr - from);
  end = cr + 2;
  return replyBytes_ + (end - at_) > limits_.replyBytes ? failed(tooLarge()) : Step::Element;
}

Decoder::Step Decoder::number(std::size_t from, std::int64_t &value, std::size_t &end) {
  std::string_view text;
  if (const Step step = line(from, text, end); step != Step::Element)
    return step;
  const char *stop = text.data() + text.size();
  const auto [last, ec] = std::from_chars(text.data(), stop, value);
  if (text.empty() || ec != std::errc() || last != stop)
    return failed("'" + std::string(text.substr(0, 24)) + "' is not an integer");
  return Step::Element;
}

Decoder::Step Decoder::parseElement(Reply &element) {
  if (at_ >= buffer_.size())
    return shortOf(at_ + 1);
  const char type = buffer_[at_];
  const std::size_t from = at_ + 1;
  std::size_t end = 0;
  std::string_view text;
  std::int64_t count = 0;
  element = Reply{};
  switch (type) {
  case '+':
  case '-': {
    if (const Step step = line(from, text, end); step != Step::Element)
      return step;
    element.type = type == '+' ? Reply::Type::Status : Reply::Type::Error;
    element.text = text;
    consume(end);
    return Step::Element;
  }
  case ':':
    if (const Step step = number(from, element.integer, end); step != Step::Element)
      return step;
    element.type = Reply::Type::Integer;
    consume(end);
    return Step::Element;
  case '$': {
    if (const Step step = number(from, count, end); step != Step::Element)
      return step;
    if (count == -1) {
      consume(end); // a null bulk string
      return Step::Element;
    }
    if (count < 0)
      return failed("a bulk string of length " + std::to_string(count));
    if (static_cast<std::uint64_t>(count) > limits_.replyBytes)
      return failed(tooLarge());
    const std::size_t stop = end + static_cast<std::size_t>(count) + 2;
    if (stop > buffer_.size())
      return shortOf(stop);
    if (buffer_.compare(stop - 2, 2, "\r\n") != 0)
      return failed("a bulk string without CR LF after it");
    element.type = Reply::Type::Bulk;
    element.text.assign(buffer_, end, static_cast<std::size_t>(count));
    consume(stop);
    return Step::Element;
  }
  case '*': {
    if (const Step step = number(from, count, end); step != Step::Element)
      return step;
    if (count == -1) {
      consume(end); // a null array
      return Step::Element;
    }
    if (count < 0)
      return failed("an array of " + std::to_string(count) + " elements");
    if (open_.size() >= static_cast<std::size_t>(limits_.depth))
      return failed("arrays nested more than " + std::to_string(limits_.depth) + " deep");
    const std::size_t bytesSoFar = replyBytes_ + (end - at_);
    if (static_cast<std::uint64_t>(count) > (limits_.replyBytes - bytesSoFar) / kSmallestElement)
      return failed(tooLarge());
    if (static_cast<std::uint64_t>(count) > limits_.elements - elements_)
      return failed("a reply of more than " + std::to_string(limits_.elements) + " elements");
    element.type = Reply::Type::Array;
    consume(end);
    if (count == 0)
      return Step::Element;
    open_.push_back(Frame{std::move(element), count});
    return Step::Opened;
  }
  default:
    return failed("a reply of unknown type byte " +
                  std::to_string(static_cast<unsigned char>(type)));
  }
}

void Decoder::feed(std::string_view bytes) {
  if (!error_.empty())
    return;
  // What is taken in goes once half the buffer is behind: each byte is moved a bounded number of
  // times, however small the pieces.
  if (at_ > 0 && at_ >= buffer_.size() - at_) {
    buffer_.erase(0, at_);
    needed_ = needed_ > at_ ? needed_ - at_ : 0;
    scanned_ = scanned_ > at_ ? scanned_ - at_ : 0;
    at_ = 0;
  }
  // Grown by doubling only up to the bound (and a read's worth past it, where the reply is
  // refused): a reply that runs to the bound costs about one and a half times it at the peak, the
  // old buffer beside the new, not three times.
  const std::size_t needed = buffer_.size() + bytes.size();
  if (needed > buffer_.capacity())
    buffer_.reserve(
        std::max(needed, std::min(2 * buffer_.capacity(), limits_.replyBytes + (64u << 10))));
  buffer_.append(bytes);
}

Decoder::Result Decoder::next(Reply &reply) {
  if (!error_.empty())
    return Result::Failed;
  for (;;) {
    if (buffer_.size() < needed_ || (at_ == buffer_.size() && open_.empty()))
      return Result::NeedMore;
    const bool inArray = !open_.empty();
    Reply element;
    const Step step = parseElement(element);
    if (step == Step::Short)
      return Result::NeedMore;
    if (step != Step::Failed && inArray && ++elements_ > limits_.elements)
      failed("a reply of more than " + std::to_string(limits_.elements) + " elements");
    if (!error_.empty()) {
      buffer_.clear();
      open_.clear();
      at_ = needed_ = scanned_ = 0;
      return Result::Failed;
    }
    if (step == Step::Opened)
      continue;
    // A whole element: into its array, closing every array it completes.
    bool whole = true;
    while (!open_.empty()) {
      Frame &top = open_.back();
      top.array.elements.push_back(std::move(element));
      if (--top.left > 0) {
        whole = false;
        break;
      }
      element = std::move(top.array);
      open_.pop_back();
    }
    if (!whole)
      continue;
    reply = std::move(element);
    replyBytes_ = 0;
    elements_ = 0;
    return Result::Reply;
  }
}

} // namespace bridge::resp
