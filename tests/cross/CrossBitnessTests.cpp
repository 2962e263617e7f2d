// A 64-bit program on the C API and the 32-bit vdshost.exe on one map: a change and its event
// both ways, and the participant list as each side sees it. Each step prints what it saw.
#include "Host.h"

#include "quendar/quendar.hpp"

#include <iostream>
#include <map>

namespace {
using namespace scenario;

std::string win32Folder() {
  const std::string host = QUENDAR_WIN32_HOST;
  return host.substr(0, host.find_last_of("/\\"));
}

// `quendar who MAP` of the 32-bit build: its view of the participant list, one line each.
std::vector<std::string> who32(const std::string &map) {
  platform::Error error;
  platform::ChildProcess tool =
      platform::ChildProcess::spawn({win32Folder() + "/quendar.exe", "who", map}, {}, &error);
  EXPECT_TRUE(tool) << error.text();
  std::vector<std::string> lines;
  std::string line;
  while (tool && tool.readLine(line, kTimeoutMs))
    lines.push_back(line);
  EXPECT_EQ(tool.wait(kTimeoutMs), 0);
  return lines;
}

bool mentions(const std::vector<std::string> &lines, const std::string &handle,
              const std::string &pid) {
  for (const std::string &line : lines)
    if (line.find(handle) != std::string::npos && line.find(pid) != std::string::npos)
      return true;
  return false;
}

TEST(CrossBitness, A64BitProgramAndThe32BitHostShareOneMap) {
  static_assert(sizeof(void *) == 8, "the program side of this test is the 64-bit one");
  const std::string name = uniqueName("bitness");
  Host script("vdshost (32-bit)", {}, QUENDAR_WIN32_HOST);
  script.run("QUENDAR CREATE," + name);
  script.run("QUENDAR SETVAR,colour,red");
  std::cout << "32-bit vdshost (pid " << script.pid() << "): created " << name
            << ", set colour=red\n";

  quendar::Map program(name);
  const std::string self = std::to_string(program.self());
  const std::string pid = std::to_string(test::processId());
  std::cout << "64-bit program (pid " << pid << ", handle " << self
            << "): joined, colour=" << program.get("colour").value_or("<none>") << "\n";
  EXPECT_EQ(program.get("colour"), std::optional<std::string>("red"));

  // Program to script: the change, and the script's event for it.
  program.set("size", "large");
  const std::vector<std::string> lines = script.settle();
  const std::string size = script.value("@QUENDAR(size)");
  std::cout << "64-bit program set size=large; 32-bit vdshost printed "
            << countEvents(lines, "QUENDARCHANGED") << " x QUENDARCHANGED, @QUENDAR(size)=" << size
            << "\n";
  EXPECT_EQ(countEvents(lines, "QUENDARCHANGED"), 1);
  EXPECT_EQ(size, "large");

  // Script to program: the change as a record.
  script.run("QUENDAR SETVAR,colour,blue");
  ASSERT_TRUE(program.wait(std::chrono::milliseconds(kTimeoutMs)));
  const std::vector<quendar::Change> changes = program.dispatch();
  ASSERT_EQ(changes.size(), 1u);
  std::cout << "32-bit vdshost set colour=blue; 64-bit program's record: set " << changes[0].name
            << "=" << changes[0].value << " (was " << changes[0].old << ")\n";
  EXPECT_EQ(changes[0].kind, quendar::Kind::Set);
  EXPECT_EQ(changes[0].name, "colour");
  EXPECT_EQ(changes[0].value, "blue");
  EXPECT_EQ(changes[0].old, "red");

  // The participant list on both sides: each names the other with its process.
  bool scriptListed = false;
  std::string scriptHandle;
  for (const quendar::Participant &p : program.participants()) {
    std::cout << "64-bit program's list: handle " << p.handle << " pid " << p.pid << "\n";
    if (p.pid == static_cast<std::uint32_t>(script.pid())) {
      scriptListed = true;
      scriptHandle = std::to_string(p.handle);
    }
  }
  EXPECT_TRUE(scriptListed);
  const std::vector<std::string> listed = who32(name);
  for (const std::string &line : listed)
    std::cout << "32-bit quendar who: " << line << "\n";
  EXPECT_TRUE(mentions(listed, self, pid)) << "the 64-bit program is missing";
  EXPECT_TRUE(mentions(listed, scriptHandle, std::to_string(script.pid())));

  script.run("QUENDAR CLOSE");
  ASSERT_TRUE(program.wait(std::chrono::milliseconds(kTimeoutMs)));
  const std::vector<quendar::Change> left = program.dispatch();
  ASSERT_EQ(left.size(), 1u);
  std::cout << "32-bit vdshost closed; 64-bit program's record: left " << left[0].handle << "\n";
  EXPECT_EQ(left[0].kind, quendar::Kind::Left);
  EXPECT_EQ(std::to_string(left[0].handle), scriptHandle);
}

// Several writes of the 32-bit DLL, each announced with its journal entry, taken in by the 64-bit
// program at once: its variables are the script's, and its records add up to them.
TEST(CrossBitness, The32BitHostsWritesReachA64BitProgramAsTheyAddUp) {
  const std::string name = uniqueName("splices");
  Host script("vdshost (32-bit)", {}, QUENDAR_WIN32_HOST);
  script.run("QUENDAR CREATE," + name);
  for (const char *line : {"QUENDAR SETVAR,a,1", "QUENDAR SETVAR,b,22", "QUENDAR SETVAR,c,333"})
    script.run(line);
  quendar::Map program(name);
  std::map<std::string, std::string> variables;
  for (const auto &[variable, value] : program.variables())
    variables[variable] = value;

  // A shorter value in the middle, a new variable, the first removed, a longer value at the end.
  for (const char *line : {"QUENDAR SETVAR,b,2", "QUENDAR SETVAR,d,4444", "QUENDAR SETVAR,a,",
                           "QUENDAR SETVAR,c,33333"})
    script.run(line);
  script.settle();
  while (program.wait(std::chrono::milliseconds(500)))
    for (const quendar::Change &change : program.dispatch()) {
      if (change.kind == quendar::Kind::Removed)
        variables.erase(change.name);
      else if (change.kind == quendar::Kind::New || change.kind == quendar::Kind::Set)
        variables[change.name] = change.value;
    }
  const std::map<std::string, std::string> expected{{"b", "2"}, {"c", "33333"}, {"d", "4444"}};
  EXPECT_EQ(variables, expected) << "the records, replayed";
  std::map<std::string, std::string> held;
  for (const auto &[variable, value] : program.variables())
    held[variable] = value;
  EXPECT_EQ(held, expected) << "the program's variables";
  EXPECT_EQ(script.value("@QUENDAR(c)"), "33333");
  std::cout << "32-bit vdshost made four writes; the 64-bit program holds b=" << held["b"]
            << " c=" << held["c"] << " d=" << held["d"] << ", its records agreeing\n";
}

} // namespace
