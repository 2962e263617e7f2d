// What one change costs the writer and its readers, and the readers of writers with and without
// the journal: each ends with the list that a whole load of the section gives.
#include "platform/Messages.h"
#include "platform/Mutex.h"
#include "sharemap/Changes.h"
#include "sharemap/MapFormat.h"
#include "sharemap/RkShareMap.h"
#include "tests/support/Variables.h"

#include <gtest/gtest.h>

#include "MapFixture.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {
using namespace maptest;
using Batch = std::vector<std::pair<std::string, std::string>>;

// Four participants of one map: a writer with the journal and one without, a reader with it
// and one without.
struct Mixed {
  Mixed(const std::string &name, std::uint32_t size)
      : ours(name, size), plain(name, size), reader(name, size), plainReader(name, size) {
    plain.map->SetHints(false);
    plainReader.map->SetHints(false);
    for (Participant *p : all())
      p->map->Open();
  }
  std::vector<Participant *> all() { return {&ours, &plain, &reader, &plainReader}; }
  Participant ours, plain, reader, plainReader;
};

std::string numbered(const char *format, int i) {
  char text[32];
  std::snprintf(text, sizeof text, format, i);
  return text;
}

TEST_F(MapTest, OneChangeCopiesItsSpliceAndAReaderOfOursComparesNothing) {
  const std::string name = uniqueName("cost");
  constexpr std::uint32_t kSize = 1 << 20;
  Mixed mixed(name, kSize);
  auto &[ours, plain, reader, plainReader] = mixed;
  Batch batch;
  constexpr int kCount = 10000;
  for (int i = 0; i < kCount; ++i)
    batch.emplace_back(numbered("name%05d", i), numbered("value %05d", i));
  ours.map->SetValues(batch);
  pump();
  constexpr std::size_t kLine = 9 + 1 + 11 + 2; // "name00000=value 00000" and CR LF

  struct Row {
    const char *what;
    Participant *writer;
    std::string name, value;
    std::uint64_t bytes;       // copied into the section
    std::uint64_t comparisons; // of the whole text, by the readers
    std::uint64_t lines;       // the readers took out of their lists or into them
  };
  // Each of the three readers takes in the one line that changed, also where the section's
  // whole tail moved.
  const Row rows[] = {
      // The two participants without the journal compare; the reader of ours does not.
      {"the last variable, its length kept", &ours, "name09999", "value X9999", kLine, 2, 6},
      {"one in the middle, its length kept", &ours, "name05000", "value X5000", kLine, 2, 6},
      {"one in the middle, longer", &ours, "name05000", "value XX5000", (kCount - 5000) * kLine + 1,
       2, 6},
      {"a new one: announced twice", &ours, "extra", "1", 9, 4, 3},
      {"the first removed", &ours, "name00000", "", (kCount - 1) * kLine + 1 + 9, 2, 3},
      // Every other participant compares.
      {"a writer without the journal", &plain, "name09999", "value Y9999", kLine, 3, 6},
  };
  for (const Row &row : rows) {
    const std::uint64_t copies = sharemap::textCopies();
    const std::uint64_t bytes = sharemap::textBytesCopied();
    row.writer->map->SetValue(row.name, row.value);
    EXPECT_EQ(sharemap::textCopies() - copies, 1u) << row.what;
    EXPECT_EQ(sharemap::textBytesCopied() - bytes, row.bytes) << row.what;
    const std::uint64_t comparisons = sharemap::wholeTextReads();
    const std::uint64_t lines = sharemap::linesTakenIn();
    pump();
    EXPECT_EQ(sharemap::wholeTextReads() - comparisons, row.comparisons) << row.what;
    EXPECT_EQ(sharemap::linesTakenIn() - lines, row.lines) << row.what;
    const std::vector<std::string> whole =
        sharemap::variableLines(RawSection(name, kSize).text(), kSize);
    for (Participant *p : mixed.all())
      EXPECT_EQ(sharemap::linesOf(p->map->MapStrings()), whole) << row.what;
  }

  // Several writes before the readers look, told of one by one: the reader of ours takes them in
  // from the journal at the first announcement, and compares nothing at the later ones.
  const Batch steps = {{"name00001", "v"},
                       {"name04000", ""},
                       {"late", "1"},
                       {"name07000", "value XXXXXXXX"},
                       {"name00002", "value Z0002"},
                       {"late", "22"}};
  for (const auto &[variable, value] : steps)
    ours.map->SetValue(variable, value);
  const std::uint64_t comparisons = sharemap::wholeTextReads();
  plain.changes = plainReader.changes = reader.changes = 0;
  pump();
  // Each announcement that the two without the journal handled (equal ones may be merged) is one
  // look at the whole text; the reader of ours, told too, adds none.
  EXPECT_GE(reader.changes, 1);
  EXPECT_EQ(sharemap::wholeTextReads() - comparisons,
            static_cast<std::uint64_t>(plain.changes + plainReader.changes));
  const std::vector<std::string> whole =
      sharemap::variableLines(RawSection(name, kSize).text(), kSize);
  for (Participant *p : mixed.all())
    EXPECT_EQ(sharemap::linesOf(p->map->MapStrings()), whole) << "several writes";
}

