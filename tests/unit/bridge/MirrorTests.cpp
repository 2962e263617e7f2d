// The mirror's ordering rules, with the map and Redis played by tables: whatever order replies and
// messages arrive in, a variable ends on the change with the highest number, and nothing heard is
// ever sent back.
#include "bridge/Mirror.h"

#include <gtest/gtest.h>

namespace {

using bridge::Change;
using bridge::Published;
using bridge::Variables;

struct Table final : bridge::LocalSide {
  Variables variables() override { return vars; }
  void apply(const bridge::Assignments &changes) override {
    ++applied;
    for (const auto &[name, value] : changes)
      if (value.empty())
        vars.erase(name);
      else
        vars[name] = value;
  }
  std::string value(const std::string &name) override {
    auto found = vars.find(name);
    return found == vars.end() ? std::string() : found->second;
  }
  Variables vars;
  int applied = 0;
};

struct Outbox final : bridge::RemoteSide {
  void send(Change change) override { sent.push_back(std::move(change)); }
  std::vector<Change> sent;
};

struct Fixture {
  Table local;
  Outbox remote;
  bridge::Mirror mirror{local, remote, "me"};

  // A local participant's write, as the bridge hears of it.
  void localWrite(const std::string &name, const std::string &value) {
    if (value.empty())
      local.vars.erase(name);
    else
      local.vars[name] = value;
    mirror.localChanged();
  }
  static Published other(std::uint64_t number, const std::string &name,
                         std::optional<std::string> value) {
    return Published{number, "them", name, std::move(value)};
  }
};

TEST(Mirror, AtStartTheHashWinsAndWhatItLacksIsSent) {
  Fixture f;
  f.local.vars = {{"shared", "local"}, {"mine", "1"}};
  f.mirror.localChanged(); // the join's reload, before Redis answered: nothing yet
  EXPECT_TRUE(f.remote.sent.empty());
  f.mirror.reconcile(5, {{"SHARED", "redis"}, {"theirs", "2"}});
  EXPECT_EQ(f.local.vars, (Variables{{"shared", "redis"}, {"mine", "1"}, {"theirs", "2"}}));
  EXPECT_EQ(f.local.applied, 1) << "the hash is taken in as one write";
  ASSERT_EQ(f.remote.sent.size(), 1u);
  EXPECT_EQ(f.remote.sent[0].name, "mine");
  EXPECT_EQ(f.remote.sent[0].value, "1");
  EXPECT_TRUE(f.remote.sent[0].fill) << "put back only where nobody set it since";
  // A change up to the snapshot's number is in it already.
  f.mirror.heard(Fixture::other(5, "theirs", "stale"));
  EXPECT_EQ(f.local.vars["theirs"], "2");
}

TEST(Mirror, SendsEachLocalChangeOnceAndNeverWhatItHeard) {
  Fixture f;
  f.mirror.reconcile(0, {});
  f.localWrite("a", "1");
  f.localWrite("a", "2");
  f.localWrite("a", "");
  f.mirror.localChanged(); // a reload that changed nothing
  ASSERT_EQ(f.remote.sent.size(), 3u);
  EXPECT_EQ(f.remote.sent[2].value, std::nullopt);
  for (std::uint64_t n = 1; n <= 3; ++n)
    f.mirror.written("a", n);
  f.mirror.heard(Fixture::other(4, "b", "x"));
  f.mirror.heard(Published{5, "me", "b", "mine"}); // our own message: never applied
  f.mirror.localChanged();                         // the reload that our write of b caused
  EXPECT_EQ(f.local.vars, (Variables{{"b", "x"}}));
  EXPECT_EQ(f.remote.sent.size(), 3u);
}

TEST(Mirror, ConcurrentWritesEndOnTheOneThatReachedRedisLast) {
  // Our write of x becomes change 10; theirs is 9 or 11; the reply and their message arrive in
  // either order.
  struct Case {
    std::uint64_t theirs;
    bool replyFirst;
    const char *end;
  };
  const Case cases[] = {
      {9, true, "ours"}, {9, false, "ours"}, {11, true, "theirs"}, {11, false, "theirs"}};
  for (const Case &c : cases) {
    Fixture f;
    f.mirror.reconcile(0, {});
    f.localWrite("x", "ours");
    if (c.replyFirst)
      f.mirror.written("x", 10);
    f.mirror.heard(Fixture::other(c.theirs, "x", "theirs"));
    if (!c.replyFirst)
      f.mirror.written("x", 10);
    EXPECT_EQ(f.local.vars["x"], c.end) << c.theirs << (c.replyFirst ? " reply first" : "");
    f.mirror.localChanged();
    EXPECT_EQ(f.remote.sent.size(), 1u) << "what was heard is not sent back";
  }
}

// Redis flushed: the map's values go back as fills, and another machine's change made after the
// flush is newer than any of them, whichever reaches Redis first.
TEST(Mirror, AfterRedisLostItsDataAChangeMadeElsewhereSinceIsNotPutBackOver) {
  struct Case {
    const char *what;
    bool fillFirst; // our fill reached Redis before their change
    bool replyFirst;
  };
  const Case cases[] = {{"their change first, our refusal heard first", false, true},
                        {"their change first, their message heard first", false, false},
                        {"our fill first", true, true}};
  for (const Case &c : cases) {
    Fixture f;
    f.mirror.reconcile(0, {});
    f.localWrite("v0", "w23");
    f.mirror.written("v0", 50);
    f.mirror.reconcile(1, {{"fresh", "new"}});
    ASSERT_EQ(f.remote.sent.size(), 2u) << c.what;
    EXPECT_EQ(f.remote.sent[1].name, "v0");
    EXPECT_TRUE(f.remote.sent[1].fill) << c.what;
    const std::uint64_t ours = c.fillFirst ? 2 : 0, theirs = c.fillFirst ? 3 : 2;
    if (c.replyFirst)
      f.mirror.written("v0", ours);
    f.mirror.heard(Fixture::other(theirs, "v0", "after the flush"));
    if (!c.replyFirst)
      f.mirror.written("v0", ours);
    EXPECT_EQ(f.local.vars["v0"], "after the flush") << c.what;
    f.mirror.localChanged();
    EXPECT_EQ(f.remote.sent.size(), 2u) << c.what << ": what was heard is not sent back";
  }
}

TEST(Mirror, AfterAReconnectLocalChangesWinAndRedisMayHaveStartedAfresh) {
  Fixture f;
  f.mirror.reconcile(0, {});
  f.localWrite("x", "1");
  f.mirror.written("x", 40);
  f.mirror.heard(Fixture::other(41, "y", "old"));
  // Lost; meanwhile x changes here, and Redis restarts empty except for another machine's y.
  f.localWrite("x", "offline");
  f.mirror.reconcile(2, {{"x", "theirs"}, {"y", "new"}});
  EXPECT_EQ(f.local.vars["x"], "offline"); // its write is on its way and reaches Redis after
  EXPECT_EQ(f.local.vars["y"], "new");
  f.mirror.written("x", 3);
  EXPECT_EQ(f.local.vars["x"], "offline");
  // Numbers count from the new start: 4 is newer, although 41 was heard before.
  f.mirror.heard(Fixture::other(4, "y", "newer"));
  EXPECT_EQ(f.local.vars["y"], "newer");
}

struct Agreements final : bridge::AgreedState {
  void agreed(const std::string &name, const std::optional<std::string> &value) override {
    if (value)
      now[name] = *value;
    else
      now.erase(name);
  }
  void agreedAll(const Variables &variables) override { now = variables; }
  Variables now;
};

TEST(Mirror, StartedAgainItKeepsWhatWasWrittenHereSinceItsLastAgreement) {
  Fixture f;
  Agreements record;
  f.mirror.recordTo(&record);
  f.local.vars = {{"kept", "old"}, {"changed", "new"}, {"added", "1"}};
  // "gone" the map no longer holds: it may have been made anew, so that is no removal.
  f.mirror.resume({{"kept", "old"}, {"changed", "old"}, {"gone", "x"}});
  ASSERT_EQ(f.remote.sent.size(), 2u);
  EXPECT_EQ(f.remote.sent[0].name, "added");
  EXPECT_EQ(f.remote.sent[1].name, "changed");
  f.mirror.reconcile(7, {{"kept", "theirs"}, {"changed", "theirs"}, {"gone", "x"}});
  EXPECT_EQ(f.local.vars,
            (Variables{{"kept", "theirs"}, {"changed", "new"}, {"added", "1"}, {"gone", "x"}}));
  EXPECT_EQ(f.remote.sent.size(), 2u);
  // Agreed: what the reconcile settled, and each write of ours once Redis ran it.
  EXPECT_EQ(record.now, (Variables{{"kept", "theirs"}, {"gone", "x"}}));
  f.mirror.written("added", 8);
  f.mirror.written("changed", 9);
  f.mirror.heard(Fixture::other(10, "gone", std::nullopt));
  EXPECT_EQ(record.now, (Variables{{"kept", "theirs"}, {"changed", "new"}, {"added", "1"}}));
}

} // namespace
