// The shared map with several participants in one process: each has its own form and window,
// and the test runs the message loop between steps, as the host would.
#include "platform/Faults.h"
#include "platform/MessageLoop.h"
#include "platform/Messages.h"
#include "platform/Section.h"
#include "sharemap/MapFormat.h"
#include "sharemap/RkShareMap.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"

#include <gtest/gtest.h>

#include "MapFixture.h"

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {
using namespace maptest;

TEST_F(MapTest, CapacityAndNameRules) {
  struct Row {
    std::size_t textLength; // of the variable text (CR LF included) before MaxSize is written
    std::uint32_t asked;
    std::uint32_t expected;
  };
  const Row rows[] = {
      {0, 10, 32},     // raised to 32
      {0, 4096, 4096}, // equal: unchanged
      {0, 100, 100},   // taken as it is
      {0, 0, 32},      //
      {150, 100, 151}, // raised to the text's length + 1
      {150, 10, 151},  //
      {20, 10, 32},    // raised to length + 1, then to 32
  };
  for (const Row &row : rows) {
    Participant p(uniqueName("cap"));
    if (row.textLength > 0)
      p.map->MapStrings().SetText("a=" + std::string(row.textLength - 4, 'x'));
    ASSERT_EQ(p.map->MapStrings().Text().size(), row.textLength);
    p.map->SetMaxSize(row.asked);
    EXPECT_EQ(p.map->MaxSize(), row.expected) << "asked " << row.asked;
  }

  Participant p(uniqueName("name"));
  const std::string old = p.map->MapName();
  p.map->SetMapName(std::string(246, 'n'));
  EXPECT_EQ(p.map->MapName(), old);
  p.map->SetMapName(std::string(245, 'n'));
  EXPECT_EQ(p.map->MapName(), std::string(245, 'n'));
  p.map->Open(); // a 245-byte name and its suffixes are names like any other
  EXPECT_TRUE(p.map->Active());

  // While open, neither the name nor the size can change.
  p.map->SetMapName("other");
  p.map->SetMaxSize(64);
  EXPECT_EQ(p.map->MapName(), std::string(245, 'n'));
  EXPECT_EQ(p.map->MaxSize(), 4096u);
  EXPECT_EQ(p.map->Version(), "2.00.00.00");
}

TEST_F(MapTest, FirstParticipantWritesItsListAndLaterOnesTakeTheShared) {
  const std::string name = uniqueName("join");
  Participant a(name);
  a.map->SetValue("colour", "red");
  a.map->Open();
  EXPECT_EQ(RawSection(name).text(), "colour=red\r\n");
  EXPECT_EQ(a.changes, 0);
  EXPECT_EQ(a.appListChanges, 1);

  Participant b(name);
  b.map->SetValue("lost", "1"); // local only: replaced by the shared list at Open
  b.map->Open();
  EXPECT_EQ(b.changes, 1);
  EXPECT_EQ(b.map->GetValue("COLOUR"), "red");
  EXPECT_EQ(b.map->GetValue("lost"), "");
  EXPECT_EQ(b.appListChanges, 2); // the reload, then its own entry
  pump();
  EXPECT_EQ(a.appListChanges, 2);
  EXPECT_EQ(a.changes, 0);

  const auto both = sorted({a.entry(), b.entry()});
  EXPECT_EQ(a.appList(), both);
  EXPECT_EQ(b.appList(), both);
  EXPECT_EQ(RawSection(name + "-AppList", 2000).text(), both[0] + "\r\n" + both[1] + "\r\n");

  b.map->Close();
  pump();
  EXPECT_FALSE(b.map->Active());
  EXPECT_EQ(a.appList(), std::vector<std::string>{a.entry()});
  EXPECT_EQ(a.appListChanges, 3);
  // The closed participant keeps its variables and the others' entries.
  EXPECT_EQ(b.map->GetValue("colour"), "red");
  EXPECT_EQ(b.appList(), std::vector<std::string>{a.entry()});
}

TEST_F(MapTest, ChangesReachEveryOtherParticipant) {
  const std::string name = uniqueName("flow");
  Participant a(name), b(name), c(name);
  a.map->SetValue("x", "1");
  for (Participant *p : {&a, &b, &c})
    p->map->Open();
  pump();
  for (Participant *p : {&a, &b, &c})
    p->changes = 0;

  struct Step {
    const char *name;
    const char *value;
    int events; // OnChange in each other participant
  };
  const Step steps[] = {
      {"x", "2", 1},   // a changed variable: one write
      {"y", "new", 2}, // a new one: an empty line first, then the variable
      {"x", "2", 0},   // the same value: no change, nothing written
      {"X", "3", 1},   // the name is found ignoring case; spelled as in the call
      {"y", "", 1},    // removal
  };
  for (const Step &step : steps) {
    a.map->SetValue(step.name, step.value);
    pump();
    EXPECT_EQ(a.changes, 0) << step.name << "=" << step.value;
    EXPECT_EQ(b.changes, step.events) << step.name << "=" << step.value;
    EXPECT_EQ(c.changes, step.events) << step.name << "=" << step.value;
    EXPECT_EQ(b.map->MapStrings().Text(), a.map->MapStrings().Text());
    EXPECT_EQ(c.map->MapStrings().Text(), a.map->MapStrings().Text());
    for (Participant *p : {&a, &b, &c})
      p->changes = 0;
  }
  EXPECT_EQ(c.map->MapStrings().Text(), "X=3\r\n");
}

TEST_F(MapTest, WritersThatHaveNotHeardOfEachOtherLoseNothing) {
  const std::string name = uniqueName("race");
  Participant a(name), b(name), c(name);
  for (Participant *p : {&a, &b, &c})
    p->map->Open();
  pump();
  for (Participant *p : {&a, &b, &c})
    p->changes = 0;
  // Neither b nor c has taken in a's write when it makes its own.
  a.map->SetValue("x", "1");
  b.map->SetValue("y", "2");
  c.map->SetValue("x", "3"); // on the newest text: a change of a's variable, not a new one
  EXPECT_EQ(RawSection(name).text(), "x=3\r\ny=2\r\n");
  pump();
  for (Participant *p : {&a, &b, &c})
    EXPECT_EQ(p->map->MapStrings().Text(), "x=3\r\ny=2\r\n");
  // Every write still reaches every other participant once: a wrote twice, b twice, c once.
  EXPECT_EQ(a.changes, 3);
  EXPECT_EQ(b.changes, 3);
  EXPECT_EQ(c.changes, 4);
}

TEST_F(MapTest, ParticipantListEvents) {
  const std::string name = uniqueName("apps");
  Participant a(name), b(name), c(name);
  a.map->Open();
  b.map->Open();
  pump();
  a.appListChanges = b.appListChanges = 0;
  c.map->Open();
  pump();
  EXPECT_EQ(a.appListChanges, 1);
  EXPECT_EQ(b.appListChanges, 1);
  EXPECT_EQ(c.appListChanges, 2);
  EXPECT_EQ(a.appList(), sorted({a.entry(), b.entry(), c.entry()}));

  c.map->Close();
  pump();
  EXPECT_EQ(a.appListChanges, 2);
  EXPECT_EQ(b.appListChanges, 2);
  EXPECT_EQ(b.appList(), sorted({a.entry(), b.entry()}));

  // A list that already holds the own entry: adding it is no change.
  RawSection apps(name + "-AppList", 2000);
  apps.write(apps.text() + c.entry() + "\r\n");
  a.appListChanges = c.appListChanges = 0;
  c.map->Open();
  pump();
  EXPECT_EQ(c.appListChanges, 1);
  EXPECT_EQ(a.appListChanges, 0);
}

TEST_F(MapTest, TextTooLargeLeavesTheSectionAsItWas) {
  const std::string name = uniqueName("large");
  Participant a(name, 40);
  a.map->SetValue("a", "1");
  a.map->Open();
  Participant b(name);
  b.map->Open();
  pump();

  try {
    a.map->SetValue("a", std::string(40, 'v'));
    FAIL() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_STREQ(e.what(), "Can't write Strings. Strings are too large!");
  }
  EXPECT_EQ(RawSection(name).text(), "a=1\r\n");
  EXPECT_EQ(a.map->GetValue("a"), std::string(40, 'v')); // the local list changed first
  pump();
  EXPECT_EQ(b.changes, 1); // only at its Open: nothing was announced
}

using Batch = std::vector<std::pair<std::string, std::string>>;

// A text and its NUL must fit: a text of exactly MaxSize bytes would put the NUL one byte past
// the section. For a new variable (SetValue) and for a batch, on a small and a default map.
TEST_F(MapTest, ATextOfExactlyMaxSizeBytesIsRefused) {
  for (const std::uint32_t size : {64u, 4096u}) {
    for (const bool batch : {false, true}) {
      for (const std::size_t length : {std::size_t{size} - 1, std::size_t{size}}) {
        const std::string name = uniqueName("exact");
        Participant a(name, size);
        a.map->SetValue("a", "1");
        a.map->Open();
        // "a=1\r\n" is 5 bytes, "b=" and CR LF 4 more: the value makes up the rest.
        const std::string value(length - 9, 'v');
        const std::string what =
            std::to_string(size) + (batch ? " batch " : " new ") + std::to_string(length);
        try {
          if (batch)
            a.map->SetValues(Batch{{"b", value}});
          else
            a.map->SetValue("b", value);
          EXPECT_EQ(length, size - 1u) << what << ": accepted";
          EXPECT_EQ(RawSection(name, size).text(), "a=1\r\nb=" + value + "\r\n") << what;
        } catch (const sharemap::TooLarge &e) {
          EXPECT_EQ(length, size) << what << ": refused";
          EXPECT_EQ(e.needed(), size + 1u) << what;
          EXPECT_EQ(e.capacity(), size) << what;
        }
      }
    }
  }
}

// A batch makes on the list what the same SetValue calls, one after another, would make.
TEST_F(MapTest, BatchMakesWhatTheSameSetValuesMake) {
  struct Row {
    const char *what;
    std::string before;
    Batch batch;
  };
  const Row rows[] = {
      {"set, new, removed", "a=1\r\nb=2\r\nc=3\r\n", {{"b", "20"}, {"d", "4"}, {"a", ""}}},
      {"names ignore case, spelled as in the call", "Colour=red\r\n", {{"COLOUR", "blue"}}},
      {"one name twice: the last wins, in place", "a=1\r\nb=2\r\n", {{"a", "x"}, {"a", "y"}}},
      {"new, then changed, then removed", "a=1\r\n", {{"n", "1"}, {"n", "2"}, {"n", ""}}},
      {"removed, then new again: at the end", "a=1\r\nb=2\r\n", {{"a", ""}, {"a", "3"}}},
      {"a second line of a name counts once the first goes",
       "a=1\r\na=2\r\n",
       {{"a", ""}, {"a", "5"}}},
      {"removing what is not there, the same value", "a=1\r\n", {{"z", ""}, {"a", "1"}}},
      {"values with = and spaces", "k=v\r\n", {{" k", "a=b "}, {"k", "=="}}},
      {"empty batch", "a=1\r\n", {}},
  };
  for (const Row &row : rows) {
    Participant batch(uniqueName("batchrule")), single(uniqueName("batchrule"));
    batch.map->MapStrings().SetText(row.before);
    single.map->MapStrings().SetText(row.before);
    for (const auto &[name, value] : row.batch)
      single.map->SetValue(name, value);
    batch.map->SetValues(row.batch);
    EXPECT_EQ(batch.map->MapStrings().Text(), single.map->MapStrings().Text()) << row.what;

    // The same on an open map, through the section.
    const std::string name = uniqueName("batchopen");
    Participant writer(name), reader(name);
    writer.map->MapStrings().SetText(row.before);
    writer.map->Open();
    reader.map->Open();
    writer.map->SetValues(row.batch);
    pump();
    EXPECT_EQ(writer.map->MapStrings().Text(), single.map->MapStrings().Text()) << row.what;
    EXPECT_EQ(RawSection(name).text(), single.map->MapStrings().Text()) << row.what;
    EXPECT_EQ(reader.map->MapStrings().Text(), single.map->MapStrings().Text()) << row.what;

    // The same with a batch the map takes, and frees before it writes the section.
    const std::string takenName = uniqueName("batchtaken");
    Participant taking(takenName);
    taking.map->MapStrings().SetText(row.before);
    taking.map->Open();
    sharemap::ChangeText given(row.batch);
    taking.map->SetValues(std::move(given));
    EXPECT_TRUE(given.empty()) << row.what;
    EXPECT_EQ(taking.map->MapStrings().Text(), single.map->MapStrings().Text()) << row.what;
    EXPECT_EQ(RawSection(takenName).text(), single.map->MapStrings().Text()) << row.what;
  }
}

TEST_F(MapTest, BatchThatCannotBeMadeChangesNothing) {
  const std::string name = uniqueName("batchfail");
  Participant a(name, 64), b(name), c(name);
  a.map->SetValue("a", "1");
  for (Participant *p : {&a, &b, &c})
    p->map->Open();
  pump();
  b.changes = 0;
  c.map->SetValue("x", "1"); // a has not taken it in when its batch fails
  const std::uint64_t copies = sharemap::textCopies();

  // "a=1\r\nx=1\r\n" is 10 bytes; the batch adds 2 + 48 + 2 and 4 + 2, then the NUL.
  const Batch tooLarge = {{"b", std::string(48, 'v')}, {"c", "12"}};
  try {
    a.map->SetValues(tooLarge);
    FAIL() << "no exception";
  } catch (const sharemap::TooLarge &e) {
    EXPECT_STREQ(e.what(), "Can't write Strings. Strings are too large!");
    EXPECT_EQ(e.needed(), 10u + 52u + 6u + 1u);
    EXPECT_EQ(e.capacity(), 64u);
  }
  const Batch refused = {{"b", "1"}, {"c", "1\n2"}};
  EXPECT_THROW(a.map->SetValues(refused), vcl::Exception);
  const Batch badName = {{"b", "1"}, {"c=d", "1"}};
  EXPECT_THROW(a.map->SetValues(badName), vcl::Exception);

  EXPECT_EQ(sharemap::textCopies(), copies);
  EXPECT_EQ(RawSection(name).text(), "a=1\r\nx=1\r\n");
  EXPECT_EQ(a.map->MapStrings().Text(), "a=1\r\n") << "the list is as it was, not caught up";
  pump();
  EXPECT_EQ(b.changes, 2) << "only c's new variable was announced (twice)";
  EXPECT_EQ(a.map->MapStrings().Text(), "a=1\r\nx=1\r\n");

  // A closed map checks against MaxSize.
  Participant closed(uniqueName("batchclosed"), 32);
  closed.map->SetValue("a", "1");
  try {
    closed.map->SetValues(Batch{{"b", "2"}, {"c", std::string(30, 'v')}});
    FAIL() << "no exception";
  } catch (const sharemap::TooLarge &e) {
    EXPECT_EQ(e.needed(), 5u + 5u + 34u + 1u);
    EXPECT_EQ(e.capacity(), 32u);
  }
  EXPECT_EQ(closed.map->MapStrings().Text(), "a=1\r\n");
  closed.map->SetValues(Batch{{"b", "2"}, {"a", ""}});
  EXPECT_EQ(closed.map->MapStrings().Text(), "b=2\r\n");
}

TEST_F(MapTest, ALargeBatchIsOneWrite) {
  const std::string name = uniqueName("batchbig");
  Participant a(name, 4 << 20), b(name);
  a.map->SetValue("first", "1");
  a.map->Open();
  b.map->Open();
  pump();
  b.changes = 0;
  Batch batch;
  for (int i = 0; i < 100000; ++i)
    batch.emplace_back("name" + std::to_string(i), "value " + std::to_string(i));
  batch.emplace_back("FIRST", ""); // the batch may remove what it did not add
  const std::uint64_t copies = sharemap::textCopies();
  a.map->SetValues(batch);
  EXPECT_EQ(sharemap::textCopies() - copies, 1u);
  pump();
  EXPECT_GE(b.changes, 1);
  ASSERT_EQ(b.map->MapStrings().Count(), 100000);
  EXPECT_EQ(b.map->GetValue("name0"), "value 0");
  EXPECT_EQ(b.map->GetValue("name99999"), "value 99999");
  EXPECT_EQ(b.map->GetValue("first"), "");
  EXPECT_EQ(b.map->MapStrings().Text(), a.map->MapStrings().Text());

  // A batch that changes nothing writes nothing and tells nobody.
  b.changes = 0;
  a.map->SetValues(Batch{{"name5", "value 5"}, {"gone", ""}});
  EXPECT_EQ(sharemap::textCopies() - copies, 1u);
  pump();
  EXPECT_EQ(b.changes, 0);
}

TEST_F(MapTest, AWriteCopiesTheSectionOnce) {
  const std::string name = uniqueName("copies");
  Participant a(name), b(name);
  a.map->Open();
  b.map->Open();
  pump();
  b.changes = 0;
  RawSection raw(name);
  struct Step {
    const char *name;
    const char *value;
    std::uint64_t copies;
    int events;
    const char *text; // the section's afterwards
  };
  const Step steps[] = {
      {"a", "1", 1, 2, "a=1\r\n"}, // a new variable: one copy, still two announcements
      {"b", "2", 1, 2, "a=1\r\nb=2\r\n"},
      {"c", "3", 1, 2, "a=1\r\nb=2\r\nc=3\r\n"},
      {"b", "222", 1, 1, "a=1\r\nb=222\r\nc=3\r\n"},
      {"B", "222", 0, 0, "a=1\r\nb=222\r\nc=3\r\n"},
      {"c", "", 1, 1, "a=1\r\nb=222\r\n"},
      {"a", "", 1, 1, "b=222\r\n"},
      {"d", "4", 1, 2, "b=222\r\nd=4\r\n"},
      {"b", "", 1, 1, "d=4\r\n"},
  };
  for (const Step &step : steps) {
    const std::uint64_t before = sharemap::textCopies();
    a.map->SetValue(step.name, step.value);
    EXPECT_EQ(sharemap::textCopies() - before, step.copies) << step.name << "=" << step.value;
    EXPECT_EQ(raw.text(), step.text) << step.name << "=" << step.value;
    pump();
    EXPECT_EQ(b.changes, step.events) << step.name << "=" << step.value;
    EXPECT_EQ(b.map->MapStrings().Text(), step.text) << step.name << "=" << step.value;
    b.changes = 0;
  }
}

// A reload takes in only the lines that differ from the text it last took in; what it ends with
// must be what a whole load of the new text gives, whatever the change.
TEST_F(MapTest, AReloadEndsAsAWholeLoad) {
  const std::string base = "alpha=1111111111111111\r\nbravo=2222222222222222\r\n"
                           "charlie=3333333333333333\r\ndelta=4444444444444444\r\n"
                           "echo=5555555555555555\r\n";
  auto replaced = [&](const std::string &from, const std::string &to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    const char *what;
    std::string after;
    bool keepsFirst; // the first line is not touched: taken in as a splice
  };
  const Row rows[] = {
      {"the same text", base, true},
      {"a change at the start", replaced("alpha=1", "alpha=9"), false},
      {"a change in the middle", replaced("charlie=3", "charlie=9"), true},
      {"a change at the end", replaced("echo=5", "echo=9"), true},
      {"a line inserted", replaced("charlie=", "new=0\r\ncharlie="), true},
      {"a line inserted first", "first=0\r\n" + base, false},
      {"a line appended", base + "last=0\r\n", true},
      {"a line deleted", replaced("charlie=3333333333333333\r\n", ""), true},
      {"the last line deleted", replaced("echo=5555555555555555\r\n", ""), true},
      {"a value that shrinks", replaced("bravo=2222222222222222", "bravo=2"), true},
      {"a value that grows", replaced("delta=4", "delta=44444444444444444444"), true},
      {"one grows and one shrinks", replaced("bravo=2222", "bravo=2") + "zz=1\r\n", true},
      {"a line that grows at its start", replaced("charlie=", "xcharlie="), true},
      {"a line that shrinks at its start", replaced("charlie=", "harlie="), true},
      {"a line changed to an equal line of another name", replaced("delta=4", "delte=4"), true},
      {"every line", "a=1\r\nb=2\r\n", false},
      {"nothing left", "", false},
      {"damaged lines in the change", replaced("charlie=", "no equals\r\n=x\r\n\r\ncharlie="),
       true},
      {"other breaks in the change", replaced("charlie=3333333333333333\r\n", "c=1\nd=2\rf=3\n\r"),
       true},
      {"a CR LF broken in two", replaced("charlie=3333333333333333\r\n", "charlie=3\r\r\n"), true},
      {"no break at the end", base + "tail=1", true},
      {"an empty line left out as long as the missing break",
       replaced("charlie=", "\r\ncharlie=") + "tail=1", true},
  };
  for (const Row &row : rows) {
    const std::string name = uniqueName("reload");
    Participant p(name, 512);
    p.map->Open();
    RawSection raw(name, 512);
    const std::uint32_t sync =
        platform::registerWindowMessage(sharemap::syncMessageName(name).c_str());
    auto announce = [&](const std::string &text) {
      raw.writeAsPeer(text);
      platform::postMessage(p.map->OwnerWindow(), sync, 0, 0);
      pump();
    };
    auto whole = [&](const std::string &text) {
      vcl::TStringList list;
      for (const std::string &line : sharemap::variableLines(text, raw.view.size()))
        list.Add(line);
      return list.Text();
    };
    announce(base);
    ASSERT_EQ(p.map->MapStrings().Text(), base);
    const std::uint64_t taken = sharemap::linesTakenIn();
    p.changes = 0;
    announce(row.after);
    EXPECT_EQ(p.map->MapStrings().Text(), whole(row.after)) << row.what;
    EXPECT_EQ(p.changes, 1) << row.what;
    if (row.keepsFirst) {
      // Taken in as a splice: the first line, the same, was neither taken out nor in again.
      const std::uint64_t lines = 5 + static_cast<std::uint64_t>(p.map->MapStrings().Count());
      EXPECT_LT(sharemap::linesTakenIn() - taken, lines) << row.what << ": loaded whole";
    }
    // The text it holds now must be the new one too: the next change is taken in from it.
    const std::string next = row.after + "omega=1\r\n";
    announce(next);
    EXPECT_EQ(p.map->MapStrings().Text(), whole(next)) << row.what << ", then a line more";
    p.map->SetValue("own", "1");
    EXPECT_EQ(raw.text(), whole(next) + "own=1\r\n") << row.what << ", then a write";
  }

  // A text that fills the section without a NUL loses its cut line, and the next clean text is
  // taken in whole.
  const std::string name = uniqueName("reloadcut");
  Participant p(name, 64);
  p.map->Open();
  RawSection raw(name, 64);
  const std::uint32_t sync =
      platform::registerWindowMessage(sharemap::syncMessageName(name).c_str());
  const std::string cut = "a=1\r\nb=" + std::string(raw.view.size(), 'x');
  raw.writeAsPeer(std::string_view(cut).substr(0, raw.view.size())); // a view on Windows is a page
  platform::postMessage(p.map->OwnerWindow(), sync, 0, 0);
  pump();
  EXPECT_EQ(p.map->MapStrings().Text(), "a=1\r\n");
  raw.writeAsPeer("a=1\r\nc=2\r\n");
  platform::postMessage(p.map->OwnerWindow(), sync, 0, 0);
  pump();
  EXPECT_EQ(p.map->MapStrings().Text(), "a=1\r\nc=2\r\n");

  // A line with a break in it, added to the list from outside, is two lines once written: the
  // next reload must not take the list for the text's lines.
  p.map->MapStrings().Add("d=3\ne=4");
  ASSERT_EQ(raw.text(), "a=1\r\nc=2\r\nd=3\ne=4\r\n");
  raw.writeAsPeer("a=1\r\nc=2\r\nd=3\ne=5\r\n");
  platform::postMessage(p.map->OwnerWindow(), sync, 0, 0);
  pump();
  EXPECT_EQ(sharemap::linesOf(p.map->MapStrings()),
            (std::vector<std::string>{"a=1", "c=2", "d=3", "e=5"}));
}

TEST_F(MapTest, NewVariableThatDoesNotFit) {
  // 32 bytes: "a=1234567890123456789012345678\r\n" is 32, one more than fits.
  {
    Participant p(uniqueName("fit1"), 32);
    p.map->SetValue("a", std::string(26, '1')); // 30 bytes with CR LF: fits
    p.map->Open();
    // The empty line alone makes 32 + 1 > 32: the first write fails.
    EXPECT_THROW(p.map->SetValue("b", "2"), vcl::Exception);
    EXPECT_EQ(p.map->MapStrings().Count(), 2);
    EXPECT_EQ(p.map->MapStrings().Strings(1), "");
    EXPECT_EQ(p.map->GetValue("b"), "");
  }
  {
    const std::string name = uniqueName("fit2");
    Participant p(name, 32);
    Participant other(name);
    p.map->Open();
    other.map->Open();
    pump();
    other.changes = 0;
    // The empty line fits, the variable does not: the section ends in the empty line.
    EXPECT_THROW(p.map->SetValue("b", std::string(40, '2')), vcl::Exception);
    EXPECT_EQ(RawSection(name).text(), "\r\n");
    EXPECT_EQ(p.map->GetValue("b"), std::string(40, '2'));
    pump();
    EXPECT_EQ(other.changes, 1);
  }
}

TEST_F(MapTest, DestroyingTheMapLeavesWithoutFiringItsEvents) {
  const std::string name = uniqueName("destroy");
  Participant a(name), b(name);
  a.map->Open();
  b.map->Open();
  pump();
  a.appListChanges = b.appListChanges = 0;
  delete b.map; // on its own, not through its form
  b.map = nullptr;
  EXPECT_EQ(b.appListChanges, 0);
  pump();
  EXPECT_EQ(a.appListChanges, 1);
  EXPECT_EQ(a.appList(), std::vector<std::string>{a.entry()});
}

TEST_F(MapTest, ClosedMapWorksLocallyAndTheNextNewMapGetsIt) {
  const std::string name = uniqueName("closed");
  Participant a(name), b(name);
  a.map->Open();
  b.map->Open();
  a.map->Close();
  a.map->SetValue("later", "1");
  pump();
  EXPECT_EQ(b.changes, 1); // only the one at b's own Open
  EXPECT_EQ(RawSection(name).text(), "");
  a.map->Close(); // closing a closed map does nothing

  b.map->Close(); // the last one: the objects are gone
  a.map->Open();  // a new map: the local lists go in as they are, b's stale entry too
  EXPECT_EQ(RawSection(name).text(), "later=1\r\n");
  EXPECT_EQ(a.appList(), sorted({a.entry(), b.entry()}));
}

TEST_F(MapTest, ChangesMadeDuringAReloadStayLocal) {
  const std::string name = uniqueName("reentrant");
  Participant a(name), b(name);
  a.map->Open();
  b.map->Open();
  pump();
  b.changes = 0;
  int inner = 0;
  b.map->OnChange = [&](vcl::TObject *) {
    ++inner;
    if (inner == 1)
      b.map->SetValue("fromHandler", "1"); // new: fires OnChange twice more, at once
  };
  a.map->SetValue("x", "1"); // a new variable: two announcements
  pump();
  // First announcement: 1 + 2 from the handler; second: 1.
  EXPECT_EQ(inner, 4);
  EXPECT_EQ(RawSection(name).text(), "x=1\r\n");
}

TEST_F(MapTest, AFailingHandlerDoesNotStopTheMap) {
  const std::string name = uniqueName("throw");
  Participant a(name), b(name);
  a.map->Open();
  b.map->Open();
  pump();
  bool fail = true;
  b.map->OnChange = [&](vcl::TObject *) {
    if (fail)
      throw vcl::Exception("handler failed");
  };
  a.map->SetValue("x", "1");
  pump(); // the failures end in the window procedure
  fail = false;
  b.map->SetValue("y", "2"); // a local change again, not part of a reload: written
  EXPECT_EQ(RawSection(name).text(), "x=1\r\ny=2\r\n");
}

// Text that no participant writes, left in the section by a careless or crashed program: it is
// dropped where it is taken in, so the next write succeeds and everyone is on a good text again.
TEST_F(MapTest, DamagedVariableTextIsDroppedWhereItIsTakenIn) {
  struct Row {
    const char *what;
    std::string damage; // fills the whole section (its last byte repeated) when `fill`
    bool fill;
    std::string kept; // what a reload keeps of it
  };
  const Row rows[] = {
      {"no NUL before the end", "a=1\r\nb=", true, "a=1\r\n"},
      {"one line as long as the section", std::string(4096, 'z'), true, ""},
      {"only CR bytes", std::string(4096, '\r'), true, ""},
      {"0xFF bytes", std::string(4096, '\xff'), true, ""},
      {"lines without a name or without =", "=1\r\nx\r\na=1\rb=2\n\r\nc=3", false,
       "a=1\r\nb=2\r\nc=3\r\n"},
  };
  for (const Row &row : rows) {
    const std::string name = uniqueName("damaged");
    Participant a(name), b(name);
    a.map->Open();
    b.map->Open();
    pump();
    RawSection raw(name);
    ASSERT_EQ(raw.view.size(), 4096u);
    std::string whole = row.damage;
    if (row.fill)
      whole.resize(raw.view.size(), row.damage.back());
    raw.writeAsPeer(whole);
    const std::uint32_t sync = platform::registerWindowMessage((name + "Synch-Now").c_str());
    platform::postMessage(b.map->OwnerWindow(), sync, 0, 0);
    pump();
    vcl::TStringList expected;
    expected.SetText(row.kept);
    EXPECT_EQ(b.map->MapStrings().Text(), expected.Text()) << row.what;

    a.map->SetValue("k", "1"); // a takes in the damaged text too, before it writes
    pump();
    EXPECT_EQ(raw.text(), expected.Text() + "k=1\r\n") << row.what;
    EXPECT_EQ(b.map->MapStrings().Text(), raw.text()) << row.what;
  }
}

TEST_F(MapTest, SettingAutoSynchronizeWritesAtOnce) {
  const std::string name = uniqueName("autosync");
  Participant a(name);
  a.map->Open();
  a.map->SetAutoSynchronize(false);
  a.map->SetValue("k", "v");
  EXPECT_EQ(RawSection(name).text(), "");
  a.map->SetAutoSynchronize(true);
  EXPECT_EQ(RawSection(name).text(), "k=v\r\n");
}

TEST_F(MapTest, RefusesLinesThatCouldNotBeReadBack) {
  Participant p(uniqueName("refuse"));
  for (const char *bad : {"a=b", "a\rb", "a\nb"})
    EXPECT_THROW(p.map->SetValue(bad, "1"), vcl::Exception) << bad;
  for (const char *bad : {"1\r2", "1\n2"})
    EXPECT_THROW(p.map->SetValue("a", bad), vcl::Exception) << bad;
  EXPECT_EQ(p.map->MapStrings().Count(), 0);
}

TEST_F(MapTest, MapStringsAssignment) {
  Participant p(uniqueName("assign"), 32);
  vcl::TStringList list;
  list.SetText("a=1\r\nb=2\r\n");
  p.map->SetMapStrings(list);
  EXPECT_EQ(p.map->MapStrings().Text(), "a=1\r\nb=2\r\n");
  list.SetText(std::string(40, 'l'));
  EXPECT_THROW(p.map->SetMapStrings(list), vcl::Exception);
  EXPECT_EQ(p.map->MapStrings().Text(), "a=1\r\nb=2\r\n");
}

// Every failure of the table, at its step, and what it leaves held.
TEST_F(MapTest, FailuresOfOpen) {
  struct Row {
    platform::Service service;
    int nth;
    const char *message;
    bool leavesSectionHeld; // Open then refuses until Close releases it
  };
  const Row rows[] = {
      {platform::Service::SectionCreate, 1, "Unable to create file mapping!", false},
      {platform::Service::ViewMap, 1, "Unable to map view of buffer!", true},
      {platform::Service::MessageRegister, 1, "Could not create message!", true},
      {platform::Service::MutexCreate, 1, "Unable to create Mutex!", true},
      {platform::Service::SectionCreate, 2, "Unable to create file mapping!", true},
      {platform::Service::ViewMap, 2, "Unable to map view of buffer!", true},
      {platform::Service::MessageRegister, 2, "Could not create message!", true},
  };
  for (const Row &row : rows) {
    const std::string name = uniqueName("fail");
    auto p = std::make_unique<Participant>(name);
    p->map->SetValue("v", "1");
    platform::failNthCall(row.service, row.nth, 12);
    try {
      p->map->Open();
      ADD_FAILURE() << row.message << ": no exception";
    } catch (const vcl::Exception &e) {
      // The fixed message, then the platform's reason where it gave one.
      const std::string text = e.what();
      EXPECT_EQ(text.rfind(row.message, 0), 0u) << text;
      if (row.service != platform::Service::MessageRegister) {
        EXPECT_NE(text.find(" (12)"), std::string::npos) << text;
      }
    }
    platform::clearFaults();
    EXPECT_FALSE(p->map->Active()) << row.message;
    if (row.leavesSectionHeld) {
      try {
        p->map->Open();
        ADD_FAILURE() << row.message << ": the second Open said nothing";
      } catch (const vcl::Exception &e) {
        EXPECT_STREQ(e.what(),
                     "An earlier opening of the map failed part of the way; close it first");
      }
      EXPECT_FALSE(p->map->Active()) << row.message;
    }
    p->map->Close(); // releases what the failed Open held
    p->map->Open();
    EXPECT_TRUE(p->map->Active()) << row.message;

    // Another participant finds the variable section, held by the second Open.
    Participant other(name);
    other.map->Open();
    EXPECT_EQ(other.changes, 1) << row.message;
    other.map->Close();
    p.reset(); // the destructor releases what the failed Open left held
    Participant fresh(name);
    fresh.map->Open();
    EXPECT_EQ(fresh.changes, 0) << row.message << ": something was left held";
  }
}

TEST_F(MapTest, FailuresOfConstruction) {
  vcl::TComponent notAForm(nullptr);
  try {
    TRkShareMap map(&notAForm);
    FAIL() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_STREQ(e.what(), "Owner must be TForm");
  }
  EXPECT_EQ(notAForm.ComponentCount(), 0);

  vcl::TForm form(nullptr);
  platform::failNthCall(platform::Service::InstanceMake, 1, 8);
  try {
    new TRkShareMap(&form);
    FAIL() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_STREQ(e.what(), "Out of resources");
  }
  EXPECT_EQ(form.ComponentCount(), 0);

  const platform::WindowProc before = platform::getWindowProc(form.Handle());
  platform::failNthCall(platform::Service::WindowSubclass, 1, 5);
  try {
    new TRkShareMap(&form);
    FAIL() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_STREQ(e.what(), "Unable to subclass the window!");
  }
  EXPECT_EQ(form.ComponentCount(), 0);
  EXPECT_EQ(platform::getWindowProc(form.Handle()), before);
}

// A line that is not a handle, put into the participant section by anyone: the next participant
// to write that section drops it under the mutex and says so once; a write that landed and was
// heard reports success.
TEST_F(MapTest, ADamagedParticipantEntryIsDroppedByTheNextWriterAndFailsNoWrite) {
  const std::string name = uniqueName("badentry");
  Participant a(name), b(name);
  a.map->Open();
  b.map->Open();
  pump();
  RawSection apps(name + "-AppList", 2000);
  struct Step {
    const char *what;
    std::function<void()> write;
  };
  const Step steps[] = {
      {"a write of a variable", [&] { a.map->SetValue("k", "1"); }},
      {"a batch",
       [&] {
         a.map->SetValues(std::vector<std::pair<std::string, std::string>>{{"k", "2"}});
       }},
      {"a participant that leaves", [&] { b.map->Close(); }},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    apps.write(" x\r\n" + apps.text() + "not a handle\r\n"); // before and after every handle
    pump();
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(step.write());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "quendar: map '" + name +
                        "': removed 2 line(s) that name no participant "
                        "from the participant list, the first ' x'\n");
    EXPECT_EQ(apps.text().find(" x"), std::string::npos);
    EXPECT_EQ(apps.text().find("not a handle"), std::string::npos);
    pump();
    if (b.map->Active()) {
      EXPECT_EQ(b.map->GetValue("k"), a.map->GetValue("k")) << "heard, though listed after it";
    }
    // Said once: the next write finds the section clean.
    ::testing::internal::CaptureStderr();
    a.map->SetValue("k", std::string(step.what));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(a.appList(), std::vector<std::string>{a.entry()});
  EXPECT_EQ(apps.text(), a.entry() + "\r\n");

  // A joiner drops such a line in the write that adds its own entry, and says so too.
  apps.write(apps.text() + "garbage\r\n");
  Participant c(name);
  ::testing::internal::CaptureStderr();
  c.map->Open();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("the first 'garbage'"),
            std::string::npos);
  EXPECT_EQ(apps.text().find("garbage"), std::string::npos);
  pump();
  a.map->SetValue("k", "3");
  pump();
  EXPECT_EQ(c.map->GetValue("k"), "3");
}

