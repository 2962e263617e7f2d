// The gap text against a plain string given the same changes: every way of reading it agrees
// after each change, wherever the gap was left.
#include "vcl/GapText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Assign uses only `text`, and Reserve only `offset`, which is then the capacity asked for.
// Replace and Open put `text` in place of the `length` bytes at `offset`.
struct Step {
  enum { Replace, Open, Assign, Reserve } op; // Open: replace, its bytes written in place
  std::size_t offset, length;
  std::string text;
};

// Byte by byte, as a whole, in its two pieces and in views of every range on one side of the gap,
// all of which leave the gap where it is.
void expectSame(const vcl::GapText &gap, const std::string &plain, const std::string &what) {
  // A wrong size ends the check here, since the reads below go by the plain string's length and
  // sameAs gets a pointer without one.
  ASSERT_EQ(gap.size(), plain.size()) << what;
  for (std::size_t i = 0; i < plain.size(); ++i)
    ASSERT_EQ(gap.at(i), plain[i]) << what << ", byte " << i;
  EXPECT_TRUE(gap.sameAs(plain.data())) << what;
  EXPECT_EQ(std::string(gap.beforeGap()) + std::string(gap.afterGap()), plain) << what;
  // A view is asked for only where its range does not cross the gap: with the gap at 5, 2 to 5 and
  // 5 to 9 are read, 4 to 6 is not.
  const std::size_t gapAt = gap.beforeGap().size();
  for (std::size_t from = 0; from <= plain.size(); ++from)
    for (std::size_t to = from; to <= plain.size(); ++to)
      if (to <= gapAt || from >= gapAt) {
        ASSERT_EQ(gap.view(from, to), plain.substr(from, to - from))
            << what << ", view " << from << " to " << to;
      }
  if (!plain.empty()) {
    // One flipped bit in the last byte, then in the first, must be noticed. With the gap inside
    // the text these lie on opposite sides of it, so a comparison that skipped either piece would
    // show.
    std::string other = plain;
    other.back() ^= 1;
    EXPECT_FALSE(gap.sameAs(other.data())) << what;
    other = plain;
    other.front() ^= 1;
    EXPECT_FALSE(gap.sameAs(other.data())) << what;
  }
}

// Every span, each read where the one before left the gap.
void expectSameSpans(vcl::GapText &gap, const std::string &plain, const std::string &what) {
  for (std::size_t from = 0; from <= plain.size(); ++from)
    for (std::size_t to = from; to <= plain.size(); ++to)
      ASSERT_EQ(gap.span(from, to), plain.substr(from, to - from))
          << what << ", " << from << " to " << to;
  ASSERT_EQ(std::string(gap.beforeGap()) + std::string(gap.afterGap()), plain) << what;
}

TEST(GapText, ReadsAsAPlainTextAfterEveryChange) {
  // Offsets and lengths count in the text as the steps before left it: in the first run the middle
  // line grows from 7 to 19 bytes, so the next step replaces 19 at offset 5.
  const std::vector<std::pair<const char *, std::vector<Step>>> runs = {
      {"the same line, longer and shorter again and again",
       {{Step::Assign, 0, 0, "a=1\r\nbb=22\r\nccc=333\r\n"},
        {Step::Replace, 5, 7, "bb=a longer value\r\n"},
        {Step::Replace, 5, 19, "bb=\r\n"},
        {Step::Replace, 5, 5, "bb=2\r\n"}}},
      {"changes before the last one, after it, and over the gap",
       {{Step::Assign, 0, 0, "0123456789abcdefghij"},
        {Step::Replace, 12, 2, "XYZ"},
        {Step::Replace, 2, 3, ""},
        {Step::Replace, 15, 3, "tail"},
        {Step::Replace, 0, 1, "<>"},
        {Step::Replace, 8, 6, "-"}}},
      {"appends past the room there is, from nothing",
       {{Step::Replace, 0, 0, "k=v\r\n"},
        {Step::Replace, 5, 0, std::string(100, 'x')},
        {Step::Replace, 3, 0, "inside"},
        {Step::Replace, 111, 0, std::string(300, 'y')}}},
      {"the whole text replaced, emptied and filled again",
       {{Step::Assign, 0, 0, "abc"},
        {Step::Replace, 0, 3, "defgh"},
        {Step::Replace, 0, 5, ""},
        {Step::Replace, 0, 0, "new text"},
        {Step::Assign, 0, 0, ""},
        {Step::Replace, 0, 0, "again"}}},
      {"lengths kept on either side of the gap and across it",
       {{Step::Assign, 0, 0, "one=1\r\ntwo=2\r\nthree=3\r\n"},
        {Step::Replace, 7, 7, "two=22\r\n"},
        {Step::Replace, 0, 5, "ONE=9"},
        {Step::Replace, 17, 5, "REE=4"},
        {Step::Replace, 10, 8, "abcdefgh"},
        {Step::Replace, 15, 3, "XYZ"}}},
      {"bytes written in place: longer, then the same length before, at and after the gap",
       {{Step::Assign, 0, 0, "a=1\r\nbb=22\r\nccc=333\r\n"},
        {Step::Open, 5, 7, "bb=2222\r\n"},
        {Step::Open, 0, 5, "A=9\r\n"},
        {Step::Open, 14, 9, "CCC=444\r\n"},
        {Step::Open, 5, 9, "BB=3333\r\n"},
        {Step::Open, 3, 10, "**********"},
        {Step::Open, 23, 0, "dd=4\r\n"},
        {Step::Open, 0, 29, ""}}},
      {"room reserved with the gap in the middle",
       {{Step::Assign, 0, 0, "first line\r\nsecond\r\n"},
        {Step::Replace, 3, 2, "RST"},
        {Step::Reserve, 1000, 0, ""},
        {Step::Replace, 10, 0, "more"}}},
  };
  for (const auto &[what, steps] : runs) {
    // Each run gets a new object, so the one that begins with Replace writes into a text that has
    // never held anything.
    vcl::GapText gap;
    std::string plain;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step &step = steps[i];
      if (step.op == Step::Assign) {
        gap.assign(step.text);
        plain = step.text;
      } else if (step.op == Step::Reserve) {
        gap.reserve(step.offset);
        // `plain` is left alone: reserving may change the room but not the text, which expectSame
        // then confirms.
        EXPECT_GE(gap.capacity(), step.offset);
      } else {
        // open is told the new size and returns where to write; copy fills exactly that many bytes
        // and adds no terminator.
        if (step.op == Step::Open)
          step.text.copy(gap.open(step.offset, step.length, step.text.size()), step.text.size());
        else
          gap.replace(step.offset, step.length, step.text);
        plain.replace(step.offset, step.length, step.text);
        // What follows the new bytes, read from where a change of length left the gap: it stays.
        const std::size_t after = step.offset + step.text.size();
        // In the first run's second step the new bytes end at 5 + 19 = 24, so 24 to 33, the last
        // line, is read. A change that keeps the length skips this, as span could move the gap
        // before expectSame looks.
        if (step.text.size() != step.length) {
          ASSERT_EQ(gap.span(after, plain.size()), plain.substr(after)) << what << ", step " << i;
        }
      }
      expectSame(gap, plain, std::string(what) + ", step " + std::to_string(i));
    }
    // Comes after all the steps because span can move the gap, and each step should meet it where
    // the one before left it.
    expectSameSpans(gap, plain, what);
  }
}

} // namespace
