// The POSIX mailboxes: posting to an awake receiver without a system call, merging runs of equal
// announcements, posters killed in the middle of a push, full rings, the files of dead windows,
// and mailbox bytes written by someone else.
#include "tests/support/Harness.h"

#include "platform/Faults.h"
#include "platform/MessageLoop.h"
#include "platform/Section.h"
#include "platform/Window.h"
#include "platform/posix/Mailbox.h"
#include "platform/posix/Session.h"
#include "platform/posix/ThreadState.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

constexpr std::uint32_t kAnnouncement = 0xC123; // in the range of registered messages
// As a map posts its announcements: two equal ones pending are heard one by one, more are merged.
const PostOptions kMergeable{.mergeAfter = 2};
constexpr std::uint32_t kQuit = 0x7FFF;

std::string sessionFile(char kind, WindowHandle window) {
  return posix::session()->path() + "/" + kind + "." + std::to_string(window);
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

WindowHandle toHandle(const std::string &text) {
  return static_cast<WindowHandle>(std::stoul(text));
}

// System calls that the calling thread makes from here on (other than writes to standard output,
// exit and returning from the handler) are not made but counted, with the number of the last one.
std::atomic<int> trapped{0};
std::atomic<int> lastTrapped{0};

void onTrappedCall(int, siginfo_t *info, void *) {
  trapped.fetch_add(1);
  lastTrapped.store(info->si_syscall);
}

bool trapSystemCalls() {
  struct sigaction action = {};
  action.sa_sigaction = onTrappedCall;
  action.sa_flags = SA_SIGINFO;
  if (::sigaction(SIGSYS, &action, nullptr) != 0)
    return false;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// Posts to the parent's window (awake: it is not waiting) and to a window of its own thread that
// sleeps in getMessage, counting the system calls of each. Standard output is written only with
// write(2), so that the report itself is not trapped.
PLATFORM_CHILD(countCalls) {
  const WindowHandle parent = toHandle(args.at(0));
  const int posts = std::stoi(args.at(1));
  std::promise<WindowHandle> made;
  std::atomic<int> taken{0};
  std::thread sleeper([&] {
    const WindowHandle own = createWindow(WindowParams{});
    made.set_value(own);
    QueuedMessage m;
    while (getMessage(m) && m.msg != kQuit)
      ++taken;
    destroyWindow(own);
  });
  const WindowHandle sleeping = made.get_future().get();
  const int fd = sleeping ? posix::openMailboxMemory(*posix::session(), sleeping) : -1;
  void *mapped = ::mmap(nullptr, posix::kMailboxSize, PROT_READ, MAP_SHARED, fd, 0);
  if (fd < 0 || mapped == MAP_FAILED)
    return 1;
  const auto &box = *static_cast<const posix::Mailbox *>(mapped);
  auto untilAsleep = [&] {
    while (!posix::mailboxArmed(box))
      std::this_thread::yield();
  };
  // The first post to each maps its mailbox, and the first ring opens the doorbell: those may
  // call the system, later ones need not.
  untilAsleep();
  if (!postMessage(parent, 0x400, 0, 0) || !postMessage(sleeping, 0x401, 0, 0))
    return 1;
  // Until the sleeper has taken that and sleeps again, with its mailbox armed: the mailbox may
  // still be armed from before it woke.
  while (taken.load() < 1)
    std::this_thread::yield();
  untilAsleep();
  if (!trapSystemCalls()) {
    test::say("no seccomp");
    return 1;
  }
  int accepted = 0;
  for (int i = 1; i <= posts; ++i)
    accepted += postMessage(parent, 0x400, static_cast<WParam>(i), 0) ? 1 : 0;
  const int awake = trapped.exchange(0);
  postMessage(sleeping, 0x401, 1, 0);
  const int asleep = trapped.load();
  const bool wrote = lastTrapped.load() == __NR_write;
  const std::string report = "accepted " + std::to_string(accepted) + " awake " +
                             std::to_string(awake) + " asleep " + std::to_string(asleep) +
                             (wrote ? " write" : " other") + "\n";
  if (::write(1, report.data(), report.size()) < 0)
    return 1;
  // No clean-up at exit (nor a sanitizer's leak check): it would call the system, and the
  // sleeper still runs.
  ::syscall(SYS_exit_group, 0);
  return 0;
}

TEST(Mailbox, APostToAnAwakeReceiverMakesNoSystemCallAndOneToASleepingOneRingsIt) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  constexpr int kPosts = 500;
  platform::ChildProcess child =
      test::startChild("countCalls", {std::to_string(window), std::to_string(kPosts)});
  EXPECT_EQ(test::nextLine(child),
            "accepted " + std::to_string(kPosts) + " awake 0 asleep 1 write");
  EXPECT_EQ(child.wait(60000), 0);
  const std::vector<QueuedMessage> got = test::takeAll();
  ASSERT_EQ(got.size(), kPosts + 1u);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].wParam, i) << "in the order posted";
  EXPECT_TRUE(destroyWindow(window));
}