// A participant section without room for one more entry: the joiner hears why, and how many the
// map holds, rather than of variables too large; the others are untouched.
TEST_F(MapTest, AFullParticipantSectionSaysSoToTheJoiner) {
  const std::string name = uniqueName("crowd");
  Participant first(name);
  first.map->Open();
  // Live windows, as many as the section holds beside the first participant's entry.
  std::vector<std::unique_ptr<vcl::TForm>> others;
  std::string text = first.entry() + "\r\n";
  for (;;) {
    auto form = std::make_unique<vcl::TForm>(nullptr);
    const std::string entry = vcl::uintToStr(form->Handle());
    if (text.size() + entry.size() + 2 + 1 > TRkShareMap::kAppListSize)
      break;
    text += entry + "\r\n";
    others.push_back(std::move(form));
  }
  RawSection apps(name + "-AppList", 2000);
  apps.write(text);
  const std::string held = std::to_string(others.size() + 1);

  Participant joiner(name);
  const std::string expected = "The map has no room for another participant: its participant "
                               "list holds " +
                               held + ", in 2000 bytes";
  for (const char *what : {"join", "write"}) {
    try {
      if (std::string(what) == "join")
        joiner.map->Open();
      else
        joiner.map->SetValue("k", "1");
      ADD_FAILURE() << what << ": no exception";
    } catch (const vcl::Exception &e) {
      EXPECT_EQ(e.Message, expected) << what;
    }
  }
  EXPECT_EQ(apps.text(), text) << "the section as it was";
  first.map->SetValue("k", "2"); // the others go on
  EXPECT_EQ(RawSection(name).text(), "k=2\r\n");
}

