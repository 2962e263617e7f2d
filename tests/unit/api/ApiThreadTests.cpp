// The thread rule: a map answers only the thread that opened it, and maps of other threads go on
// as before.
#include "tests/unit/api/ApiFixture.h"

#include "platform/Mutex.h"
#include "quendar/quendar.hpp"
#include "sharemap/MapFormat.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A thread that ended leaves its stack and its thread-local storage to the next one: that thread
// is still not the opener.
TEST(ApiThreads, AThreadThatTookAnEndedOpenersPlaceIsRefused) {
  const std::string name = test::uniqueName("reused");
  Opened a(name, 4096);
  // Reachable until the very end (never destroyed, so the leak check sees them held): nothing may
  // close a map once its thread ended.
  static auto *orphans = new std::vector<quendar_map *>;
  for (int round = 0; round < 3; ++round) {
    quendar_map *orphan = nullptr;
    std::thread([&] { quendar_open(name.c_str(), 0, &orphan); }).join();
    ASSERT_NE(orphan, nullptr);
    orphans->push_back(orphan);
    quendar_status set = QUENDAR_OK, close = QUENDAR_OK;
    std::thread([&] {
      set = quendar_set(orphan, "colour", "red");
      close = quendar_close(orphan);
    }).join();
    EXPECT_EQ(set, QUENDAR_WRONG_THREAD);
    EXPECT_EQ(close, QUENDAR_WRONG_THREAD);
  }
  EXPECT_EQ(variables(a), "");
}

// A participant stopped while it holds the map's mutex: a program that set a patience is told,
// with the tool's words, and nothing changed; one without it would wait for as long as it takes.
TEST(ApiThreads, APatienceEndsTheWaitForAMutexAnotherHolds) {
  const std::string name = test::uniqueName("patience");
  Opened a(name, 4096);
  quendar_map *patient = nullptr;
  ASSERT_EQ(quendar_open_timeout(name.c_str(), 0, 200, &patient), QUENDAR_OK)
      << quendar_error_message();

  quendar::Map cpp(name, std::nullopt, std::chrono::milliseconds(200));

  std::mutex m;
  std::condition_variable changed;
  bool held = false, done = false;
  std::thread holder([&] {
    platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(sharemap::mutexName(name));
    mutex.wait();
    std::unique_lock<std::mutex> lock(m);
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
    mutex.release();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return held; });
  }
  const std::string givenUp = "the map's mutex stayed held by another process for 200 ms";
  EXPECT_EQ(quendar_set(patient, "colour", "red"), QUENDAR_TIMEOUT);
  EXPECT_EQ(std::string(quendar_error_message()),
            "cannot set 'colour' in the map '" + name + "': " + givenUp);
  try {
    cpp.set("colour", "red");
    ADD_FAILURE() << "set while another held the mutex";
  } catch (const quendar::Error &e) {
    EXPECT_EQ(e.status(), QUENDAR_TIMEOUT);
  }
  quendar_map *late = nullptr;
  EXPECT_EQ(quendar_open_timeout(name.c_str(), 0, 200, &late), QUENDAR_TIMEOUT);
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(std::string(quendar_error_message()), "cannot open the map '" + name + "': " + givenUp);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    changed.notify_all();
  }
  holder.join();
  EXPECT_EQ(variables(patient), "");
  EXPECT_EQ(quendar_set(patient, "colour", "red"), QUENDAR_OK) << quendar_error_message();
  EXPECT_EQ(quendar_close(patient), QUENDAR_OK);
}

} // namespace
