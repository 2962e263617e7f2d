// The descriptor of a map, as an event loop uses it: readable once something arrived, quiet again
// after the dispatch.
#include "tests/unit/api/ApiFixture.h"

#include <poll.h>

namespace {

using apitest::dispatched;
using apitest::Opened;
using Lines = std::vector<std::string>;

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

} // namespace
