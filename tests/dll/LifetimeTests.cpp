// quendar.dll in the life of a host that keeps running: loaded and unloaded again and again in one
// process, and unloaded while another participant holds the map's mutex. Windows only.
#include "platform/win32/WinApi.h"

#include "platform/Library.h"
#include "platform/Mutex.h"
#include "platform/Process.h"
#include "platform/Window.h"
#include "tests/support/Harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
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

// Holds the named mutex until a line arrives from the parent, then releases it.
PLATFORM_CHILD(holdMutex) {
  platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(args.at(0));
  if (!mutex || mutex.wait() == platform::WaitResult::Failed)
    return 2;
  test::say("held");
  std::string line;
  test::hear(line);
  mutex.release();
  return 0;
}
