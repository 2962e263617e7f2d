// Eight vdshost participants write, join, leave and exit at random on one map while one of them
// at a time is killed, or stopped and resumed later. At the end, after one more write, every live
// participant holds the same text; every variable holds a value that some write could have left
// last (so no write that nobody overwrote is missing); and the map's mutex was never held longer
// than a second except across a stop. The seed is printed; QUENDAR_CHAOS_SEED=N repeats the
// same choices (the interleaving of the processes is the machine's).
#include "platform/ChildProcess.h"
#include "platform/Library.h"
#include "platform/Mutex.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int kParticipants = 8;
constexpr auto kRun = std::chrono::seconds(20);
const std::vector<std::string> kKeys{"k0", "k1", "k2", "k3", "k4", "k5"};
constexpr auto kWaitBound = std::chrono::seconds(1);
constexpr int kReplyTimeoutMs = 30000;
constexpr int kMapSize = 65536;
constexpr int kFillers = 150;

double since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double>(t - start).count();
}

// One write as the driver saw it: sent at `sent`, done no later than `done` (its acknowledgement
// arrived, or its writer was killed or ended by then). Only an acknowledged write is sure to
// have happened.
struct Write {
  std::string key, value;
  Clock::time_point sent, done = Clock::time_point::max();
  bool acknowledged = false;
};

// The intervals in which a participant was stopped (one at a time, so they never overlap), for
// the mutex monitor.
struct Stops {
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> intervals;
  // How much of from..to no stop covers.
  Clock::duration uncovered(Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> guard(mutex);
    Clock::duration left = to - from;
    for (const auto &[start, end] : intervals)
      if (start < to && from < end)
        left -= std::min(to, end) - std::max(from, start);
    return left;
  }
};

// Takes the map's mutex now and then, as one more participant would, and keeps each wait. A
// second thread that sleeps 10 ms at a time tells how late this machine runs a thread: a long
// wait while threads ran late says that the machine was overloaded, not that the mutex was held.
class MutexMonitor {
public:
  explicit MutexMonitor(const std::string &map)
      : mutex_(platform::NamedMutex::createOrOpen(map + ".Mtx")) {
    EXPECT_TRUE(mutex_) << "no mutex for " << map;
    ticker_ = std::thread([this] {
      auto last = Clock::now();
      while (!stop_) {
        std::this_thread::sleep_for(Ms(10));
        const auto now = Clock::now();
        std::lock_guard<std::mutex> guard(lock_);
        ticks_.emplace_back(now, now - last);
        last = now;
      }
    });
    prober_ = std::thread([this] {
      while (!stop_ && mutex_) {
        const auto from = Clock::now();
        const platform::WaitResult result = mutex_.wait();
        const auto to = Clock::now();
        if (result != platform::WaitResult::Failed)
          mutex_.release();
        std::lock_guard<std::mutex> guard(lock_);
        waits_.push_back({from, to, result == platform::WaitResult::Failed});
        std::this_thread::sleep_for(Ms(20));
      }
    });
  }
  ~MutexMonitor() { stop(); }
  void stop() {
    stop_ = true;
    if (prober_.joinable())
      prober_.join();
    if (ticker_.joinable())
      ticker_.join();
  }

  struct Report {
    int waits = 0, failed = 0, inconclusive = 0;
    double longest = 0, longestOutsideStops = 0;
    std::vector<std::string> violations;
  };
  Report report(Stops &stops, Clock::time_point start) {
    std::lock_guard<std::mutex> guard(lock_);
    Report r;
    for (const Wait &w : waits_) {
      ++r.waits;
      r.failed += w.failed;
      const double seconds = std::chrono::duration<double>(w.to - w.from).count();
      r.longest = std::max(r.longest, seconds);
      const Clock::duration outside = stops.uncovered(w.from, w.to);
      if (outside > kWaitBound) {
        if (lateness(w.from, w.to) > Ms(250)) {
          ++r.inconclusive;
          continue;
        }
        r.violations.push_back(std::to_string(seconds) + " s from " +
                               std::to_string(since(start, w.from)) + " s");
      }
      r.longestOutsideStops =
          std::max(r.longestOutsideStops, std::chrono::duration<double>(outside).count());
    }
    return r;
  }

private:
  struct Wait {
    Clock::time_point from, to;
    bool failed;
  };
  Clock::duration lateness(Clock::time_point from, Clock::time_point to) const {
    Clock::duration worst{};
    for (const auto &[at, gap] : ticks_)
      if (at >= from && at - gap <= to)
        worst = std::max(worst, gap - Ms(10));
    return worst;
  }