// Posts `count` announcements (msg, wParam) to the target after writing the count into a section,
// as a map announces its writes.
PLATFORM_CHILD(announceRun) {
  const WindowHandle target = toHandle(args.at(0));
  Section section = Section::createOrOpen(args.at(1), 4096);
  SectionView view = SectionView::map(section);
  const int count = std::stoi(args.at(2));
  const auto wParam = static_cast<WParam>(std::stoul(args.at(3)));
  if (!view)
    return 1;
  int accepted = 0;
  for (int i = 1; i <= count; ++i) {
    reinterpret_cast<std::atomic<int> *>(view.data())[wParam].store(i);
    accepted += postMessage(target, kAnnouncement, wParam, 0, kMergeable) ? 1 : 0;
  }
  test::say("accepted " + std::to_string(accepted));
  return 0;
}

TEST(Mailbox, RunsOfEqualAnnouncementsFromOtherProcessesAreMergedPerSender) {
  const WindowHandle window = createWindow(WindowParams{});
  const std::string name = test::uniqueName("runs");
  Section section = Section::createOrOpen(name, 4096);
  SectionView view = SectionView::map(section);
  ASSERT_TRUE(window && view);
  auto *state = reinterpret_cast<std::atomic<int> *>(view.data());
  constexpr int kPosts = 5000;
  std::vector<platform::ChildProcess> senders;
  for (WParam sender : {1u, 2u, 3u})
    senders.push_back(
        test::startChild("announceRun", {std::to_string(window), name, std::to_string(kPosts),
                                         std::to_string(sender)}));
  for (platform::ChildProcess &child : senders) {
    EXPECT_EQ(test::nextLine(child), "accepted " + std::to_string(kPosts));
    EXPECT_EQ(child.wait(60000), 0);
  }
  // Nothing was retrieved meanwhile: two of each sender's run are pending, and each of the rest
  // was merged with them.
  std::map<WParam, int> handled;
  for (const QueuedMessage &m : test::takeAll()) {
    EXPECT_EQ(m.msg, kAnnouncement);
    ++handled[m.wParam];
    EXPECT_EQ(state[m.wParam].load(), kPosts) << "handled after the last write";
  }
  EXPECT_EQ(handled, (std::map<WParam, int>{{1, 2}, {2, 2}, {3, 2}}));
  // Once retrieved, the same announcement is a new one again.
  ASSERT_TRUE(postMessage(window, kAnnouncement, 1, 0, kMergeable));
  EXPECT_EQ(test::takeAll().size(), 1u);
  EXPECT_TRUE(destroyWindow(window));
}

// Makes `pushes` posts stop in the middle, as a poster killed there would, then waits to be
// killed.
PLATFORM_CHILD(stopMidPush) {
  const WindowHandle target = toHandle(args.at(0));
  const auto msg = static_cast<std::uint32_t>(std::stoul(args.at(1)));
  const int pushes = std::stoi(args.at(2));
  const PostOptions options{.mergeAfter = msg == kAnnouncement ? 2u : 0u};
  for (int i = 0; i < pushes; ++i) {
    failNthCall(Service::MessagePush, 1, EIO);
    errno = 0;
    if (postMessage(target, msg, 1, 0, options) || errno != EIO)
      return 1;
  }
  test::say("stopped");
  std::string line;
  test::hear(line);
  return 0;
}

