// The RESP2 codec. A reply is parsed from its first byte each time more of it may have arrived;
// the decoder remembers how many bytes the last try was short of, so that a big bulk string that
// arrives in many reads is not parsed again for every one of them.
#include "bridge/Resp.h"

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
// Elements of one reply, nested ones included: what a reply may cost beyond its bytes.
constexpr std::size_t kMostElements = 1u << 20;

enum class Step { Done, Short, Failed };

class Parser {
public:
  Parser(std::string_view bytes, const Limits &limits, std::string &error)
      : bytes_(bytes), limits_(limits), error_(error) {}

  Step parse(Reply &reply, int depth);
  std::size_t at() const { return at_; }
  // Bytes the reply needs at least, when parse() came up short.
  std::size_t needed() const { return needed_; }

private:
  Step fail(std::string why) {
    error_ = std::move(why);
    return Step::Failed;
  }
  Step shortOf(std::size_t end) {
    needed_ = end;
    return end > limits_.replyBytes ? fail(tooLarge()) : Step::Short;
  }
  std::string tooLarge() const {
    return "a reply of more than " + std::to_string(limits_.replyBytes) + " bytes";
  }
  // The line from at_ up to its CR LF, which at_ then passes.
  Step line(std::string_view &text);
  Step number(std::int64_t &value);

  std::string_view bytes_;
  const Limits &limits_;
  std::string &error_;
  std::size_t at_ = 0;
  std::size_t needed_ = 0;
  std::size_t elements_ = 0;
};

Step Parser::line(std::string_view &text) {
  const std::size_t cr = bytes_.find('\r', at_);
  if (cr == std::string_view::npos)
    return shortOf(bytes_.size() + 1);
  if (cr + 1 == bytes_.size())
    return shortOf(cr + 2);
  if (bytes_[cr + 1] != '\n')
    return fail("a line with CR but no LF after it");
  text = bytes_.substr(at_, cr - at_);
  at_ = cr + 2;
  return cr + 2 > limits_.replyBytes ? fail(tooLarge()) : Step::Done;
}

Step Parser::number(std::int64_t &value) {
  std::string_view text;
  if (const Step step = line(text); step != Step::Done)
    return step;
  const char *end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end)
    return fail("'" + std::string(text.substr(0, 24)) + "' is not an integer");
  return Step::Done;
}

Step Parser::parse(Reply &reply, int depth) {
  if (at_ >= bytes_.size())
    return shortOf(at_ + 1);
  if (++elements_ > kMostElements)
    return fail("a reply of more than " + std::to_string(kMostElements) + " elements");
  const char type = bytes_[at_++];
  reply = Reply{};
  std::string_view text;
  std::int64_t count = 0;
  switch (type) {
  case '+':
  case '-': {
    reply.type = type == '+' ? Reply::Type::Status : Reply::Type::Error;
    const Step step = line(text);
    reply.text = text;
    return step;
  }
  case ':':
    reply.type = Reply::Type::Integer;
    return number(reply.integer);
  case '$': {
    if (const Step step = number(count); step != Step::Done)
      return step;
    if (count == -1)
      return Step::Done; // a null bulk string
    if (count < 0)
      return fail("a bulk string of length " + std::to_string(count));
    if (static_cast<std::uint64_t>(count) > limits_.replyBytes)
      return fail(tooLarge());
    const std::size_t end = at_ + static_cast<std::size_t>(count) + 2;
    if (end > bytes_.size())
      return shortOf(end);
    if (bytes_.compare(end - 2, 2, "\r\n") != 0)
      return fail("a bulk string without CR LF after it");
    reply.type = Reply::Type::Bulk;
    reply.text = bytes_.substr(at_, static_cast<std::size_t>(count));
    at_ = end;
    return Step::Done;
  }
  case '*': {
    if (const Step step = number(count); step != Step::Done)
      return step;
    if (count == -1)
      return Step::Done; // a null array
    if (count < 0)
      return fail("an array of " + std::to_string(count) + " elements");
    if (depth >= limits_.depth)
      return fail("arrays nested more than " + std::to_string(limits_.depth) + " deep");
    if (static_cast<std::uint64_t>(count) > (limits_.replyBytes - at_) / kSmallestElement)
      return fail(tooLarge());
    reply.type = Reply::Type::Array;
    for (std::int64_t i = 0; i < count; ++i) {
      Reply element;
      if (const Step step = parse(element, depth + 1); step != Step::Done)
        return step;
      reply.elements.push_back(std::move(element));
    }
    return Step::Done;
  }
  default:
    return fail("a reply of unknown type byte " + std::to_string(static_cast<unsigned char>(type)));
  }
}

} // namespace

void Decoder::feed(std::string_view bytes) {
  if (!error_.empty())
    return;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Decoder::Result Decoder::next(Reply &reply) {
  if (!error_.empty())
    return Result::Failed;
  if (buffered() == 0 || buffered() < needed_)
    return Result::NeedMore;
  Parser parser(std::string_view(buffer_).substr(start_), limits_, error_);
  switch (parser.parse(reply, 0)) {
  case Step::Done:
    start_ += parser.at();
    needed_ = 0;
    return Result::Reply;
  case Step::Short:
    needed_ = parser.needed();
    return Result::NeedMore;
  case Step::Failed:
    break;
  }
  buffer_.clear();
  start_ = 0;
  return Result::Failed;
}

} // namespace bridge::resp