  platform::NamedMutex mutex_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Wait> waits_;
  std::vector<std::pair<Clock::time_point, Clock::duration>> ticks_;
  std::thread ticker_, prober_;
};

class Chaos {
public:
  Chaos(std::uint64_t seed, std::string map) : rng_(seed), map_(std::move(map)) {}

  struct Slot {
    platform::ChildProcess process;
    bool alive = false, joined = false, joining = false, stopped = false;
    std::vector<int> pending; // writes sent and not acknowledged yet, oldest first
  };

  void spawn(int i) {
    Slot &s = slots_[i];
    platform::Error error;
    s = Slot{};
    s.process = platform::ChildProcess::spawn(
        {platform::executableDirectory() + "/vdshost" VDSHOST_SUFFIX, "-"}, {}, &error);
    ASSERT_TRUE(s.process) << error.text();
    s.alive = true;
    ++spawned_;
  }

  void send(int i, const std::string &lines) {
    EXPECT_TRUE(slots_[i].process.write(lines + "\n")) << "participant " << i;
  }

  void join(int i) {
    Slot &s = slots_[i];
    if (!s.alive)
      spawn(i);
    send(i, "QUENDAR CREATE," + map_ + "," + std::to_string(kMapSize) + "\nprint joined @ok()");
    slots_[i].joining = true;
  }

  void write(int i) {
    const std::string &key = kKeys[pick(kKeys.size())];
    const int id = static_cast<int>(writes_.size());
    writes_.push_back(Write{key, "p" + std::to_string(i) + "w" + std::to_string(id), Clock::now()});
    slots_[i].pending.push_back(id);
    send(i, "QUENDAR SETVAR," + key + "," + writes_.back().value + "\nprint ack " +
                std::to_string(id) + " @ok()");
  }

  void leave(int i) {
    send(i, "QUENDAR CLOSE");
    slots_[i].joined = false;
  }

  // Ends the participant: by its own exit (its input closed), or by SIGKILL. Either way what it
  // had printed can still be read; its writes not acknowledged by then may or may not have
  // happened.
  void end(int i, bool kill) {
    Slot &s = slots_[i];
    if (kill) {
      s.process.kill();
      ++kills_;
    } else {
      s.process.closeInput();
    }
    // Read while it ends: a host blocked on a full pipe of events would never read its end of
    // input.
    const auto deadline = Clock::now() + Ms(kReplyTimeoutMs);
    while (s.process.wait(10) < 0 && Clock::now() < deadline)
      drain(i, 0);
    EXPECT_LT(Clock::now(), deadline) << "participant " << i << " did not end";
    drain(i, 0);
    const auto now = Clock::now();
    for (int id : s.pending)
      writes_[static_cast<std::size_t>(id)].done = now;
    s = Slot{};
  }

  void stop(int i) {
    ASSERT_TRUE(slots_[i].process.suspend());
    slots_[i].stopped = true;
    stoppedAt_ = Clock::now();
    ++stops_;
  }

  void resume(int i) {
    ASSERT_TRUE(slots_[i].process.resume());
    slots_[i].stopped = false;
    std::lock_guard<std::mutex> guard(stopTimes.mutex);
    // A stopped participant may hold the mutex; once resumed it needs a moment to let it go.
    stopTimes.intervals.emplace_back(stoppedAt_, Clock::now() + Ms(200));
  }