TEST(Mailbox, APosterKilledInTheMiddleOfAPushStallsNobody) {
  struct Row {
    const char *what;
    std::uint32_t msg;
    int stopped;     // pushes left in the middle
    bool mergedHere; // a post of ours was merged with them, so they must still come
    int kept;        // of theirs, what arrives
  };
  // An announcement's record is whole before it is made pending, and later posts may count on
  // it: it is kept. A plain message nobody counts on goes.
  const Row rows[] = {
      {"a plain message", 0x401, 1, false, 0},
      {"an announcement", kAnnouncement, 1, false, 1},
      {"two announcements that a later one merged with", kAnnouncement, 2, true, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const PostOptions options{.mergeAfter = row.msg == kAnnouncement ? 2u : 0u};
    const WindowHandle window = createWindow(WindowParams{});
    ASSERT_NE(window, 0u);
    platform::ChildProcess child =
        test::startChild("stopMidPush", {std::to_string(window), std::to_string(row.msg),
                                         std::to_string(row.stopped)});
    ASSERT_EQ(test::nextLine(child), "stopped");
    if (row.mergedHere) {
      EXPECT_TRUE(postMessage(window, row.msg, 1, 0, options));
    }
    child.kill();
    child.wait(60000);
    for (WParam i = 10; i < 20; ++i)
      ASSERT_TRUE(postMessage(window, 0x402, i, 0));

    std::vector<WParam> later;
    int theirs = 0;
    for (const QueuedMessage &m : test::takeAll()) {
      if (m.msg == 0x402)
        later.push_back(m.wParam);
      else if (m.msg == row.msg && m.wParam == 1)
        ++theirs;
      else
        ADD_FAILURE() << "unexpected message " << m.msg;
    }
    EXPECT_EQ(later, (std::vector<WParam>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    EXPECT_EQ(theirs, row.kept);
    // Nothing of theirs is left pending: the same announcement is accepted and arrives again.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(postMessage(window, row.msg, 1, 0, options));
    const std::size_t expected = row.msg == kAnnouncement ? 2 : 3;
    EXPECT_EQ(test::takeAll().size(), expected);
    EXPECT_TRUE(destroyWindow(window));
  }
}

TEST(Mailbox, AFullRingRefusesOnlyDistinctMessages) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  for (WParam i = 0; i < posix::kRingSlots; ++i)
    ASSERT_TRUE(postMessage(window, 0x400, i, 0)) << i;
  struct Row {
    const char *what;
    std::uint32_t msg;
    WParam wParam;
    bool accepted;
  };
  const Row rows[] = {
      {"a distinct message", 0x400, posix::kRingSlots, false},
      {"a copy of one in the ring", 0x400, 5, true},
      {"a copy of the last one", 0x400, posix::kRingSlots - 1, true},
      {"a registered message posted without merging", kAnnouncement, 0, false},
  };
  for (const Row &row : rows) {
    errno = 0;
    EXPECT_EQ(postMessage(window, row.msg, row.wParam, 0), row.accepted) << row.what;
    if (!row.accepted) {
      EXPECT_EQ(errno, EAGAIN) << row.what;
    }
  }
  const std::vector<QueuedMessage> got = test::takeAll();
  ASSERT_EQ(got.size(), posix::kRingSlots);
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].wParam, i);
  EXPECT_TRUE(postMessage(window, 0x400, posix::kRingSlots, 0)) << "room again once taken";
  EXPECT_EQ(test::takeAll().size(), 1u);
  EXPECT_TRUE(destroyWindow(window));
}

// A receiver that takes nothing while distinct senders fill its ring (as hundreds of participants
// joining and leaving do with their list announcements) still hears of the writes made then.
TEST(Mailbox, AMergeableMessageThatFindsTheRingFullArrivesOnceAfterWhatFilledIt) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  constexpr std::uint32_t kList = kAnnouncement, kText = kAnnouncement + 1, kOther = 0x1234;
  for (WParam sender = 1; sender <= posix::kRingSlots; ++sender)
    ASSERT_TRUE(postMessage(window, kList, sender, 0, kMergeable)) << sender;
  Error error;
  const PostOptions told{.mergeAfter = 2, .error = &error};
  // Distinct senders, and a number that is not a registered message: the mark is by number.
  for (WParam sender : {2000u, 2001u, 2002u}) {
    EXPECT_TRUE(postMessage(window, kText, sender, 0, told)) << sender;
    EXPECT_EQ(error.code, 0);
  }
  EXPECT_TRUE(postMessage(window, kOther, 7, 8, told));
  EXPECT_TRUE(postMessage(window, kList, 3000, 0, told)) << "its number marked, not its sender";
  EXPECT_FALSE(postMessage(window, 0x400, 1, 0, {.error = &error})) << "a plain one has no mark";
  EXPECT_EQ(error.code, EAGAIN) << "a live receiver that could not be told is a failure";

  const std::vector<QueuedMessage> got = test::takeAll();
  ASSERT_EQ(got.size(), posix::kRingSlots + 3);
  for (WParam i = 0; i < posix::kRingSlots; ++i)
    ASSERT_EQ(got[i].wParam, i + 1);
  std::multiset<std::uint32_t> marked;
  for (std::size_t i = posix::kRingSlots; i < got.size(); ++i)
    marked.insert(got[i].msg);
  EXPECT_EQ(marked, (std::multiset<std::uint32_t>{kList, kText, kOther}));
  for (const QueuedMessage &m : got)
    if (m.msg == kOther) {
      EXPECT_EQ(m.wParam, 7u);
      EXPECT_EQ(m.lParam, 8);
    }
  // Taken, a mark is gone: the next post is an ordinary record again, and arrives once.
  ASSERT_TRUE(postMessage(window, kText, 2000, 0, kMergeable));
  const std::vector<QueuedMessage> again = test::takeAll();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].msg, kText);
  EXPECT_TRUE(destroyWindow(window));
}

