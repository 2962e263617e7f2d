// The extension's entry points, driven as the host drives them, with one or more participants
// (copies of the library) in this process.
#include "ExtensionFixture.h"

#include "platform/Section.h"

#include <quendar/quendar.h>

#include <algorithm>

namespace {
using namespace exttest;
using Events = std::vector<std::string>;

TEST(Extension, EntryPointsBeforeAndAfterInit) {
  Extension e(0);
  ASSERT_TRUE(e.init && e.command && e.func && e.stat);
  // Before Init nothing happens.
  EXPECT_EQ(e.run({"LABEL", "early"}), 0);
  EXPECT_EQ(e.call({"GETALLVARS"}), "");
  EXPECT_EQ(e.stat(), 0);
  EXPECT_TRUE(e.events().empty());

  EXPECT_EQ(e.initialise(), "QUENDAR");
  EXPECT_EQ(e.run({"setvar", "kept", "1"}), 0);
  // A second Init keeps the map and takes the new callback.
  std::int32_t a = 0, b = 0;
  EXPECT_STREQ(e.init(0, kCallbacks[1], 0, &a, &b), "QUENDAR");
  eventLogs[1].clear();
  EXPECT_EQ(e.call({"kept"}), "1");
  e.run({"LABEL", "Ping"});
  EXPECT_TRUE(e.events().empty());
  EXPECT_EQ(eventLogs[1], Events{"Ping"});
}

TEST(Extension, CommandsAndTheFunction) {
  Extension e(0);
  e.initialise();
  struct Row {
    std::vector<std::string> command;
    std::int32_t status;
    const char *name; // read back through the function
    const char *value;
  };
  const Row rows[] = {
      {{"SETVAR", "Colour", "red"}, 0, "colour", "red"},
      {{"SetVar", "colour", "Red"}, 0, "COLOUR", "Red"}, // a change only in case is a change
      {{"SETVAR", "", "x"}, 0, "", ""},                  // empty name: nothing
      {{"SETVAR", "a=b", "x"}, 1, "a", ""},              // refused: could never be read back
      {{"SETVAR", "a", "1\r\n2"}, 1, "a", ""},           //
      {{"SETVAR", "colour", ""}, 0, "colour", ""},       // empty value removes
      {{"NOSUCH", "colour", "x"}, 0, "colour", ""},      // unknown keyword: nothing
      {{"CLOSE"}, 0, "colour", ""},                      // closed already: nothing
      {{"create", ""}, 0, "colour", ""},                 // no name: nothing, even with a size
  };
  for (const Row &row : rows) {
    EXPECT_EQ(e.run(row.command), row.status) << row.command[0];
    EXPECT_EQ(e.stat(), row.status) << row.command[0];
    EXPECT_EQ(e.call({row.name}), row.value) << row.command[0];
  }
  EXPECT_EQ(e.call({"nosuchvariable"}), "");
  e.run({"LABEL", "Ping"});
  e.run({"LABEL", ""});
  EXPECT_EQ(e.events(), (Events{"Ping", ""}));
}

// The reply buffer holds 255 bytes and a NUL: a longer reply is cut, and standard error says so
// with its full length; one that fits says nothing.
TEST(Extension, RepliesAreCutToTheBufferAndSaySo) {
  // Values this long do not fit a command's argument block: a program writes them.
  const std::string name = uniqueName("reply");
  quendar_map *program = nullptr;
  ASSERT_EQ(quendar_open(name.c_str(), 4096, &program), QUENDAR_OK);
  Extension e(0);
  e.initialise();
  ASSERT_EQ(e.run({"CREATE", name}), 0);
  struct Row {
    std::size_t length;
    const char *message; // "" for none
  };
  const Row rows[] = {
      {255, ""},
      {256,
       "quendar: @QUENDAR(Long): the value has 256 bytes; the reply holds 255, so it was cut\n"},
      {600,
       "quendar: @QUENDAR(Long): the value has 600 bytes; the reply holds 255, so it was cut\n"},
  };
  for (const Row &row : rows) {
    ASSERT_EQ(quendar_set(program, "long", std::string(row.length, 'v').c_str()), QUENDAR_OK);
    pump();
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.call({"Long"}), std::string(std::min<std::size_t>(row.length, 255), 'v'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message) << row.length;
  }

  // The whole list: "long=" + 248 + CR LF is 255 bytes, which fits; one byte more does not, and
  // the reply keeps the whole lines that fit: here none.
  const std::pair<std::size_t, std::string> lists[] = {
      {248, ""},
      {249, "quendar: @QUENDAR(GETALLVARS): the list has 256 bytes in 1 line; the reply holds 255, "
            "so it has the first 0 lines (0 bytes)\n"}};
  for (const auto &[length, message] : lists) {
    ASSERT_EQ(quendar_set(program, "long", std::string(length, 'w').c_str()), QUENDAR_OK);
    pump();
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.call({"GETALLVARS"}),
              length == 248 ? "long=" + std::string(248, 'w') + "\r\n" : std::string());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message) << length;
  }
  quendar_close(program);
  e.run({"SETVAR", "long", std::string(240, 'w')}); // the first line: 247 bytes with CR LF
  for (int i = 0; i < 30; ++i)
    e.run({"SETVAR", "v" + std::to_string(i), "0123456789"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(e.call({"GETALLVARS"}), "long=" + std::string(240, 'w') + "\r\n"); // whole lines
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quendar: @QUENDAR(GETALLVARS): the list has 717 bytes in 31 lines; the reply holds "
            "255, so it has the first 1 line (247 bytes)\n");
  EXPECT_EQ(e.call({"GETALLVARS", "v3"}), "0123456789");
}

