// Named mutexes: recursive ownership in one thread, exclusion between processes, abandonment by an
// owner that died (a killed process, an ended thread), and a process killed while it makes, opens
// and releases objects leaving nothing that stops the others.
#include "tests/support/Harness.h"

#include "platform/Mutex.h"
#include "platform/Section.h"

#include <optional>
#include <thread>

using platform::Error;
using platform::NamedMutex;
using platform::WaitResult;

namespace {

NamedMutex openMutex(const std::string &name) {
  Error error;
  NamedMutex mutex = NamedMutex::createOrOpen(name, &error);
  EXPECT_TRUE(mutex) << error.text();
  return mutex;
}

// Adds one to the counter at the start of the section `iterations` times, as read, pause, write,
// under the mutex: without exclusion, increments of the other process get lost. Each is counted
// as a change too.
bool count(const std::string &name, int iterations) {
  Error error;
  platform::Section section = platform::Section::createOrOpen(name, 4096, &error);
  platform::SectionView view = platform::SectionView::map(section, &error);
  NamedMutex mutex = NamedMutex::createOrOpen(name + ".Mtx", &error);
  if (!view || !mutex)
    return false;
  auto *counter = reinterpret_cast<volatile int *>(view.data());
  for (int i = 0; i < iterations; ++i) {
    if (mutex.wait() != WaitResult::Acquired)
      return false;
    const int seen = *counter;
    std::this_thread::yield();
    *counter = seen + 1;
    mutex.countChange();
    if (!mutex.release())
      return false;
  }
  return true;
}

} // namespace

PLATFORM_CHILD(mutexCount) { return count(args.at(0), std::stoi(args.at(1))) ? 0 : 1; }

PLATFORM_CHILD(mutexOwn) {
  NamedMutex mutex = openMutex(args.at(0));
  if (mutex.wait() != WaitResult::Acquired)
    return 1;
  test::say("owned");
  std::string line;
  test::hear(line); // keeps it until killed
  return 0;
}

// Makes, opens, maps, locks and releases objects of one name without end, reporting each round,
// so that the parent can kill it anywhere in there.
PLATFORM_CHILD(churn) {
  for (long round = 0;; ++round) {
    Error error;
    platform::Section section = platform::Section::createOrOpen(args.at(0), 4096, &error);
    platform::SectionView view = platform::SectionView::map(section, &error);
    // Windows keeps sections and mutexes in one namespace: the same name cannot be both.
    NamedMutex mutex = NamedMutex::createOrOpen(args.at(0) + ".mtx", &error);
    if (!view || !mutex || mutex.wait() == WaitResult::Failed)
      return 1;
    view.data()[0] = 1;
    mutex.release();
    test::say(std::to_string(round));
  }
}

TEST(NamedMutex, RecursiveInOneThreadAndReleasedOnlyByItsOwner) {
  const std::string name = test::uniqueName("mutex");
  NamedMutex mutex = openMutex(name);
  ASSERT_TRUE(mutex);
  EXPECT_FALSE(mutex.release()) << "created not owned";
  EXPECT_EQ(mutex.wait(), WaitResult::Acquired);
  EXPECT_EQ(mutex.wait(), WaitResult::Acquired);

  bool otherReleased = true;
  std::thread other([&] {
    NamedMutex same = openMutex(name);
    otherReleased = same.release() || mutex.release();
  });
  other.join();
  EXPECT_FALSE(otherReleased) << "a thread that does not own it cannot release it";

  EXPECT_TRUE(mutex.release());
  EXPECT_TRUE(mutex.release());
  EXPECT_FALSE(mutex.release());
}