// A writer looks at the whole text before it writes only when someone else may have written since
// it last read or wrote: where the mutex counts every write, it knows; elsewhere it always looks.
// Whatever it looked at, no write is lost.
TEST_F(MapTest, AWriterLooksAtTheTextOnlyWhenSomeoneElseWroteSince) {
  const std::string name = uniqueName("looks");
  constexpr std::uint32_t kSize = 1 << 16;
  Mixed mixed(name, kSize);
  auto &[ours, plain, reader, plainReader] = mixed;
  pump();
  platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(sharemap::mutexName(name));
  ASSERT_NE(mutex.wait(), platform::WaitResult::Failed);
  const bool counted = mutex.changes().has_value();
  mutex.release();
  const std::uint32_t sync =
      platform::registerWindowMessage(sharemap::syncMessageName(name).c_str());

  struct Step {
    const char *what;
    Participant *writer; // none: a peer that keeps no journal appends a line and announces it
    std::string name, value;
    bool told;           // everyone took in what they were told before the write
    std::uint64_t looks; // the writer's looks at the whole text, where the mutex counts writes
  };
  const Step steps[] = {
      {"ours, after its own write", &ours, "A", "1", true, 0},
      {"ours, before anyone read", &ours, "A", "22", false, 0},
      {"a reader of ours, after it took them in from the journal", &reader, "B", "1", true, 0},
      {"one without the journal, after it compared", &plainReader, "C", "1", true, 0},
      {"one that was not yet told of that write", &plain, "D", "1", false, 1},
      {"a peer", nullptr, "E", "1", true, 0},
      {"ours, not yet told of the peer's write", &ours, "F", "1", false, 1},
      {"a reader of ours, told of writes with entries and without", &reader, "A", "3", true, 0},
  };
  std::map<std::string, std::string> expected =
      test::variablesOf(sharemap::linesOf(ours.map->MapStrings()));
  for (const Step &step : steps) {
    if (step.told)
      pump();
    expected[step.name] = step.value;
    if (!step.writer) {
      RawSection raw(name, kSize);
      raw.writeAsPeer(raw.text() + step.name + "=" + step.value + "\r\n");
      for (Participant *p : mixed.all())
        platform::postMessage(p->map->OwnerWindow(), sync, 0, 0);
      continue;
    }
    const std::uint64_t looks = sharemap::wholeTextReads();
    step.writer->map->SetValue(step.name, step.value);
    EXPECT_EQ(sharemap::wholeTextReads() - looks, counted ? step.looks : 1) << step.what;
    EXPECT_EQ(test::variablesOf(sharemap::variableLines(RawSection(name, kSize).text(), kSize)),
              expected)
        << step.what;
  }
  pump();
  const std::vector<std::string> whole =
      sharemap::variableLines(RawSection(name, kSize).text(), kSize);
  for (Participant *p : mixed.all())
    EXPECT_EQ(sharemap::linesOf(p->map->MapStrings()), whole);
}