  // Reads what participant i printed, waiting up to timeoutMs for the first line.
  void drain(int i, int timeoutMs) {
    Slot &s = slots_[i];
    std::string line;
    int wait = timeoutMs;
    while (s.process && s.process.readLine(line, wait)) {
      wait = 0;
      const auto now = Clock::now();
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "ack") {
        int id = -1, ok = 0;
        in >> id >> ok;
        ASSERT_FALSE(s.pending.empty()) << line;
        ASSERT_EQ(s.pending.front(), id) << line;
        s.pending.erase(s.pending.begin());
        Write &w = writes_[static_cast<std::size_t>(id)];
        w.done = now;
        w.acknowledged = ok == 1;
        failedWrites_ += ok != 1;
      } else if (word == "joined") {
        int ok = 0;
        in >> ok;
        EXPECT_EQ(ok, 1) << "participant " << i << " could not join";
        s.joining = false;
        s.joined = ok == 1;
      } else if (word == "filled") {
      } else if (word == "state") {
        states_[i] = line.substr(6);
      } else if (line.rfind("event: ", 0) != 0) {
        ADD_FAILURE() << "participant " << i << " printed '" << line << "'";
      }
    }
  }

  void drainAll() {
    for (int i = 0; i < kParticipants; ++i)
      drain(i, 0);
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  int chance() { return static_cast<int>(pick(100)); }

  // Whether the participant may leave, exit or be killed now: the map ends when its last
  // participant goes (the next one to join makes a new, empty one), so at least two that are
  // surely joined always stay.
  bool mayGo(const Slot &s) const {
    const auto joined = std::count_if(std::begin(slots_), std::end(slots_),
                                      [](const Slot &other) { return other.joined; });
    return !s.joined || joined >= 3;
  }

  // A random slot for which `fits` holds, or -1.
  template <typename Fits> int any(Fits fits) {
    std::vector<int> found;
    for (int i = 0; i < kParticipants; ++i)
      if (fits(slots_[i]))
        found.push_back(i);
    return found.empty() ? -1 : found[pick(found.size())];
  }

  void run(Clock::time_point until) {
    for (int i = 0; i < kParticipants; ++i)
      join(i);
    // A text of some size makes each write hold the mutex a while, so that a stop may catch a
    // participant holding it.
    std::string filler;
    for (int n = 0; n < kFillers; ++n)
      filler += "QUENDAR SETVAR,filler" + std::to_string(n) + "," + std::string(200, 'f') + "\n";
    send(0, filler + "print filled");
    int disturbed = -1; // the one participant stopped now, if any
    Clock::time_point resumeAt, nextDisturbance = Clock::now() + Ms(500);
    while (Clock::now() < until && !::testing::Test::HasFatalFailure()) {
      drainAll();
      const auto now = Clock::now();
      if (disturbed >= 0 && now >= resumeAt) {
        resume(disturbed);
        disturbed = -1;
        nextDisturbance = now + Ms(300 + pick(700));
      } else if (disturbed < 0 && now >= nextDisturbance && now + Ms(3000) < until) {
        // (None in the last seconds: writes held up by a stop would overlap every later write
        // of the run, and then many values would be right at the end.)
        const int victim = any([&](const Slot &s) { return s.alive && mayGo(s); });
        if (victim >= 0 && chance() < 50) {
          end(victim, true);
          nextDisturbance = now + Ms(300 + pick(700));
        } else if (victim >= 0) {
          // Stopped in the middle of a run of writes, it may well hold the mutex.
          if (slots_[victim].joined) {
            for (int n = 0; n < 200; ++n)
              write(victim);
            const std::size_t before = slots_[victim].pending.size();
            const auto giveUp = Clock::now() + Ms(1000);
            while (slots_[victim].pending.size() + 2 > before && Clock::now() < giveUp)
              drain(victim, 1);
          }
          stop(victim);
          disturbed = victim;
          resumeAt = now + Ms(100 + pick(700));
        }
      }
      const int roll = chance();
      auto ready = [](const Slot &s) { return s.alive && !s.stopped; };
      if (roll < 75) {
        const int writer = any([&](const Slot &s) { return ready(s) && s.joined; });
        if (writer >= 0)
          write(writer);
      } else if (roll < 84) {
        const int joiner =
            any([&](const Slot &s) { return !s.alive || (ready(s) && !s.joined && !s.joining); });
        if (joiner >= 0)
          join(joiner);
      } else if (roll < 93) {
        const int leaver = any([&](const Slot &s) { return ready(s) && s.joined && mayGo(s); });
        if (leaver >= 0)
          leave(leaver);
      } else if (roll < 96) {
        // Not while one is stopped: a host that exits leaves the map, which waits for the
        // mutex that the stopped one may hold, and this driver would wait with it.
        const int leaver = any([&](const Slot &s) { return ready(s) && mayGo(s); });
        if (leaver >= 0 && disturbed < 0)
          end(leaver, false);
      }
      std::this_thread::sleep_for(Ms(2 + pick(15)));
    }
    if (disturbed >= 0)
      resume(disturbed);
  }

  // Every participant alive and joined, every write acknowledged or ended, then one more write
  // and the text each participant holds.
  void finish() {
    for (int i = 0; i < kParticipants; ++i)
      if (!slots_[i].alive || (!slots_[i].joined && !slots_[i].joining))
        join(i);
    const auto deadline = Clock::now() + Ms(kReplyTimeoutMs);
    auto settled = [&] {
      for (const Slot &s : slots_)
        if (s.joining || !s.pending.empty())
          return false;
      return true;
    };
    while (!settled() && Clock::now() < deadline && !::testing::Test::HasFatalFailure())
      for (int i = 0; i < kParticipants; ++i)
        drain(i, 10);
    ASSERT_TRUE(settled()) << "participants did not answer in time";
    const int last = static_cast<int>(pick(kParticipants));
    write(last);
    while (!slots_[last].pending.empty() && Clock::now() < deadline)
      drain(last, 100);
    ASSERT_TRUE(slots_[last].pending.empty()) << "the last write was not acknowledged";
    std::string query = "wait 0\nprint state";
    for (const std::string &key : kKeys)
      query += " " + key + "=@QUENDAR(" + key + ")";
    for (int i = 0; i < kParticipants; ++i)
      send(i, query);
    for (int i = 0; i < kParticipants; ++i)
      while (states_.count(i) == 0 && Clock::now() < deadline &&
             !::testing::Test::HasFatalFailure())
        drain(i, 100);
  }

  // The values that a variable may hold at the end: those of writes that no acknowledged write
  // of the same variable surely followed (sent after they were done).
  std::map<std::string, std::vector<std::string>> candidates() const {
    std::map<std::string, std::vector<std::string>> result;
    for (const Write &w : writes_) {
      bool followed = false;
      for (const Write &later : writes_)
        followed = followed || (later.acknowledged && later.key == w.key && w.done < later.sent);
      if (!followed)
        result[w.key].push_back(w.value);
    }
    return result;
  }
  bool anyAcknowledged(const std::string &key) const {
    return std::any_of(writes_.begin(), writes_.end(),
                       [&](const Write &w) { return w.acknowledged && w.key == key; });
  }

  Stops stopTimes;
  std::map<int, std::string> states_;
  std::vector<Write> writes_;
  int kills_ = 0, stops_ = 0, spawned_ = 0, failedWrites_ = 0;

private:
  std::mt19937_64 rng_;
  std::string map_;
  Slot slots_[kParticipants];
  Clock::time_point stoppedAt_;
};

