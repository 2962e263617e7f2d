// What holds for the POSIX backend only: where the session directory is and what it refuses, how
// names become file names inside it, the limits of names, deep session paths, handles and the
// message table, errno kept on failure, and the message loop's wait on descriptors.
#include "tests/support/Harness.h"

#include "platform/Error.h"
#include "platform/Faults.h"
#include "platform/Library.h"
#include "platform/MessageLoop.h"
#include "platform/Messages.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "platform/Window.h"
#include "platform/posix/Session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace platform;
using platform::posix::SessionDirectory;

namespace {

// Looks at the entry itself with lstat, so a symbolic link that leads nowhere still counts as
// present. A failure of lstat for another reason than a missing entry gives false too.
bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Points XDG_RUNTIME_DIR elsewhere for one test and back at the run's session afterwards.
struct OtherRuntimeDirectory : ::testing::Test {
  // Read while the fixture is constructed, before the test body first changes the variable.
  std::string saved = std::getenv("XDG_RUNTIME_DIR");
  // TearDown runs even when an ASSERT leaves the test body early, so the tests that follow in this
  // process find the run's session again.
  void TearDown() override { ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); }
};

// Asks the platform for the session in use instead of composing the path from the environment, so
// tests that look at files on disk look where the services really put them.
std::string sessionPath() { return posix::session()->path(); }

} // namespace

TEST_F(OtherRuntimeDirectory, SessionDirectoryIsMadePrivateAndRefusedWhenItIsNot) {
  struct Row {
    const char *what;
    // Receives the path the session directory will have. Nothing is there yet: what this leaves at
    // the path, or the umask it sets, is what open() then meets.
    std::function<void(const std::string &dir)> setUp;
    int code; // 0: accepted
    // A part of the error text, looked for in the refused rows alone.
    const char *reason;
  };
  // The umask cuts the mode given to mkdir (0777 under 022 becomes 0755) but not the mode given to
  // chmod, so rows about a particular mode make the directory first and set its mode afterwards.
  const std::vector<Row> rows{
      {"missing: made", [](const std::string &) {}, 0, ""},
      {"private already", [](const std::string &d) { ::mkdir(d.c_str(), 0700); }, 0, ""},
      {"symbolic link",
       [](const std::string &d) { ::symlink(test::freshDirectory().c_str(), d.c_str()); }, ELOOP,
       "is a symbolic link"},
      {"other owner",
       [](const std::string &d) {
         ::mkdir(d.c_str(), 0700);
         ::chown(d.c_str(), 12345, 12345);
       },
       EPERM, "is owned by uid 12345"},
      {"mode 0777",
       [](const std::string &d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0777);
       },
       EACCES, "is open to group or others (mode 0777)"},
      {"group may read",
       [](const std::string &d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0750);
       },
       EACCES, "(mode 0750)"},
      {"a file", [](const std::string &d) { std::ofstream(d).put('x'); }, ENOTDIR,
       "is not a directory"},
      {"made under the umask 0277", [](const std::string &) { ::umask(0277); }, 0, ""},
      {"made under the umask 0777", [](const std::string &) { ::umask(0777); }, 0, ""},
      {"left without the owner's permissions (0000): repaired",
       [](const std::string &d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0);
       },
       0, ""},
      {"left as 0500: repaired",
       [](const std::string &d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0500);
       },
       0, ""},
      {"without the owner's permissions but open to others: refused, not repaired",
       [](const std::string &d) {
         ::mkdir(d.c_str(), 0700);
         ::chmod(d.c_str(), 0055);
       },
       EACCES, "(mode 0055)"},
  };
  // The mask the process had is kept here and put back right after each open(). Were a row's 0777
  // left in force, the next directories would be made without permissions even for their owner.
  const mode_t mask = ::umask(022);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // EPERM is expected by the "other owner" row alone, so it serves to pick that row out. The
    // check comes before anything is made, so skipping leaves nothing to undo.
    if (row.code == EPERM && ::geteuid() != 0) {
      std::cout << "row not run: only root can give a directory to another user\n";
      continue;
    }
    // A new parent for each row, so that no directory, link or file of an earlier row is met
    // again.
    const std::string runtime = test::freshDirectory();
    const std::string dir = runtime + "/quendar";
    // Has to come before open(), since the umask rows work by having their mask in force while
    // open() makes the directory.
    row.setUp(dir);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Error error;
    SessionDirectory session = SessionDirectory::open(&error);
    ::umask(mask);
    if (row.code == 0) {
      ASSERT_TRUE(session) << error.text();
      EXPECT_EQ(session.path(), dir);
      struct stat st;
      // lstat rather than stat, so a link to a suitable directory would not pass as the directory
      // itself.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask 07777 also covers the set-id and sticky bits, so the mode must be exactly 0700.
      // Under the umask 0277 a plain mkdir with 0700 would leave 0500, and under 0777 it would
      // leave 0000: the mode has to be set again after the directory is made.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_FALSE(session);
      EXPECT_EQ(error.code, row.code);
      // The text must name the directory as well as the reason, as it is what a user gets to see.
      EXPECT_NE(error.text().find(dir), std::string::npos) << error.text();
      EXPECT_NE(error.text().find(row.reason), std::string::npos) << error.text();
    }
  }
}