TEST_F(MapTest, EachWriteReachesEveryoneTheParticipantSectionLists) {
  const std::string name = uniqueName("truth");
  Participant a(name), b(name);
  a.map->Open();
  pump();
  // b's announcement of its join never reaches a, as when a's queue is full.
  platform::failNthCall(platform::Service::MessagePost, 1, 11);
  b.map->Open();
  pump();
  EXPECT_EQ(a.appList(), std::vector<std::string>{a.entry()});
  a.appListChanges = 0;
  a.map->SetValue("k", "1");
  pump();
  EXPECT_EQ(b.map->GetValue("k"), "1");
  EXPECT_EQ(a.appList(), sorted({a.entry(), b.entry()}));
  EXPECT_EQ(a.appListChanges, 1) << "its list changed";

  // A section that lost a's entry gets it back at a's next write, and the others hear of it.
  RawSection apps(name + "-AppList", 2000);
  apps.write(b.entry() + "\r\n");
  a.map->SetValue("k", "2");
  pump();
  const std::vector<std::string> both = sorted({a.entry(), b.entry()});
  EXPECT_EQ(apps.text(), both[0] + "\r\n" + both[1] + "\r\n");
  b.map->SetValue("j", "1");
  pump();
  EXPECT_EQ(a.map->GetValue("j"), "1");
}

