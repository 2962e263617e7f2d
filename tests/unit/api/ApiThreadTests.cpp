// The thread rule: a map answers only the thread that opened it, and maps of other threads go on
// as before.
#include "tests/unit/api/ApiFixture.h"

#include <thread>

namespace {

using apitest::dispatched;
using apitest::Opened;
using apitest::variables;
using Lines = std::vector<std::string>;

TEST(ApiThreads, AnotherThreadIsRefusedAndChangesNothing) {
  const std::string name = test::uniqueName("threads");
  Opened a(name, 4096), b(name, 0);
  dispatched(a);
  quendar_status set = QUENDAR_OK, close = QUENDAR_OK, wait = QUENDAR_OK;
  std::string message;
  std::thread other([&] {
    set = quendar_set(a, "colour", "red");
    message = quendar_error_message();
    wait = quendar_wait(a, 0);
    close = quendar_close(a.get());
  });
  other.join();
  EXPECT_EQ(set, QUENDAR_WRONG_THREAD);
  EXPECT_EQ(wait, QUENDAR_WRONG_THREAD);
  EXPECT_EQ(close, QUENDAR_WRONG_THREAD);
  EXPECT_NE(message.find("'" + name + "'"), std::string::npos) << message;
  // Nothing was set, and the map still works on its own thread.
  EXPECT_EQ(variables(a), "");
  ASSERT_EQ(quendar_set(b, "colour", "red"), QUENDAR_OK);
  EXPECT_EQ(quendar_wait(a, 5000), QUENDAR_OK);
  EXPECT_EQ(dispatched(a), Lines{"new colour=red"});
}

TEST(ApiThreads, EachThreadHasMapsOfItsOwn) {
  const std::string name = test::uniqueName("own");
  Opened a(name, 4096);
  dispatched(a);
  Lines heard;
  std::thread other([&] {
    Opened mine(name, 0); // closed as the thread leaves this scope
    EXPECT_EQ(quendar_set(mine, "from", "thread"), QUENDAR_OK);
  });
  other.join();
  ASSERT_EQ(quendar_wait(a, 5000), QUENDAR_OK);
  heard = dispatched(a);
  // It joined, wrote and left before this thread looked: its write is what remains.
  EXPECT_EQ(heard, Lines{"new from=thread"});
}

} // namespace
