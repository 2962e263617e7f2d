// Windows and posting: handles, replaceable procedures, ownership by the creating thread, delivery
// within and between processes, dead windows, bursts far beyond the kernel's queue, and a sender
// killed while posting.
#include "tests/support/Harness.h"

#include "platform/MessageLoop.h"
#include "platform/Process.h"
#include "platform/Section.h"
#include "platform/Window.h"

#include <algorithm>
#include <future>
#include <set>
#include <thread>

using namespace platform;

namespace {

// A failed creation is recorded as a test failure and 0 is returned, so the caller runs on with a
// handle that names no window.
WindowHandle newWindow() {
  Error error;
  WindowHandle window = createWindow(WindowParams{0, 0, 100, 100, "test"}, &error);
  EXPECT_NE(window, 0u) << error.text();
  return window;
}

// Waits (up to a minute) for the next message of this thread and takes it.
bool nextMessage(QueuedMessage &message) {
  // The wait only tells that a message is there and peekMessage then removes it. A timeout,
  // another kind of wake or an empty queue after the wake all give false, with no second try.
  return waitForMessageOrInput(nullptr, 60000) == Wake::Message && peekMessage(message);
}

// An object's window procedure that records what it sees and passes it on to the previous one.
struct Recorder {
  WindowHandle window = 0;
  // Has to be set before the first message is dispatched, since method calls through it unchecked.
  // The outer recorder gets it from setWindowProc.
  WindowProc previous = nullptr;
  // Added to what the previous procedure returned, so that the final result shows which recorders
  // a message passed through.
  LResult add = 0;
  std::vector<Message> seen;
  // Static because makeObjectInstance takes a plain function and an object pointer. The pointer
  // comes back as self, so the recorder must outlive the instance made from it.
  static void method(void *self, Message &message) {
    auto *r = static_cast<Recorder *>(self);
    r->seen.push_back(message);
    message.result =
        callWindowProc(r->previous, r->window, message.msg, message.wParam, message.lParam) +
        r->add;
  }
};

constexpr std::uint32_t kQuit = 0x7FFF;

} // namespace

// Prints each message it gets and posts it back to the parent's window with msg + 1.
PLATFORM_CHILD(windowEcho) {
  const auto parent = static_cast<WindowHandle>(std::stoul(args.at(0)));
  struct Echo {
    WindowHandle parent;
    bool quit = false;
    static void method(void *self, Message &m) {
      auto *e = static_cast<Echo *>(self);
      // The stop message is neither printed nor echoed, so the parent has no line or message to
      // collect for it.
      if (m.msg == kQuit) {
        e->quit = true;
        return;
      }
      test::say("got " + std::to_string(m.msg) + " " + std::to_string(m.wParam) + " " +
                std::to_string(m.lParam));
      // The raised number lets the parent tell an echo from the message it sent.
      postMessage(e->parent, m.msg + 1, m.wParam, m.lParam);
    }
  } echo{parent};
  WindowHandle window = createWindow(WindowParams{});
  WindowProc instance = makeObjectInstance(&Echo::method, &echo);
  if (!window || !instance)
    return 1;
  setWindowProc(window, instance);
  // The handle is told only once the procedure is installed, so that whatever the parent posts to
  // it reaches Echo and not the standard procedure.
  test::say(std::to_string(window));
  QueuedMessage message;
  // The flag is tested before getMessage, which would otherwise block for a further message after
  // the stop.
  while (!echo.quit && getMessage(message))
    dispatchMessage(message);
  // The window goes before the instance, because its procedure is that instance until then.
  destroyWindow(window);
  freeObjectInstance(instance);
  return 0;
}