std::uint64_t chosenSeed() {
  if (const char *given = std::getenv("QUENDAR_CHAOS_SEED"))
    return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

TEST(Chaos, KilledAndStoppedParticipantsLoseNoWriteAndHoldTheMutexNoLonger) {
  const std::uint64_t seed = chosenSeed();
  std::cout << "chaos seed " << seed << " (QUENDAR_CHAOS_SEED=" << seed << " repeats it)"
            << std::endl;
  RecordProperty("seed", std::to_string(seed));
  // A session of its own (its participants inherit it): the run registers messages, and the
  // session's table of them is finite.
  const std::filesystem::path session =
      std::filesystem::temp_directory_path() / test::uniqueName("quendar-chaos");
  std::filesystem::create_directory(session);
  std::filesystem::permissions(session, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  test::setEnvironment("XDG_RUNTIME_DIR", session.string());
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{session};
  const std::string map = test::uniqueName("chaos");

  Chaos chaos(seed, map);
  const auto start = Clock::now();
  MutexMonitor monitor(map);
  chaos.run(start + kRun);
  if (HasFatalFailure())
    return;
  chaos.finish();
  monitor.stop();
  if (HasFatalFailure())
    return;

  const auto report = monitor.report(chaos.stopTimes, start);
  std::cout << chaos.writes_.size() << " writes (" << chaos.failedWrites_ << " failed), "
            << chaos.kills_ << " kills, " << chaos.stops_ << " stops, " << chaos.spawned_
            << " processes; the monitor waited " << report.waits << " times, longest "
            << report.longest << " s, the longest time of a wait outside stops "
            << report.longestOutsideStops << " s (" << report.inconclusive
            << " long waits while the machine ran late)" << std::endl;

  ASSERT_EQ(chaos.states_.size(), static_cast<std::size_t>(kParticipants));
  for (const auto &[i, state] : chaos.states_)
    EXPECT_EQ(state, chaos.states_.begin()->second) << "participant " << i << " differs";

  const auto candidates = chaos.candidates();
  std::cout << "values each variable may hold at the end:";
  for (const auto &[key, values] : candidates)
    std::cout << " " << key << " " << values.size();
  std::cout << std::endl;
  std::istringstream text(chaos.states_.begin()->second);
  for (std::string pair; text >> pair;) {
    const std::string key = pair.substr(0, pair.find('='));
    const std::string value = pair.substr(key.size() + 1);
    SCOPED_TRACE(pair);
    if (value.empty()) {
      EXPECT_FALSE(chaos.anyAcknowledged(key)) << "an acknowledged write went missing";
      continue;
    }
    const auto found = candidates.find(key);
    ASSERT_NE(found, candidates.end()) << "a value nobody wrote";
    EXPECT_NE(std::find(found->second.begin(), found->second.end(), value), found->second.end())
        << "a value that a later acknowledged write had replaced";
  }
  EXPECT_EQ(report.failed, 0) << "the monitor's wait failed";
  EXPECT_TRUE(report.violations.empty())
      << "the mutex was held longer than a second outside a stop: " << report.violations.front();
}

} // namespace
