// Test fixture for the extension: each Extension is a copy of the built library loaded on its own,
// so that one process can hold several fresh participants, each with its own event log.
#pragma once

#include "platform/EntryPoints.h"
#include "platform/Library.h"
#include "platform/MessageLoop.h"
#include "tests/support/Support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace exttest {

using InitFn = platform::InitProc;
using CommandFn = platform::CommandProcPtr;
using FuncFn = platform::FuncProcPtr;
using StatFn = platform::StatProcPtr;

// One log for each slot, 0 to 3. The callback is given nothing but the event's name, so the slot
// is fixed in the function as N: kCallbacks[2] is logEvent<2> and writes to eventLogs[2].
inline std::array<std::vector<std::string>, 4> eventLogs;
template <int N> void logEvent(const char *name) { eventLogs[N].push_back(name); }
inline const EventCallback kCallbacks[] = {&logEvent<0>, &logEvent<1>, &logEvent<2>, &logEvent<3>};

// The host's argument block: the strings one after the other, each with its NUL, then zeros.
inline std::array<char, 256> block(const std::vector<std::string> &args) {
  // Zeroed first, so whatever follows the last string reads as empty arguments. {"SETVAR", "a"}
  // takes 7 + 2 = 9 bytes and leaves 247 zeros.
  std::array<char, 256> b{};
  std::size_t at = 0;
  for (const std::string &arg : args) {
    EXPECT_LE(at + arg.size() + 1, b.size());
    std::memcpy(b.data() + at, arg.c_str(), arg.size() + 1);
    at += arg.size() + 1;
  }
  return b;
}

using test::pump;
using test::uniqueName;

class Extension {
public:
  explicit Extension(int slot) : slot_(slot) {
    // The log is global and outlives the object that filled it, so a slot used again has to start
    // empty. Two live objects need different slots.
    eventLogs[static_cast<std::size_t>(slot)].clear();
    namespace fs = std::filesystem;
    const fs::path built = fs::path(platform::executableDirectory()) / QUENDAR_EXTENSION_FILE;
    // The loader hands out the same instance, globals included, for a file that is already loaded.
    // A copy under a name of its own gets fresh globals.
    copy_ = fs::temp_directory_path() / (uniqueName("lib") + "-" + QUENDAR_EXTENSION_FILE);
    fs::copy_file(built, copy_);
    platform::Error error;
    library_ = platform::Library::load(copy_.string(), &error);
    EXPECT_TRUE(library_) << error.text();
    init = reinterpret_cast<InitFn>(library_.symbol("Init"));
    command = reinterpret_cast<CommandFn>(library_.symbol("CommandProc"));
    func = reinterpret_cast<FuncFn>(library_.symbol("FuncProc"));
    stat = reinterpret_cast<StatFn>(library_.symbol("StatProc"));
  }
  ~Extension() {
    // Unload before removing: Windows does not delete a library that is still loaded. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    unload();
    std::error_code ignored;
    std::filesystem::remove(copy_, ignored);
  }
  Extension(const Extension &) = delete;
  Extension &operator=(const Extension &) = delete;

  std::string initialise() {
    std::int32_t a = 0, b = 0;
    std::string word = init(0, kCallbacks[slot_], 0, &a, &b);
    EXPECT_EQ(a, 25);
    EXPECT_EQ(b, 256);
    return word;
  }
  std::int32_t run(const std::vector<std::string> &args) {
    const auto b = block(args);
    return command(b.data());
  }
  std::string call(const std::vector<std::string> &args) {
    const auto b = block(args);
    return func(b.data());
  }
  std::vector<std::string> &events() { return eventLogs[static_cast<std::size_t>(slot_)]; }
  // After this, init, command, func and stat point into code that is gone. The destructor unloads
  // again, so a second call has to be harmless.
  void unload() { library_.unload(); }

  InitFn init = nullptr;
  CommandFn command = nullptr;
  FuncFn func = nullptr;
  StatFn stat = nullptr;

private:
  int slot_;
  std::filesystem::path copy_;
  platform::Library library_;
};

} // namespace exttest
