// The files of a window in the session directory as posters find them: a locator or a doorbell
// that is damaged, replaced or missing makes a post to a live owner fail with its reason (never a
// silent success, never a byte written into some other file); what a dead owner left is swept.
#include "tests/support/Harness.h"

#include "platform/MessageLoop.h"
#include "platform/Window.h"
#include "platform/posix/Mailbox.h"
#include "platform/posix/Session.h"
#include "platform/posix/ThreadState.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace {

constexpr std::uint32_t kQuit = 0x7FFF;

std::string sessionFile(char kind, WindowHandle window) {
  return posix::session()->path() + "/" + kind + "." + std::to_string(window);
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

WindowHandle toHandle(const std::string &text) {
  return static_cast<WindowHandle>(std::stoul(text));
}

// Waits (up to ten seconds) until the owner of `window` sleeps with its mailbox armed, so that the
// next post to it rings its doorbell.
bool untilArmed(WindowHandle window) {
  const int fd = posix::openMailboxMemory(*posix::session(), window);
  void *mapped =
      fd >= 0 ? ::mmap(nullptr, posix::kMailboxSize, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (fd >= 0)
    ::close(fd);
  if (mapped == MAP_FAILED)
    return false;
  const auto &box = *static_cast<const posix::Mailbox *>(mapped);
  bool armed = false;
  for (int waited = 0; !(armed = posix::mailboxArmed(box)) && waited < 10000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::munmap(mapped, posix::kMailboxSize);
  return armed;
}

// A thread of this process that owns `count` windows and one more to stop it by, and sleeps in
// getMessage, counting what it takes.
class SleepingOwner {
public:
  explicit SleepingOwner(std::size_t count) {
    std::promise<void> made;
    thread_ = std::thread([this, count, &made] {
      for (std::size_t i = 0; i < count + 1; ++i)
        windows_.push_back(createWindow(WindowParams{}));
      made.set_value();
      QueuedMessage m;
      while (getMessage(m) && m.msg != kQuit)
        ++received_;
      for (WindowHandle window : windows_)
        destroyWindow(window);
    });
    made.get_future().get();
  }
  ~SleepingOwner() {
    postMessage(windows_.back(), kQuit, 0, 0);
    thread_.join();
  }
  WindowHandle window(std::size_t i) const { return windows_.at(i); }
  WindowHandle control() const { return windows_.back(); }
  std::size_t received() const { return received_.load(); }
  // Until it has taken `count` messages in all, up to ten seconds.
  bool waitFor(std::size_t count) const {
    for (int waited = 0; received_.load() < count && waited < 2000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return received_.load() >= count;
  }

private:
  std::vector<WindowHandle> windows_;
  std::atomic<std::size_t> received_{0};
  std::thread thread_;
};

} // namespace

TEST(WindowFiles, ADamagedOrMissingFileOfALiveOwnerFailsThePostWithItsReason) {
  struct Row {
    const char *what;
    char kind; // the file damaged: 'w' the locator, 'd' the doorbell
    std::function<void(const std::string &path, WindowHandle window)> damage;
    const char *call;
    int code;
  };
  auto replaceWithFile = [](const std::string &path, const std::string &text) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path, std::ios::binary) << text;
  };
  WindowHandle neighbour = 0; // a healthy window of the same owner
  // Kept open until the end, so that the locator naming it names a live descriptor.
  int unsealed = -1;
  const std::string hello = posix::session()->path() + "/hello." + std::to_string(::getpid());
  const std::vector<Row> rows{
      {"an empty locator", 'w', [](auto &path, auto) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); },
       "read", EINVAL},
      {"a short locator", 'w', [](auto &path, auto) { ASSERT_EQ(::truncate(path.c_str(), 15), 0); },
       "read", EINVAL},
      {"a locator of junk", 'w',
       [&](auto &path, auto) { replaceWithFile(path, std::string(16, 'Z')); }, "read", EINVAL},
      {"a locator of another window", 'w',
       [&](auto &path, auto) {
         const std::string other = contents(sessionFile('w', neighbour));
         replaceWithFile(path, other);
       },
       "read", EINVAL},
      {"a FIFO for a locator", 'w',
       [](auto &path, auto) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "fstat", EINVAL},
      {"a directory for a locator", 'w',
       [](auto &path, auto) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       "fstat", EINVAL},
      {"a symbolic link for a locator", 'w',
       [](auto &path, auto) {
         ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
       },
       "openat", ELOOP},
      {"a deleted locator", 'w', [](auto &path, auto) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       "openat", ENOENT},
      {"a locator naming a memory that is not sealed", 'w',
       [&](auto &path, WindowHandle window) {
         unsealed = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
         ASSERT_GE(unsealed, 0);
         ASSERT_EQ(::ftruncate(unsealed, posix::kMailboxSize), 0);
         const posix::MailboxLocator locator{posix::kMailboxMagic, window,
                                             static_cast<std::uint32_t>(::getpid()), unsealed};
         replaceWithFile(path,
                         std::string(reinterpret_cast<const char *>(&locator), sizeof locator));
       },
       "fcntl", EINVAL},
      {"a doorbell replaced by a hard link to a regular file", 'd',
       [&](auto &path, auto) {
         std::ofstream(hello, std::ios::binary) << "HELLO";
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::link(hello.c_str(), path.c_str()), 0);
       },
       "fstat", EINVAL},
      {"a regular file for a doorbell", 'd', [&](auto &path, auto) { replaceWithFile(path, ""); },
       "fstat", EINVAL},
      {"a doorbell with a second link", 'd',
       [](auto &path, auto) { ASSERT_EQ(::link(path.c_str(), (path + ".2").c_str()), 0); }, "fstat",
       EINVAL},
      {"a deleted doorbell", 'd', [](auto &path, auto) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       "openat", ENOENT},
  };
  SleepingOwner owner(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.what);
    const WindowHandle window = owner.window(i);
    neighbour = owner.window(i + 1);
    const std::string path = sessionFile(row.kind, window);
    row.damage(path, window);
    ASSERT_TRUE(untilArmed(owner.control()));
    Error error;
    EXPECT_FALSE(postMessage(window, 0x400, 1, 0, {.error = &error}));
    EXPECT_STREQ(error.call, row.call) << error.text();
    EXPECT_EQ(error.code, row.code) << error.text();
    EXPECT_NE(error.detail.find(path), std::string::npos) << error.text();
  }
  EXPECT_EQ(contents(hello), "HELLO") << "no wake-up byte went into the linked file";
  EXPECT_EQ(owner.received(), 0u) << "no damaged doorbell woke the owner";
  // The owner itself goes on: a healthy window of it takes a post and wakes it.
  ASSERT_TRUE(postMessage(owner.window(rows.size()), 0x400, 2, 0));
  EXPECT_TRUE(owner.waitFor(1));
  // What the rows left that destroying the windows does not remove.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string path = sessionFile(rows[i].kind, owner.window(i));
    ::rmdir(path.c_str());
    ::unlink((path + ".real").c_str());
    ::unlink((path + ".2").c_str());
  }
  ::unlink(hello.c_str());
  if (unsealed >= 0)
    ::close(unsealed);
}

