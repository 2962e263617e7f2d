// quendar.dll in the life of a host that keeps running: loaded and unloaded again and again in one
// process, and unloaded while another participant holds the map's mutex. Windows only.
#include "platform/win32/WinApi.h"

#include "platform/ChildProcess.h"
#include "platform/Library.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "platform/Window.h"
#include "tests/support/Harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using InitFn = const char *(*)(std::uint32_t, void (*)(const char *), std::uint32_t, std::int32_t *,
                               std::int32_t *);
using CommandFn = std::int32_t (*)(const char *);

std::string dllPath() { return platform::executableDirectory() + "/" + QUENDAR_EXTENSION_FILE; }

void *entryPoint(HMODULE module, WORD ordinal) {
  return reinterpret_cast<void *>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

// One load of the DLL, initialised as a host does it, through the entry points' ordinals.
struct Loaded {
  Loaded() {
    platform::Error error;
    library = platform::Library::load(dllPath(), &error);
    EXPECT_TRUE(library) << error.text();
    if (!library)
      return;
    auto module = GetModuleHandleA(platform::win32::nativePath(dllPath()).c_str());
    auto init = reinterpret_cast<InitFn>(entryPoint(module, 4));
    command = reinterpret_cast<CommandFn>(entryPoint(module, 3));
    std::int32_t first = 0, second = 0;
    init(0, nullptr, 0, &first, &second);
  }
  std::int32_t run(const std::vector<std::string> &args) {
    char block[256] = {};
    std::size_t at = 0;
    for (const std::string &arg : args) {
      std::memcpy(block + at, arg.c_str(), arg.size() + 1);
      at += arg.size() + 1;
    }
    return command(block);
  }
  platform::Library library;
  CommandFn command = nullptr;
};

bool loaded() {
  return GetModuleHandleA(platform::win32::nativePath(dllPath()).c_str()) != nullptr;
}

// The TLS indexes this process can still allocate (of the 1,088 Windows has).
int freeTlsIndexes() {
  std::vector<DWORD> taken;
  for (DWORD index; (index = TlsAlloc()) != TLS_OUT_OF_INDEXES;)
    taken.push_back(index);
  for (DWORD index : taken)
    TlsFree(index);
  return static_cast<int>(taken.size());
}

} // namespace

TEST(DllLifetime, LoadingAndUnloadingTwoThousandTimesGivesBackEveryTlsIndex) {
  // The first window of a process sets up user32 for it, which keeps a TLS index of its own for
  // good: have that happen before counting, outside the DLL.
  platform::WindowHandle window = platform::createWindow({});
  ASSERT_NE(window, 0u);
  platform::destroyWindow(window);

  const std::string map = test::uniqueName("dll-tls");
  const int before = freeTlsIndexes();
  ASSERT_GT(before, 100);
  for (int i = 0; i < 2000; ++i) {
    {
      Loaded dll;
      ASSERT_TRUE(dll.library) << "load " << i;
      ASSERT_EQ(dll.run({"CREATE", map}), 0) << "load " << i;
      // A command that fails throws and catches inside, which is what takes the runtime's
      // thread-local storage of exceptions into use.
      ASSERT_EQ(dll.run({"CREATE", map, "not a number"}), 1) << "load " << i;
    }
    ASSERT_FALSE(loaded()) << "load " << i << " was not unloaded";
  }
  EXPECT_EQ(freeTlsIndexes(), before);
}

namespace {

// The participant section of a map as another program sees it: one window handle per line.
std::vector<std::string> participants(const std::string &map) {
  platform::Section section = platform::Section::createOrOpen(map + "-AppList", 2000);
  platform::SectionView view = platform::SectionView::map(section);
  EXPECT_TRUE(view);
  if (!view)
    return {};
  std::vector<std::string> entries;
  std::string entry;
  for (const char *c = view.data(); c < view.data() + view.size() && *c; ++c) {
    if (*c != '\r' && *c != '\n')
      entry += *c;
    else if (!entry.empty())
      entries.push_back(std::exchange(entry, {}));
  }
  if (!entry.empty())
    entries.push_back(entry);
  return entries;
}

} // namespace

TEST(DllLifetime, AnUnloadWhileAStoppedParticipantHoldsTheMutexEndsAndTheNextJoinerDropsIt) {
  const std::string map = test::uniqueName("dll-held");
  auto first = std::make_unique<Loaded>();
  ASSERT_TRUE(first->library);
  ASSERT_EQ(first->run({"CREATE", map}), 0);
  const std::vector<std::string> joined = participants(map);
  ASSERT_EQ(joined.size(), 1u);
  const auto window = static_cast<platform::WindowHandle>(std::stoul(joined[0]));
  // Keeps the section alive across the unload, as another participant would.
  platform::Section held = platform::Section::createOrOpen(map + "-AppList", 2000);

  platform::ChildProcess holder = test::startChild("holdMutex", {map + ".Mtx"});
  ASSERT_EQ(test::nextLine(holder), "held");
  ASSERT_TRUE(holder.suspend());
  const auto start = std::chrono::steady_clock::now();
  first.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(loaded());
  // It waited for the mutex a while, gave up, and left without the participant list.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(20)) << "the wait at unload is bounded";
  EXPECT_FALSE(platform::isWindow(window)) << "the window went with the rest";
  EXPECT_EQ(participants(map), joined) << "the list was left as it was";

  ASSERT_TRUE(holder.resume());
  ASSERT_TRUE(holder.write("done\n"));
  EXPECT_EQ(holder.wait(60000), 0);
  Loaded next;
  ASSERT_TRUE(next.library);
  ASSERT_EQ(next.run({"CREATE", map}), 0);
  const std::vector<std::string> now = participants(map);
  ASSERT_EQ(now.size(), 1u) << "the next joiner dropped the unloaded window";
  EXPECT_NE(now[0], joined[0]);
}