TEST_F(OtherRuntimeDirectory, AnUnsuitableRuntimeDirectoryFallsBackToDevShm) {
  ASSERT_TRUE(exists("/dev/shm")) << "this machine has no /dev/shm";
  const std::string expected = "/dev/shm/quendar-" + std::to_string(::geteuid());
  const std::string open = test::freshDirectory();
  ::chmod(open.c_str(), 0755);
  // Four ways to be unsuitable: open to others, not absolute, empty, and missing. All of them lead
  // to the fallback with success, unlike an unsuitable "quendar" inside a private runtime
  // directory, which is an error.
  for (const char *runtime : {open.c_str(), "relative/path", "", "/no/such/directory"}) {
    SCOPED_TRACE(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    Error error;
    SessionDirectory session = SessionDirectory::open(&error);
    ASSERT_TRUE(session) << error.text();
    EXPECT_EQ(session.path(), expected);
  }
  EXPECT_FALSE(exists(open + "/quendar")) << "nothing is made in a directory that was not used";
}

// Holds the section of its argument and says which session it is in and whether it made the
// section, until a line comes.
PLATFORM_CHILD(holdSectionInSession) {
  Error error;
  Section section = Section::createOrOpen(args.at(0), 4096, &error);
  if (!section) {
    test::say("refused: " + error.text());
    return 1;
  }
  // A space ends the session's path here. The parents rely on it, to cut the path out of the line
  // or to tell it from a longer path that begins the same.
  test::say(namedObjectsDirectory() + (section.alreadyExisted() ? " found" : " made"));
  test::say("note: " + sessionNote());
  std::string line;
  // The section is held as long as this waits, so another process that asks for the name meanwhile
  // finds it. The parents end the wait by closing the child's input.
  test::hear(line);
  return 0;
}

namespace {

// A user of the system made for one test and removed after it; `uid` 0 when it could not be.
struct TemporaryUser {
  // The remainder keeps the number to at most five digits, so the account's name stays short
  // whatever the process id is.
  explicit TemporaryUser(const std::string &prefix)
      : name(prefix + std::to_string(::getpid() % 100000)) {
    const std::string add = "useradd --no-create-home --user-group --shell /usr/sbin/nologin " +
                            name + " >/dev/null 2>&1";
    // The uid stays 0 when useradd fails and also when the new entry cannot be looked up. The
    // value can stand for "no user" because 0 is root's own.
    if (std::system(add.c_str()) == 0)
      if (const passwd *entry = ::getpwnam(name.c_str())) {
        uid = entry->pw_uid;
        gid = entry->pw_gid;
      }
  }
  ~TemporaryUser() {
    // With uid 0 the name may belong to an account that was there before, so userdel is not run.
    // The object owns its account: pass it by reference, as a copy would remove the account when
    // the copy ends.
    if (uid != 0)
      std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
  }
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Starts the helper `name` as `user`, with `home` for HOME and no runtime directory.
platform::ChildProcess startAs(const TemporaryUser &user, const std::string &home,
                               const std::string &name, const test::Args &args) {
  // setpriv changes the user and group, drops the supplementary groups and then runs this same
  // test program. The "--" ends setpriv's own options, so "--child=" reaches the program.
  test::Args argv{"/usr/bin/setpriv",
                  "--reuid=" + std::to_string(user.uid),
                  "--regid=" + std::to_string(user.gid),
                  "--clear-groups",
                  "--",
                  executablePath(),
                  "--child=" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  Error error;
  // An empty XDG_RUNTIME_DIR sends the child to its name in /dev/shm. HOME has to be given because
  // setpriv, as called here, leaves the environment alone, and the child would otherwise look for
  // its kept session name in the home of the user running the test.
  platform::ChildProcess child =
      platform::ChildProcess::spawn(argv, {{"XDG_RUNTIME_DIR", ""}, {"HOME", home}}, &error);
  EXPECT_TRUE(child) << error.text();
  return child;
}

// Collects what can be read now. Callers that compare the text call it after wait(), when the
// child has written all it ever will.
std::string errorLines(platform::ChildProcess &child) {
  std::string lines;
  for (std::string line; child.readErrorLine(line, 0);)
    lines += line + "\n";
  return lines;
}

} // namespace

// Any user can make /dev/shm/quendar-<uid> of another first. The user whose name it is then meets
// their own processes in a private session whose name nobody else knows, told so once on standard
// error; and should that name be taken too (seen in a listing, made again after a restart), a new
// one is drawn.
TEST(Session, ASharedNameTakenByAnotherUserGivesAPrivateSessionNobodyElseCanTake) {
  // Root is needed to start processes as another user and to give directories away with chown.
  if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0 ||
      ::access("/usr/bin/setpriv", X_OK) != 0 || !exists("/dev/shm"))
    GTEST_SKIP() << "needs root, useradd and setpriv, to make a second and a third user";
  // Two users, so that what stands in the way belongs to neither the user under test nor root. If
  // only one could be made, its destructor still removes it when the test is skipped.
  TemporaryUser user("qsu"), other("qso");
  if (user.uid == 0 || other.uid == 0)
    GTEST_SKIP() << "useradd could not make the users of the test";
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char homeTemplate[] = "/tmp/quendar-home-XXXXXX";
  ASSERT_NE(::mkdtemp(homeTemplate), nullptr);
  const std::string home = homeTemplate;
  ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
  const std::string shared = "/dev/shm/quendar-" + std::to_string(user.uid);
  const std::string privatePrefix = shared + "-";
  // The shell expands the "-*", which catches private sessions whose names the test does not know.
  // The home goes as well, so each call except the last is followed by making it again and giving
  // it to the user.
  auto removeAll = [&] { std::system(("rm -rf " + shared + " " + shared + "-* " + home).c_str()); };
  // A uid can be given out again, so directories left under the same number by an earlier run are
  // cleared before the first row.
  removeAll();
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);

  struct Row {
    const char *what;
    std::function<void()> take; // as the other user
    std::string reason;
  };
  const std::string owned =
      "is owned by uid " + std::to_string(other.uid) + ", not " + std::to_string(user.uid);
  // The directory open to all expects the owner as its reason, not the mode: the owner is judged
  // first. For the link, lchown changes the link itself, where chown would change /tmp.
  const std::vector<Row> rows{
      {"a directory",
       [&] {
         ::mkdir(shared.c_str(), 0700);
         ::chown(shared.c_str(), other.uid, other.gid);
       },
       owned},
      {"a directory open to all",
       [&] {
         ::mkdir(shared.c_str(), 0777);
         ::chmod(shared.c_str(), 0777);
         ::chown(shared.c_str(), other.uid, other.gid);
       },
       owned},
      {"a symbolic link",
       [&] {
         ::symlink("/tmp", shared.c_str());
         ::lchown(shared.c_str(), other.uid, other.gid);
       },
       "is a symbolic link"},
      {"a file",
       [&] {
         std::ofstream(shared).put('x');
         ::chown(shared.c_str(), other.uid, other.gid);
       },
       "is not a directory"},
  };
  const std::string map = "taken-" + std::to_string(::getpid());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    row.take();
    platform::ChildProcess first = startAs(user, home, "holdSectionInSession", {map});
    const std::string made = test::nextLine(first);
    // rfind with position 0 asks whether the line begins with the prefix. As the prefix ends in
    // "-", the shared name itself does not match.
    ASSERT_EQ(made.rfind(privatePrefix, 0), 0u) << made << "\n" << errorLines(first);
    const std::string session = made.substr(0, made.find(' '));
    EXPECT_EQ(made, session + " made");
    // Started while the first still holds the section. It learns the drawn name from the file in
    // the home, and "found" proves that both are in the same directory.
    platform::ChildProcess second = startAs(user, home, "holdSectionInSession", {map});
    EXPECT_EQ(test::nextLine(second), session + " found") << "both meet in it";
    struct stat st;
    ASSERT_EQ(::lstat(session.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == user.uid && (st.st_mode & 0777) == 0700);
    // The kept name must be readable by its user alone, as the session is private by having a name
    // that others do not know.
    ASSERT_EQ(::lstat((home + "/.quendar-session").c_str(), &st), 0);
    EXPECT_TRUE(st.st_uid == user.uid && (st.st_mode & 0777) == 0600);
    // Closed only after both have reported: had the first ended earlier, the section would have
    // gone with it and the second would have said "made".
    first.closeInput();
    second.closeInput();
    EXPECT_EQ(first.wait(60000), 0);
    EXPECT_EQ(second.wait(60000), 0);
    const std::string told = errorLines(first), toldSecond = errorLines(second);
    // Comparing the whole text also shows that the note came once. The process that draws the name
    // gives the reason, while the second, which reads the kept name, says that the shared one was
    // found taken before.
    EXPECT_EQ(told, "quendar: " + shared + " " + row.reason + ": the session is " + session +
                        " (its name kept in " + home + "/.quendar-session)\n");
    EXPECT_EQ(toldSecond, "quendar: " + shared + " was found taken before: the session is " +
                              session + " (its name kept in " + home + "/.quendar-session)\n");

    // The private name taken as well, as a listing of /dev/shm shows it: another is drawn.
    ASSERT_EQ(std::system(("rm -rf " + session).c_str()), 0);
    // Puts a directory of the other user under the private name. The file in the home still holds
    // that name, so the next process starts from a kept name that it can no longer use.
    ASSERT_EQ(::mkdir(session.c_str(), 0700), 0);
    ASSERT_EQ(::chown(session.c_str(), other.uid, other.gid), 0);
    platform::ChildProcess again = startAs(user, home, "holdSectionInSession", {map});
    const std::string redrawn = test::nextLine(again);
    EXPECT_EQ(redrawn.rfind(privatePrefix, 0), 0u) << redrawn << "\n" << errorLines(again);
    // The space makes this compare whole names: a new name that merely began with the old one
    // would not count as the old one.
    EXPECT_EQ(redrawn.find(session + " "), std::string::npos) << redrawn;
    again.closeInput();
    EXPECT_EQ(again.wait(60000), 0);
    // Removing the home also forgets the kept name, so the next row again begins as a first run
    // and has to find the shared name taken by itself.
    removeAll();
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
  }
  removeAll();
}

// A runtime directory that is not used is named with the reason and the session used instead:
// once, on standard error, as the process first needs its session.
TEST(Session, ARefusedRuntimeDirectoryIsNamedOnceWithTheSessionUsedInstead) {
  const std::string expected = "/dev/shm/quendar-" + std::to_string(::geteuid());
  const std::string open = test::freshDirectory();
  ::chmod(open.c_str(), 0755);
  struct Row {
    std::string runtime;
    std::string note; // empty: nothing to say
  };
  // The system's message is asked for, not written out, because its wording depends on the C
  // library and the locale. An empty variable counts as not set, so that row expects no note.
  const std::vector<Row> rows{
      {open, "XDG_RUNTIME_DIR " + open + " is not private (mode 0755, not 0700)"},
      {"relative/path", "XDG_RUNTIME_DIR relative/path is not an absolute path"},
      {"/no/such/directory",
       "XDG_RUNTIME_DIR /no/such/directory cannot be used (" + systemMessage(ENOENT) + ")"},
      {"", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.runtime);
    platform::ChildProcess child =
        test::startChild("holdSectionInSession", {"noted"}, {{"XDG_RUNTIME_DIR", row.runtime}});
    // Only the path is checked, since it does not matter here whether the section was made or
    // found. The space excludes a private session, whose path goes on with "-".
    EXPECT_EQ(test::nextLine(child).rfind(expected + " ", 0), 0u);
    const std::string note = row.note.empty() ? "" : row.note + ": the session is " + expected;
    EXPECT_EQ(test::nextLine(child), "note: " + note) << "as the platform names it";
    child.closeInput();
    EXPECT_EQ(child.wait(60000), 0);
    std::string told;
    for (std::string line; child.readErrorLine(line, 0);)
      told += line + "\n";
    // The child needs the session several times, for the section, the directory and the note, so
    // equality with a single line shows that the note is not repeated.
    EXPECT_EQ(told, row.note.empty()
                        ? ""
                        : "quendar: " + row.note + ": the session is " + expected + "\n");
  }
}

// Tries each service in a session that is refused or too deep, and prints what failed.
PLATFORM_CHILD(serviceErrors) {
  // A failure does not end the child: it tries all three services and prints one line for each, in
  // the order in which the parent reads them.
  Error error;
  Section section = Section::createOrOpen("s", 4096, &error);
  test::say(section ? "section made" : "section: " + error.text());
  NamedMutex mutex = NamedMutex::createOrOpen("m", &error);
  test::say(mutex ? "mutex made" : "mutex: " + error.text());
  const WindowHandle window = createWindow(WindowParams{}, &error);
  test::say(window ? "window made" : "window: " + std::to_string(error.code) + " " + error.text());
  return 0;
}

TEST(Session, ARefusedSessionFailsEveryServiceWithItsReason) {
  const std::string runtime = test::freshDirectory();
  const std::string dir = runtime + "/quendar";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The runtime directory itself is private and therefore chosen, so the mode of the directory
  // inside it is an error and there is no fallback to /dev/shm.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  platform::ChildProcess child =
      test::startChild("serviceErrors", {}, {{"XDG_RUNTIME_DIR", runtime}});
  const std::string reason = dir + " is open to group or others (mode 0777)";
  // Each line has to begin with its service and carry the reason, so a service that succeeded,
  // whose line says "made", fails the second check.
  for (const char *service : {"section", "mutex", "window"}) {
    const std::string line = test::nextLine(child);
    EXPECT_EQ(line.rfind(service, 0), 0u) << line;
    EXPECT_NE(line.find(reason), std::string::npos) << line;
  }
  EXPECT_EQ(child.wait(60000), 0);
  std::vector<std::string> told;
  for (std::string line; child.readErrorLine(line, 0);)
    told.push_back(line);
  // Three services fail in one process, yet the reason is written a single time.
  ASSERT_EQ(told.size(), 1u) << "the reason once, on standard error";
  EXPECT_EQ(told[0].rfind("quendar: ", 0), 0u) << told[0];
  EXPECT_NE(told[0].find(reason), std::string::npos) << told[0];
}

// Makes a dozen windows and posts to each of them: their files are reached relative to the
// session directory's descriptor, so no path length limit of sockets applies.
PLATFORM_CHILD(manyWindows) {
  int delivered = 0;
  std::vector<WindowHandle> windows;
  for (int i = 0; i < 12; ++i) {
    Error error;
    const WindowHandle window = createWindow(WindowParams{}, &error);
    if (!window) {
      test::say("window " + std::to_string(i) + ": " + error.text());
      return 1;
    }
    windows.push_back(window);
  }
  for (WindowHandle window : windows)
    postMessage(window, 0x400, window, 0);
  // Takes the messages of all twelve windows. The handle was sent as wParam, so a message that
  // came out under another window is not counted, and 12 means that each arrived where it was
  // sent.
  QueuedMessage m;
  while (peekMessage(m))
    delivered += m.wParam == m.window ? 1 : 0;
  test::say("delivered " + std::to_string(delivered));
  return 0;
}

TEST(Session, ADeepSessionDirectoryServesWindowsPastTheTenth) {
  // The slash starts a new component and resize fills it with 'd' up to 200 bytes in all, so one
  // mkdir is enough to make the long path.
  std::string runtime = test::freshDirectory() + "/";
  runtime.resize(200, 'd'); // far over the 107 bytes of a socket path
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  platform::ChildProcess child =
      test::startChild("manyWindows", {}, {{"XDG_RUNTIME_DIR", runtime}});
  EXPECT_EQ(test::nextLine(child), "delivered 12");
  EXPECT_EQ(child.wait(60000), 0);
}

TEST(Names, HostileNamesStayInsideTheSessionDirectoryAsDistinctObjects) {
  struct Row {
    std::string name;
    std::string file;
  };
  const std::string u = test::uniqueName("");
  // A '/' becomes %2F, a '%' becomes %25 and a '.' is escaped only in front: "../" gives
  // "%2E.%2F". Escaping '%' itself keeps "a/" (a%2F) apart from a name that already reads "a%2F"
  // (a%252F). Control and high bytes stay as they are.
  const std::vector<Row> rows{
      {"../" + u, "s.%2E.%2F" + u},
      {"/etc/" + u, "s.%2Fetc%2F" + u},
      {"a/" + u, "s.a%2F" + u},
      {"a%2F" + u, "s.a%252F" + u},
      {"." + u, "s.%2E" + u},
      {u + ".", "s." + u + "."},
      {"ctl\x01\x1f" + u, "s.ctl\x01\x1f" + u},
      {"high\x80\xff" + u, "s.high\x80\xff" + u},
  };
  // Holding the sections keeps the objects alive, so the second loop can find them by name.
  std::vector<Section> held;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].file);
    EXPECT_EQ(posix::objectFileName('s', rows[i].name), rows[i].file);
    Error error;
    held.push_back(Section::createOrOpen(rows[i].name, 4096, &error));
    ASSERT_TRUE(held.back()) << error.text();
    EXPECT_FALSE(held.back().alreadyExisted());
    SectionView view = SectionView::map(held.back());
    // Each section gets its own letter, 'A' for the first row to 'H' for the eighth. Had two names
    // met in one file, the later letter would have replaced the earlier one.
    view.data()[0] = static_cast<char>('A' + i);
    struct stat st;
    ASSERT_EQ(::lstat((sessionPath() + "/" + rows[i].file).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Section again = Section::createOrOpen(rows[i].name, 4096);
    EXPECT_TRUE(again.alreadyExisted());
    EXPECT_EQ(SectionView::map(again).data()[0], static_cast<char>('A' + i)) << rows[i].file;
  }
  // Kinds never meet: a mutex of the same name is another file.
  NamedMutex mutex = NamedMutex::createOrOpen(rows[0].name);
  EXPECT_TRUE(mutex);
  EXPECT_TRUE(exists(sessionPath() + "/m.%2E.%2F" + u));
}