TEST_F(MapTest, AWriteThatCouldNotBeDeliveredToSomeoneFailsOnceEveryoneElseWasTold) {
  const std::string name = uniqueName("undelivered");
  Participant a(name), b(name), c(name);
  for (Participant *p : {&a, &b, &c})
    p->map->Open();
  a.map->SetValue("k", "0"); // a change of it is one announcement to each
  pump();
  b.changes = c.changes = 0;
  // The first of a's two posts fails as one short of descriptors does.
  platform::failNthCall(platform::Service::MessagePost, 1, 24);
  try {
    a.map->SetValue("k", "1");
    ADD_FAILURE() << "the write said nothing";
  } catch (const vcl::Exception &e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("The change reached 1 of 2 other participants", 0), 0u) << text;
    EXPECT_NE(text.find(platform::systemMessage(24) + " (24)"), std::string::npos) << text;
  }
  pump();
  EXPECT_EQ(a.map->GetValue("k"), "1") << "the write itself landed";
  EXPECT_EQ(b.changes + c.changes, 1) << "the other one was told all the same";
  a.map->SetValue("k", "2");
  pump();
  EXPECT_EQ(b.map->GetValue("k"), "2");
  EXPECT_EQ(c.map->GetValue("k"), "2");
}

TEST_F(MapTest, DeadParticipantsAreDroppedWhenSomeoneJoins) {
  const std::string name = uniqueName("dead");
  Participant a(name);
  a.map->Open();
  platform::WindowHandle dead = platform::createWindow({});
  ASSERT_NE(dead, 0u);
  ASSERT_TRUE(platform::destroyWindow(dead));
  RawSection apps(name + "-AppList", 2000);
  apps.write(apps.text() + vcl::uintToStr(dead) + "\r\n");

  Participant b(name);
  b.map->Open();
  pump();
  EXPECT_EQ(b.appList(), sorted({a.entry(), b.entry()}));
  EXPECT_EQ(a.appList(), sorted({a.entry(), b.entry()}));
}

