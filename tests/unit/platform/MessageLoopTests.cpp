// The message loop: dispatching what is queued, one wait for messages and lines of input, as a
// host runs it while it reads its script, and the loop made of the two.
#include "tests/support/Harness.h"

#include "platform/MessageLoop.h"

#include <vector>

using namespace platform;

// Reports each wake-up: the messages it took and the whole lines of its standard input.
PLATFORM_CHILD(loopInput) {
  const WindowHandle window = createWindow(WindowParams{});
  if (!window)
    return 1;
  test::say(std::to_string(window));
  test::say(waitForMessageOrInput(nullptr, 0) == Wake::Timeout ? "timeout" : "no timeout");
  std::unique_ptr<LineInput> input = LineInput::standardInput();
  for (;;) {
    const Wake wake = waitForMessageOrInput(input.get(), -1);
    if (wake == Wake::Message) {
      QueuedMessage m;
      while (peekMessage(m))
        test::say("message " + std::to_string(m.msg));
    } else if (wake == Wake::Input) {
      std::string line;
      while (input->takeLine(line))
        test::say("line " + line);
      if (input->atEnd()) {
        test::say("end");
        return 0;
      }
    } else {
      test::say("timed out without a limit");
      return 1;
    }
  }
}

TEST(MessageLoop, WaitsForMessagesAndLinesOfInputTogether) {
  platform::ChildProcess child = test::startChild("loopInput");
  const auto window = static_cast<WindowHandle>(std::stoul(test::nextLine(child)));
  EXPECT_EQ(test::nextLine(child), "timeout");

  ASSERT_TRUE(child.write("hello\n"));
  EXPECT_EQ(test::nextLine(child), "line hello");
  ASSERT_TRUE(postMessage(window, 0x500, 0, 0));
  EXPECT_EQ(test::nextLine(child), "message 1280");
  ASSERT_TRUE(child.write("crlf\r\nsecond\n"));
  EXPECT_EQ(test::nextLine(child), "line crlf");
  EXPECT_EQ(test::nextLine(child), "line second");
  // Half a line is not a line yet: the message comes first, the rest only at the end of input.
  ASSERT_TRUE(child.write("partial"));
  ASSERT_TRUE(postMessage(window, 0x501, 0, 0));
  EXPECT_EQ(test::nextLine(child), "message 1281");
  child.closeInput();
  EXPECT_EQ(test::nextLine(child), "line partial");
  EXPECT_EQ(test::nextLine(child), "end");
  EXPECT_EQ(child.wait(60000), 0);
}

TEST(MessageLoop, TheLoopLooksAtStopBeforeEachDrainAndDrainsOnlyWhatHadArrived) {
  // Each message posts a follow-up to its own window, a hundred times: a drain that took what
  // came while it drained would take them all at once.
  struct Reposter {
    WindowHandle window = 0;
    int calls = 0;
    static void method(void *self, Message &m) {
      auto *r = static_cast<Reposter *>(self);
      if (++r->calls < 100)
        postMessage(r->window, m.msg, 0, 0);
    }
  } reposter;
  reposter.window = createWindow(WindowParams{});
  ASSERT_NE(reposter.window, 0u);
  WindowProc instance = makeObjectInstance(&Reposter::method, &reposter);
  WindowProc standard = nullptr;
  ASSERT_TRUE(setWindowProc(reposter.window, instance, &standard));
  ASSERT_TRUE(postMessage(reposter.window, 0x610, 0, 0));

  // What a host sees when it takes its line: the messages dispatched before that look.
  std::vector<int> seenAtStop;
  bool waited = false;
  const int dispatched = runMessageLoop(
      [&] {
        seenAtStop.push_back(reposter.calls);
        return seenAtStop.size() == 3;
      },
      [&] {
        waited = true;
        return LoopWait{nullptr, {}, 0};
      });
  EXPECT_EQ(seenAtStop, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(dispatched, 3) << "the turn that stops still drains what had arrived";
  EXPECT_FALSE(waited) << "a turn that dispatched something begins the next at once";

  setWindowProc(reposter.window, standard);
  QueuedMessage m;
  EXPECT_TRUE(peekMessage(m)) << "the follow-up of the last drain waits for the next";
  EXPECT_FALSE(peekMessage(m));
  EXPECT_TRUE(destroyWindow(reposter.window));
  freeObjectInstance(instance);
}

TEST(MessageLoop, DispatchPendingMessagesTakesOnlyWhatIsQueuedNow) {
  // Each message posts a follow-up to its own window: those wait for the next call.
  struct Reposter {
    WindowHandle window = 0;
    int calls = 0;
    static void method(void *self, Message &m) {
      auto *r = static_cast<Reposter *>(self);
      ++r->calls;
      postMessage(r->window, m.msg, m.wParam + 1, 0);
    }
  } reposter;
  Error error;
  reposter.window = createWindow(WindowParams{}, &error);
  ASSERT_NE(reposter.window, 0u) << error.text();
  WindowProc instance = makeObjectInstance(&Reposter::method, &reposter);
  WindowProc standard = nullptr;
  ASSERT_TRUE(setWindowProc(reposter.window, instance, &standard));

  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(postMessage(reposter.window, 0x600, 0, 0));
  EXPECT_EQ(dispatchPendingMessages(), 3);
  EXPECT_EQ(reposter.calls, 3);
  EXPECT_EQ(dispatchPendingMessages(), 3);
  EXPECT_EQ(reposter.calls, 6);

  setWindowProc(reposter.window, standard);
  int left = 0;
  QueuedMessage m;
  while (peekMessage(m)) {
    EXPECT_EQ(m.wParam, 2u);
    ++left;
  }
  EXPECT_EQ(left, 3);
  EXPECT_TRUE(destroyWindow(reposter.window));
  freeObjectInstance(instance);
}
