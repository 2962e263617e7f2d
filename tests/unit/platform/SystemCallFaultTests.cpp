// The POSIX backend's table of system calls: for each service, the N-th call of each name fails in
// turn, for every N the service reaches. After each failure the service reports it, nothing stays
// held (no descriptor, no mapping of a session file) and the session directory is as it was; the
// next attempt then works.
#include "tests/support/Harness.h"

#include "platform/Console.h"
#include "platform/Library.h"
#include "platform/MessageLoop.h"
#include "platform/Messages.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "platform/Window.h"
#include "platform/posix/Session.h"
#include "platform/posix/SystemCalls.h"
#include "platform/posix/ThreadState.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <sched.h>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

struct Table : ::testing::Test {
  void TearDown() override { posix::clearSystemCallFaults(); }
};

std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(dir, ignored))
    names.insert(entry.path().filename().string());
  return names;
}

// What this process holds: its descriptors, and its mappings of files of the session directory.
struct Held {
  std::set<std::string> fds;
  int sessionMappings = 0;
  bool operator==(const Held &) const = default;
};

Held held(const std::string &session) {
  Held h;
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    h.fds.insert(entry.path().filename().string() + " " +
                 fs::read_symlink(entry.path(), ignored).string());
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    h.sessionMappings += line.find(session + "/") != std::string::npos;
  return h;
}

// The session lock is free: no process, this one included, still holds it.
bool sessionLockFree(const std::string &session) {
  const int fd = ::open((session + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0)
    ::close(fd);
  return free;
}

std::string describe(const Held &h) {
  std::string text = std::to_string(h.sessionMappings) + " session mappings, descriptors:";
  for (const std::string &fd : h.fds)
    text += "\n  " + fd;
  return text;
}

std::string describe(const std::set<std::string> &names) {
  std::string text;
  for (const std::string &name : names)
    text += " " + name;
  return text;
}

// One service call. `make` returns true when it worked; `undo` releases what a success made and
// `tearDown` what `setUp` made. `where` is the directory that a failure must leave as it was,
// except for the file `mayGo` names: one that no process holds, which any opener may remove.
struct Row {
  const char *what;
  std::function<void()> setUp;
  std::function<bool()> make;
  std::function<void()> undo;
  std::function<void()> tearDown;
  std::function<std::string()> where;
  std::function<std::string()> mayGo = [] { return std::string(); };
};

void runOnce(const Row &row, bool &ok) {
  if (row.setUp)
    row.setUp();
  ok = row.make();
  if (ok)
    row.undo();
  if (row.tearDown)
    row.tearDown();
}

// Fails each name's N-th call for N = 1, 2, ... until the row makes fewer calls of that name.
void runRow(const Row &row, int code) {
  const std::string sessionDir = posix::session()->path();
  for (const std::string &name : posix::systemCallNames()) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(row.what) + ": call " + std::to_string(nth) + " of " + name);
      if (row.setUp)
        row.setUp();
      const std::string where = row.where();
      std::set<std::string> before = entries(where);
      const Held heldBefore = held(sessionDir);
      ASSERT_TRUE(posix::failNthSystemCall(name, nth, code));
      errno = 0;
      const bool made = row.make();
      const int madeErrno = errno;
      const bool taken = !posix::systemCallFaultPending();
      posix::clearSystemCallFaults();
      EXPECT_TRUE(sessionLockFree(sessionDir));
      if (made) {
        // A failure that the service copes with, such as an unlock that did not work.
        row.undo();
      } else if (taken) {
        EXPECT_EQ(madeErrno, code) << "the failure's code is kept";
        const Held heldAfter = held(sessionDir);
        EXPECT_EQ(heldAfter, heldBefore)
            << describe(heldAfter) << "\ninstead of " << describe(heldBefore);
        std::set<std::string> after = entries(where);
        after.erase(row.mayGo());
        before.erase(row.mayGo());
        EXPECT_EQ(after, before) << describe(after);
        EXPECT_TRUE(row.make()) << "the next attempt works";
        row.undo();
      } else {
        ADD_FAILURE() << "it fails without the fault";
      }
      if (row.tearDown)
        row.tearDown();
      if (!taken)
        break;
    }
  }
}

} // namespace