// Writes 1..count into a section, posting the same message after each write, as a map announces.
PLATFORM_CHILD(announce) {
  const auto target = static_cast<WindowHandle>(std::stoul(args.at(0)));
  // The parent has already created the section under this name, with the same size, so both
  // processes map the same memory.
  Section section = Section::createOrOpen(args.at(1), 4096);
  SectionView view = SectionView::map(section);
  if (!view)
    return 1;
  const int count = std::stoi(args.at(2));
  int accepted = 0;
  // The write comes before its post, so a receiver that takes message i reads i or a later value,
  // never an earlier one.
  for (int i = 1; i <= count; ++i) {
    *reinterpret_cast<volatile int *>(view.data()) = i;
    // Counts posts that were accepted, not messages delivered. Equal announcements may reach the
    // receiver as fewer messages.
    accepted += postMessage(target, 0x4321, 7, 0) ? 1 : 0;
  }
  // Printed after the last post, so a parent that has read this line knows that nothing more will
  // be posted.
  test::say("accepted " + std::to_string(accepted));
  return 0;
}

// Posts distinct messages without end, reporting now and then, until killed.
PLATFORM_CHILD(postForever) {
  const auto target = static_cast<WindowHandle>(std::stoul(args.at(0)));
  // The counter travels as wParam, so within one run each value is posted once and a repeated one
  // at the receiver means a double delivery.
  for (WParam i = 0;; ++i) {
    postMessage(target, 0x4322, i, 0);
    // The first report follows the post of 0, and report n follows the post of (n - 1) * 64. After
    // 8 reports at least 449 posts have been tried.
    if (i % 64 == 0)
      test::say(std::to_string(i));
  }
}

TEST(Window, HandlesAreNonZeroSignedPositiveAndNotReused) {
  std::vector<WindowHandle> made{newWindow(), newWindow(), newWindow()};
  for (WindowHandle w : made) {
    EXPECT_NE(w, 0u);
    // The largest signed 32-bit value, so a handle kept in a signed integer stays positive.
    EXPECT_LE(w, 2147483647u);
    EXPECT_TRUE(isWindow(w));
  }
  EXPECT_EQ(std::set<WindowHandle>(made.begin(), made.end()).size(), 3u);
  EXPECT_TRUE(destroyWindow(made[1]));
  EXPECT_FALSE(isWindow(made[1]));
  EXPECT_FALSE(destroyWindow(made[1]));
  const WindowHandle later = newWindow();
  // The list still holds the destroyed made[1], so this also shows that its number was not given
  // out again at once.
  EXPECT_EQ(std::count(made.begin(), made.end(), later), 0);
  EXPECT_FALSE(isWindow(0));
  for (WindowHandle w : {made[0], made[2], later})
    EXPECT_TRUE(destroyWindow(w));
}

TEST(Window, ProcedureIsReplacedAndPassesMessagesOnToThePreviousOne) {
  const WindowHandle window = newWindow();
  const WindowProc standard = getWindowProc(window);
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(callWindowProc(standard, window, 0x400, 1, 2), 0);

  // The chain is built from the inside out: outer calls inner, inner calls standard. Standard
  // returns 0, inner makes it 5 and outer 6. The previous procedure of outer stays null until
  // setWindowProc fills it in below.
  Recorder inner{window, standard, 5, {}}, outer{window, nullptr, 1, {}};
  WindowProc innerProc = makeObjectInstance(&Recorder::method, &inner);
  WindowProc outerProc = makeObjectInstance(&Recorder::method, &outer);
  ASSERT_TRUE(innerProc && outerProc);
  WindowProc replaced = nullptr;
  EXPECT_TRUE(setWindowProc(window, innerProc, &replaced));
  EXPECT_EQ(replaced, standard);
  EXPECT_TRUE(setWindowProc(window, outerProc, &outer.previous));
  EXPECT_EQ(outer.previous, innerProc);
  EXPECT_EQ(getWindowProc(window), outerProc);

  ASSERT_TRUE(postMessage(window, 0x401, 7, -8));
  QueuedMessage message;
  ASSERT_TRUE(nextMessage(message));
  EXPECT_EQ(dispatchMessage(message), 6) << "outer adds 1 to what inner returned";
  ASSERT_EQ(outer.seen.size(), 1u);
  ASSERT_EQ(inner.seen.size(), 1u);
  EXPECT_EQ(inner.seen[0].msg, 0x401u);
  EXPECT_EQ(inner.seen[0].wParam, 7u);
  EXPECT_EQ(inner.seen[0].lParam, -8);

  // Putting the standard procedure back takes both recorders out of the chain at once, whatever
  // the depth.
  EXPECT_TRUE(setWindowProc(window, standard, &replaced));
  EXPECT_EQ(replaced, outerProc);
  EXPECT_TRUE(destroyWindow(window));
  EXPECT_EQ(getWindowProc(window), nullptr);
  Error error;
  // Cleared so that the check after the failing call can show that nothing was written to it.
  replaced = nullptr;
  EXPECT_FALSE(setWindowProc(window, innerProc, &replaced, &error)) << "no such window";
  EXPECT_STRNE(error.call, "");
  EXPECT_NE(error.code, 0);
  EXPECT_EQ(replaced, nullptr) << "left alone on failure";
  // Freed only now that the window is gone and no message can be dispatched through them.
  freeObjectInstance(outerProc);
  freeObjectInstance(innerProc);
}

