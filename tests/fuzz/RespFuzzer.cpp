// Any bytes as what a Redis server (or whatever answers in its place) sends the Windows bridge:
// the decoder neither crashes nor allocates past its bound, and reads the same replies, and fails
// at the same point, whether the bytes come at once or in pieces of any size.
#include "bridge/Resp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using bridge::resp::Decoder;
using bridge::resp::Reply;

void describe(const Reply &reply, std::string &out) {
  out += std::to_string(static_cast<int>(reply.type));
  out += ' ';
  out += std::to_string(reply.integer);
  out += ' ';
  out += std::to_string(reply.text.size());
  out += ':';
  out += reply.text;
  out += '[';
  for (const Reply &element : reply.elements)
    describe(element, out);
  out += ']';
}

// Every reply, then how it ended.
std::string decode(std::string_view bytes, std::size_t piece) {
  Decoder decoder(bridge::resp::Limits{4096, 6});
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    decoder.feed(bytes.substr(at, piece));
    Reply reply;
    Decoder::Result result;
    while ((result = decoder.next(reply)) == Decoder::Result::Reply)
      describe(reply, out += '\n');
    if (result == Decoder::Result::Failed)
      return out + "\nfailed: " + decoder.error();
  }
  return out + "\nleft: " + std::to_string(decoder.buffered());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  // The first byte chooses the size of the pieces.
  const std::size_t piece = static_cast<std::size_t>(data[0] % 16) + 1;
  const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (decode(bytes, bytes.size() + 1) != decode(bytes, piece))
    std::abort();
  return 0;
}
