// The map at its limits, with real processes: a receiver stopped while hundreds of participants
// join and leave, and a writer short of descriptors in a map of a hundred participants.
#include "Tool.h"

#include "platform/MessageLoop.h"
#include "platform/Window.h"
#include "sharemap/RkShareMap.h"
#include "vcl/Forms.h"

#include <atomic>
#include <future>
#include <memory>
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

// A writer under `ulimit -n 64` in a map of 100 other participants, each asleep in its message
// loop so that every post must ring it.
TEST(Chaos, AWriterShortOfDescriptorsTellsEveryParticipantOfAHundred) {
  constexpr int kReceivers = 100;
  const std::string map = uniqueName("limit");
  std::promise<platform::WindowHandle> joined;
  std::vector<std::string> seen(kReceivers);
  std::atomic<int> changes{0};
  std::thread receivers([&] {
    std::vector<std::unique_ptr<vcl::TForm>> forms;
    std::vector<TRkShareMap *> maps;
    for (int i = 0; i < kReceivers; ++i) {
      forms.push_back(std::make_unique<vcl::TForm>(nullptr));
      maps.push_back(new TRkShareMap(forms.back().get())); // the form frees it
      maps.back()->OnChange = [&](vcl::TObject *) { ++changes; };
      maps.back()->SetMapName(map);
      maps.back()->Open();
    }
    test::pump();
    changes = 0;
    joined.set_value(forms.front()->Handle());
    platform::QueuedMessage m;
    while (platform::getMessage(m) && m.msg != 0x7FFF)
      platform::dispatchMessage(m);
    for (int i = 0; i < kReceivers; ++i)
      seen[static_cast<std::size_t>(i)] = maps[static_cast<std::size_t>(i)]->GetValue("colour");
  });
  const platform::WindowHandle first = joined.get_future().get();

  platform::Error error;
  platform::ChildProcess writer =
      platform::ChildProcess::spawn({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"",
                                     toolPath(), "set", map, "colour", "red"},
                                    {}, &error);
  ASSERT_TRUE(writer) << error.text();
  writer.closeInput();
  std::string line;
  while (writer.readErrorLine(line, kTimeoutMs))
    ADD_FAILURE() << line;
  EXPECT_EQ(writer.wait(kTimeoutMs), 0);
  // quendar's set is one write, a new variable too: one announcement to each.
  for (int waited = 0; changes.load() < kReceivers && waited < 4000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(platform::postMessage(first, 0x7FFF, 0, 0));
  receivers.join();
  EXPECT_EQ(changes.load(), kReceivers);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "red"), kReceivers);
}

} // namespace