TEST(Names, NamesOfAnyLengthWorkAndStayDistinct) {
  const std::string u = test::uniqueName("");
  // The unique part comes before the filling, so padding to exactly `size` bytes does not cut it
  // off.
  auto sized = [&](std::string stem, std::size_t size, char fill) {
    stem += u;
    stem.resize(size, fill);
    return stem;
  };
  struct Row {
    const char *what;
    std::string name;
    bool hashed;
  };
  // A file name may have 255 bytes and "s." takes two, so 253 plain bytes still fit and 254 do
  // not. A leading '.' costs two more: 2 + 245 + 2 = 249 fits, but the eight bytes of "-AppList"
  // make it 257. The "esc" rows move a run of three-byte escapes by one byte, so that shortening
  // meets them at different places.
  const std::vector<Row> rows{
      {"the longest that fits as it is", sized("fit", 253, 'n'), false},
      {"one byte more", sized("over", 254, 'n'), true},
      {"245 bytes of '/' with the list's suffix", sized("/", 245, '/') + "-AppList", true},
      {"245 bytes of '%'", sized("%", 245, '%'), true},
      {"a leading '.', 245 bytes: one escape only", sized(".", 245, '.'), false},
      {"the same with the list's suffix", sized(".", 245, '.') + "-AppList", true},
      {"the same but its last byte", sized(".", 245, '.') + "-AppLisT", true},
      {"a prefix that ends inside an escape", sized("esc", 217, 'n') + std::string(80, '/'), true},
      {"shifted by one byte", sized("esc", 218, 'n') + std::string(80, '/'), true},
      {"4000 bytes", sized("big", 4000, 'b'), true},
  };
  std::vector<Section> held;
  std::set<std::string> files;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const std::string file = posix::objectFileName('s', rows[i].name);
    EXPECT_LE(file.size(), 255u);
    // "%#" can mark a shortened name because escaping never yields it: a '%' in a name is written
    // as "%25".
    const std::size_t hash = file.find("%#");
    EXPECT_EQ(hash != std::string::npos, rows[i].hashed) << file;
    // Walks the escapes in front of the mark. One at 10 needs the mark at 13 or later; a mark at
    // 12 would mean that its last digit was lost. Without a mark `hash` is npos, and the walk ends
    // when no '%' is left.
    for (std::size_t at = file.find('%'); at < hash; at = file.find('%', at + 1))
      EXPECT_LE(at + 3, hash) << "an escape cut short at " << at << ": " << file;
    EXPECT_EQ(posix::objectFileName('s', rows[i].name), file) << "the same name, the same file";
    files.insert(file);
    Error error;
    held.push_back(Section::createOrOpen(rows[i].name, 4096, &error));
    ASSERT_TRUE(held.back()) << error.text();
    EXPECT_FALSE(held.back().alreadyExisted());
    // The view lasts only for this statement. The letter stays because the section is still held.
    SectionView::map(held.back()).data()[0] = static_cast<char>('A' + i);
    EXPECT_TRUE(exists(sessionPath() + "/" + file));
    Error mutexError;
    // The mutex is released at the end of the statement, so nothing of it may be left when the
    // files are checked at the end.
    EXPECT_TRUE(NamedMutex::createOrOpen(rows[i].name, &mutexError)) << mutexError.text();
  }
  EXPECT_EQ(files.size(), rows.size()) << "distinct names, distinct files";
  std::vector<std::string> listed;
  ASSERT_TRUE(listSections(listed));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Section again = Section::createOrOpen(rows[i].name, 4096);
    EXPECT_TRUE(again.alreadyExisted()) << rows[i].what;
    EXPECT_EQ(SectionView::map(again).data()[0], static_cast<char>('A' + i)) << rows[i].what;
    // The session may hold sections of other tests, so each name is looked for instead of
    // comparing the whole list. A shortened file name does not contain the whole name, which
    // therefore has to be recorded elsewhere.
    EXPECT_NE(std::find(listed.begin(), listed.end(), rows[i].name), listed.end())
        << rows[i].what << ": listed by its whole name";
  }
  // The last hold released, nothing of them stays: neither their files nor their whole names.
  held.clear();
  for (const std::string &file : files) {
    EXPECT_FALSE(exists(sessionPath() + "/" + file)) << file;
    // Swaps the kind letter for its capital, "s.x" giving "S.x" here and "M.x" below, the places
    // where the whole names of shortened sections and mutexes would remain.
    EXPECT_FALSE(exists(sessionPath() + "/S" + file.substr(1))) << file;
    EXPECT_FALSE(exists(sessionPath() + "/M" + file.substr(1))) << file;
  }
}

