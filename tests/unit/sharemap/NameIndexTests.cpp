// The name index and the list's line starts, kept up to date by splices, against a list and an
// index built afresh from the same lines: names, line starts and the line at an offset, after runs
// of splices that change lengths and counts before, at and after the last one.
#include "sharemap/NameIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Takes out `count` lines from `first` on and puts `lines` in their place: a count of 0 only
// inserts, and empty `lines` only remove.
struct Splice {
  std::size_t first, count;
  Lines lines;
};

void expectSameAsRebuilt(const sharemap::NameIndex &index, const vcl::TStringList &list,
                         const std::string &what) {
  vcl::TStringList fresh;
  // The fresh list gets its lines from the text alone, so no line start or index entry that the
  // splices kept up to date reaches the expected values.
  fresh.SetText(list.Text());
  sharemap::NameIndex freshIndex;
  freshIndex.rebuild(fresh);
  ASSERT_EQ(list.Count(), fresh.Count()) << what;
  // Count() itself is asked for too: the position just past the last line has to agree as well.
  for (std::size_t line = 0; line <= static_cast<std::size_t>(fresh.Count()); ++line)
    ASSERT_EQ(list.offsetOf(line), fresh.offsetOf(line)) << what << ", line " << line;
  ASSERT_EQ(list.textLength(), fresh.textLength()) << what;
  // Runs to one past the end of the text, so the answer for an offset outside it is compared too.
  for (std::size_t offset = 0; offset <= fresh.textLength() + 1; ++offset)
    ASSERT_EQ(list.lineAt(offset), fresh.lineAt(offset)) << what << ", offset " << offset;
  for (int i = 0; i < fresh.Count(); ++i) {
    ASSERT_EQ(list.Strings(i), fresh.Strings(i)) << what << ", line " << i;
    const std::string line(fresh.Strings(i));
    const std::string name = line.substr(0, line.find('='));
    ASSERT_EQ(index.find(list, name), freshIndex.find(fresh, name)) << what << ", " << name;
  }
}

TEST(NameIndex, SplicesKeepWhatARebuildGives) {
  Lines start;
  for (int i = 0; i < 40; ++i)
    start.push_back("v" + std::to_string(i) + "=" +
                    std::string(static_cast<std::size_t>(i % 7), 'x'));
  const std::vector<std::pair<const char *, std::vector<Splice>>> runs = {
      {"the same line longer, then shorter, again and again",
       {{20, 1, {"v20=long value"}}, {20, 1, {"v20="}}, {20, 1, {"v20=abc"}}, {20, 1, {"v20=x"}}}},
      {"a change before the last one, then after it",
       {{30, 1, {"v30=longer than it was"}},
        {5, 1, {"v5=y"}},
        {35, 1, {"v35=a much longer value"}}}},
      {"the first line and the last",
       {{0, 1, {"v0=first and longer"}}, {39, 1, {"v39="}}, {0, 1, {"v0="}}}},
      {"lengths kept between changes that move the rest",
       {{10, 1, {"v10=1234567"}}, {12, 1, {"v12=ab"}}, {12, 1, {"v12=cd"}}, {3, 1, {"v3=000"}}}},
      {"lines added and removed among length changes",
       {{25, 1, {"v25=changed"}},
        {8, 2, {}},
        {15, 0, {"n1=new", "n2=newer"}},
        {30, 1, {"v31=again"}},
        {40, 0, {"n3=at the end"}},
        {2, 1, {"v2=zz", "n4=beside it"}}}},
  };
  for (const auto &[what, splices] : runs) {
    vcl::TStringList list;
    list.Replace(0, 0, start);
    sharemap::NameIndex index;
    index.rebuild(list);
    for (const Splice &splice : splices) {
      // forget is called while the outgoing lines are still in the list, spliced once the new ones
      // are in. After the replacement, `first` and `count` would no longer pick out the lines that
      // left.
      index.forget(list, splice.first, splice.count);
      list.replaceQuietly(static_cast<int>(splice.first), static_cast<int>(splice.count),
                          splice.lines);
      index.spliced(list, splice.first, splice.count, splice.lines.size());
      expectSameAsRebuilt(index, list, what);
    }
  }
}

} // namespace