// Writers of ours and writers that keep no journal, in every order, several writes between two
// looks of the readers: every participant ends with the list a whole load gives, and the records
// of a reader of ours, replayed, give its variables.
TEST_F(MapTest, ReadersOfMixedWritersEndWithTheWholeLoad) {
  const std::string name = uniqueName("mixed");
  constexpr std::uint32_t kSize = 1 << 16;
  Mixed mixed(name, kSize);
  auto &[ours, plain, reader, plainReader] = mixed;
  pump();
  sharemap::ChangeQueue records;
  reader.map->ChangeRecords = &records;
  std::map<std::string, std::string> replayed =
      test::variablesOf(sharemap::linesOf(reader.map->MapStrings()));

  struct Step {
    Participant *writer; // none: the readers take in what they were told so far
    std::string name, value;
  };
  struct Row {
    const char *what;
    std::vector<Step> steps;
  };
  std::vector<Row> rows = {
      {"ours, one change", {{&ours, "a", "1"}}},
      {"ours, generations that the readers are told of late",
       {{&ours, "b", "2"}, {&ours, "c", "3"}, {&ours, "a", ""}, {&ours, "A", "4"}}},
      {"a writer that posts lParam 0", {{&plain, "d", "4"}}},
      {"ours after one without the journal, lengths kept", {{&plain, "d", "5"}, {&ours, "b", "6"}}},
      {"ours, then one without, then ours, lengths changed",
       {{&ours, "a", "11"}, {&plain, "b", "222"}, {&ours, "c", "3333"}}},
      {"one without, a removal in the middle, then ours",
       {{&plain, "b", ""}, {&ours, "e", "5"}, {&ours, "c", "33"}}},
      // The text shortened by 7 bytes in place: after its NUL stand the old "x=yz", a line of a
      // variable, and the old NUL, where the entry of ours, which kept a length, puts the end.
      {"ours keeps a length, then one without shortens the text in place",
       {{&ours, "s1", "0123456789"},
        {&ours, "s2", "x=yz"},
        {nullptr, {}, {}},
        {&ours, "s1", "9876543210"},
        {&plain, "s1", "987"}}},
  };
  Row wraps{"ours, more writes than the journal holds", {}};
  for (int i = 0; i < 300; ++i)
    wraps.steps.push_back(
        {&ours, numbered("w%d", i % 7), std::string(static_cast<std::size_t>(1 + i % 5), 'x')});
  rows.push_back(wraps);
  Row mixedWraps{"both, more writes than the journal holds", {}};
  for (int i = 0; i < 300; ++i)
    mixedWraps.steps.push_back({i % 3 == 0 ? &plain : &ours, numbered("m%d", i % 11),
                                std::string(static_cast<std::size_t>(1 + i % 4), 'y')});
  rows.push_back(mixedWraps);

  for (const Row &row : rows) {
    for (const Step &step : row.steps)
      if (step.writer)
        step.writer->map->SetValue(step.name, step.value);
      else
        pump();
    pump();
    const std::vector<std::string> whole =
        sharemap::variableLines(RawSection(name, kSize).text(), kSize);
    EXPECT_EQ(sharemap::linesOf(ours.map->MapStrings()), whole) << row.what << ": ours";
    EXPECT_EQ(sharemap::linesOf(plain.map->MapStrings()), whole) << row.what << ": plain";
    EXPECT_EQ(sharemap::linesOf(reader.map->MapStrings()), whole) << row.what << ": reader";
    EXPECT_EQ(sharemap::linesOf(plainReader.map->MapStrings()), whole)
        << row.what << ": plain reader";
    test::replay(replayed, records.take());
    EXPECT_EQ(replayed, test::variablesOf(whole)) << row.what << ": the records";
  }
  reader.map->ChangeRecords = nullptr;
}

} // namespace