namespace {

// A mailbox of its own in memory, drained as its owner would.
struct LocalMailbox {
  LocalMailbox() : box(std::make_unique<posix::Mailbox>()) { posix::initMailbox(*box, 1, 7); }
  std::vector<QueuedMessage> drain(posix::PosterAlive alive = [](std::uint32_t) { return true; }) {
    std::deque<posix::Delivered> queue;
    posix::drainMailbox(*box, 7, head, 4 * posix::kRingSlots, queue, alive);
    std::vector<QueuedMessage> got;
    for (const posix::Delivered &d : queue) {
      posix::takeDelivered(*box, d);
      got.push_back(d.message);
    }
    return got;
  }
  // The pending entry that the last push took, or -1.
  int entryOf(std::uint64_t position) const {
    const std::uint64_t named = box->ring[position % posix::kRingSlots].entry;
    return named == 0 ? -1 : static_cast<int>(named - 1);
  }
  std::unique_ptr<posix::Mailbox> box;
  std::uint64_t head = 0;
};

} // namespace

TEST(Mailbox, OnlyEqualAnnouncementsAreMergedWhereverTheyMeetInThePendingTable) {
  // B is an announcement whose probe starts where A's does, so it passes A's two pending entries.
  const std::uint32_t msg = kAnnouncement;
  LocalMailbox first;
  ASSERT_EQ(posix::pushMessage(*first.box, 2, msg, 1, 0, 2), posix::Push::Accepted);
  const int homeOfA = first.entryOf(0);
  ASSERT_GE(homeOfA, 0);
  std::uint64_t b = 2;
  for (; b < 100000; ++b) {
    LocalMailbox alone;
    posix::pushMessage(*alone.box, 2, msg, b, 0, 2);
    if (alone.entryOf(0) == homeOfA)
      break;
  }
  ASSERT_LT(b, 100000u) << "no announcement shares A's home";

  LocalMailbox box;
  EXPECT_EQ(posix::pushMessage(*box.box, 2, msg, 1, 0, 2), posix::Push::Accepted);
  EXPECT_EQ(posix::pushMessage(*box.box, 2, msg, 1, 0, 2), posix::Push::Accepted);
  EXPECT_EQ(posix::pushMessage(*box.box, 2, msg, b, 0, 2), posix::Push::Accepted);
  EXPECT_EQ(posix::pushMessage(*box.box, 2, msg, 1, 0, 2), posix::Push::Merged);
  EXPECT_EQ(posix::pushMessage(*box.box, 2, msg, b, 0, 2), posix::Push::Accepted);
  EXPECT_EQ(posix::pushMessage(*box.box, 2, msg, b, 0, 2), posix::Push::Merged);
  std::vector<WParam> got;
  for (const QueuedMessage &m : box.drain())
    got.push_back(m.wParam);
  EXPECT_EQ(got, (std::vector<WParam>{1, 1, b, b}));
}

