// A receiver stopped while hundreds of participants join and leave: their list announcements, all
// from distinct senders, fill its mailbox, and the write that comes after them must still reach
// it once it runs again.
#include "Tool.h"

#include <atomic>
#include <thread>

namespace {

using namespace scenario;

// Each join and each leave is one announcement from a sender of its own; a mailbox holds 1024.
constexpr int kJoiners = 600;
constexpr int kAtOnce = 8;

TEST(Chaos, AStoppedReceiverEndsOnTheNewestTextAfterAFloodOfJoinsFromDistinctSenders) {
  const std::string map = uniqueName("flood");
  Host receiver("receiver");
  receiver.run("QUENDAR CREATE," + map);
  ASSERT_EQ(runTool({"set", map, "colour", "old"}).status, 0);
  receiver.settle();
  ASSERT_EQ(receiver.value("@QUENDAR(colour)"), "old");

  receiver.suspend();
  // Setting the value the map already holds changes nothing: a join and a leave, no write.
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> joiners;
  for (int i = 0; i < kAtOnce; ++i)
    joiners.emplace_back([&] {
      while (next.fetch_add(1) < kJoiners)
        if (runTool({"set", map, "colour", "old"}).status != 0)
          ++failed;
    });
  for (std::thread &joiner : joiners)
    joiner.join();
  EXPECT_EQ(failed.load(), 0);
  const ToolRun last = runTool({"set", map, "colour", "new"});
  EXPECT_EQ(last.status, 0);
  EXPECT_TRUE(last.err.empty()) << last.err.front();
  receiver.resume();

  receiver.settle();
  EXPECT_EQ(receiver.value("@QUENDAR(colour)"), "new");
  const ToolRun who = runTool({"who", map});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out.size(), 1u) << "every joiner left";
}

} // namespace