TEST(Section, ReservesItsSpaceAndKeepsAnExactSizeThatIsNoPageMultiple) {
  const std::string name = test::uniqueName("section");
  Section section = Section::createOrOpen(name, 2000);
  SectionView view = SectionView::map(section);
  ASSERT_TRUE(view);
  EXPECT_EQ(view.size(), 2000u);
  // The size asked for counts only when the section is made: opening it with 100000 still gives
  // the 2000 of its maker.
  Section opened = Section::createOrOpen(name, 100000);
  EXPECT_EQ(SectionView::map(opened).size(), 2000u);

  Section large = Section::createOrOpen(test::uniqueName("large"), 1 << 20);
  struct stat st;
  ASSERT_EQ(::stat((sessionPath() + "/" + posix::objectFileName('s', name)).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2000);
  // st_blocks counts units of 512 bytes, so 2000 bytes need at least four of them (2048). A file
  // merely extended to its size could show none.
  EXPECT_GE(st.st_blocks * 512, 2000) << "the space is reserved, not left sparse";
}

TEST(RegisteredMessage, BytesOutsideAToZCompareExactly) {
  // The pairs differ just in bit 0x20, as 'A' and 'a' do: 0xC4 and 0xE4, '[' 0x5B and '{' 0x7B.
  // Ignoring case by dropping that bit would wrongly make them equal.
  const std::string u = test::uniqueName("");
  EXPECT_NE(registerWindowMessage(("\xC4" + u).c_str()),
            registerWindowMessage(("\xE4" + u).c_str()));
  EXPECT_NE(registerWindowMessage(("[" + u).c_str()), registerWindowMessage(("{" + u).c_str()));
}

PLATFORM_CHILD(fillMessageTable) {
  // Expects the numbers in order from 0xC000, so it must run in a session where nothing is
  // registered yet. The last name, "name 16383", gets 0xC000 + 0x3FFF = 0xFFFF and fills the
  // table.
  for (std::uint32_t i = 0; i < 0x4000; ++i)
    if (registerWindowMessage(("name " + std::to_string(i)).c_str()) != 0xC000 + i) {
      test::say("entry " + std::to_string(i) + " wrong");
      return 1;
    }
  test::say(std::to_string(registerWindowMessage("one more")) + " " +
            std::to_string(registerWindowMessage("NAME 16383")) + " " +
            std::to_string(registerWindowMessage("two more")));
  return 0;
}

TEST(RegisteredMessage, AFullTableGivesZeroToNewNamesOnlyAndSaysSoOnce) {
  const std::string runtime = test::freshDirectory();
  platform::ChildProcess child =
      test::startChild("fillMessageTable", {}, {{"XDG_RUNTIME_DIR", runtime}});
  // A full table refuses both new names but still finds a known one, here in capitals: 49152 +
  // 16383 = 65535. The longer limit leaves time for 16384 registrations.
  EXPECT_EQ(test::nextLine(child, 240000), "0 65535 0");
  EXPECT_EQ(child.wait(60000), 0);
  std::vector<std::string> told;
  for (std::string line; child.readErrorLine(line, 0);)
    told.push_back(line);
  // Two names were refused, but the full table is reported once.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(runtime + "/quendar/messages is full"), std::string::npos) << told[0];
}

PLATFORM_CHILD(lastHandles) {
  for (int i = 0; i < 2; ++i) {
    Error error;
    const WindowHandle window = createWindow(WindowParams{}, &error);
    // The error is new in each round, so the 0 printed beside a valid handle is not left over from
    // an earlier call.
    test::say(std::to_string(window) + " " + std::to_string(error.code));
  }
  return 0;
}

TEST(Window, HandlesEndAt2147483647) {
  const std::string runtime = test::freshDirectory();
  // Made with 0700 beforehand, as the session would refuse a directory open to others and the
  // prepared counter would not be used.
  ASSERT_EQ(::mkdir((runtime + "/quendar").c_str(), 0700), 0);
  // The counter file holds the last handle given out, as the raw bytes of a 32-bit number. The
  // next window gets 2147483647, the largest signed 32-bit value, and the one after it fails with
  // EOVERFLOW instead of passing that limit. The stream is a temporary, so the bytes are written
  // out before the child starts.
  const std::uint32_t last = 2147483646;
  std::ofstream(runtime + "/quendar/counter", std::ios::binary)
      .write(reinterpret_cast<const char *>(&last), sizeof last);
  platform::ChildProcess child =
      test::startChild("lastHandles", {}, {{"XDG_RUNTIME_DIR", runtime}});
  EXPECT_EQ(test::nextLine(child), "2147483647 0");
  EXPECT_EQ(test::nextLine(child), "0 " + std::to_string(EOVERFLOW));
  EXPECT_EQ(child.wait(60000), 0);
}

TEST(Window, ItsFilesGoWithItAndADeadOnesAtTheFirstPostToIt) {
  const WindowHandle mine = createWindow(WindowParams{});
  ASSERT_NE(mine, 0u);
  const std::string mailbox = sessionPath() + "/w." + std::to_string(mine);
  const std::string doorbell = sessionPath() + "/d." + std::to_string(mine);
  struct stat st;
  ASSERT_EQ(::lstat(mailbox.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(doorbell.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(destroyWindow(mine));
  EXPECT_FALSE(exists(mailbox));
  EXPECT_FALSE(exists(doorbell));

  const WindowHandle parent = createWindow(WindowParams{});
  platform::ChildProcess child = test::startChild("windowEcho", {std::to_string(parent)});
  const std::string theirs = test::nextLine(child);
  // A killed process cannot clean up, so its window's files stay behind. Waiting for its end makes
  // sure that the post below meets a dead owner.
  child.kill();
  child.wait(60000);
  EXPECT_TRUE(exists(sessionPath() + "/w." + theirs));
  // The failed post does the cleaning: both files were left by the kill and are gone after this
  // call.
  EXPECT_FALSE(postMessage(static_cast<WindowHandle>(std::stoul(theirs)), 0x400, 0, 0));
  EXPECT_FALSE(exists(sessionPath() + "/w." + theirs));
  EXPECT_FALSE(exists(sessionPath() + "/d." + theirs));
  EXPECT_TRUE(destroyWindow(parent));
}

TEST(MessageLoop, WaitsForMessagesAndDescriptorsTogether) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int watched[] = {pipeEnds[0]};
  EXPECT_EQ(waitForMessageOrDescriptors(watched, 0), Wake::Timeout);
  ASSERT_TRUE(postMessage(window, 0x500, 0, 0));
  EXPECT_EQ(waitForMessageOrDescriptors(watched, -1), Wake::Message);
  QueuedMessage taken;
  // The wait only reports the message and leaves it queued. It is taken here so that the next wait
  // is decided by the pipe.
  EXPECT_TRUE(peekMessage(taken));
  ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
  EXPECT_EQ(waitForMessageOrDescriptors(watched, -1), Wake::Input);
  // The byte is still unread, so the pipe would wake a wait that watched it.
  EXPECT_EQ(waitForMessageOrDescriptors({}, 0), Wake::Timeout) << "only what is given is watched";
  char byte;
  // Emptying the pipe ends its readiness, which the following wait shows by timing out.
  ASSERT_EQ(::read(pipeEnds[0], &byte, 1), 1);
  EXPECT_EQ(waitForMessageOrDescriptors(watched, 0), Wake::Timeout);
  ::close(pipeEnds[1]); // a hang-up wakes the wait too, so that the caller sees the end
  EXPECT_EQ(waitForMessageOrDescriptors(watched, -1), Wake::Input);
  ::close(pipeEnds[0]);
  destroyWindow(window);
}

TEST(MessageLoop, TheLoopWaitsForTheDescriptorsItIsGiven) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const int watched[] = {pipeEnds[0]};
  ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
  // Nothing is posted: only the readable pipe can end the wait without a limit.
  int stops = 0, waits = 0;
  // The first look at stop goes on, nothing is queued to dispatch, and so the loop waits. The
  // unread byte ends that wait, and the second look stops: two looks, one wait.
  runMessageLoop([&] { return ++stops == 2; },
                 [&] {
                   ++waits;
                   return LoopWait{nullptr, watched, -1};
                 });
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(waits, 1);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  destroyWindow(window);
}

TEST(Faults, AnInjectedFailureLeavesItsCodeInErrno) {
  const WindowHandle window = createWindow(WindowParams{});
  ASSERT_NE(window, 0u);
  // Each function makes one call of its service and returns true when the call failed, so calls
  // that report failure by a null, a zero or false can share one check.
  const std::vector<std::pair<Service, std::function<bool()>>> rows{
      {Service::SectionCreate, [] { return !Section::createOrOpen(test::uniqueName("s"), 4096); }},
      {Service::MutexCreate, [] { return !NamedMutex::createOrOpen(test::uniqueName("m")); }},
      {Service::MessageRegister,
       [] { return registerWindowMessage(test::uniqueName("r").c_str()) == 0; }},
      {Service::WindowCreate, [] { return createWindow(WindowParams{}) == 0; }},
      {Service::InstanceMake,
       [] { return makeObjectInstance([](void *, Message &) {}, nullptr) == nullptr; }},
      {Service::MessagePost, [&] { return !postMessage(window, 0x400, 0, 0); }},
  };
  for (const auto &[service, failed] : rows) {
    SCOPED_TRACE(static_cast<int>(service));
    // The fault is set for the first call from here on, which is the one in this row. The window
    // was made before, as posting needs a valid one.
    failNthCall(service, 1, ENOSPC);
    // Cleared so that the code found afterwards comes from this call and not from the row before,
    // which left the same value.
    errno = 0;
    EXPECT_TRUE(failed());
    EXPECT_EQ(errno, ENOSPC);
  }
  // Any fault still set is dropped before the window is destroyed, and so that later tests in this
  // process run without them.
  clearFaults();
  EXPECT_TRUE(destroyWindow(window));
}
