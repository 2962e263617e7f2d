// The descriptor of a map, as an event loop uses it: readable once something arrived, quiet again
// after the dispatch.
#include "tests/unit/api/ApiFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using apitest::dispatched;
using apitest::Opened;
using Lines = std::vector<std::string>;

// Runs `child` in a child made by fork() and gives its exit code (-1 when it had to be killed:
// it hung). The child ends with _exit, as a child of a process with threads must.
int inForkedChild(const std::function<int()> &child) {
  const pid_t pid = ::fork();
  if (pid == 0)
    ::_exit(child());
  int status = 0;
  for (int waited = 0; waited < 200; ++waited) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ApiPosix, TheDescriptorIsReadableOnceAChangeArrivedAndQuietAfterTheDispatch) {
  const std::string name = test::uniqueName("fd");
  Opened a(name, 4096), b(name, 0);
  int fd = -1;
  ASSERT_EQ(quendar_fileno(a, &fd), QUENDAR_OK);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(readable(fd, 0)); // b's join
  EXPECT_EQ(dispatched(a), Lines{"joined " + std::to_string(b.self())});
  EXPECT_FALSE(readable(fd, 0));

  ASSERT_EQ(quendar_set(b, "colour", "red"), QUENDAR_OK);
  EXPECT_TRUE(readable(fd, 5000));
  EXPECT_EQ(dispatched(a), Lines{"new colour=red"});
  EXPECT_FALSE(readable(fd, 0));
  // The same descriptor each time: an event loop registers it once.
  int again = -1;
  ASSERT_EQ(quendar_fileno(a, &again), QUENDAR_OK);
  EXPECT_EQ(again, fd);
}

// A child made by fork() shares the opener's memory but not its window: every call is refused
// there, and the parent goes on hearing the others as before.
TEST(ApiPosix, AChildMadeByForkMayNotUseItsParentsMap) {
  const std::string name = test::uniqueName("fork");
  Opened a(name, 4096), b(name, 0);
  dispatched(a);
  const int code = inForkedChild([&] {
    const quendar_change *changes = nullptr;
    size_t count = 0;
    int refused = 0;
    refused += quendar_set(a, "from", "child") == QUENDAR_WRONG_THREAD;
    refused += std::string(quendar_error_message()).find("fork()") != std::string::npos;
    refused += quendar_wait(a, 0) == QUENDAR_WRONG_THREAD;
    refused += quendar_dispatch(a, &changes, &count) == QUENDAR_WRONG_THREAD;
    refused += quendar_close(a.get()) == QUENDAR_WRONG_THREAD;
    // Its own map it may use.
    quendar_map *own = nullptr;
    refused += quendar_open(name.c_str(), 0, &own) == QUENDAR_OK;
    refused += quendar_set(own, "child", "own") == QUENDAR_OK;
    refused += quendar_close(own) == QUENDAR_OK;
    return refused;
  });
  EXPECT_EQ(code, 8);
  ASSERT_EQ(quendar_set(b, "colour", "red"), QUENDAR_OK);
  ASSERT_EQ(quendar_wait(a, 5000), QUENDAR_OK) << quendar_error_message();
  Lines heard = dispatched(a);
  // The child's own participant came and went; of the refused set there is no trace.
  heard.erase(std::remove_if(heard.begin(), heard.end(),
                             [](const std::string &line) {
                               return line.rfind("joined ", 0) == 0 || line.rfind("left ", 0) == 0;
                             }),
              heard.end());
  EXPECT_EQ(heard, (Lines{"new child=own", "new colour=red"}));
  EXPECT_EQ(apitest::variables(a), "child=own\ncolour=red\n");
}

// A daemon closes every descriptor above 2 as it detaches, and may open others under the same
// numbers: a map opened before that cannot be woken any more. Its wait says so at once where it
// can tell, and keeps its time-out where it cannot, rather than spin.
TEST(ApiPosix, AWaitWhoseDescriptorWasTakenAwayFailsOrTimesOutButNeverSpins) {
  const std::string name = test::uniqueName("lost");
  Opened a(name, 4096);
  struct Case {
    const char *how;
    std::function<void(int doorbell)> lose;
    quendar_status status;
  };
  const Case cases[] = {
      {"closed", [](int) {}, QUENDAR_FAILED},
      {"a pipe that hung up",
       [](int doorbell) {
         int ends[2];
         if (::pipe(ends) == 0) {
           ::dup2(ends[0], doorbell);
           ::close(ends[1]);
         }
       },
       QUENDAR_FAILED},
      {"a file", [](int doorbell) { ::dup2(::open("/proc/self/stat", O_RDONLY), doorbell); },
       QUENDAR_TIMEOUT},
  };
  for (const Case &c : cases) {
    const int code = inForkedChild([&] {
      quendar_map *own = nullptr;
      int doorbell = -1;
      if (quendar_open(name.c_str(), 0, &own) != QUENDAR_OK ||
          quendar_fileno(own, &doorbell) != QUENDAR_OK)
        return 1;
      for (int fd = 3; fd < 1024; ++fd)
        ::close(fd);
      c.lose(doorbell);
      if (quendar_wait(own, 300) != c.status)
        return 2;
      const std::string message = quendar_error_message();
      if (c.status == QUENDAR_FAILED && message.find("lost its descriptor") == std::string::npos)
        return 3;
      // The same answer, at once or in time, the next time.
      return quendar_wait(own, 300) == c.status ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << c.how;
  }
}

// The largest size there is can be made (a section is given pages only as they are written).
TEST(ApiPosix, AMapOfTheLargestSizeOpens) {
  if (sizeof(void *) < 8)
    GTEST_SKIP() << "a 2 GiB section does not fit a 32-bit address space";
  Opened a(test::uniqueName("largest"), QUENDAR_MAX_MAP_SIZE);
  ASSERT_NE(a.get(), nullptr);
  EXPECT_EQ(quendar_set(a, "colour", "red"), QUENDAR_OK) << quendar_error_message();
}

} // namespace
