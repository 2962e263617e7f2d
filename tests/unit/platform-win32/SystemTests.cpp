// Windows-only facts of the kernel services: injected faults seen through GetLastError(), views the
// size of their page-rounded region, one namespace for sections and mutexes, the system's wording
// of errors, command lines and environments of child processes, and loading by Windows paths.
#include "platform/win32/WinApi.h"

#include "platform/ChildProcess.h"
#include "platform/Faults.h"
#include "platform/Library.h"
#include "platform/MessageLoop.h"
#include "platform/Messages.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "platform/Window.h"
#include "tests/support/Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace platform;

namespace {

using test::startChild;
using test::uniqueName;

// Checks the platform layer against what Windows itself reports: a test acts through platform
// calls, then asks the Win32 API, a second object or a child process what came of it. Child
// processes are started with startChild by helper name, and linesUntilDone gathers their output
// before wait asks for the exit code. Armed faults and this process's environment outlive a single
// call, so the tests that touch them undo their changes themselves. Text whose case Windows may
// choose goes through lower before it is compared.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Leaves the closing "done" out of the result. A read that fails or times out ends the list too,
// so a child that dies early gives a short list and a failed comparison instead of a hang. An
// argument "done" would arrive as "[done]" and not end the list.
std::vector<std::string> linesUntilDone(ChildProcess &child) {
  std::vector<std::string> lines;
  std::string line;
  while (child.readLine(line, 60000) && line != "done")
    lines.push_back(line);
  return lines;
}

// Pairs a service with one call that goes through it. Calls that have no Error parameter leave the
// one they are given untouched, which the test allows for.
struct FaultRow {
  Service service;
  const char *name;
  // Makes the call with the fault armed; true when it failed as it should.
  std::function<bool(Error &error)> call;
};

} // namespace

TEST(Win32Faults, AnInjectedFailureLeavesItsCodeInGetLastErrorAsARealOneWould) {
  Error setupError;
  // Made before any fault is armed, because the MapView and PostMessage rows need a working
  // section and window to fail on.
  Section section = Section::createOrOpen(uniqueName("fault"), 4096, &setupError);
  ASSERT_TRUE(section) << setupError.text();
  const WindowHandle window = createWindow(WindowParams{0, 0, 10, 10, "fault"}, &setupError);
  ASSERT_NE(window, 0u) << setupError.text();

  const std::vector<FaultRow> rows = {
      {Service::SectionCreate, "CreateSection",
       [](Error &e) { return !Section::createOrOpen(uniqueName("s"), 4096, &e); }},
      {Service::ViewMap, "MapView", [&](Error &e) { return !SectionView::map(section, &e); }},
      {Service::MutexCreate, "CreateMutex",
       [](Error &e) { return !NamedMutex::createOrOpen(uniqueName("m"), &e); }},
      {Service::MessageRegister, "RegisterMessage",
       [](Error &) { return registerWindowMessage(uniqueName("r").c_str()) == 0; }},
      {Service::WindowCreate, "CreateWindow",
       [](Error &e) { return createWindow(WindowParams{}, &e) == 0; }},
      {Service::InstanceMake, "ObjectInstance",
       [](Error &) { return makeObjectInstance([](void *, Message &) {}, nullptr) == nullptr; }},
      {Service::MessagePost, "PostMessage",
       [&](Error &) { return !postMessage(window, WM_APP, 0, 0); }},
  };
  // Raised before each use, so the first row runs with 1451 and the seventh with 1457. A code left
  // over from the row before can therefore not pass for the current one.
  DWORD code = 1450; // ERROR_NO_SYSTEM_RESOURCES, then others: each row its own
  for (const FaultRow &row : rows) {
    SCOPED_TRACE(row.name);
    ++code;
    failNthCall(row.service, 1, static_cast<int>(code));
    // With the last error at zero, the code read below can only have been set during the call.
    SetLastError(0);
    Error error;
    EXPECT_TRUE(row.call(error));
    EXPECT_EQ(GetLastError(), code);
    // The RegisterMessage, ObjectInstance and PostMessage rows ignore the Error, so its code is
    // compared only where a call name was filled in.
    if (error.call[0] != '\0') {
      EXPECT_EQ(error.code, static_cast<int>(code));
    }
    // A fault that was not used up must not strike in a later row or test.
    clearFaults();
  }
  destroyWindow(window);
  // Empties this thread's queue, so that tests run later in the same process do not find messages
  // from this one.
  QueuedMessage ignored;
  while (peekMessage(ignored)) {
  }
}

