// The shared format on its own: names, the text of the sections, the variable rules, and the
// change records; and the map's reload against the same rows as quendar's readers.
#include "platform/Messages.h"
#include "sharemap/Changes.h"
#include "sharemap/MapFormat.h"
#include "tests/support/FormatRows.h"

#include <gtest/gtest.h>

#include "MapFixture.h"

#include <cstring>

namespace {
using namespace maptest;
using Lines = std::vector<std::string>;

TEST(MapFormat, ObjectNames) {
  EXPECT_EQ(sharemap::participantSectionName("shop"), "shop-AppList");
  EXPECT_EQ(sharemap::mutexName("shop"), "shop.Mtx");
  EXPECT_EQ(sharemap::syncMessageName("shop"), "shopSynch-Now");
  EXPECT_EQ(sharemap::handlesMessageName("shop"), "shopHandles");
  std::string_view map;
  // The map's name comes back through the second argument. The suffix must match exactly in case
  // and have at least one character before it, so "-AppList" alone names no map.
  EXPECT_TRUE(sharemap::isParticipantSectionName("shop-AppList", map));
  EXPECT_EQ(map, "shop");
  EXPECT_FALSE(sharemap::isParticipantSectionName("-AppList", map));
  EXPECT_FALSE(sharemap::isParticipantSectionName("shop", map));
  EXPECT_FALSE(sharemap::isParticipantSectionName("shop-applist", map));
}

TEST(MapFormat, SectionTextAndItsVariables) {
  for (const test::FormatRow &row : test::formatRows()) {
    std::string section = row.bytes;
    // Padding with NULs to the full section size gives the reader what a real section would hold:
    // the row's bytes, then zeros.
    section.resize(test::kFormatSectionSize, '\0');
    const std::string_view text = sharemap::sectionText(section.data(), test::kFormatSectionSize);
    EXPECT_EQ(sharemap::variableLines(text, test::kFormatSectionSize), row.variables) << row.what;
  }
}

TEST(MapFormat, WritingAndComparingLines) {
  const Lines lines{"a=1", "", "b=2"};
  ASSERT_EQ(sharemap::textLength(lines), 12u);
  vcl::TStringList list;
  list.Replace(0, 0, lines);
  list.Put(0, "a=1"); // the gap after the first line: the text is written in its two pieces
  std::string out(13, '#');
  const std::uint64_t copies = sharemap::textCopies();
  sharemap::writeText(list, out.data());
  EXPECT_EQ(sharemap::textCopies() - copies, 1u);
  EXPECT_EQ(out, std::string("a=1\r\n\r\nb=2\r\n\0", 13));
  EXPECT_TRUE(sharemap::holdsLines("a=1\r\n\r\nb=2\r\n", list));
  for (const char *other :
       {"a=1\r\n\r\nb=2\r\nc", "a=1\r\n\r\nb=2\n", "a=1\r\n\r\nb=2", "a=1\r\n\nb=2\r\n", ""})
    EXPECT_FALSE(sharemap::holdsLines(other, list)) << other;
  EXPECT_TRUE(sharemap::holdsLines("", vcl::TStringList()));

  // Taking lines back: true only when writing them gives the same text again.
  struct Row {
    const char *text;
    Lines lines;
    bool same;
  };
  const Row rows[] = {
      {"a=1\r\nb=2\r\n", {"a=1", "b=2"}, true},
      {"a=1\nb=2\r\n", {"a=1", "b=2"}, false},
      {"a=1\r\nb=2", {"a=1", "b=2"}, false},
      {"a=1\r\nx\r\n", {"a=1"}, false},
      {"\r\na=1", {"a=1"}, false}, // a line left out, and none of its bytes missed
      {"", {}, true},
  };
  for (const Row &row : rows) {
    Lines got;
    EXPECT_EQ(sharemap::appendVariableLines(row.text, got), row.same) << row.text;
    EXPECT_EQ(got, row.lines) << row.text;
  }
}

// Where two texts differ, as whole lines: the splice remakes the new text of the old one.
TEST(MapFormat, DiffLinesFindsTheChangedLines) {
  struct Row {
    const char *what;
    std::string before, after;
    std::size_t firstLine, lineCount, offset, length;
    std::string text;
  };
  const Row rows[] = {
      {"nothing", "x=1\r\n", "x=1\r\n", 0, 0, 5, 0, ""},
      // The common suffix must not reach back into the common prefix: "x=1\r\n" ends both.
      {"the last line repeated", "x=1\r\n", "x=1\r\nx=1\r\n", 1, 0, 5, 0, "x=1\r\n"},
      {"the first line repeated", "x=1\r\ny=2\r\n", "x=1\r\nx=1\r\ny=2\r\n", 1, 0, 5, 0, "x=1\r\n"},
      {"a value in the middle", "a=1\r\nb=2\r\nc=3\r\n", "a=1\r\nb=22\r\nc=3\r\n", 1, 1, 5, 5,
       "b=22\r\n"},
      {"the only line removed", "x=1\r\n", "", 0, 1, 0, 5, ""},
  };
  for (const Row &row : rows) {
    const std::size_t lines = sharemap::participantEntries(row.before).size();
    const sharemap::LineSplice splice = sharemap::diffLines(row.before, row.after, lines);
    EXPECT_EQ(splice.firstLine, row.firstLine) << row.what;
    EXPECT_EQ(splice.lineCount, row.lineCount) << row.what;
    EXPECT_EQ(splice.offset, row.offset) << row.what;
    EXPECT_EQ(splice.length, row.length) << row.what;
    EXPECT_EQ(splice.text, row.text) << row.what;
  }
}

// A section read against the text last taken from it: its text ends at its first NUL, wherever the
// bytes that agree end, also across the blocks the comparison takes at once; and the same when the
// text is held in two pieces, split anywhere.
TEST(MapFormat, DiffSectionTakesTheTextUpToItsFirstNul) {
  // 3,000 lines of 7 bytes: 21,000 bytes, more than one block of 16,384; the value of line 2,340
  // (bytes 16,382 to 16,384) spans the block's end.
  constexpr std::size_t kLines = 3000;
  std::string before;
  for (std::size_t i = 0; i < kLines; ++i)
    before += "x=111\r\n";
  const auto changedAt = [&](std::size_t at) {
    std::string section = before;
    section[at] = '2';
    return section + '\0';
  };
  const std::size_t last = before.size() - 7;
  struct Row {
    const char *what;
    std::string section;
    bool found;
    std::size_t firstLine, lineCount, offset, length;
    std::string text;
  };
  const Row rows[] = {
      {"the same text, its NUL in the last byte", before + '\0', true, 0, 0, before.size(), 0, ""},
      {"the same bytes and no NUL: cut", before, false, 0, 0, 0, 0, ""},
      {"the last byte of the first block", changedAt(16383), true, 2340, 1, 16380, 7, "x=121\r\n"},
      {"the first byte of the second block", changedAt(16384), true, 2340, 1, 16380, 7,
       "x=112\r\n"},
      {"a value in the last line", changedAt(last + 2), true, kLines - 1, 1, last, 7, "x=211\r\n"},
      // Shortened in place: the old bytes stay after the new NUL, and the NUL ends the text.
      {"the last line removed in place", before.substr(0, last) + '\0' + "x=111\r\n", true,
       kLines - 1, 1, last, 7, ""},
  };
  // Where a gap can stand: the ends, line starts, inside the changed lines, at the block's end.
  const std::size_t splits[] = {0,     1,     7,     16380,    16382,    16383,
                                16384, 16385, 16387, last - 1, last + 2, before.size()};
  for (const Row &row : rows) {
    const std::optional<sharemap::LineSplice> whole =
        sharemap::diffSection(before, row.section.data(), row.section.size(), kLines);
    for (const std::size_t split : splits) {
      const std::string what = std::string(row.what) + ", split at " + std::to_string(split);
      // Two strings of their own, as a gap leaves them: not one after the other in memory.
      const std::string first = before.substr(0, split), second = before.substr(split);
      const std::optional<sharemap::LineSplice> splice = sharemap::diffSection(
          sharemap::SplitText{first, second}, row.section.data(), row.section.size(), kLines);
      ASSERT_EQ(whole.has_value(), row.found) << row.what;
      ASSERT_EQ(splice.has_value(), row.found) << what;
      if (!splice)
        continue;
      for (const sharemap::LineSplice &s : {*whole, *splice}) {
        EXPECT_EQ(s.firstLine, row.firstLine) << what;
        EXPECT_EQ(s.lineCount, row.lineCount) << what;
        EXPECT_EQ(s.offset, row.offset) << what;
        EXPECT_EQ(s.length, row.length) << what;
        EXPECT_EQ(s.text, row.text) << what;
      }
    }
  }
}

// Lines of many lengths, a change anywhere, the text split anywhere: the same splice as from the
// text in one piece.
TEST(MapFormat, DiffSectionOfATextInTwoPiecesIsThatOfTheWhole) {
  std::string before;
  for (int i = 0; i < 40; ++i)
    before +=
        "v" + std::to_string(i) + "=" + std::string(static_cast<std::size_t>(i % 9), 'x') + "\r\n";
  const std::size_t lines = 40;
  const std::string sections[] = {
      before,
      "v0=changed\r\n" + before.substr(4),
      before.substr(0, 100) + "new=1\r\n" + before.substr(100),
      before.substr(0, before.size() - 12) + "v39=longer than before\r\n",
      before.substr(0, 50) + before.substr(120),
  };
  for (const std::string &text : sections) {
    const std::string section = text + '\0';
    const std::optional<sharemap::LineSplice> whole =
        sharemap::diffSection(before, section.data(), section.size(), lines);
    ASSERT_TRUE(whole.has_value());
    for (std::size_t split = 0; split <= before.size(); ++split) {
      const std::string first = before.substr(0, split), second = before.substr(split);
      const std::optional<sharemap::LineSplice> splice = sharemap::diffSection(
          sharemap::SplitText{first, second}, section.data(), section.size(), lines);
      ASSERT_TRUE(splice.has_value()) << split;
      EXPECT_EQ(splice->firstLine, whole->firstLine) << split;
      EXPECT_EQ(splice->lineCount, whole->lineCount) << split;
      EXPECT_EQ(splice->offset, whole->offset) << split;
      EXPECT_EQ(splice->length, whole->length) << split;
      EXPECT_EQ(splice->text, whole->text) << split;
    }
  }
}

TEST(MapFormat, NamesAndValues) {
  struct Row {
    const char *text;
    bool name, value;
  };
  // Names and values differ in one rule: '=' is refused in a name, since a line is split at its
  // first '='. CR and LF would break the line and are refused in both.
  const Row rows[] = {
      {"a", true, true},      {"", true, true},       {" a b ", true, true}, {"a=b", false, true},
      {"a\rb", false, false}, {"a\nb", false, false}, {"\xff", true, true},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(sharemap::isValidName(row.text), row.name) << row.text;
    EXPECT_EQ(sharemap::isValidValue(row.text), row.value) << row.text;
  }
  EXPECT_THROW(sharemap::checkVariable("a=b", "1"), vcl::Exception);
  EXPECT_THROW(sharemap::checkVariable("a", "1\n"), vcl::Exception);
  EXPECT_NO_THROW(sharemap::checkVariable("a", "=="));
  EXPECT_EQ(sharemap::nameOf("a=b=c"), "a");
  EXPECT_EQ(sharemap::valueOf("a=b=c"), "b=c");
  EXPECT_EQ(sharemap::valueOf("abc"), "");
  // A bare LF also ends an entry, the last needs no break, and "x" is kept: whether an entry names
  // a window is left to windowOf.
  EXPECT_EQ(sharemap::participantEntries("12\r\n7\nx"), (Lines{"12", "7", "x"}));
  EXPECT_EQ(sharemap::windowOf("123"), 123u);
  // Zero stands for no window, so "0" itself counts as none; signs and surrounding spaces are not
  // accepted.
  for (const char *none : {"", "x", "0", "-5", " 7 "})
    EXPECT_EQ(sharemap::windowOf(none), 0u) << none;
}

// The records a reader makes as it takes a text in, whatever the splice: what a comparison of
// the variables before and after would give.
TEST_F(MapTest, AReloadRecordsWhatChanged) {
  using Kind = sharemap::Change::Kind;
  struct Expected {
    Kind kind;
    std::string name, value, old;
  };
  struct Row {
    const char *what;
    Lines before, after;
    std::vector<Expected> changes;
  };
  const Row rows[] = {
      {"nothing", {"a=1"}, {"a=1"}, {}},
      {"new, set and removed, in that order",
       {"a=1", "b=2", "c=3"},
       {"c=3", "d=4", "a=9"},
       {{Kind::New, "d", "4", ""}, {Kind::Set, "a", "9", "1"}, {Kind::Removed, "b", "", "2"}}},
      {"names ignore case: the new spelling is reported with a new value",
       {"Colour=red", "size=1"},
       {"COLOUR=blue", "SIZE=1"},
       {{Kind::Set, "COLOUR", "blue", "red"}}},
      {"the first line of a name counts", {"a=1", "a=2"}, {"a=1", "a=3"}, {}},
      {"removing the first line of a name makes the next one the variable",
       {"a=1", "b=2", "a=3"},
       {"b=2", "a=3"},
       {{Kind::Set, "a", "3", "1"}}},
      {"lines without a name are no variables", {"=1", "x", "k=v"}, {"=2", "y", "", "k=v"}, {}},
      {"an empty value is a value", {"a="}, {"a=1"}, {{Kind::Set, "a", "1", ""}}},
      {"a change in the middle",
       {"a=1", "b=2", "c=3"},
       {"a=1", "b=22", "c=3"},
       {{Kind::Set, "b", "22", "2"}}},
      {"a line added in the middle",
       {"a=1", "c=3"},
       {"a=1", "b=2", "c=3"},
       {{Kind::New, "b", "2", ""}}},
      {"everything", {"a=1"}, {}, {{Kind::Removed, "a", "", "1"}}},
  };
  for (const Row &row : rows) {
    const std::string name = uniqueName("records");
    Participant p(name);
    p.map->Open();
    RawSection raw(name);
    const std::uint32_t sync =
        platform::registerWindowMessage(sharemap::syncMessageName(name).c_str());
    raw.writeAsPeer(sharemap::textOf(row.before));
    platform::postMessage(p.map->OwnerWindow(), sync, 0, 0);
    pump();
    sharemap::ChangeQueue records;
    p.map->ChangeRecords = &records;
    raw.writeAsPeer(sharemap::textOf(row.after));
    platform::postMessage(p.map->OwnerWindow(), sync, 0, 0);
    pump();
    const std::vector<sharemap::Change> got = records.take();
    ASSERT_EQ(got.size(), row.changes.size()) << row.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, row.changes[i].kind) << row.what << " #" << i;
      EXPECT_EQ(got[i].name, row.changes[i].name) << row.what << " #" << i;
      EXPECT_EQ(got[i].value, row.changes[i].value) << row.what << " #" << i;
      EXPECT_EQ(got[i].old, row.changes[i].old) << row.what << " #" << i;
    }
    p.map->ChangeRecords = nullptr;
  }
}