TEST(NamedMutex, ExcludesAnotherProcess) {
  const std::string name = test::uniqueName("counted");
  constexpr int kEach = 3000;
  platform::Section section = platform::Section::createOrOpen(name, 4096);
  platform::SectionView view = platform::SectionView::map(section);
  ASSERT_TRUE(view);
  NamedMutex mutex = openMutex(name + ".Mtx");
  ASSERT_EQ(mutex.wait(), WaitResult::Acquired);
  const std::optional<std::uint64_t> before = mutex.changes();
  mutex.release();
  platform::ChildProcess child = test::startChild("mutexCount", {name, std::to_string(kEach)});
  EXPECT_TRUE(count(name, kEach));
  EXPECT_EQ(child.wait(120000), 0);
  EXPECT_EQ(*reinterpret_cast<int *>(view.data()), 2 * kEach);
  // Where the mutex keeps a count of changes, both processes' are in it: none is lost either.
  ASSERT_EQ(mutex.wait(), WaitResult::Acquired);
  const std::optional<std::uint64_t> after = mutex.changes();
  mutex.release();
  ASSERT_EQ(before.has_value(), after.has_value());
  if (after) {
    EXPECT_EQ(*after - *before, std::uint64_t{2 * kEach});
  }
}

TEST(NamedMutex, AProcessKilledOwningItAbandonsItToTheNextWaiter) {
  const std::string name = test::uniqueName("mutex");
  NamedMutex mine = openMutex(name);
  platform::ChildProcess child = test::startChild("mutexOwn", {name});
  ASSERT_EQ(test::nextLine(child), "owned");
  child.kill();
  child.wait(60000);

  EXPECT_EQ(mine.wait(), WaitResult::Abandoned);
  EXPECT_TRUE(mine.release());
  EXPECT_EQ(mine.wait(), WaitResult::Acquired) << "usable again after the abandonment";
  EXPECT_TRUE(mine.release());
}

TEST(NamedMutex, ABoundedWaitGivesUpWhileAnotherProcessOwnsIt) {
  const std::string name = test::uniqueName("mutex");
  NamedMutex mine = openMutex(name);
  platform::ChildProcess child = test::startChild("mutexOwn", {name});
  ASSERT_EQ(test::nextLine(child), "owned");
  EXPECT_EQ(mine.wait(50), WaitResult::TimedOut);
  EXPECT_FALSE(mine.release()) << "a wait that timed out owns nothing";
  child.kill();
  child.wait(60000);
  EXPECT_EQ(mine.wait(60000), WaitResult::Abandoned);
  EXPECT_EQ(mine.wait(0), WaitResult::Acquired) << "recursive, with a limit too";
  EXPECT_TRUE(mine.release());
  EXPECT_TRUE(mine.release());
}

TEST(NamedMutex, AThreadThatEndsOwningItAbandonsIt) {
  const std::string name = test::uniqueName("mutex");
  NamedMutex mine = openMutex(name);
  std::thread owner([&] {
    NamedMutex theirs = openMutex(name);
    EXPECT_EQ(theirs.wait(), WaitResult::Acquired);
    // Closed while owned: the thread keeps the mutex until it ends.
  });
  owner.join();
  EXPECT_EQ(mine.wait(), WaitResult::Abandoned);
  EXPECT_TRUE(mine.release());
}

TEST(NamedMutex, IsNewAndFreeOnceEveryHolderDied) {
  const std::string name = test::uniqueName("mutex");
  platform::ChildProcess child = test::startChild("mutexOwn", {name});
  ASSERT_EQ(test::nextLine(child), "owned");
  child.kill();
  child.wait(60000);
  NamedMutex fresh = openMutex(name);
  EXPECT_EQ(fresh.wait(), WaitResult::Acquired);
  EXPECT_TRUE(fresh.release());
}

TEST(KillSafety, AProcessKilledWhileMakingAndReleasingObjectsStopsNobody) {
  const std::string name = test::uniqueName("churned");
  // Killed after different amounts of work, to land at different steps.
  for (int rounds : {0, 3, 40, 400}) {
    platform::ChildProcess child = test::startChild("churn", {name});
    for (int i = 0; i <= rounds; ++i)
      ASSERT_EQ(test::nextLine(child), std::to_string(i));
    child.kill();
    child.wait(60000);

    Error error;
    platform::Section section = platform::Section::createOrOpen(name, 4096, &error);
    ASSERT_TRUE(section) << error.text();
    EXPECT_FALSE(section.alreadyExisted()) << "its only holder is dead";
    NamedMutex mutex = NamedMutex::createOrOpen(name + ".mtx", &error);
    ASSERT_TRUE(mutex) << error.text();
    EXPECT_EQ(mutex.wait(), WaitResult::Acquired);
    EXPECT_TRUE(mutex.release());
  }
}
