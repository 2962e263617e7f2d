#include "bridge/Resp.h"

#include <gtest/gtest.h>

namespace {

using bridge::resp::Decoder;
using bridge::resp::Reply;
using Result = Decoder::Result;

// A reply as one line, so that a table can say what each one must be.
std::string describe(const Reply &reply) {
  switch (reply.type) {
  case Reply::Type::Status:
    return "+" + reply.text;
  case Reply::Type::Error:
    return "-" + reply.text;
  case Reply::Type::Integer:
    return ":" + std::to_string(reply.integer);
  case Reply::Type::Bulk:
    return "$" + std::to_string(reply.text.size()) + "'" + reply.text + "'";
  case Reply::Type::Null:
    return "null";
  case Reply::Type::Array: {
    std::string text = "[";
    for (const Reply &element : reply.elements)
      text += (text.size() > 1 ? " " : "") + describe(element);
    return text + "]";
  }
  }
  return "?";
}

// Every reply the bytes hold, fed in pieces cut at `cuts`; "FAILED: why" ends the list on an
// error, "..." when bytes are left over.
std::vector<std::string> decode(const std::string &bytes, const std::vector<std::size_t> &cuts,
                                bridge::resp::Limits limits = {}) {
  Decoder decoder(limits);
  std::vector<std::string> replies;
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    decoder.feed(std::string_view(bytes).substr(from, end - from));
    from = end;
    Reply reply;
    Result result;
    while ((result = decoder.next(reply)) == Result::Reply)
      replies.push_back(describe(reply));
    if (result == Result::Failed) {
      replies.push_back("FAILED: " + decoder.error());
      return replies;
    }
  }
  if (decoder.buffered() > 0)
    replies.push_back("...");
  return replies;
}

struct Case {
  std::string bytes;
  std::vector<std::string> replies;
};

const Case kReplies[] = {
    {"+OK\r\n", {"+OK"}},
    {"+\r\n", {"+"}},
    {"-ERR wrong number of arguments\r\n", {"-ERR wrong number of arguments"}},
    {":0\r\n:-42\r\n:9223372036854775807\r\n:-9223372036854775808\r\n",
     {":0", ":-42", ":9223372036854775807", ":-9223372036854775808"}},
    {"$5\r\nhello\r\n", {"$5'hello'"}},
    {"$0\r\n\r\n", {"$0''"}},
    // Bulk strings are binary-safe: CR LF and NUL inside are data.
    {std::string("$6\r\na\r\nb\0c\r\n", 12), {"$6'a\r\nb" + std::string(1, '\0') + "c'"}},
    {"$-1\r\n", {"null"}},
    {"*-1\r\n", {"null"}},
    {"*0\r\n", {"[]"}},
    // The reconcile's snapshot: a counter, then the hash's fields and values.
    {"*2\r\n$2\r\n17\r\n*4\r\n$4\r\nopen\r\n$3\r\nyes\r\n$4\r\nsize\r\n$0\r\n\r\n",
     {"[$2'17' [$4'open' $3'yes' $4'size' $0'']]"}},
    // A subscription's confirmation and a message, as the listener reads them.
    {"*3\r\n$9\r\nsubscribe\r\n$4\r\nchan\r\n:1\r\n*3\r\n$7\r\nmessage\r\n$4\r\nchan\r\n$"
     "2\r\nhi\r\n",
     {"[$9'subscribe' $4'chan' :1]", "[$7'message' $4'chan' $2'hi']"}},
    {"*3\r\n*1\r\n*0\r\n$-1\r\n*2\r\n-ERR in an array\r\n:5\r\n",
     {"[[[]] null [-ERR in an array :5]]"}},
};

TEST(Resp, DecodesEachTypeAndNestedArrays) {
  for (const Case &c : kReplies)
    EXPECT_EQ(decode(c.bytes, {}), c.replies) << c.bytes;
}

TEST(Resp, AReplySplitAtAnyByteDecodesTheSame) {
  for (const Case &c : kReplies) {
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
      EXPECT_EQ(decode(c.bytes, {cut}), c.replies) << c.bytes << " cut at " << cut;
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
      everyByte.push_back(cut);
    EXPECT_EQ(decode(c.bytes, everyByte), c.replies) << c.bytes << " byte by byte";
  }
}

TEST(Resp, WaitsForTheRestOfAnIncompleteReply) {
  for (const char *bytes : {"+OK", "+OK\r", "$5\r\nhel", "$5\r\nhello\r", "*2\r\n:1\r\n", ":"})
    EXPECT_EQ(decode(bytes, {}), std::vector<std::string>{"..."}) << bytes;
}