// Prints the handle of a window of its own and waits to be killed.
PLATFORM_CHILD(holdOneWindow) {
  const WindowHandle window = createWindow(WindowParams{});
  test::say(std::to_string(window));
  std::string line;
  test::hear(line);
  return 0;
}

TEST(WindowFiles, ADeadOwnersDamagedFilesAreOnlyAWindowThatIsGoneAndALoneDoorbellIsSwept) {
  // Its locator damaged, then killed: a post is a silent failure, and its files go.
  platform::ChildProcess damaged = test::startChild("holdOneWindow");
  const WindowHandle first = toHandle(test::nextLine(damaged));
  ASSERT_EQ(::truncate(sessionFile('w', first).c_str(), 3), 0);
  damaged.kill();
  damaged.wait(60000);
  Error error;
  error.code = -1;
  EXPECT_FALSE(postMessage(first, 0x400, 0, 0, {.error = &error}));
  EXPECT_EQ(error.code, 0) << error.text();
  EXPECT_FALSE(exists(sessionFile('w', first)));
  EXPECT_FALSE(exists(sessionFile('d', first)));

  // Killed between its doorbell and its locator (here: the locator removed after): nobody knew of
  // it, and the next process that makes a window sweeps the doorbell away.
  platform::ChildProcess lone = test::startChild("holdOneWindow");
  const WindowHandle second = toHandle(test::nextLine(lone));
  lone.kill();
  lone.wait(60000);
  ASSERT_EQ(::unlink(sessionFile('w', second).c_str()), 0);
  ASSERT_TRUE(exists(sessionFile('d', second)));
  platform::ChildProcess next = test::startChild("holdOneWindow");
  EXPECT_NE(test::nextLine(next), "");
  EXPECT_FALSE(exists(sessionFile('d', second)));
}

// With few descriptors (a hard limit of 64, so a handful of doorbells kept), rings each window of
// its arguments as it sleeps, so that every doorbell slot is used, then takes every descriptor
// left and rings one more: the poster gives up its least recently rung doorbell to ring it.
PLATFORM_CHILD(ringShortOfDescriptors) {
  const struct rlimit few { 64, 64 };
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
    return 2;
  std::vector<WindowHandle> windows;
  for (const std::string &arg : args)
    windows.push_back(toHandle(arg));
  const WindowHandle last = windows.back();
  windows.pop_back();
  // Its mailbox mapped now, as mapping it later would need descriptors; its doorbell then pushed
  // out of the cache by the others.
  if (!untilArmed(last) || !postMessage(last, 0x400, 0, 0))
    return 3;
  for (WindowHandle window : windows)
    if (!untilArmed(window) || !postMessage(window, 0x400, 0, 0))
      return 3;
  if (!untilArmed(last))
    return 4;
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
    taken.push_back(fd);
  Error error;
  const bool rung = postMessage(last, 0x400, 0, 0, {.error = &error});
  for (int fd : taken)
    ::close(fd);
  test::say(rung ? "rung" : "refused: " + error.text());
  return 0;
}

TEST(WindowFiles, APosterShortOfDescriptorsWithEveryDoorbellSlotUsedStillRings) {
  // Each target is a thread of its own, so that each sleeps and each post rings a doorbell.
  constexpr std::size_t kTargets = 12; // above the eight doorbells that 64 descriptors keep
  std::vector<std::unique_ptr<SleepingOwner>> owners;
  test::Args args;
  for (std::size_t i = 0; i < kTargets; ++i) {
    owners.push_back(std::make_unique<SleepingOwner>(1));
    args.push_back(std::to_string(owners.back()->window(0)));
  }
  platform::ChildProcess child = test::startChild("ringShortOfDescriptors", args);
  EXPECT_EQ(test::nextLine(child), "rung");
  EXPECT_EQ(child.wait(60000), 0);
  for (const auto &owner : owners)
    EXPECT_TRUE(owner->waitFor(1)) << "each post woke its sleeping owner";
}
