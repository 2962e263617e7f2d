// Registered messages: one number per name for every process of the session, names equal when
// they differ only in the case of a to z, and 0 for what cannot be registered.
#include "tests/support/Harness.h"

#include "platform/Messages.h"

#include <sstream>

using platform::registerWindowMessage;

PLATFORM_CHILD(registerNames) {
  // Registers its arguments from the last to the first and prints the numbers in argument order.
  std::vector<std::uint32_t> ids(args.size());
  for (std::size_t i = args.size(); i-- > 0;)
    ids[i] = registerWindowMessage(args[i].c_str());
  std::string line;
  for (std::uint32_t id : ids)
    line += std::to_string(id) + " ";
  test::say(line);
  return 0;
}

TEST(RegisteredMessage, SameNameSameNumberIgnoringTheCaseOfAToZ) {
  const std::string name = test::uniqueName("map") + "Synch-Now";
  const std::uint32_t id = registerWindowMessage(name.c_str());
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  EXPECT_EQ(registerWindowMessage(name.c_str()), id);
  std::string upper = name;
  for (char &c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(registerWindowMessage(upper.c_str()), id);

  const std::uint32_t other = registerWindowMessage((name + "x").c_str());
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, id);
}

TEST(RegisteredMessage, EmptyAndOverlongNamesGetZero) {
  EXPECT_EQ(registerWindowMessage(""), 0u);
  EXPECT_EQ(registerWindowMessage(nullptr), 0u);
  std::string longest = test::uniqueName("m");
  longest.resize(255, 'x');
  const std::uint32_t id = registerWindowMessage(longest.c_str());
  EXPECT_NE(id, 0u);
  EXPECT_EQ(registerWindowMessage(longest.c_str()), id);
  EXPECT_EQ(registerWindowMessage((longest + "x").c_str()), 0u);
}

TEST(RegisteredMessage, NumbersAgreeBetweenProcesses) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i)
    names.push_back(test::uniqueName("agreed"));
  // Some known here first, the rest registered first by the child, in another order.
  std::vector<std::uint32_t> mine(names.size());
  for (std::size_t i = 0; i < names.size(); i += 2)
    mine[i] = registerWindowMessage(names[i].c_str());
  platform::ChildProcess child = test::startChild("registerNames", names);
  const std::string line = test::nextLine(child);
  EXPECT_EQ(child.wait(60000), 0);
  for (std::size_t i = 1; i < names.size(); i += 2)
    mine[i] = registerWindowMessage(names[i].c_str());

  std::istringstream theirs(line);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::uint32_t id = 0;
    theirs >> id;
    EXPECT_NE(mine[i], 0u);
    EXPECT_EQ(id, mine[i]) << names[i];
  }
}
