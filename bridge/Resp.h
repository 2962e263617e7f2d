// RESP2, the protocol Redis speaks, as far as the bridge needs it: commands out as arrays of bulk
// strings, and a decoder that takes replies in piece by piece as a socket delivers them, at a cost
// linear in the bytes however they are cut. The decoder trusts nothing a peer claims: a reply
// bigger than its bounds is an error, not an allocation of the size announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::resp {

struct Reply {
  enum class Type { Status, Error, Integer, Bulk, Array, Null };
  Type type = Type::Null;
  std::string text;            // Status, Error, Bulk
  std::int64_t integer = 0;    // Integer
  std::vector<Reply> elements; // Array
};

// The command's words as one RESP array of bulk strings (binary-safe), appended to `out`.
void encodeCommand(const std::vector<std::string> &words, std::string &out);

struct Limits {
  // Bytes one reply may take on the wire, all its parts together (64 MiB).
  std::size_t replyBytes = 64u << 20;
  // Arrays within arrays.
  int depth = 8;
  // Elements of one reply's arrays, nested ones included: what a reply may cost beyond its bytes.
  std::size_t elements = 1u << 20;
};

class Decoder {
public:
  explicit Decoder(Limits limits = {}) : limits_(limits) {}

  // Takes in bytes as they arrived.
  void feed(std::string_view bytes);
  enum class Result { Reply, NeedMore, Failed };
  // The oldest whole reply, if one has arrived. Failed: the stream is not RESP2 or a reply is
  // over the limits (error() says which); the decoder then stays failed, and the connection is
  // to be dropped.
  Result next(Reply &reply);
  const std::string &error() const { return error_; }
  // Bytes taken in that are not yet part of a reply returned.
  std::size_t buffered() const { return buffer_.size() - at_ + replyBytes_; }

private:
  // An array of the reply in progress, and how many of its elements are still to come.
  struct Frame {
    Reply array;
    std::int64_t left = 0;
  };
  enum class Step { Element, Opened, Short, Failed };
  // Parses the element at at_: a whole scalar (into `element`), an array's header (a new frame)
  // or not enough bytes yet (needed_ says how many the buffer must hold).
  Step parseElement(Reply &element);
  // The line from `from` up to its CR LF; `end` is just past the LF.
  Step line(std::size_t from, std::string_view &text, std::size_t &end);
  Step number(std::size_t from, std::int64_t &value, std::size_t &end);
  // The element's bytes end at `end`, which the buffer does not reach yet.
  Step shortOf(std::size_t end);
  Step failed(std::string why);
  void consume(std::size_t end);
  std::string tooLarge() const;

  Limits limits_;
  std::string buffer_;
  std::size_t at_ = 0;         // where the next element begins; what is before it is taken in
  std::size_t needed_ = 0;     // buffer_ must hold this many bytes before another parse can succeed
  std::size_t replyBytes_ = 0; // bytes of the reply in progress before at_
  std::size_t elements_ = 0;   // of the reply in progress
  std::size_t scanned_ = 0;    // a line's CR is not before this (a line that arrives in pieces)
  std::vector<Frame> open_;    // the arrays of the reply in progress, outermost first
  std::string error_;
};

} // namespace bridge::resp