TEST(Window, BelongsToTheThreadThatCreatedIt) {
  const WindowHandle mine = newWindow();
  std::promise<WindowHandle> made;
  std::promise<void> posted;
  std::vector<QueuedMessage> theirMessages;
  bool destroyedThere = false;
  std::thread other([&] {
    const WindowHandle own = newWindow();
    made.set_value(own);
    // Holds this thread back until both posts are made. Without it takeAll could run too early and
    // find nothing.
    posted.get_future().wait();
    theirMessages = test::takeAll();
    destroyedThere = destroyWindow(own);
  });
  const WindowHandle theirs = made.get_future().get();
  EXPECT_FALSE(destroyWindow(theirs)) << "only its own thread may destroy it";
  EXPECT_TRUE(isWindow(theirs));
  EXPECT_TRUE(postMessage(theirs, 0x410, 1, 0));
  EXPECT_TRUE(postMessage(mine, 0x411, 2, 0));
  posted.set_value();
  // The join also makes theirMessages and destroyedThere readable here without a lock.
  other.join();

  ASSERT_EQ(theirMessages.size(), 1u);
  EXPECT_EQ(theirMessages[0].msg, 0x410u);
  EXPECT_TRUE(destroyedThere);
  // The post to mine was still waiting here, so the other thread's takeAll did not pick it up.
  const std::vector<QueuedMessage> ours = test::takeAll();
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].window, mine);
  EXPECT_EQ(ours[0].msg, 0x411u);
  EXPECT_TRUE(destroyWindow(mine));

  WindowHandle left = 0;
  // The thread ends without destroying its window, which leaves the clean-up to the end of the
  // thread.
  std::thread ends([&] { left = newWindow(); });
  ends.join();
  EXPECT_NE(left, 0u);
  EXPECT_FALSE(isWindow(left)) << "a thread's windows end with it";
  EXPECT_FALSE(postMessage(left, 0x412, 0, 0));
}

TEST(Window, PostsArriveInOrderWithTheirParameters) {
  const WindowHandle window = newWindow();
  // The values sit at the edges of 32 bits: all bits set, -1, and the largest and smallest signed
  // numbers. The smallest is written as a subtraction because 2147483648 does not fit an int.
  const std::vector<QueuedMessage> sent{{window, 0x400, 0, 0},
                                        {window, 0xC001, 0xFFFFFFFFu, -1},
                                        {window, 0x402, 12345, 2147483647},
                                        {window, 0x403, 1, -2147483647 - 1}};
  // Stops the test on a refused post, as getMessage below would otherwise wait for a message that
  // never comes.
  for (const QueuedMessage &m : sent)
    ASSERT_TRUE(postMessage(window, m.msg, m.wParam, m.lParam));
  for (const QueuedMessage &expected : sent) {
    QueuedMessage got;
    ASSERT_TRUE(getMessage(got));
    EXPECT_EQ(got.window, expected.window);
    EXPECT_EQ(got.msg, expected.msg);
    EXPECT_EQ(got.wParam, expected.wParam);
    EXPECT_EQ(got.lParam, expected.lParam);
    EXPECT_EQ(dispatchMessage(got), 0) << "the standard procedure handles nothing";
  }
  QueuedMessage none;
  EXPECT_FALSE(peekMessage(none));
  EXPECT_TRUE(destroyWindow(window));
}