TEST_F(Table, EveryNameIsKnownAndAnUnknownOneIsRefused) {
  const std::vector<std::string> names = posix::systemCallNames();
  for (const char *name : {"openat", "posix_fallocate", "flock", "fcntl", "mmap", "mkfifoat",
                           "write", "fchmodat", "poll"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  EXPECT_FALSE(posix::failNthSystemCall("open_sesame", 1, EIO));
  EXPECT_FALSE(posix::systemCallFaultPending());
}

TEST_F(Table, AFailedCallOfAnyServiceLeavesNothingHeldAndTheNextAttemptWorks) {
  const std::string sessionDir = posix::session()->path();
  auto inSession = [sessionDir] { return sessionDir; };
  std::string name;
  auto fresh = [&] { name = test::uniqueName("fault"); };
  Section section;
  SectionView view;
  NamedMutex mutex;
  Section other; // the hold of another opener
  WindowHandle window = 0;
  std::string runtime;
  posix::SessionDirectory directory;

  auto sessionIn = [&](bool repair) {
    return [&, repair] {
      runtime = test::freshDirectory();
      if (repair) {
        ::mkdir((runtime + "/quendar").c_str(), 0700);
        ::chmod((runtime + "/quendar").c_str(), 0500);
      }
    };
  };
  auto openSession = [&](mode_t mask) {
    return [&, mask] {
      const std::string saved = std::getenv("XDG_RUNTIME_DIR");
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      const mode_t old = ::umask(mask);
      directory = posix::SessionDirectory::open();
      ::umask(old);
      ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
      return static_cast<bool>(directory);
    };
  };
  auto deadFile = [&] { return posix::objectFileName('s', name); };

  const std::vector<Row> rows{
      {"create a section", fresh,
       [&] { return static_cast<bool>(section = Section::createOrOpen(name, 4096)); },
       [&] { section.close(); }, nullptr, inSession},
      {"create a section of a name too long for a file name",
       [&] { name = test::uniqueName("fault") + std::string(300, '/'); },
       [&] { return static_cast<bool>(section = Section::createOrOpen(name, 4096)); },
       [&] { section.close(); }, nullptr, inSession},
      {"map a view", [&] { other = Section::createOrOpen(test::uniqueName("fault"), 4096); },
       [&] { return static_cast<bool>(view = SectionView::map(other)); }, [&] { view.unmap(); },
       [&] { other.close(); }, inSession},
      {"open a section that another holds",
       [&] {
         fresh();
         other = Section::createOrOpen(name, 4096);
       },
       [&] {
         section = Section::createOrOpen(name, 4096);
         return section && section.alreadyExisted();
       },
       [&] { section.close(); }, [&] { other.close(); }, inSession},
      {"make anew a section whose holders all died",
       [&] {
         fresh();
         std::ofstream(sessionDir + "/" + deadFile()) << "left by a dead holder";
       },
       [&] {
         section = Section::createOrOpen(name, 4096);
         return section && !section.alreadyExisted();
       },
       [&] { section.close(); }, [&] { fs::remove(sessionDir + "/" + deadFile()); }, inSession,
       deadFile},
      {"create a section of no name", nullptr,
       [&] { return static_cast<bool>(section = Section::createOrOpen("", 4096)); },
       [&] { section.close(); }, nullptr, inSession},
      {"create a mutex", fresh,
       [&] { return static_cast<bool>(mutex = NamedMutex::createOrOpen(name)); },
       [&] { mutex.close(); }, nullptr, inSession},
      {"create a mutex of no name", nullptr,
       [&] { return static_cast<bool>(mutex = NamedMutex::createOrOpen("")); },
       [&] { mutex.close(); }, nullptr, inSession},
      {"register a message", fresh, [&] { return registerWindowMessage(name.c_str()) != 0; }, [] {},
       nullptr, inSession},
      {"create a window", nullptr, [&] { return (window = createWindow(WindowParams{})) != 0; },
       [&] { destroyWindow(window); }, nullptr, inSession},
      {"make the session directory", sessionIn(false), openSession(022),
       [&] { directory = posix::SessionDirectory(); }, nullptr, [&] { return runtime; }},
      {"make the session directory under the umask 0277", sessionIn(false), openSession(0277),
       [&] { directory = posix::SessionDirectory(); }, nullptr, [&] { return runtime; }},
      {"repair a session directory that lacks its owner's permissions", sessionIn(true),
       openSession(022), [&] { directory = posix::SessionDirectory(); }, nullptr,
       [&] { return runtime; }},
  };
  // Files that the session makes once per process (its lock, the message table, ...) exist
  // before the rows start, so that each row leaves the directory exactly as it found it.
  for (const Row &row : rows) {
    bool ok = false;
    runOnce(row, ok);
    ASSERT_TRUE(ok) << row.what;
  }
  for (const Row &row : rows)
    runRow(row, EIO);
}

TEST_F(Table, CallsThatASignalInterruptsAreMadeAgain) {
  for (const char *name : {"openat", "flock", "pread", "pwrite", "fcntl"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(posix::failNthSystemCall(name, 1, EINTR));
    Section section = Section::createOrOpen(test::uniqueName("eintr"), 4096);
    const WindowHandle window = createWindow(WindowParams{});
    EXPECT_TRUE(section);
    EXPECT_NE(window, 0u);
    EXPECT_FALSE(posix::systemCallFaultPending()) << "the interrupted call was reached";
    posix::clearSystemCallFaults();
    destroyWindow(window);
  }
}

TEST_F(Table, AFailedWaitOfTheLoopIsReportedAndTheNextOneWorks) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  QueuedMessage message;
  // Nothing is queued, so only a wait that reports its failure returns at all.
  ASSERT_TRUE(posix::failNthSystemCall("poll", 1, EIO));
  EXPECT_FALSE(getMessage(message));
  EXPECT_EQ(errno, EIO);
  ASSERT_TRUE(posix::failNthSystemCall("poll", 1, EIO));
  EXPECT_EQ(waitForMessageOrDescriptors({}, -1), Wake::Timeout);
  EXPECT_FALSE(posix::systemCallFaultPending());
  ASSERT_TRUE(postMessage(window, 0x620, 7, 0));
  ASSERT_TRUE(getMessage(message));
  EXPECT_EQ(message.msg, 0x620u);
  EXPECT_EQ(message.wParam, 7u);
  destroyWindow(window);
}

namespace {

// In a session of its own (a fresh runtime directory, HOME beside it), the services that reach
// each system call of the table.
std::map<std::string, std::function<void()>> servicesByCall(const std::string &dir) {
  auto section = [] { Section::createOrOpen(test::uniqueName("reach"), 4096); };
  auto view = [] {
    Section made = Section::createOrOpen(test::uniqueName("reach"), 4096);
    SectionView::map(made);
  };
  auto window = [] { destroyWindow(createWindow(WindowParams{})); };
  auto post = [] { // the first post to a window reads its locator
    const WindowHandle made = createWindow(WindowParams{});
    postMessage(made, 0x400, 0, 0);
    destroyWindow(made);
  };
  auto mutex = [](std::function<void(NamedMutex &)> use) {
    return [use] {
      NamedMutex made = NamedMutex::createOrOpen(test::uniqueName("reach"));
      use(made);
    };
  };
  auto session = [dir] {
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::mkdir((dir + "/quendar").c_str(), 0500); // to be repaired
    posix::SessionDirectory::open();
  };
  // The shared name taken, in a /dev/shm of this process's own (a mount namespace), so that a
  // private session is drawn.
  auto privateSession = [dir] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
      test::say("skipped: no mount namespace of its own");
      std::exit(0);
    }
    const std::string shared = "/dev/shm/quendar-" + std::to_string(::geteuid());
    ::mkdir(shared.c_str(), 0700);
    ::chown(shared.c_str(), 12345, 12345);
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    ::setenv("HOME", dir.c_str(), 1);
    posix::SessionDirectory::open();
  };
  // The first ring of a process raises its limit of descriptors, where the hard limit allows.
  auto ring = [] {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max - 1, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::promise<WindowHandle> made;
    std::thread sleeper([&] {
      made.set_value(createWindow(WindowParams{}));
      QueuedMessage m;
      getMessage(m);
    });
    const WindowHandle target = made.get_future().get();
    // Until it sleeps, so that the post rings its doorbell.
    const int fd = posix::openMailboxMemory(*posix::session(), target);
    void *box = ::mmap(nullptr, posix::kMailboxSize, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    for (int tries = 0; box != MAP_FAILED && tries < 10000 &&
                        !posix::mailboxArmed(*static_cast<const posix::Mailbox *>(box));
         ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    postMessage(target, 0x400, 0, 0);
    sleeper.join();
  };
  auto child = [] {
    platform::ChildProcess made = platform::ChildProcess::spawn({"/bin/true"});
    if (made)
      made.wait(60000);
  };
  auto loop = [] {
    const WindowHandle made = createWindow(WindowParams{});
    waitForMessageOrDescriptors({}, 0);
    destroyWindow(made);
  };
  return {
      {"openat", section},
      {"mkdirat", session},
      {"fchmodat", session},
      {"fstatat", session},
      {"fstat", session},
      {"unlinkat", section},
      {"posix_fallocate", section},
      {"flock", section},
      {"fcntl", window},
      {"mmap", view},
      {"memfd_create", window},
      {"pthread_mutex_init", mutex([](NamedMutex &) {})},
      {"read", post},
      {"write", window},
      {"pread", window},
      {"pwrite", window},
      {"mkfifoat", window},
      {"poll", loop},
      {"ftruncate", privateSession},
      {"getrandom", privateSession},
      {"fdopendir",
       [] {
         std::vector<std::string> names;
         listSections(names);
       }},
      {"getrlimit", ring},
      {"setrlimit", ring},
      {"pthread_mutex_lock", mutex([](NamedMutex &m) { m.wait(); })},
      {"pthread_mutex_clocklock", mutex([](NamedMutex &m) { m.wait(10); })},
      {"pthread_mutex_unlock", mutex([](NamedMutex &m) {
         clearFaults();
         m.wait();
         failNthCall("pthread_mutex_unlock", 1, EIO);
         m.release();
       })},
      {"dlopen", [] { Library::load("libm.so.6"); }},
      {"readlink", [] { executablePath(); }},
      {"sigaction", [] { catchStopRequests(); }},
      {"pipe2", child},
      {"posix_spawn", child},
      {"waitpid", child},
  };
}

} // namespace

// Fails the first call of the name of its first argument while a service reaches it, and says
// whether the failure was taken.
PLATFORM_CHILD(failFirstCall) {
  const std::string name = args.at(0), dir = args.at(1);
  const auto services = servicesByCall(dir);
  const auto found = services.find(name);
  if (found == services.end()) {
    test::say("no service reaches it");
    return 0;
  }
  // For the calls that run once per process: arm after the session is there.
  posix::session();
  if (!failNthCall(name, 1, EIO)) {
    test::say("not in the table");
    return 0;
  }
  found->second();
  test::say(faultPending() ? "not reached" : "taken");
  return 0;
}

TEST_F(Table, TheFirstCallOfEveryNameInTheTableCanBeFailed) {
  for (const std::string &name : systemCallNames()) {
    SCOPED_TRACE(name);
    const std::string dir = test::freshDirectory();
    platform::ChildProcess child = test::startChild("failFirstCall", {name, dir});
    const std::string said = test::nextLine(child);
    if (said.rfind("skipped", 0) == 0) {
      std::cout << name << ": " << said << "\n";
    } else {
      EXPECT_EQ(said, "taken");
    }
    EXPECT_EQ(child.wait(60000), 0);
  }
}