TEST(Extension, IgnoredCommandsSayWhy) {
  Extension e(0);
  e.initialise();
  const std::string open = uniqueName("open"), other = uniqueName("other");
  const std::string commands = "the commands are CREATE, SETVAR, CLOSE and LABEL\n";
  struct Row {
    std::vector<std::string> command;
    std::string message;
  };
  const Row rows[] = {
      {{""}, "quendar: QUENDAR: no command, so nothing was done; " + commands},
      {{"foo", "bar"}, "quendar: FOO: unknown command, so nothing was done; " + commands},
      {{"SETVAR"}, "quendar: SETVAR: no variable name, so nothing was set\n"},
      {{"SETVAR", "", "x"}, "quendar: SETVAR: no variable name, so nothing was set\n"},
      {{"CREATE", ""}, "quendar: CREATE: no map name, so nothing was opened\n"},
      {{"CREATE", "", "10"}, "quendar: CREATE: no map name, so nothing was opened\n"},
      {{"CREATE", open, "-5"},
       "quendar: CREATE: a size of -5 bytes is not positive, so 4096 is used\n"},
      {{"CREATE", other, "10"},
       "quendar: CREATE: the map '" + open + "' is open; CLOSE it first, then CREATE," + other +
           "; nothing changed\n"},
      {{"CREATE", open},
       "quendar: CREATE: the map '" + open + "' is open already; nothing changed\n"},
      {{"SETVAR", "x", "1"}, ""},
      {{"CLOSE"}, ""},
      {{"CREATE", other, "0"},
       "quendar: CREATE: a size of 0 bytes is not positive, so 4096 is used\n"},
      {{"CLOSE"}, ""},
      {{"CREATE", other, "1"}, ""},
  };
  for (const Row &row : rows) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(e.run(row.command), 0) << row.command[0];
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.message) << row.command[0];
  }
  // The SETVAR went into the map that was open, as before.
  e.run({"CLOSE"});
  e.run({"CREATE", open});
  EXPECT_EQ(e.call({"x"}), "1");
}

TEST(Extension, CreateSizes) {
  // The size a new map gets, shown by the longest text that still fits: MaxSize - 1 bytes.
  struct Row {
    const char *size;
    std::uint32_t maxSize;
  };
  const Row rows[] = {{"", 4096},  {"0", 4096}, {"-5", 4096}, {"100", 100},
                      {"$10", 32}, {"x10", 32}, {"0x10", 32}, {"  40", 40}};
  for (const Row &row : rows) {
    Extension e(0);
    e.initialise();
    const std::string name = uniqueName("size");
    ASSERT_EQ(e.run({"CREATE", name, row.size}), 0) << row.size;
    // Lines of 100 bytes ("kNN=" + 94 + CR LF), then one that makes the text MaxSize - 1 long.
    std::size_t rest = row.maxSize - 1;
    std::size_t full = rest / 100;
    if (full > 0 && rest % 100 < 7)
      --full;
    int key = 10;
    for (std::size_t i = 0; i < full; ++i, rest -= 100)
      ASSERT_EQ(e.run({"SETVAR", "k" + std::to_string(key++), std::string(94, 'x')}), 0);
    const std::string last = "k" + std::to_string(key);
    EXPECT_EQ(e.run({"SETVAR", last, std::string(rest - 6, 'x')}), 0) << row.size;
    EXPECT_EQ(e.run({"SETVAR", last, std::string(rest - 5, 'y')}), 1) << row.size;
  }
}

TEST(Extension, ASizeThatIsNotANumberKeepsTheMapClosed) {
  Extension a(0), b(1);
  a.initialise();
  b.initialise();
  const std::string name = uniqueName("nan");
  EXPECT_EQ(a.run({"CREATE", name, "12 "}), 1);
  EXPECT_EQ(a.stat(), 1);
  EXPECT_EQ(b.run({"CREATE", name}), 0);
  EXPECT_TRUE(b.events().empty()); // a new map: a never opened it
}