TEST(Window, PostingToAWindowThatIsGoneFailsSilently) {
  const WindowHandle window = newWindow();
  ASSERT_TRUE(destroyWindow(window));
  EXPECT_FALSE(postMessage(window, 0x400, 0, 0));
  EXPECT_FALSE(postMessage(0, 0x400, 0, 0));
  EXPECT_FALSE(postMessage(2147483647, 0x400, 0, 0)) << "a handle never given out";
  EXPECT_FALSE(isWindow(2147483647));
}

TEST(Window, PostingBetweenProcessesBothWays) {
  const WindowHandle mine = newWindow();
  platform::ChildProcess child = test::startChild("windowEcho", {std::to_string(mine)});
  const auto theirs = static_cast<WindowHandle>(std::stoul(test::nextLine(child)));
  EXPECT_TRUE(isWindow(theirs));
  EXPECT_NE(theirs, mine);
  // Its procedure belongs to its own process: replacing it from here is refused (and the echoes
  // below show that it changed nothing).
  Error error;
  // Passes a real procedure, so that the refusal is due to the window's owner and not to a null
  // argument.
  EXPECT_FALSE(setWindowProc(theirs, getWindowProc(mine), nullptr, &error));
  EXPECT_NE(error.code, 0);

  const std::vector<QueuedMessage> sent{
      {theirs, 0x401, 0xFFFFFFFFu, -1}, {theirs, 0xC002, 0, 2147483647}, {theirs, 0x403, 9, 0}};
  // One message at a time: the printed line and the echo are both collected before the next post,
  // so each reply is matched to its own message.
  for (const QueuedMessage &m : sent) {
    ASSERT_TRUE(postMessage(theirs, m.msg, m.wParam, m.lParam));
    EXPECT_EQ(test::nextLine(child), "got " + std::to_string(m.msg) + " " +
                                         std::to_string(m.wParam) + " " + std::to_string(m.lParam));
    QueuedMessage back;
    ASSERT_TRUE(nextMessage(back));
    EXPECT_EQ(back.window, mine);
    EXPECT_EQ(back.msg, m.msg + 1);
    EXPECT_EQ(back.wParam, m.wParam);
    EXPECT_EQ(back.lParam, m.lParam);
  }
  ASSERT_TRUE(postMessage(theirs, kQuit, 0, 0));
  // Exit code 0 shows that the child left its loop and ran through its clean-up.
  EXPECT_EQ(child.wait(60000), 0);
  EXPECT_FALSE(isWindow(theirs));
  EXPECT_FALSE(postMessage(theirs, 0x400, 0, 0));
  EXPECT_TRUE(destroyWindow(mine));
}

TEST(Window, AKilledProcessesWindowIsGoneAndWithItItsOwner) {
  const WindowHandle mine = newWindow();
  platform::ChildProcess child = test::startChild("windowEcho", {std::to_string(mine)});
  const auto theirs = static_cast<WindowHandle>(std::stoul(test::nextLine(child)));
  EXPECT_TRUE(isWindow(theirs));
  const auto pid = static_cast<std::uint32_t>(child.pid());
  EXPECT_EQ(windowProcessId(theirs), pid);
  // The test binary itself runs as the helper (the kernel keeps 15 bytes of its name).
  EXPECT_EQ(processName(pid).rfind("platform_tests", 0), 0u) << processName(pid);
  child.kill();
  // The checks below need the process to have ended, so its end is awaited first.
  child.wait(60000);
  EXPECT_FALSE(isWindow(theirs));
  EXPECT_EQ(windowProcessId(theirs), 0u);
  EXPECT_FALSE(postMessage(theirs, 0x400, 0, 0));
  // Posted again to show that the first failed post leaves the answer unchanged.
  EXPECT_FALSE(postMessage(theirs, 0x400, 0, 0));
  EXPECT_TRUE(destroyWindow(mine));
}

