// The participant core with each front end's options: how it joins (made or not, with which
// capacity), whether its handlers hear the join, and the records it keeps for its front end.
#include "platform/Section.h"
#include "sharemap/Participant.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using sharemap::Joined;
using sharemap::JoinPolicy;
using test::pump;
using test::uniqueName;

// Sizes are whole pages, which Windows rounds a section up to.
TEST(Participant, EachJoinPolicyMakesOrJoinsAsItsFrontEndDoes) {
  struct Row {
    const char *frontEnd;
    JoinPolicy policy;
    std::uint32_t existing; // the size of a map made first by someone else; 0: none
    std::optional<std::uint32_t> size;
    Joined joined;
    std::uint32_t maxSize; // the capacity writes are then checked against
  };
  const Row rows[] = {
      {"script, new map", JoinPolicy::Script, 0, 8192, Joined::Created, 8192},
      {"script, default size", JoinPolicy::Script, 0, std::nullopt, Joined::Created, 4096},
      {"script, joins with its own size", JoinPolicy::Script, 8192, 4096, Joined::Existing, 4096},
      {"program, no map", JoinPolicy::Program, 0, std::nullopt, Joined::Missing, 4096},
      {"program, creates", JoinPolicy::Program, 0, 12288, Joined::Created, 12288},
      {"program, takes the creator's size", JoinPolicy::Program, 12288, std::nullopt,
       Joined::Existing, 12288},
  };
  for (const Row &row : rows) {
    const std::string name = uniqueName("core");
    std::optional<sharemap::Participant> creator;
    if (row.existing) {
      creator.emplace(sharemap::ParticipantOptions{.mapName = name, .maxSize = row.existing});
      creator->join();
    }
    sharemap::Participant p({.mapName = name, .join = row.policy});
    EXPECT_EQ(p.join(row.size), row.joined) << row.frontEnd;
    EXPECT_EQ(p.map().Active(), row.joined != Joined::Missing) << row.frontEnd;
    EXPECT_EQ(p.map().MaxSize(), row.maxSize) << row.frontEnd;
    if (row.joined == Joined::Missing)
      EXPECT_FALSE(platform::Section::openExisting(name)) << row.frontEnd << ": a map was made";
    else
      EXPECT_GE(p.map().AppList().IndexOf(vcl::uintToStr(p.window())), 0) << row.frontEnd;
  }
}

// A script hears of the map it joins; a program's records start from what it joined, so its
// handlers hear only what comes after. Either way, a later change of another is heard once.
TEST(Participant, HandlersHearTheJoinOnlyWhenAsked) {
  for (const bool hearsJoin : {true, false}) {
    const std::string name = uniqueName("hear");
    sharemap::Participant writer({.mapName = name});
    writer.join();
    writer.map().SetValue("a", "1");
    int changes = 0, participants = 0;
    sharemap::Participant p({.mapName = name,
                             .join = JoinPolicy::Program,
                             .onChange = [&] { ++changes; },
                             .onParticipantsChange = [&] { ++participants; },
                             .hearsJoin = hearsJoin});
    p.join();
    pump();
    // Joining a map that exists: the reload of the variables, of the participant list and the own
    // entry added to it.
    EXPECT_EQ(changes, hearsJoin ? 1 : 0) << hearsJoin;
    EXPECT_EQ(participants, hearsJoin ? 2 : 0) << hearsJoin;
    writer.map().SetValue("a", "2");
    pump();
    EXPECT_EQ(changes, hearsJoin ? 2 : 1) << hearsJoin;
    EXPECT_EQ(p.map().GetValue("a"), "2");
    sharemap::Participant third({.mapName = name});
    third.join();
    pump();
    EXPECT_EQ(participants, hearsJoin ? 3 : 1) << hearsJoin;
  }
}

// A program's records start at its join: what the join took in is no record, a change of
// another is one (also when its own write took it in first), its own changes are none.
TEST(Participant, RecordsStartAtTheJoin) {
  const std::string name = uniqueName("records");
  sharemap::Participant writer({.mapName = name});
  writer.join();
  writer.map().SetValue("a", "1");
  sharemap::Participant p({.mapName = name, .join = JoinPolicy::Program, .keepsRecords = true});
  p.join();
  pump();
  EXPECT_TRUE(p.records().empty());
  writer.map().SetValue("a", "2");
  p.map().SetValue("b", "mine");
  pump();
  const std::vector<sharemap::Change> records = p.records().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, sharemap::Change::Kind::Set);
  EXPECT_EQ(records[0].name, "a");
  EXPECT_EQ(records[0].value, "2");
  EXPECT_EQ(records[0].old, "1");
  EXPECT_TRUE(writer.records().empty()) << "kept without being asked to";
}

} // namespace