// The slot of a poster that died between claiming it and publishing it, made by hand: which pending
// entry it names decides whether its record is kept.
TEST(Mailbox, ADeadPostersSlotIsKeptOnlyWhenItNamesAnEntryOfTheTablePendingForIt) {
  constexpr std::uint32_t kDead = 4242;
  auto word = [](std::uint64_t high, std::uint64_t state, std::uint32_t pid) {
    return high << 32 | state << 30 | pid;
  };
  constexpr std::uint64_t kClaimed = 1, kEntryBusy = 1, kEntryPending = 2;
  struct Row {
    const char *what;
    std::uint64_t named; // 1 + entry index, as a poster writes it
    std::uint64_t entryState;
    bool kept;
  };
  const Row rows[] = {
      {"the last entry, pending for it", posix::kPendingEntries, kEntryPending, true},
      {"the first entry, pending for it", 1, kEntryPending, true},
      {"the first entry, still being written", 1, kEntryBusy, false},
      {"no entry", 0, kEntryPending, false},
      {"one past the table", posix::kPendingEntries + 1, kEntryPending, false},
      {"far past the table", ~std::uint64_t{0}, kEntryPending, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    LocalMailbox box;
    posix::MailboxSlot &slot = box.box->ring[0];
    slot.word = word(0, kClaimed, kDead);
    slot.entry = row.named;
    slot.msg = kAnnouncement;
    slot.wParam = 5;
    box.box->header.tail = 1;
    // What lies at the named index: an entry of the table, or (past it) the bytes that follow the
    // table, made to look like an entry pending for this slot so that a wrong bound keeps it.
    auto *entries = reinterpret_cast<std::uint64_t *>(box.box->pending);
    const std::size_t words = sizeof(posix::MailboxEntry) / sizeof(std::uint64_t);
    const std::size_t room = (posix::kMailboxSize - offsetof(posix::Mailbox, pending)) / 8;
    if (row.named >= 1 && (row.named - 1) * words < room)
      entries[(row.named - 1) * words] = word(0, row.entryState, kDead);
    const std::vector<QueuedMessage> got = box.drain([](std::uint32_t) { return false; });
    ASSERT_EQ(got.size(), row.kept ? 1u : 0u);
    if (row.kept) {
      EXPECT_EQ(got[0].wParam, 5u);
    }
    EXPECT_EQ(box.head, 1u) << "stepped past the slot";
    if (row.named == 1 && row.entryState == kEntryBusy) {
      EXPECT_EQ(box.box->pending[0].word >> 30 & 3, 0u) << "its half-made entry was freed";
    }
  }
}

TEST(Mailbox, PostsToMoreWindowsThanAPosterKeepsMappedAllArrive) {
  std::vector<WindowHandle> windows(300);
  for (WindowHandle &window : windows) {
    window = createWindow(WindowParams{});
    ASSERT_NE(window, 0u);
  }
  // Round after round, so that each round maps again what the last one had to let go.
  for (WParam round = 0; round < 3; ++round)
    for (WindowHandle window : windows)
      ASSERT_TRUE(postMessage(window, 0x400, round, 0));
  std::map<WindowHandle, std::vector<WParam>> got;
  for (const QueuedMessage &m : test::takeAll())
    got[m.window].push_back(m.wParam);
  ASSERT_EQ(got.size(), windows.size());
  for (const auto &[window, rounds] : got)
    EXPECT_EQ(rounds, (std::vector<WParam>{0, 1, 2})) << window;
  for (WindowHandle window : windows)
    EXPECT_TRUE(destroyWindow(window));
}

// Under a limit of `limit` descriptors, posts to every window named after it (receivers that sleep,
// so that each post rings) and then, with every descriptor taken, to two more: one that lives and
// was never posted to, and one that does not exist.
PLATFORM_CHILD(postShortOfDescriptors) {
  const rlim_t limit = std::stoul(args.at(0));
  const rlimit tight{limit, limit};
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0)
    return 1;
  int accepted = 0;
  Error error;
  for (std::size_t i = 3; i < args.size(); ++i)
    if (postMessage(toHandle(args[i]), 0x400, i, 0, {.error = &error}))
      ++accepted;
    else
      test::say("refused: " + error.text());
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
    taken.push_back(fd);
  const bool fresh = postMessage(toHandle(args.at(1)), 0x400, 0, 0, {.error = &error});
  const int freshCode = error.code;
  const bool none = postMessage(toHandle(args.at(2)), 0x400, 0, 0, {.error = &error});
  for (int fd : taken)
    ::close(fd);
  test::say("accepted " + std::to_string(accepted) + ", fresh " + std::to_string(fresh) + " " +
            systemMessage(freshCode) + ", none " + std::to_string(none) + " code " +
            std::to_string(error.code));
  return 0;
}