// The guarantee of Window.h: of a burst to a receiver that is not retrieving, at least 1024 posts
// are accepted, and every accepted post arrives exactly once.
TEST(Window, EveryAcceptedPostOfABurstFarLargerThanTheQueueArrives) {
  const WindowHandle window = newWindow();
  std::vector<WParam> accepted;
  // Nothing is retrieved during the loop, so the posts pile up. lParam is the negative of wParam,
  // which would expose a message put together from two posts.
  for (WParam i = 0; i < 5000; ++i)
    if (postMessage(window, 0x420, i, -static_cast<LParam>(i)))
      accepted.push_back(i);
  EXPECT_GE(accepted.size(), 1024u);

  std::vector<WParam> received;
  for (const QueuedMessage &m : test::takeAll()) {
    EXPECT_EQ(m.msg, 0x420u);
    EXPECT_EQ(m.lParam, -static_cast<LParam>(m.wParam));
    received.push_back(m.wParam);
  }
  // Sorted because arrival order is not part of this check. The accepted list is ascending
  // already, so a lost message or a duplicate makes the two lists differ.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, accepted);
  EXPECT_TRUE(destroyWindow(window));
}

// A map's announcements are all the same message: however many of them come, every one is
// accepted, and the receiver handles one after the last write, so it ends with the final state.
TEST(Window, ABurstOfOneAnnouncementFromAnotherProcessEndsWithTheFinalState) {
  constexpr int kPosts = 5000;
  // First the receiver takes nothing until the child is done, then it drains its queue while the
  // child is still posting.
  for (bool loopRuns : {false, true}) {
    SCOPED_TRACE(loopRuns ? "receiver running its loop" : "receiver busy until the end");
    const WindowHandle window = newWindow();
    const std::string name = test::uniqueName("state");
    Section section = Section::createOrOpen(name, 4096);
    SectionView view = SectionView::map(section);
    ASSERT_TRUE(view);
    // Volatile because another process changes the value, so each read must go to the memory.
    auto *state = reinterpret_cast<volatile int *>(view.data());

    platform::ChildProcess child =
        test::startChild("announce", {std::to_string(window), name, std::to_string(kPosts)});
    int received = 0, last = 0;
    std::string done;
    auto handle = [&] {
      QueuedMessage m;
      while (peekMessage(m)) {
        EXPECT_EQ(m.msg, 0x4321u);
        ++received;
        // Read after the message is taken, so the last message, posted after the last write,
        // yields the final value.
        last = *state;
      }
    };
    // A timeout of 0 only looks whether the child's line has come, so the loop keeps handling
    // messages meanwhile.
    while (loopRuns && !child.readLine(done, 0)) {
      // The short limit brings the loop back to look for the child's line even when no message
      // arrives.
      waitForMessageOrInput(nullptr, 10);
      handle();
    }
    if (!loopRuns)
      done = test::nextLine(child);
    EXPECT_EQ(done, "accepted " + std::to_string(kPosts));
    EXPECT_EQ(child.wait(60000), 0);
    // Takes what came after the last round of the loop, or everything if no loop ran. Without it
    // last could stop short of kPosts.
    handle();
    EXPECT_GE(received, 1);
    EXPECT_EQ(last, kPosts);
    EXPECT_TRUE(destroyWindow(window));
  }
}

TEST(KillSafety, ASenderKilledWhilePostingStopsNobody) {
  const WindowHandle window = newWindow();
  // The number of reports read sets how far the sender gets before it is killed. The window is the
  // same in all rounds, so harm done by one kill would show in the next.
  for (int reports : {1, 8, 40}) {
    platform::ChildProcess child = test::startChild("postForever", {std::to_string(window)});
    for (int i = 0; i < reports; ++i)
      test::nextLine(child);
    child.kill();
    child.wait(60000);
    // New for each round, as every child starts counting from 0 again.
    std::set<WParam> seen;
    for (const QueuedMessage &m : test::takeAll()) {
      EXPECT_EQ(m.msg, 0x4322u);
      EXPECT_TRUE(seen.insert(m.wParam).second) << "delivered twice: " << m.wParam;
    }
    EXPECT_FALSE(seen.empty());
  }
  // More than the kernel queue holds, so that this goes through the overflow path too.
  for (WParam i = 0; i < 100; ++i)
    ASSERT_TRUE(postMessage(window, 0x4323, i, 0));
  // An exact count is possible because each round above emptied the queue.
  EXPECT_EQ(test::takeAll().size(), 100u);
  EXPECT_TRUE(destroyWindow(window));
}