TEST_F(MapTest, AFailedLockChangesNothingAndSaysSo) {
  const std::string name = uniqueName("nolock");
  Participant a(name), b(name);
  a.map->Open();
  b.map->Open();
  a.map->SetValue("k", "1");
  pump();
  b.changes = 0;
  platform::failNthCall(platform::Service::MutexWait, 1, 5);
  try {
    a.map->SetValue("k", "2");
    FAIL() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_STREQ(e.what(), "Unable to lock the map!");
  }
  EXPECT_EQ(a.map->GetValue("k"), "1");
  EXPECT_EQ(RawSection(name).text(), "k=1\r\n");
  pump();
  EXPECT_EQ(b.changes, 0);
  a.map->SetValue("k", "3"); // the next lock works again
  pump();
  EXPECT_EQ(b.map->GetValue("k"), "3");
}

// A caller's patience decides how long a wait for the mutex lasts: asked after each slice, and
// a "no" fails the write with the map's message, changing nothing.
TEST_F(MapTest, ACallersPatienceBoundsTheWaitForTheMutex) {
  const std::string name = uniqueName("patience");
  Participant a(name);
  a.map->Open();
  a.map->SetValue("k", "1");
  std::promise<void> owned, letGo;
  std::thread holder([&] {
    platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(sharemap::mutexName(name));
    ASSERT_EQ(mutex.wait(), platform::WaitResult::Acquired);
    owned.set_value();
    letGo.get_future().wait();
    mutex.release();
  });
  owned.get_future().wait();
  std::vector<std::uint32_t> asked;
  a.map->LockPatience = [&](std::uint32_t waitedMs) {
    asked.push_back(waitedMs);
    return waitedMs < 3 * TRkShareMap::kLockSliceMs;
  };
  try {
    a.map->SetValue("k", "2");
    ADD_FAILURE() << "no exception";
  } catch (const vcl::Exception &e) {
    EXPECT_EQ(e.Message, "Unable to lock the map!");
  }
  const std::uint32_t slice = TRkShareMap::kLockSliceMs;
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{slice, 2 * slice, 3 * slice}));
  EXPECT_EQ(a.map->GetValue("k"), "1");
  letGo.set_value();
  holder.join();
  a.map->SetValue("k", "3"); // a free mutex is taken at once: patience is not asked
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(RawSection(name).text(), "k=3\r\n");
}