TEST(Extension, AFailedCreateSaysWhyAndWritesFailUntilCloseWhileBeforeAnyCreateTheyStayLocal) {
  Extension a(0);
  a.initialise();
  const std::string name = uniqueName("failed");
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.run({"SETVAR", "before", "1"}), 0) << "no map yet: the script's own list";
  EXPECT_EQ(a.run({"CREATE", name, "12 "}), 1);
  EXPECT_EQ(a.run({"SETVAR", "after", "1"}), 1);
  EXPECT_EQ(a.call({"after"}), "");
  EXPECT_EQ(a.run({"CLOSE"}), 0);
  EXPECT_EQ(a.run({"SETVAR", "closed", "1"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quendar: CREATE: '12 ' is not a valid integer value\n"
            "quendar: SETVAR: The map is not open: the last CREATE failed\n");
  EXPECT_EQ(a.call({"before"}), "1");
  EXPECT_EQ(a.call({"closed"}), "1");
  EXPECT_EQ(a.run({"CREATE", name}), 0) << "the next CREATE works";
  EXPECT_EQ(a.run({"SETVAR", "open", "1"}), 0);
}

TEST(Extension, ParticipantsShareTheVariables) {
  Extension a(0), b(1), c(2);
  for (Extension *e : {&a, &b, &c})
    e->initialise();
  const std::string name = uniqueName("share");
  a.run({"SETVAR", "greeting", "hello"});
  EXPECT_EQ(a.run({"CREATE", name, "1000"}), 0);
  EXPECT_TRUE(a.events().empty());
  b.run({"SETVAR", "lost", "1"});
  EXPECT_EQ(b.run({"CREATE", name}), 0);
  EXPECT_EQ(b.events(), Events{"QUENDARCHANGED"}); // raised before CommandProc returned
  EXPECT_EQ(b.call({"greeting"}), "hello");
  EXPECT_EQ(b.call({"lost"}), "");
  c.run({"CREATE", name});
  pump();
  for (Extension *e : {&a, &b, &c})
    e->events().clear();

  a.run({"SETVAR", "greeting", "bye"});
  pump();
  EXPECT_TRUE(a.events().empty());
  EXPECT_EQ(b.events(), Events{"QUENDARCHANGED"});
  EXPECT_EQ(c.events(), Events{"QUENDARCHANGED"});
  EXPECT_EQ(c.call({"GREETING"}), "bye");
  b.events().clear();
  c.events().clear();
  a.run({"SETVAR", "new", "1"});
  pump();
  EXPECT_EQ(b.events(), (Events{"QUENDARCHANGED", "QUENDARCHANGED"}));

  // CREATE on an open map changes nothing; CLOSE, then the next CREATE joins again.
  EXPECT_EQ(b.run({"CREATE", uniqueName("other")}), 0);
  b.events().clear();
  a.run({"SETVAR", "greeting", "again"});
  pump();
  EXPECT_EQ(b.events(), Events{"QUENDARCHANGED"});
  EXPECT_EQ(b.run({"CLOSE"}), 0);
  a.run({"SETVAR", "greeting", "unseen"});
  pump();
  EXPECT_EQ(b.call({"greeting"}), "again");
  b.run({"CREATE", name});
  EXPECT_EQ(b.call({"greeting"}), "unseen");
}

TEST(Extension, ChangesMadeInsideTheEventStayLocal) {
  Extension a(0), b(1);
  a.initialise();
  b.initialise();
  const std::string name = uniqueName("inside");
  a.run({"CREATE", name});
  b.run({"CREATE", name});
  pump();
  b.events().clear();
  // b's script answers the event by setting a new variable: only b's list changes, and the
  // event comes again at once, twice for a new variable.
  static Extension *inner = nullptr;
  static int depth = 0;
  inner = &b;
  std::int32_t x, y;
  b.init(
      0,
      [](const char *event) {
        eventLogs[1].push_back(event);
        if (depth++ == 0)
          inner->run({"SETVAR", "answer", "42"});
      },
      0, &x, &y);
  a.run({"SETVAR", "question", "?"}); // new: announced twice
  pump();
  EXPECT_EQ(b.events().size(), 4u);
  EXPECT_EQ(b.call({"answer"}), ""); // the second reload replaced it
  EXPECT_EQ(a.call({"answer"}), "");
}

TEST(Extension, UnloadingLeavesTheMap) {
  Extension a(0), b(1);
  a.initialise();
  b.initialise();
  const std::string name = uniqueName("unload");
  a.run({"CREATE", name});
  b.run({"CREATE", name});
  pump();
  platform::Section apps = platform::Section::createOrOpen(name + "-AppList", 2000);
  platform::SectionView view = platform::SectionView::map(apps);
  auto lines = [&] {
    const std::string text(view.data());
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines(), 2);
  b.unload();
  EXPECT_EQ(lines(), 1);
  pump(); // a hears of it and goes on
  EXPECT_EQ(a.run({"SETVAR", "still", "here"}), 0);
}

TEST(Extension, ArgumentsPastTheBlockReadAsEmpty) {
  Extension e(0);
  e.initialise();
  std::array<char, 256> full;
  full.fill('s'); // no NUL anywhere
  EXPECT_EQ(e.command(full.data()), 0);
  EXPECT_EQ(std::string(e.func(full.data())), "");
  // "SETVAR" and a name that runs to the end of the block: the value reads as empty.
  std::array<char, 256> b{};
  std::memcpy(b.data(), "SETVAR", 7);
  std::memset(b.data() + 7, 'n', 249);
  EXPECT_EQ(e.command(b.data()), 0);
  EXPECT_EQ(e.call({std::string(249, 'n')}), "");
}

} // namespace