TEST(MapChanges, ParticipantsBeforeAndAfter) {
  // "200" is on both sides and "7" is the own entry, which leaves 30 and x as joined, then 100 as
  // left.
  const std::vector<sharemap::Change> got =
      sharemap::compareParticipants({"100", "200", "7"}, {"200", "30", "7", "x"}, "7");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, sharemap::Change::Kind::Joined);
  EXPECT_EQ(got[0].name, "30");
  EXPECT_EQ(got[0].handle, 30u);
  EXPECT_EQ(got[1].kind, sharemap::Change::Kind::Joined);
  EXPECT_EQ(got[1].name, "x");
  EXPECT_EQ(got[1].handle, 0u) << "an entry that names no window";
  EXPECT_EQ(got[2].kind, sharemap::Change::Kind::Left);
  EXPECT_EQ(got[2].name, "100");
  EXPECT_TRUE(sharemap::compareParticipants({"7"}, {}, "7").empty()) << "the own entry counts not";
}

// The map takes in of each row what every other reader does (quendar's: tests/scenario).
TEST_F(MapTest, TheMapReadsEveryRowAsTheFormatSays) {
  for (const test::FormatRow &row : test::formatRows()) {
    const std::string name = uniqueName("rows");
    Participant p(name, test::kFormatSectionSize);
    p.map->Open();
    RawSection raw(name, test::kFormatSectionSize);
    ASSERT_EQ(raw.view.size(), test::kFormatSectionSize);
    std::memset(raw.view.data(), 0, raw.view.size());
    std::memcpy(raw.view.data(), row.bytes.data(), row.bytes.size());
    const std::uint32_t sync =
        platform::registerWindowMessage(sharemap::syncMessageName(name).c_str());
    platform::postMessage(p.map->OwnerWindow(), sync, 0, 0);
    pump();
    EXPECT_EQ(sharemap::linesOf(p.map->MapStrings()), row.variables) << row.what;
  }
}

} // namespace
