// A program on the C API and a vdshost script as participants of one map: each hears of the
// other's changes, and each lists the other.
#include "Host.h"

#include "quendar/quendar.hpp"

namespace {
using namespace scenario;
constexpr const char *kChanged = "QUENDARCHANGED";

// The records that arrive within the scenario's time limit, up to `count` of them.
std::vector<std::string> records(quendar::Map &map, std::size_t count) {
  std::vector<std::string> lines;
  while (lines.size() < count && map.wait(std::chrono::milliseconds(kTimeoutMs)))
    for (const quendar::Change &c : map.dispatch())
      switch (c.kind) {
      case quendar::Kind::New:
        lines.push_back("new " + c.name + "=" + c.value);
        break;
      case quendar::Kind::Set:
        lines.push_back("set " + c.name + "=" + c.value + " (was " + c.old + ")");
        break;
      case quendar::Kind::Removed:
        lines.push_back("removed " + c.name + " (was " + c.old + ")");
        break;
      case quendar::Kind::Joined:
        lines.push_back("joined");
        break;
      case quendar::Kind::Left:
        lines.push_back("left");
        break;
      }
  return lines;
}

TEST(ApiScenario, AProgramAndAScriptHearEachOther) {
  const std::string name = uniqueName("program");
  Host script("script");
  script.run("QUENDAR CREATE," + name);
  script.run("QUENDAR SETVAR,colour,red");
  quendar::Map program(name);
  EXPECT_EQ(program.get("colour"), std::optional<std::string>("red"));

  // The script's participant list holds the program, the program's the script's process.
  bool listed = false;
  for (const quendar::Participant &p : program.participants())
    listed =
        listed || (p.handle != program.self() && p.pid == static_cast<std::uint32_t>(script.pid()));
  EXPECT_TRUE(listed);

  program.set("size", "large");
  // One write, even for a new variable (a script's SETVAR makes two).
  EXPECT_EQ(countEvents(script.settle(), kChanged), 1);
  EXPECT_EQ(script.value("@QUENDAR(size)"), "large");

  script.run("QUENDAR SETVAR,colour,blue");
  EXPECT_EQ(records(program, 1), std::vector<std::string>{"set colour=blue (was red)"});
  script.run("QUENDAR CLOSE");
  EXPECT_EQ(records(program, 1), std::vector<std::string>{"left"});
  EXPECT_EQ(program.participants().size(), 1u);
}

} // namespace
