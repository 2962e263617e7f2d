// Several vdshost participants sharing one map: what each script sees when the others set
// variables, join, leave or die.
#include "Host.h"

#include "platform/Section.h"

#include <memory>
#include <thread>

namespace {
using namespace scenario;
constexpr const char *kChanged = "QUENDARCHANGED";

// How many participants the map's participant section lists now.
int participants(const std::string &map) {
  platform::Section section = platform::Section::createOrOpen(map + "-AppList", 2000);
  platform::SectionView view = platform::SectionView::map(section);
  EXPECT_TRUE(view) << "no participant section for " << map;
  if (!view)
    return -1;
  const std::string text(view.data(), strnlen(view.data(), view.size()));
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Three participants on one map; the first one created it with x=1.
struct ThreeHosts {
  explicit ThreeHosts(const std::string &map) : a("a"), b("b"), c("c") {
    a.run("QUENDAR SETVAR,x,1");
    a.run("QUENDAR CREATE," + map);
    for (Host *joiner : {&b, &c}) {
      joiner->send("QUENDAR CREATE," + map);
      const auto lines = joiner->settle();
      EXPECT_EQ(countEvents(lines, kChanged), 1) << joiner->label() << " joining";
      EXPECT_EQ(joiner->value("@QUENDAR(x)"), "1");
    }
  }
  Host a, b, c;
};

TEST(Scenario, EveryOtherParticipantHearsOfEachChange) {
  const std::string map = uniqueName("events");
  ThreeHosts hosts(map);
  struct Step {
    const char *command;
    int events; // in each other participant
    const char *x, *y;
  };
  const Step steps[] = {
      {"QUENDAR SETVAR,x,2", 1, "2", ""},      // a changed variable
      {"QUENDAR SETVAR,y,new", 2, "2", "new"}, // a new one is two changes
      {"QUENDAR SETVAR,y,", 1, "2", ""},       // removed
      {"QUENDAR SETVAR,x,2", 0, "2", ""},      // the same value: nothing
  };
  for (const Step &step : steps) {
    hosts.a.send(step.command);
    EXPECT_EQ(countEvents(hosts.a.settle(), kChanged), 0) << step.command << ": its own change";
    for (Host *other : {&hosts.b, &hosts.c}) {
      EXPECT_EQ(countEvents(other->settle(), kChanged), step.events)
          << other->label() << " after " << step.command;
      EXPECT_EQ(other->value("@QUENDAR(x)"), step.x);
      EXPECT_EQ(other->value("@QUENDAR(Y)"), step.y);
    }
  }
  hosts.b.send("QUENDAR LABEL,Ping");
  EXPECT_EQ(countEvents(hosts.b.settle(), "Ping"), 1);
  EXPECT_EQ(countEvents(hosts.a.settle(), "Ping"), 0);
}

TEST(Scenario, ParticipantListFollowsJoinsAndLeaves) {
  const std::string map = uniqueName("apps");
  auto hosts = std::make_unique<ThreeHosts>(map);
  EXPECT_EQ(participants(map), 3);
  hosts->b.run("QUENDAR CLOSE");
  EXPECT_EQ(participants(map), 2);
  // Closed, b no longer hears of changes; the others still do.
  hosts->a.run("QUENDAR SETVAR,x,after");
  EXPECT_EQ(countEvents(hosts->b.settle(), kChanged), 0);
  EXPECT_EQ(countEvents(hosts->c.settle(), kChanged), 1);
  EXPECT_EQ(hosts->c.exit(), 0); // unloading the extension leaves the map
  EXPECT_EQ(participants(map), 1);
  hosts->b.send("QUENDAR CREATE," + map);
  EXPECT_EQ(countEvents(hosts->b.settle(), kChanged), 1);
  EXPECT_EQ(hosts->b.value("@QUENDAR(x)"), "after");
  EXPECT_EQ(participants(map), 2);
}

TEST(Scenario, ParticipantsJoiningAtOnceAreAllListed) {
  const std::string map = uniqueName("together");
  constexpr int kCount = 6;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < kCount; ++i)
    hosts.push_back(std::make_unique<Host>("h" + std::to_string(i)));
  for (auto &host : hosts)
    host->send("QUENDAR CREATE," + map);
  for (auto &host : hosts)
    host->settle();
  EXPECT_EQ(participants(map), kCount);
  for (auto &host : hosts)
    host->send("QUENDAR CLOSE");
  for (auto &host : hosts)
    host->settle();
  EXPECT_EQ(participants(map), 0); // the last one out removed the map: this opens a new one
}

TEST(Scenario, AKilledParticipantStopsNoOneAndIsDroppedAtTheNextJoin) {
  const std::string map = uniqueName("killed");
  ThreeHosts hosts(map);
  hosts.b.kill();
  hosts.a.run("QUENDAR SETVAR,x,still");
  EXPECT_EQ(hosts.a.value("@ok()"), "1");
  EXPECT_EQ(countEvents(hosts.c.settle(), kChanged), 1);
  EXPECT_EQ(participants(map), 3); // b's entry stays until someone joins
  Host d("d");
  d.send("QUENDAR CREATE," + map);
  EXPECT_EQ(countEvents(d.settle(), kChanged), 1);
  EXPECT_EQ(participants(map), 3); // a, c, d
  hosts.c.run("QUENDAR SETVAR,x,last");
  EXPECT_EQ(d.value("@QUENDAR(x)"), "last");
}

TEST(Scenario, ABurstLargerThanTheQueueEndsOnTheFinalText) {
  const std::string map = uniqueName("burst");
  ThreeHosts hosts(map);
  constexpr int kWrites = 500;
  hosts.b.suspend(); // b takes nothing off its queue until resumed
  std::string script;
  for (int i = 0; i < kWrites; ++i)
    script += "QUENDAR SETVAR,x," + std::to_string(i) + "\n";
  hosts.a.send(script.substr(0, script.size() - 1));
  hosts.a.settle();
  hosts.b.resume();
  const auto lines = hosts.b.settle();
  EXPECT_GE(countEvents(lines, kChanged), 1);
  EXPECT_EQ(hosts.b.value("@QUENDAR(x)"), std::to_string(kWrites - 1));
  EXPECT_EQ(hosts.c.value("@QUENDAR(x)"), std::to_string(kWrites - 1));
  // Nothing is left behind to confuse the next change.
  hosts.a.run("QUENDAR SETVAR,x,after");
  EXPECT_EQ(countEvents(hosts.b.settle(), kChanged), 1);
  EXPECT_EQ(hosts.b.value("@QUENDAR(x)"), "after");
}

// A script that only reads its input and never waits for events, while others write in a loop:
// each of its lines is answered, and it ends with the last value written.
TEST(Scenario, AScriptThatNeverWaitsAnswersEveryLineNextToWritersInALoop) {
  const std::string map = uniqueName("busy");
  Host reader("reader");
  reader.run("QUENDAR CREATE," + map);
  constexpr int kWriters = 4, kWrites = 3000, kProbes = 200;
  std::vector<std::unique_ptr<Host>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<Host>("writer " + std::to_string(w)));
    writers.back()->run("QUENDAR CREATE," + map);
  }
  // Each writer is fed and read on a thread of its own: it prints an event for each change it
  // hears of, and a full pipe would stop it.
  std::vector<std::thread> feeders;
  for (std::size_t w = 0; w < writers.size(); ++w)
    feeders.emplace_back([&, w] {
      std::string script;
      for (int i = 0; i < kWrites; ++i)
        script += "QUENDAR SETVAR,x," + std::to_string(w) + "-" + std::to_string(i) + "\n";
      writers[w]->send(script + "print written");
      writers[w]->until("written");
    });
  for (int probe = 0; probe < kProbes; ++probe) {
    const std::string line = "probe-" + std::to_string(probe);
    reader.send("print " + line);
    for (const std::string &before : reader.until(line))
      EXPECT_EQ(before, std::string("event: ") + kChanged);
  }
  for (std::thread &feeder : feeders)
    feeder.join();
  writers[0]->run("QUENDAR SETVAR,x,final");
  EXPECT_EQ(reader.value("@QUENDAR(x)"), "final");
  // The writers heard of each other's changes: what they printed of it is read, so that they can
  // end.
  for (auto &writer : writers)
    writer->settle();
}

TEST(Scenario, ExitingHostsLeaveTheMap) {
  const std::string map = uniqueName("exit");
  {
    Host a("a");
    a.run("QUENDAR CREATE," + map);
    a.send("exit 3");
    EXPECT_EQ(a.exit(), 3);
  }
  Host b("b");
  b.send("QUENDAR CREATE," + map);
  EXPECT_EQ(countEvents(b.settle(), kChanged), 0); // the map was gone: b made a new one
}

} // namespace