TEST(Mailbox, APosterHoldsNoDescriptorPerTargetAndSaysWhyItCouldNotDeliver) {
  constexpr std::size_t kTargets = 100;
  std::vector<WindowHandle> windows;
  std::atomic<std::size_t> received{0};
  std::promise<void> made;
  std::thread sleeper([&] {
    for (std::size_t i = 0; i < kTargets + 1; ++i)
      windows.push_back(createWindow(WindowParams{}));
    made.set_value();
    QueuedMessage m;
    while (getMessage(m) && m.msg != kQuit)
      ++received;
    for (WindowHandle window : windows)
      destroyWindow(window);
  });
  made.get_future().get();
  ASSERT_EQ(std::count(windows.begin(), windows.end(), 0u), 0);
  // The last window is the fresh one; a handle past the session's counter names nobody.
  test::Args args{"64", std::to_string(windows.back()), std::to_string(windows.back() + 1000)};
  for (std::size_t i = 0; i < kTargets; ++i)
    args.push_back(std::to_string(windows[i]));
  platform::ChildProcess child = test::startChild("postShortOfDescriptors", args);
  EXPECT_EQ(test::nextLine(child),
            "accepted 100, fresh 0 " + systemMessage(EMFILE) + ", none 0 code 0");
  EXPECT_EQ(child.wait(60000), 0);
  for (int waited = 0; received.load() < kTargets && waited < 2000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(received.load(), kTargets) << "each post rang its sleeping receiver";
  ASSERT_TRUE(postMessage(windows[0], kQuit, 0, 0));
  sleeper.join();
}

// Prints the handle of a window of its own and waits to be killed.
PLATFORM_CHILD(holdWindow) {
  const WindowHandle window = createWindow(WindowParams{});
  test::say(std::to_string(window));
  std::string line;
  test::hear(line);
  return 0;
}

TEST(Mailbox, AKilledReceiversFilesGoWhenAPostOrALookFindsItDead) {
  // Posting to it before it dies maps its mailbox, which then takes posts until it is full.
  for (bool postedBefore : {false, true}) {
    SCOPED_TRACE(postedBefore ? "posted to it before" : "only looked at");
    platform::ChildProcess child = test::startChild("holdWindow");
    const WindowHandle theirs = toHandle(test::nextLine(child));
    ASSERT_TRUE(exists(sessionFile('w', theirs)) && exists(sessionFile('d', theirs)));
    if (postedBefore) {
      ASSERT_TRUE(postMessage(theirs, 0x400, 0, 0));
    }
    child.kill();
    child.wait(60000);
    ASSERT_TRUE(exists(sessionFile('w', theirs)));
    if (postedBefore) {
      int accepted = 0;
      while (accepted < 2 * static_cast<int>(posix::kRingSlots) &&
             postMessage(theirs, 0x400, static_cast<WParam>(accepted + 1), 0))
        ++accepted;
      EXPECT_LT(accepted, static_cast<int>(posix::kRingSlots));
      EXPECT_FALSE(postMessage(theirs, 0x400, 0, 0));
    } else {
      EXPECT_FALSE(isWindow(theirs)); // what a joiner's pruning asks
    }
    EXPECT_FALSE(exists(sessionFile('w', theirs)));
    EXPECT_FALSE(exists(sessionFile('d', theirs)));
  }
}

// A host killed before it joined any map is in no participant list: nobody posts to it or asks
// about it, and the next process that makes a window clears its files away.
TEST(Mailbox, AKilledOwnerThatNobodyKnewOfLosesItsFilesWhenTheNextProcessMakesAWindow) {
  platform::ChildProcess first = test::startChild("holdWindow");
  const WindowHandle killed = toHandle(test::nextLine(first));
  platform::ChildProcess alive = test::startChild("holdWindow");
  const WindowHandle living = toHandle(test::nextLine(alive));
  first.kill();
  first.wait(60000);
  ASSERT_TRUE(exists(sessionFile('w', killed)) && exists(sessionFile('d', killed)));
  platform::ChildProcess next = test::startChild("holdWindow");
  EXPECT_NE(test::nextLine(next), "");
  EXPECT_FALSE(exists(sessionFile('w', killed)));
  EXPECT_FALSE(exists(sessionFile('d', killed)));
  EXPECT_TRUE(exists(sessionFile('w', living)) && exists(sessionFile('d', living)));
  EXPECT_TRUE(postMessage(living, 0x400, 0, 0));
}

// Owns a window and answers "count" with how many messages it took since the last count.
PLATFORM_CHILD(ownAndCount) {
  const WindowHandle window = createWindow(WindowParams{});
  test::say(std::to_string(window));
  std::string line;
  while (test::hear(line) && line == "count")
    test::say(std::to_string(test::takeAll().size()));
  return destroyWindow(window) ? 0 : 1;
}

// Posts once (which maps the target's mailbox), then again when told.
PLATFORM_CHILD(postTwice) {
  const WindowHandle target = toHandle(args.at(0));
  if (!postMessage(target, 0x400, 1, 0))
    return 1;
  test::say("mapped");
  std::string line;
  test::hear(line);
  test::say(postMessage(target, 0x400, 2, 0) ? "posted" : "refused");
  return 0;
}

TEST(Mailbox, AMailboxCannotBeShrunkUnderItsPostersAndADamagedLocatorFailsThePostWithItsReason) {
  platform::ChildProcess owner = test::startChild("ownAndCount");
  const WindowHandle window = toHandle(test::nextLine(owner));
  platform::ChildProcess poster = test::startChild("postTwice", {std::to_string(window)});
  ASSERT_EQ(test::nextLine(poster), "mapped");

  const int memory = posix::openMailboxMemory(*posix::session(), window);
  ASSERT_GE(memory, 0);
  // Growing it would not hurt; shrinking it last would, if it could be.
  for (off_t size : {static_cast<off_t>(2 * posix::kMailboxSize), off_t{4096}, off_t{0}}) {
    errno = 0;
    EXPECT_EQ(::ftruncate(memory, size), -1) << size;
    EXPECT_EQ(errno, EPERM) << size;
  }
  ::close(memory);
  // The file that names the memory can be damaged; the mapping of those who hold it stays whole.
  ASSERT_EQ(::truncate(sessionFile('w', window).c_str(), 0), 0);
  poster.write("go\n");
  EXPECT_EQ(test::nextLine(poster), "posted");
  EXPECT_EQ(poster.wait(60000), 0);
  owner.write("count\n");
  EXPECT_EQ(test::nextLine(owner), "2") << "the owner goes on too";

  // A poster that has not mapped it yet cannot tell a live owner anything, and says why.
  Error error;
  EXPECT_FALSE(postMessage(window, 0x400, 3, 0, {.error = &error}));
  EXPECT_EQ(error.code, EINVAL) << error.text();
  EXPECT_NE(error.detail.find(sessionFile('w', window)), std::string::npos) << error.text();
  owner.closeInput();
  EXPECT_EQ(owner.wait(60000), 0);
}

TEST(Mailbox, AnyBytesInAMailboxNeitherCrashNorHangItsOwnerOrItsPosters) {
  std::mt19937_64 random(12345);
  using Bytes = std::vector<std::uint8_t>;
  auto made = [] {
    auto box = std::make_unique<posix::Mailbox>();
    posix::initMailbox(*box, 1, 7);
    const auto *begin = reinterpret_cast<const std::uint8_t *>(box.get());
    return Bytes(begin, begin + posix::kMailboxSize);
  };
  struct Row {
    const char *what;
    std::function<Bytes()> bytes;
  };
  const std::vector<Row> rows{
      {"random bytes everywhere",
       [&] {
         Bytes b(posix::kMailboxSize);
         for (auto &byte : b)
           byte = static_cast<std::uint8_t>(random());
         return b;
       }},
      {"every byte 0xFF", [] { return Bytes(posix::kMailboxSize, 0xFF); }},
      {"a few bytes only", [&] { return Bytes(random() % 300, 0x5A); }},
      {"random slot words and entry numbers in a mailbox as made",
       [&] {
         Bytes b = made();
         auto &box = *reinterpret_cast<posix::Mailbox *>(b.data());
         for (posix::MailboxSlot &slot : box.ring) {
           slot.word = random();
           slot.entry = random() % (posix::kPendingEntries + 4);
         }
         for (posix::MailboxEntry &entry : box.pending)
           entry.word = random();
         return b;
       }},
      {"a tail far away",
       [&] {
         Bytes b = made();
         reinterpret_cast<posix::Mailbox *>(b.data())->header.tail = random();
         return b;
       }},
  };
  for (const Row &row : rows)
    for (int round = 0; round < 20; ++round) {
      const Bytes bytes = row.bytes();
      // Each drain moves past at most one lap of the ring.
      EXPECT_LE(posix::exerciseMailbox(bytes.data(), bytes.size()),
                8 * (posix::kRingSlots + posix::kOverflowMarks))
          << row.what;
    }
  // And through the file itself: the owner still answers, and posts still return.
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(postMessage(window, 0x400, 1, 0));
  {
    const int fd = posix::openMailboxMemory(*posix::session(), window);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> junk(posix::kMailboxSize);
    for (auto &byte : junk)
      byte = static_cast<std::uint8_t>(random());
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    ::close(fd);
  }
  test::takeAll();
  EXPECT_EQ(waitForMessageOrInput(nullptr, 0), Wake::Timeout);
  for (WParam i = 0; i < 100; ++i)
    postMessage(window, 0x400, i, 0);
  EXPECT_TRUE(destroyWindow(window));
}

namespace {

// A mailbox in this process's memory, its ring filled with distinct records, as a receiver that
// took nothing for a while leaves it; drained as its owner (window 7) drains it.
struct FullMailbox {
  static constexpr std::uint32_t kPoster = 100, kWindow = 7;
  std::unique_ptr<posix::Mailbox> box = std::make_unique<posix::Mailbox>();
  std::uint64_t head = 0;
  std::deque<posix::Delivered> queue;

  FullMailbox() {
    posix::initMailbox(*box, 1, kWindow);
    for (std::uint32_t i = 0; i < posix::kRingSlots; ++i)
      EXPECT_EQ(posix::pushMessage(*box, kPoster, 0x400, i, 0, 0), posix::Push::Accepted);
  }
  // Drains with room for `room` messages; the messages taken, in order.
  std::vector<std::uint32_t> drain(std::size_t room, posix::PosterAlive alive) {
    queue.clear();
    posix::drainMailbox(*box, kWindow, head, room, queue, alive);
    std::vector<std::uint32_t> taken;
    for (const posix::Delivered &d : queue)
      taken.push_back(d.message.msg);
    return taken;
  }
};

bool noneAlive(std::uint32_t) { return false; }
bool allAlive(std::uint32_t) { return true; }

std::size_t countOf(const std::vector<std::uint32_t> &msgs, std::uint32_t msg) {
  return static_cast<std::size_t>(std::count(msgs.begin(), msgs.end(), msg));
}

} // namespace

TEST(Mailbox, OverflowMarksThatADrainHadNoRoomForComeWithTheNextDrain) {
  FullMailbox mailbox;
  for (std::uint32_t msg : {0xC001u, 0xC002u, 0xC003u})
    ASSERT_EQ(posix::pushMessage(*mailbox.box, FullMailbox::kPoster, msg, 0, 0, 2),
              posix::Push::Marked);
  // Room for the ring and one mark: exactly one of the three comes now.
  const std::vector<std::uint32_t> first = mailbox.drain(posix::kRingSlots + 1, allAlive);
  ASSERT_EQ(first.size(), posix::kRingSlots + 1);
  EXPECT_EQ(countOf(first, 0x400), posix::kRingSlots);
  const std::vector<std::uint32_t> second = mailbox.drain(100, allAlive);
  ASSERT_EQ(second.size(), 2u) << "the two marks left wait for the next drain";
  std::vector<std::uint32_t> marks{first.back(), second[0], second[1]};
  std::sort(marks.begin(), marks.end());
  EXPECT_EQ(marks, (std::vector<std::uint32_t>{0xC001, 0xC002, 0xC003}));
  EXPECT_TRUE(mailbox.drain(100, allAlive).empty()) << "and once only";
}

TEST(Mailbox, ADeadPostersBusyMarkAndANewPostOfItsNumberArriveOnce) {
  FullMailbox mailbox;
  // A poster (pid 4242) that died after it claimed a mark for 0xC001 and before it set it.
  constexpr std::uint32_t kDead = 4242, kMsg = 0xC001;
  posix::MailboxMark &mark = mailbox.box->marks[3];
  mark.word = std::uint64_t{kMsg} << 32 | std::uint64_t{1} << 30 | kDead;
  mailbox.box->header.overflowed = 1;
  // A live poster's post of the same number finds the ring full: the busy mark stands for it.
  EXPECT_EQ(posix::pushMessage(*mailbox.box, FullMailbox::kPoster, kMsg, 9, 0, 2),
            posix::Push::Marked);
  const std::vector<std::uint32_t> taken = mailbox.drain(2 * posix::kRingSlots, noneAlive);
  EXPECT_EQ(countOf(taken, kMsg), 1u);
  EXPECT_EQ(taken.size(), posix::kRingSlots + 1);
  EXPECT_TRUE(mailbox.drain(100, allAlive).empty());
}

// A post that finds the ring full scans it for an equal record; should the owner drain the oldest
// slot during the scan, the post's second look at that slot finds the room and takes it.
TEST(Mailbox, APostThatFindsTheRingFullTakesTheOldestSlotFreedWhileItScanned) {
  FullMailbox mailbox;
  static FullMailbox *draining = nullptr;
  draining = &mailbox;
  posix::afterFullRingScan = [](posix::Mailbox &) {
    posix::afterFullRingScan = nullptr; // the post's retry scans no more
    EXPECT_EQ(draining->drain(1, allAlive).size(), 1u);
  };
  EXPECT_EQ(posix::pushMessage(*mailbox.box, FullMailbox::kPoster, 0x401, 0, 0, 0),
            posix::Push::Accepted);
  posix::afterFullRingScan = nullptr;
  const std::vector<std::uint32_t> rest = mailbox.drain(2 * posix::kRingSlots, allAlive);
  ASSERT_EQ(rest.size(), posix::kRingSlots);
  EXPECT_EQ(rest.back(), 0x401u);
}