TEST(Resp, RefusesWhatIsNotRespTwo) {
  struct Refusal {
    std::string bytes;
    std::string why;
  };
  const Refusal cases[] = {
      {"hello\r\n", "unknown type byte"}, {"%1\r\n", "unknown type byte"}, // a RESP3 map
      {"+OK\rX", "CR but no LF"},         {":12a\r\n", "not an integer"},
      {":\r\n", "not an integer"},        {":9223372036854775808\r\n", "not an integer"},
      {"$3\r\nabcXY", "without CR LF"},   {"$-2\r\n", "length -2"},
      {"*-5\r\n", "-5 elements"},
  };
  for (const Refusal &c : cases) {
    const std::vector<std::string> replies = decode(c.bytes, {});
    ASSERT_EQ(replies.size(), 1u) << c.bytes;
    EXPECT_NE(replies[0].find("FAILED: "), std::string::npos) << c.bytes << ": " << replies[0];
    EXPECT_NE(replies[0].find(c.why), std::string::npos) << c.bytes << ": " << replies[0];
  }
  // Once failed, the stream stays refused: what follows is not read as a new reply.
  Decoder decoder;
  decoder.feed("?\r\n+OK\r\n");
  Reply reply;
  EXPECT_EQ(decoder.next(reply), Result::Failed);
  decoder.feed("+OK\r\n");
  EXPECT_EQ(decoder.next(reply), Result::Failed);
}

TEST(Resp, AReplyOverTheBoundIsAnErrorBeforeItArrives) {
  const bridge::resp::Limits small{1000, 4};
  const std::string big(990, 'x');
  struct Bound {
    std::string bytes;
    const char *why;
  };
  const Bound cases[] = {
      // Claims alone, with none of the data sent: nothing of the claimed size is made.
      {"$2000000000\r\n", "more than 1000 bytes"},
      {"*2000000000\r\n", "more than 1000 bytes"},
      {"*400\r\n", "more than 1000 bytes"}, // 400 elements cannot fit in 1000 bytes
      // Small parts that add up.
      {"*2\r\n$990\r\n" + big + "\r\n$5\r\n", "more than 1000 bytes"},
      {"+" + std::string(1200, 'y'), "more than 1000 bytes"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "nested more than 4 deep"},
  };
  for (const Bound &c : cases) {
    const std::vector<std::string> replies = decode(c.bytes, {}, small);
    ASSERT_EQ(replies.size(), 1u) << c.bytes.substr(0, 20);
    EXPECT_NE(replies[0].find(c.why), std::string::npos) << c.bytes.substr(0, 20) << replies[0];
  }
  // Right at the bound is still a reply, and the bound is per reply, not per stream.
  const std::string fits = "$" + std::to_string(1000 - 8) + "\r\n" + std::string(992, 'z') + "\r\n";
  ASSERT_EQ(fits.size(), 1000u);
  EXPECT_EQ(decode(fits + fits, {}, small).size(), 2u);
  EXPECT_EQ(decode(fits + fits, {}, small)[1].substr(0, 5), "$992'");
}

TEST(Resp, ElementsAreBoundedAtExactlyTheirLimitWithinTheByteLimit) {
  constexpr std::size_t kMost = 1u << 20;
  const bridge::resp::Limits limits;
  ASSERT_EQ(limits.elements, kMost);
  const auto integers = [](std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; i < count; ++i)
      bytes += ":1\r\n";
    return bytes;
  };
  struct Count {
    std::string bytes;
    bool accepted;
  };
  // Nested arrays count as elements of the one that holds them.
  const Count cases[] = {
      {"*" + std::to_string(kMost) + "\r\n" + integers(kMost), true},
      {"*" + std::to_string(kMost + 1) + "\r\n" + integers(kMost + 1), false},
      {"*2\r\n*" + std::to_string(kMost - 2) + "\r\n" + integers(kMost - 2) + ":1\r\n", true},
      {"*2\r\n*" + std::to_string(kMost - 1) + "\r\n" + integers(kMost - 1) + ":1\r\n", false},
  };
  for (const Count &c : cases) {
    ASSERT_LT(c.bytes.size(), limits.replyBytes);
    // In socket-sized pieces, as the connection feeds it.
    std::vector<std::size_t> cuts;
    for (std::size_t at = 16384; at < c.bytes.size(); at += 16384)
      cuts.push_back(at);
    Decoder decoder;
    Reply reply;
    Result result = Result::NeedMore;
    std::size_t from = 0;
    cuts.push_back(c.bytes.size());
    for (std::size_t end : cuts) {
      decoder.feed(std::string_view(c.bytes).substr(from, end - from));
      from = end;
      if ((result = decoder.next(reply)) != Result::NeedMore)
        break;
    }
    if (c.accepted) {
      EXPECT_EQ(result, Result::Reply) << c.bytes.substr(0, 12) << decoder.error();
      EXPECT_EQ(decoder.buffered(), 0u);
    } else {
      EXPECT_EQ(result, Result::Failed) << c.bytes.substr(0, 12);
      EXPECT_EQ(decoder.error(), "a reply of more than 1048576 elements");
    }
  }
}

TEST(Resp, EncodesACommandAsBulkStrings) {
  std::string out;
  bridge::resp::encodeCommand({"SET", "k", std::string("a\r\n\0", 4), ""}, out);
  EXPECT_EQ(out, std::string("*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\n\0\r\n$0\r\n\r\n", 36));
  // What it encodes decodes as the same words.
  EXPECT_EQ(decode(out, {}),
            std::vector<std::string>{"[$3'SET' $1'k' $4'a\r\n" + std::string(1, '\0') + "' $0'']"});
}

} // namespace