TEST(Win32Section, AViewSpansThePageRoundedRegionOfTheSectionItsCreatorMade) {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::size_t page = system.dwPageSize;
  const std::string name = uniqueName("pages");
  Error error;
  // With pages of 4096 bytes this asks for 4196, which takes two pages, so the view below spans
  // 8192.
  Section creator = Section::createOrOpen(name, static_cast<std::uint32_t>(page + 100), &error);
  ASSERT_TRUE(creator) << error.text();
  SectionView view = SectionView::map(creator, &error);
  ASSERT_TRUE(view) << error.text();
  EXPECT_EQ(view.size(), 2 * page);
  view.data()[view.size() - 1] = 'z'; // the last byte of the region is there to use

  // The name still exists because creator is open, so this opens that section and the smaller size
  // of 100 has no effect.
  Section later = Section::createOrOpen(name, 100, &error);
  ASSERT_TRUE(later) << error.text();
  EXPECT_TRUE(later.alreadyExisted());
  SectionView laterView = SectionView::map(later, &error);
  ASSERT_TRUE(laterView) << error.text();
  EXPECT_EQ(laterView.size(), 2 * page) << "the creator's size, not the one asked for";
  // The byte written through the first view is read through the second, which shows that both map
  // the same memory.
  EXPECT_EQ(laterView.data()[laterView.size() - 1], 'z');
}

TEST(Win32Section, SectionsAndMutexesShareOneNamespace) {
  const std::string sectionName = uniqueName("shared-name");
  Error error;
  Section section = Section::createOrOpen(sectionName, 4096, &error);
  ASSERT_TRUE(section) << error.text();
  // The name is held by an object of another type. Windows reports that as an invalid handle, not
  // as an object that already exists, and the section must stay open for the clash to occur.
  EXPECT_FALSE(NamedMutex::createOrOpen(sectionName, &error));
  EXPECT_STREQ(error.call, "CreateMutexA");
  EXPECT_EQ(error.code, ERROR_INVALID_HANDLE);
  EXPECT_EQ(error.detail, sectionName);

  const std::string mutexName = uniqueName("shared-name");
  NamedMutex mutex = NamedMutex::createOrOpen(mutexName, &error);
  ASSERT_TRUE(mutex) << error.text();
  // The same clash the other way round, with the mutex holding the name.
  EXPECT_FALSE(Section::createOrOpen(mutexName, 4096, &error));
  EXPECT_STREQ(error.call, "CreateFileMappingA");
  EXPECT_EQ(error.code, ERROR_INVALID_HANDLE);
}

TEST(Win32Error, TextGivesTheCallTheDetailAndTheSystemsWordingOfTheCode) {
  const std::string text = Error{"CreateMutexA", ERROR_ACCESS_DENIED, "a name"}.text();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("CreateMutexA: a name: ", 0), 0u) << text;
  EXPECT_NE(lower(text).find("denied"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), " (5)") << text;
  // System messages usually end with a line break, which must not reach the text.
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  const std::string withoutDetail = Error{"MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY, ""}.text();
  EXPECT_EQ(withoutDetail.rfind("MapViewOfFile: ", 0), 0u) << withoutDetail;
  // An empty detail must take its separator with it, or the text would begin "MapViewOfFile: : ".
  EXPECT_EQ(withoutDetail.find(": :"), std::string::npos) << withoutDetail;
}

TEST(Win32Process, ArgumentsArriveAsGivenThroughTheCommandLine) {
  // A Windows child gets one string and splits it itself, so each item tests a quoting rule. The
  // last one needs quotes for its blank, and then its final backslash must be doubled, or the
  // closing quote would be read as part of the argument.
  const std::vector<std::string> arguments = {
      "plain", "two words", "",        "quote\"inside", "back\\slash", "trailing\\",
      "\\\"",  "a\\\\\"b",  "tab\tin", " leading",      "\"",          "C:\\dir with\\",
  };
  ChildProcess child = startChild("args", arguments);
  ASSERT_TRUE(child);
  std::vector<std::string> expected;
  for (const std::string &argument : arguments)
    expected.push_back("[" + argument + "]");
  EXPECT_EQ(linesUntilDone(child), expected);
  EXPECT_EQ(child.wait(60000), 0);
}