TEST_F(MapTest, DestructionWaitsForTheMutexOnlySoLong) {
  const std::string name = uniqueName("unload");
  Participant a(name);
  auto b = std::make_unique<Participant>(name);
  a.map->Open();
  b->map->Open();
  pump();
  const std::string gone = b->entry();

  // Another thread owns the mutex, as a stopped participant would, until told to let go.
  std::promise<void> owned, letGo;
  std::thread holder([&] {
    platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(name + ".Mtx");
    ASSERT_EQ(mutex.wait(), platform::WaitResult::Acquired);
    owned.set_value();
    letGo.get_future().wait();
    mutex.release();
  });
  owned.get_future().wait();
  b.reset(); // returns after the bound instead of waiting for the holder
  letGo.set_value();
  holder.join();

  RawSection apps(name + "-AppList", 2000);
  EXPECT_NE(apps.text().find(gone), std::string::npos) << "left without rewriting the list";
  Participant c(name);
  c.map->Open();
  EXPECT_EQ(c.appList(), sorted({a.entry(), c.entry()})) << "the next joiner drops the entry";
}

TEST_F(MapTest, WindowProcedurePassesEveryMessageOn) {
  const std::string name = uniqueName("wndproc");
  vcl::TForm form(nullptr);
  std::vector<std::uint32_t> seen;
  auto record = [](void *self, platform::Message &m) {
    static_cast<std::vector<std::uint32_t> *>(self)->push_back(m.msg);
    m.result = 7;
  };
  platform::WindowProc recorder = platform::makeObjectInstance(record, &seen);
  platform::setWindowProc(form.Handle(), recorder);
  {
    auto *map = new TRkShareMap(&form);
    map->SetMapName(name);
    int changes = 0;
    map->OnChange = [&](vcl::TObject *) { ++changes; };
    const std::uint32_t sync = platform::registerWindowMessage((name + "Synch-Now").c_str());
    const std::uint32_t handles = platform::registerWindowMessage((name + "Handles").c_str());
    const platform::WindowHandle window = form.Handle();

    EXPECT_EQ(platform::callWindowProc(platform::getWindowProc(window), window, 0x400, 1, 2), 7);
    for (std::uint32_t msg : {sync, handles})
      platform::callWindowProc(platform::getWindowProc(window), window, msg, 0, 0);
    EXPECT_EQ(changes, 0); // not Active
    map->Open();
    platform::callWindowProc(platform::getWindowProc(window), window, sync, 0, 0);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x400, sync, handles, sync}));
    delete map; // puts the previous procedure back
  }
  EXPECT_EQ(platform::getWindowProc(form.Handle()), recorder);
  platform::freeObjectInstance(recorder);
}

TEST_F(MapTest, LoadedOpensUnlessDesigning) {
  vcl::TForm form(nullptr);
  auto *map = new TRkShareMap(&form);
  map->SetMapName(uniqueName("loaded"));
  map->setDesigning(true);
  map->Loaded();
  EXPECT_FALSE(map->Active());
  map->setDesigning(false);
  map->SetAutoOpen(false);
  map->Loaded();
  EXPECT_FALSE(map->Active());
  map->SetAutoOpen(true);
  map->Loaded();
  EXPECT_TRUE(map->Active());
}

} // namespace
