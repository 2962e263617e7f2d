// The message loop: dispatching what is queued, one wait for messages and lines of input, as a
// host runs it while it reads its script, and the loop made of the two.
#include "tests/support/Harness.h"

#include "platform/MessageLoop.h"
#include "tests/support/Support.h"

#include <chrono>
#include <climits>
#include <thread>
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

// As a network client in the thread of its windows waits: for a message or its socket. On
// Windows the wait ties the socket to an event, so a byte that is already there when it begins,
// one that comes during it, and one read away before the next wait must each be told right.
TEST(MessageLoop, WaitsForMessagesAndSocketsTogether) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  test::SocketPair sockets;
  ASSERT_TRUE(sockets.connected());
  const int watched[] = {sockets.end(0)};
  EXPECT_EQ(waitForMessageOrDescriptors(watched, 0), Wake::Timeout);
  EXPECT_EQ(waitForMessageOrDescriptors(watched, 50), Wake::Timeout);
  ASSERT_TRUE(postMessage(window, 0x500, 0, 0));
  EXPECT_EQ(waitForMessageOrDescriptors(watched, -1), Wake::Message);
  QueuedMessage taken;
  EXPECT_TRUE(peekMessage(taken));
  ASSERT_TRUE(sockets.send(1, 'x'));
  EXPECT_EQ(waitForMessageOrDescriptors(watched, -1), Wake::Input);
  EXPECT_EQ(waitForMessageOrDescriptors(watched, -1), Wake::Input) << "still there, still told";
  EXPECT_EQ(waitForMessageOrDescriptors({}, 0), Wake::Timeout) << "only what is given is watched";
  char byte = 0;
  ASSERT_TRUE(sockets.receive(0, byte));
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(waitForMessageOrDescriptors(watched, 0), Wake::Timeout) << "read away: not told again";
  // A byte sent while the wait sleeps ends it.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sockets.send(1, 'y');
  });
  EXPECT_EQ(waitForMessageOrDescriptors(watched, 20000), Wake::Input);
  sender.join();
  ASSERT_TRUE(sockets.receive(0, byte));
  sockets.close(1); // a hang-up wakes the wait too, so that the caller sees the end
  EXPECT_EQ(waitForMessageOrDescriptors(watched, 20000), Wake::Input);
  destroyWindow(window);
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

namespace {

// A window whose procedure posts a follow-up of each message to itself (wParam + 1), for its
// first `limit` messages: what a drain of only what had arrived leaves for the next one.
class Reposter {
public:
  explicit Reposter(int limit = INT_MAX) : limit_(limit) {
    window_ = createWindow(WindowParams{});
    instance_ = makeObjectInstance(&Reposter::method, this);
    if (window_)
      setWindowProc(window_, instance_, &standard_);
  }
  ~Reposter() {
    if (window_) {
      setWindowProc(window_, standard_);
      destroyWindow(window_);
    }
    freeObjectInstance(instance_);
  }
  Reposter(const Reposter &) = delete;
  Reposter &operator=(const Reposter &) = delete;

  WindowHandle window() const { return window_; }
  int calls() const { return calls_; }
  // Takes what is left queued without dispatching it: the wParam of each.
  std::vector<WParam> left() {
    std::vector<WParam> params;
    QueuedMessage m;
    while (peekMessage(m))
      params.push_back(m.wParam);
    return params;
  }

private:
  static void method(void *self, Message &m) {
    auto *r = static_cast<Reposter *>(self);
    if (r->calls_++ < r->limit_)
      postMessage(r->window_, m.msg, m.wParam + 1, 0);
  }
  int limit_;
  int calls_ = 0;
  WindowHandle window_ = 0;
  WindowProc instance_ = nullptr;
  WindowProc standard_ = nullptr;
};

} // namespace

TEST(MessageLoop, TheLoopLooksAtStopBeforeEachDrainAndDrainsOnlyWhatHadArrived) {
  // A hundred follow-ups: a drain that took what came while it drained would take them at once.
  Reposter reposter(100);
  ASSERT_NE(reposter.window(), 0u);
  ASSERT_TRUE(postMessage(reposter.window(), 0x610, 0, 0));

  // What a host sees when it takes its line: the messages dispatched before that look.
  std::vector<int> seenAtStop;
  bool waited = false;
  const int dispatched = runMessageLoop(
      [&] {
        seenAtStop.push_back(reposter.calls());
        return seenAtStop.size() == 3;
      },
      [&] {
        waited = true;
        return LoopWait{nullptr, {}, 0};
      });
  EXPECT_EQ(seenAtStop, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(dispatched, 3) << "the turn that stops still drains what had arrived";
  EXPECT_FALSE(waited) << "a turn that dispatched something begins the next at once";
  EXPECT_EQ(reposter.left(), (std::vector<WParam>{3}))
      << "the follow-up of the last drain waits for the next";
}

TEST(MessageLoop, DispatchPendingMessagesTakesOnlyWhatIsQueuedNow) {
  Reposter reposter;
  ASSERT_NE(reposter.window(), 0u);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(postMessage(reposter.window(), 0x600, 0, 0));
  EXPECT_EQ(dispatchPendingMessages(), 3);
  EXPECT_EQ(reposter.calls(), 3);
  EXPECT_EQ(dispatchPendingMessages(), 3);
  EXPECT_EQ(reposter.calls(), 6);
  EXPECT_EQ(reposter.left(), (std::vector<WParam>{2, 2, 2}));
}