TEST(Win32Process, AnAddedVariableReplacesOneWhoseNameDiffersOnlyInCase) {
  const std::string name = "Quendar_Case_Probe_" + std::to_string(GetCurrentProcessId());
  ASSERT_TRUE(SetEnvironmentVariableA(name.c_str(), "inherited"));
  ChildProcess inherits = startChild("environment", {name});
  ChildProcess replaced = startChild("environment", {name}, {{lower(name), "added"}});
  // Both children took their copy of the environment when they started. Removing the variable
  // before the assertion keeps it from staying behind if the test returns there.
  SetEnvironmentVariableA(name.c_str(), nullptr);
  ASSERT_TRUE(inherits && replaced);
  EXPECT_EQ(linesUntilDone(inherits), std::vector<std::string>{name + "=inherited"});
  // The helper matches names in any case, so an inherited entry kept beside the added one would
  // show up as a second line.
  EXPECT_EQ(linesUntilDone(replaced), std::vector<std::string>{lower(name) + "=added"});
}

TEST(Win32Process, AKilledChildEndsWithTheCodeOfASigkillAndAnEndedOneWithItsOwn) {
  ChildProcess killed = startChild("idle");
  ChildProcess ended = startChild("idle");
  ASSERT_TRUE(killed && ended);
  killed.kill();
  // 137, the shell convention of 128 plus the signal number, 9 for SIGKILL.
  EXPECT_EQ(killed.wait(60000), 128 + 9);
  // End of input ends the helper's reading loop, and it returns 0 by itself.
  ended.closeInput();
  EXPECT_EQ(ended.wait(60000), 0);
}

TEST(Win32Process, ASuspendedChildStopsUntilResumedAndCanBeKilledMeanwhile) {
  ChildProcess child = startChild("ticker");
  ASSERT_TRUE(child);
  std::string line;
  ASSERT_TRUE(child.readLine(line, 60000));
  ASSERT_TRUE(child.suspend());
  EXPECT_TRUE(child.suspend()) << "a second suspend changes nothing";
  // What it wrote before it stopped may still be in the pipe; after that, nothing more comes.
  int drained = 0;
  // A full 1000 without a line counts as stopped. The limit of 100000 lines ends the loop if the
  // child never stops, and the read after it then reports the failure.
  while (child.readLine(line, 1000) && drained < 100000)
    ++drained;
  EXPECT_FALSE(child.readLine(line, 1000)) << "it still runs: " << line;

  ASSERT_TRUE(child.resume());
  ASSERT_TRUE(child.readLine(line, 60000)) << "it runs again";
  const long before = std::stol(line);
  ASSERT_TRUE(child.readLine(line, 60000));
  // Windows counts suspensions for each thread, so two plain ones would need two resumes. The
  // ticker's next number also shows that no line was lost.
  EXPECT_EQ(std::stol(line), before + 1) << "one resume undid both suspends";

  ASSERT_TRUE(child.suspend());
  child.kill();
  EXPECT_EQ(child.wait(60000), 128 + 9);
  EXPECT_FALSE(child.resume()) << "nothing left to resume";
}

TEST(Win32Library, LoadsByAPathWithForwardSlashesAndReportsAMissingOne) {
  char system[MAX_PATH] = {};
  ASSERT_NE(GetSystemDirectoryA(system, MAX_PATH), 0u);
  std::string directory = system;
  std::replace(directory.begin(), directory.end(), '\\', '/');

  Error error;
  Library kernel = Library::load(directory + "/kernel32.dll", &error);
  ASSERT_TRUE(kernel) << error.text();
  // kernel32 is already loaded in this process, so loading it by path must give the same module
  // and the same address.
  EXPECT_EQ(kernel.symbol("GetTickCount"), reinterpret_cast<void *>(GetProcAddress(
                                               GetModuleHandleA("kernel32.dll"), "GetTickCount")));
  EXPECT_EQ(kernel.symbol("NoSuchEntryPoint"), nullptr);

  Library missing = Library::load(directory + "/quendar-no-such-library.dll", &error);
  EXPECT_FALSE(missing);
  EXPECT_EQ(error.code, ERROR_MOD_NOT_FOUND);
  EXPECT_NE(error.detail.find("quendar-no-such-library.dll"), std::string::npos) << error.detail;
}

TEST(Win32Library, ExecutablePathIsThisProgramsWindowsPath) {
  const std::string path = executablePath();
  const std::string directory = executableDirectory();
  EXPECT_EQ(lower(path.substr(path.size() - std::strlen("platform_win32_tests.exe"))),
            "platform_win32_tests.exe");
  // The directory comes without a closing backslash, so one is added for the comparison.
  EXPECT_EQ(path.substr(0, directory.size() + 1), directory + "\\");
  EXPECT_EQ(GetFileAttributesA(directory.c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
}
