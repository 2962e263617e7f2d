// RESP2, the protocol Redis speaks, as far as the bridge needs it: commands out as arrays of bulk
// strings, and a decoder that takes replies in piece by piece as a socket delivers them. The
// decoder trusts nothing a peer claims: a reply bigger than its bound is an error, not an
// allocation of the size announced.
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
  // Bytes one reply may take on the wire, all its parts together.
  std::size_t replyBytes = 64u << 20;
  // Arrays within arrays.
  int depth = 8;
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
  std::size_t buffered() const { return buffer_.size() - start_; }

private:
  Limits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // where the next reply begins
  std::size_t needed_ = 0; // buffered() must reach this before another parse can succeed
  std::string error_;
};

} // namespace bridge::resp
