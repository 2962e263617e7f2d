// Windows has no descriptor to hand out: the call says so, and the wait is the way.
#include "tests/unit/api/ApiFixture.h"

namespace {

TEST(ApiWin32, ThereIsNoDescriptorButTheWaitWorks) {
  const std::string name = test::uniqueName("nofd");
  apitest::Opened a(name, 4096), b(name, 0);
  apitest::dispatched(a);
  int fd = 7;
  EXPECT_EQ(quendar_fileno(a, &fd), QUENDAR_UNSUPPORTED);
  EXPECT_EQ(fd, -1);
  EXPECT_NE(std::string(quendar_error_message()).find("quendar_wait"), std::string::npos);
  ASSERT_EQ(quendar_set(b, "colour", "red"), QUENDAR_OK);
  EXPECT_EQ(quendar_wait(a, 5000), QUENDAR_OK);
  EXPECT_EQ(apitest::dispatched(a), std::vector<std::string>{"new colour=red"});
}

} // namespace
