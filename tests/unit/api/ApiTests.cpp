// The C API on one thread: participants of one map (and of two maps) that see each other's
// changes as records, the refusals with their statuses and messages, and the C++ header on top.
#include "tests/unit/api/ApiFixture.h"

#include "quendar/quendar.hpp"

#include <algorithm>
#include <string>

namespace {

using apitest::dispatched;
using apitest::Opened;
using apitest::variables;
using test::uniqueName;
using Lines = std::vector<std::string>;

// Each row pairs a refused call with its status and a fragment of its message. The name `missing`
// serves both the join that finds nothing and the oversized creations, so the last open of it can
// tell whether a refusal left a map behind.
TEST(Api, OpeningRefusesWhatNamesNoMapItMayUse) {
  const std::string missing = uniqueName("missing");
  struct Case {
    const char *name;
    std::uint32_t size;
    quendar_status status;
    std::string message; // a part of it
  };
  // One character over the limit of 245 that the refusal names; the accepted name further down has
  // exactly 245.
  const std::string tooLong(246, 'x');
  const std::string beyond = "2147483647"; // the largest size, named by every refusal of a size
  // The rows keep bare pointers into `missing` and `tooLong`, so both strings must be declared
  // before the table and outlive the loop.
  const Case cases[] = {
      {missing.c_str(), 0, QUENDAR_NOT_FOUND, "no map '" + missing + "'"},
      {"", 4096, QUENDAR_INVALID, "empty"},
      {"a\\b", 4096, QUENDAR_INVALID, "backslash"},
      {tooLong.c_str(), 4096, QUENDAR_INVALID, "245"},
      {nullptr, 4096, QUENDAR_INVALID, "null"},
      {missing.c_str(), QUENDAR_MAX_MAP_SIZE + 1u, QUENDAR_INVALID,
       "2147483648 bytes: the largest size is " + beyond},
      {missing.c_str(), 4294967295u, QUENDAR_INVALID, "the largest size is " + beyond},
  };
  char stale = 0;
  for (const Case &c : cases) {
    // A non-null address that is never dereferenced: had the refused call left the out-parameter
    // alone, the null check below would fail.
    quendar_map *map = reinterpret_cast<quendar_map *>(&stale); // must be cleared
    EXPECT_EQ(quendar_open(c.name, c.size, &map), c.status) << c.message;
    EXPECT_EQ(map, nullptr);
    EXPECT_NE(std::string(quendar_error_message()).find(c.message), std::string::npos)
        << quendar_error_message();
  }
  EXPECT_EQ(quendar_open("x", 4096, nullptr), QUENDAR_INVALID);
  // A map that was refused was not made either.
  quendar_map *map = nullptr;
  // Size 0 only joins, so it cannot make the map itself; the two rows with excessive sizes used
  // this same name.
  EXPECT_EQ(quendar_open(missing.c_str(), 0, &map), QUENDAR_NOT_FOUND);

  // The longest name there may be is a map as any other.
  const std::string longest = uniqueName("longest") + std::string(245, 'n');
  // The cut removes only trailing 'n's: the process id and counter from uniqueName stand near the
  // front, so the shortened name is still unique to this run.
  Opened a(longest.substr(0, 245), 4096);
  ASSERT_EQ(quendar_set(a, "colour", "red"), QUENDAR_OK) << quendar_error_message();
  Opened b(longest.substr(0, 245), 0);
  EXPECT_EQ(variables(b), "colour=red\n");
}

TEST(Api, ParticipantsOnOneThreadHearEachOthersChangesOnceAndNeverTheirOwn) {
  const std::string name = uniqueName("records");
  Opened a(name, 4096);
  ASSERT_EQ(quendar_set(a, "colour", "red"), QUENDAR_OK);
  Opened b(name, 0); // joins: what the map holds is no change to it
  EXPECT_EQ(variables(b), "colour=red\n");
  EXPECT_EQ(dispatched(b), Lines{});
  // Only `a` was there to see the join. Its own write of red yields no record, so the join stands
  // alone in the list.
  EXPECT_EQ(dispatched(a), Lines{"joined " + std::to_string(b.self())});

  // A new variable is two writes, and two announcements: one record all the same.
  ASSERT_EQ(quendar_set(b, "size", "large"), QUENDAR_OK);
  EXPECT_EQ(dispatched(a), Lines{"new size=large"});
  // The different capital still finds the existing variable, which is why `b` gets a "set" with
  // the old value rather than a "new".
  ASSERT_EQ(quendar_set(a, "Colour", "blue"), QUENDAR_OK);
  ASSERT_EQ(quendar_remove(a, "size"), QUENDAR_OK);
  // The name as the writer spelled it.
  EXPECT_EQ(dispatched(b), (Lines{"set Colour=blue (was red)", "removed size (was large)"}));
  // Two values before the other looks: it hears of the newest only.
  ASSERT_EQ(quendar_set(b, "step", "1"), QUENDAR_OK);
  ASSERT_EQ(quendar_set(b, "step", "2"), QUENDAR_OK);
  // `a` never saw step=1, so for it the variable goes from absent to 2: a "new" record, not "set
  // step=2 (was 1)".
  EXPECT_EQ(dispatched(a), Lines{"new step=2"});
  EXPECT_EQ(dispatched(a), Lines{});
  EXPECT_EQ(dispatched(b), Lines{});

  // Opened by hand instead of through Opened, since it has to close in the middle of the test. Its
  // handle is fetched first, because the pointer is of no use after the close.
  quendar_map *c = nullptr;
  ASSERT_EQ(quendar_open(name.c_str(), 0, &c), QUENDAR_OK);
  std::uint32_t joined = 0;
  ASSERT_EQ(quendar_self(c, &joined), QUENDAR_OK);
  EXPECT_EQ(dispatched(b), Lines{"joined " + std::to_string(joined)});
  ASSERT_EQ(quendar_close(c), QUENDAR_OK);
  EXPECT_EQ(dispatched(b), Lines{"left " + std::to_string(joined)});
}

TEST(Api, TwoMapsOnOneThreadKeepTheirRecordsApart) {
  const std::string first = uniqueName("first"), second = uniqueName("second");
  Opened a(first, 4096), b(first, 0), c(second, 4096), d(second, 0);
  // Takes the join records of `b` and `d` out of the way, so that the lists compared below hold
  // nothing but the two writes.
  dispatched(a);
  dispatched(c);
  ASSERT_EQ(quendar_set(b, "x", "1"), QUENDAR_OK);
  ASSERT_EQ(quendar_set(d, "y", "2"), QUENDAR_OK);
  // c's dispatch handles only its own window's messages; a's wait to come is still there.
  EXPECT_EQ(dispatched(c), Lines{"new y=2"});
  EXPECT_EQ(quendar_wait(a, 5000), QUENDAR_OK) << quendar_error_message();
  EXPECT_EQ(dispatched(a), Lines{"new x=1"});
}

TEST(Api, ReadsIgnoreLetterCaseAndSayWhatIsMissing) {
  Opened a(uniqueName("reads"), 4096);
  ASSERT_EQ(quendar_set(a, "Colour", "red"), QUENDAR_OK);
  // The first '=' ends the name, so a value may contain more of them: the line "size=a=b" reads
  // back as size with the value "a=b".
  ASSERT_EQ(quendar_set(a, "size", "a=b"), QUENDAR_OK);
  char *value = nullptr;
  ASSERT_EQ(quendar_get(a, "COLOUR", &value), QUENDAR_OK);
  EXPECT_STREQ(value, "red");
  quendar_free(value);
  // `value` still holds the address just freed, so the null check that follows shows that a failed
  // read resets it.
  EXPECT_EQ(quendar_get(a, "shape", &value), QUENDAR_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_NE(std::string(quendar_error_message()).find("'shape'"), std::string::npos);
  EXPECT_EQ(variables(a), "Colour=red\nsize=a=b\n");
}

TEST(Api, RefusedWritesChangeNothingHereOrForTheOthers) {
  const std::string name = uniqueName("refused");
  // Small enough that a value of 100 characters cannot fit, whether it replaces an existing
  // variable or adds one; the last two rows of the table try both.
  Opened a(name, 64), b(name, 0);
  ASSERT_EQ(quendar_set(a, "colour", "red"), QUENDAR_OK);
  dispatched(a);
  dispatched(b);
  const std::string big(100, 'v');
  struct Case {
    const char *name;
    const char *value;
    quendar_status status;
  };
  const Case cases[] = {
      {"", "x", QUENDAR_INVALID},
      {"a=b", "x", QUENDAR_INVALID},
      {"a\nb", "x", QUENDAR_INVALID},
      {"a", "x\ry", QUENDAR_INVALID},
      {nullptr, "x", QUENDAR_INVALID},
      {"a", nullptr, QUENDAR_INVALID},
      {"colour", big.c_str(), QUENDAR_TOO_LARGE},
      {"other", big.c_str(), QUENDAR_TOO_LARGE},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(quendar_set(a, c.name, c.value), c.status) << (c.name ? c.name : "null");
    EXPECT_NE(std::string(quendar_error_message()), "");
    EXPECT_EQ(variables(a), "colour=red\n") << (c.name ? c.name : "null");
  }
  // The text is still that of the last row's refusal: the successful read of the variables after
  // it did not replace the message.
  EXPECT_NE(std::string(quendar_error_message()).find("'other'"), std::string::npos)
      << quendar_error_message();
  EXPECT_EQ(dispatched(b), Lines{});
  EXPECT_EQ(variables(b), "colour=red\n");
}

TEST(Api, SeveralChangesAreOneWriteAllOrNothing) {
  const std::string name = uniqueName("batch");
  Opened a(name, 64), b(name, 0);
  ASSERT_EQ(quendar_set(a, "keep", "1"), QUENDAR_OK);
  dispatched(a);
  dispatched(b);
  // With "big=" in front this value already takes 64 characters, the whole size of the map, before
  // "keep=2" is counted.
  const std::string big(60, 'v');
  // The valid change comes first on purpose: if entries were applied one by one, keep would
  // already be 2 when "a=b" is refused, and the check for "keep=1" below would fail.
  const char *refusedNames[] = {"keep", "a=b"};
  const char *refusedValues[] = {"2", "x"};
  EXPECT_EQ(quendar_set_many(a, refusedNames, refusedValues, 2), QUENDAR_INVALID);
  const char *validNames[] = {"keep", "other"};
  const char *nullValues[] = {"2", nullptr};
  EXPECT_EQ(quendar_set_many(a, validNames, nullValues, 2), QUENDAR_INVALID);
  // Entries are counted from 0, so the null value beside "other" is the one at 1.
  EXPECT_NE(std::string(quendar_error_message()).find("at 1"), std::string::npos)
      << quendar_error_message();
  EXPECT_EQ(quendar_set_many(a, validNames, nullptr, 2), QUENDAR_INVALID);
  const char *largeNames[] = {"keep", "big"};
  const char *largeValues[] = {"2", big.c_str()};
  EXPECT_EQ(quendar_set_many(a, largeNames, largeValues, 2), QUENDAR_TOO_LARGE);
  EXPECT_NE(std::string(quendar_error_message()).find("2 variables"), std::string::npos)
      << quendar_error_message();
  EXPECT_EQ(variables(a), "keep=1\n");
  EXPECT_EQ(dispatched(b), Lines{});

  // An empty value removes, and a later entry for the same name wins: keep goes, x becomes 1 and
  // then 3 in its first place, y becomes 2. The other participant gets one record per name and
  // never hears of x=1.
  const char *names[] = {"keep", "x", "y", "x"};
  const char *values[] = {"", "1", "2", "3"};
  ASSERT_EQ(quendar_set_many(a, names, values, 4), QUENDAR_OK) << quendar_error_message();
  EXPECT_EQ(variables(a), "x=3\ny=2\n");
  EXPECT_EQ(dispatched(b), (Lines{"new x=3", "new y=2", "removed keep (was 1)"}));
  EXPECT_EQ(dispatched(a), Lines{});
}

// A program that joins without a size may use all of the section the creator made, however
// large: its writes are not held to the default size.
TEST(Api, AJoinerWritesUpToTheSizeTheCreatorChose) {
  const std::string name = uniqueName("large");
  Opened a(name, 98304), b(name, 0); // whole pages, as every system maps them
  const std::string value(50000, 'v');
  EXPECT_EQ(quendar_set(b, "big", value.c_str()), QUENDAR_OK) << quendar_error_message();
  const std::string tooBig(100000, 'v');
  EXPECT_EQ(quendar_set(b, "big", tooBig.c_str()), QUENDAR_TOO_LARGE);
  // The limit reported is the creator's 98304, although `b` passed 0 as its size.
  EXPECT_NE(std::string(quendar_error_message()).find("it holds 98304"), std::string::npos)
      << quendar_error_message();
}

TEST(Api, WaitReturnsOnceARecordIsReadyAndTimesOutOtherwise) {
  const std::string name = uniqueName("wait");
  Opened a(name, 4096), b(name, 0);
  // Without this the join of `b` would count as a ready record, and the waits expected to time out
  // would return at once.
  dispatched(a);
  EXPECT_EQ(quendar_wait(a, 0), QUENDAR_TIMEOUT);
  EXPECT_EQ(quendar_wait(a, 20), QUENDAR_TIMEOUT);
  ASSERT_EQ(quendar_set(b, "colour", "red"), QUENDAR_OK);
  EXPECT_EQ(quendar_wait(a, 5000), QUENDAR_OK) << quendar_error_message();
  // The wait handled the messages; their record waits for the dispatch.
  EXPECT_EQ(quendar_wait(a, 0), QUENDAR_OK);
  EXPECT_EQ(dispatched(a), Lines{"new colour=red"});
  EXPECT_EQ(quendar_wait(a, 0), QUENDAR_TIMEOUT);
}

TEST(Api, AProgramsOwnMessageLoopMayDispatchTheMapsMessages) {
  const std::string name = uniqueName("loop");
  Opened a(name, 4096), b(name, 0);
  dispatched(a);
  ASSERT_EQ(quendar_set(b, "colour", "red"), QUENDAR_OK);
  test::pump(); // the thread's own loop takes every message, the map's among them
  // The queue is already empty here, so a wait that looked only for messages would time out; it
  // has to notice the record that the pumped messages left behind.
  EXPECT_EQ(quendar_wait(a, 0), QUENDAR_OK);
  EXPECT_EQ(dispatched(a), Lines{"new colour=red"});
}

TEST(Api, TheParticipantListNamesEveryoneWithTheirProcess) {
  const std::string name = uniqueName("who");
  Opened a(name, 4096), b(name, 0);
  dispatched(a); // a hears of b's join
  quendar_participant *list = nullptr;
  size_t count = 0;
  ASSERT_EQ(quendar_participants(a, &list, &count), QUENDAR_OK);
  // Must stop the test on failure, as both entries are indexed below.
  ASSERT_EQ(count, 2u);
  std::vector<std::uint32_t> handles{list[0].handle, list[1].handle};
  EXPECT_EQ(list[0].pid, static_cast<std::uint32_t>(test::processId()));
  EXPECT_EQ(list[1].pid, static_cast<std::uint32_t>(test::processId()));
  quendar_free(list);
  // Both sides are sorted, so the test does not depend on the order in which participants are
  // listed.
  std::sort(handles.begin(), handles.end());
  std::vector<std::uint32_t> expected{a.self(), b.self()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handles, expected);
}

TEST(Api, CallsWithoutAMapAreRefused) {
  char *text = nullptr;
  const quendar_change *changes = nullptr;
  size_t count = 0;
  EXPECT_EQ(quendar_variables(nullptr, &text), QUENDAR_INVALID);
  EXPECT_EQ(quendar_set(nullptr, "a", "b"), QUENDAR_INVALID);
  EXPECT_EQ(quendar_dispatch(nullptr, &changes, &count), QUENDAR_INVALID);
  EXPECT_EQ(quendar_wait(nullptr, 0), QUENDAR_INVALID);
  // Closing null succeeds, unlike the other calls; the destructor of Opened passes null when its
  // open failed.
  EXPECT_EQ(quendar_close(nullptr), QUENDAR_OK);
}

TEST(ApiCpp, TheHeaderThrowsTheLibrarysMessageAndGivesOptionals) {
  const std::string name = uniqueName("cpp");
  try {
    quendar::Map missing(name);
    ADD_FAILURE() << "joined a map that does not exist";
  } catch (const quendar::Error &e) {
    EXPECT_EQ(e.status(), QUENDAR_NOT_FOUND);
    EXPECT_EQ(std::string(e.what()), "no map '" + name + "'");
  }
  quendar::Map a(name, 4096);
  quendar::Map b(name);
  a.dispatch();
  b.set("colour", "red");
  // `b` has already written, but `a` reads its own view, which stays as it was until it handles
  // the announcement in the wait below.
  EXPECT_EQ(a.get("colour"), std::optional<std::string>());
  ASSERT_TRUE(a.wait(std::chrono::seconds(5)));
  const std::vector<quendar::Change> changes = a.dispatch();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, quendar::Kind::New);
  EXPECT_EQ(changes[0].name, "colour");
  EXPECT_EQ(changes[0].value, "red");
  EXPECT_EQ(a.get("COLOUR"), std::optional<std::string>("red"));
  EXPECT_EQ(a.variables(), (quendar::Variables{{"colour", "red"}}));
  EXPECT_THROW(a.set("a=b", "x"), quendar::Error);
  // Moved, the map is still the one participant.
  quendar::Map moved = std::move(b);
  // The two are `a` and `moved`: the move neither adds a participant nor makes one leave.
  EXPECT_EQ(moved.participants().size(), 2u);
  moved.close();
  // Either timing passes: if the departure has not arrived, the wait is false and the dispatch is
  // skipped; if the wait says ready, the dispatch must give at least one record.
  EXPECT_FALSE(a.wait(std::chrono::milliseconds(0)) && a.dispatch().empty());
}

} // namespace
