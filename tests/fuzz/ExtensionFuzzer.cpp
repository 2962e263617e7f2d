// The extension through its four entry points, with a map open, under arbitrary argument blocks,
// arbitrary shared text written as a careless peer would, and injected platform failures.
// An input is a run of records, each: a kind byte, a length byte, then that many bytes.
//   kind % 5 == 0: CommandProc with the bytes as the argument block (zeros after them);
//              1: FuncProc likewise;  2: StatProc;
//              3: the bytes written, under the map's mutex, into the variable section (first
//                 byte even) or the participant section (odd), then the map told as a peer would;
//              4: the next call of a platform service fails (bytes: service, N, code).
// Every input starts from the same state (a fresh map of one participant), so that a crash
// reproduces from its input alone. The harness checks no result: it looks for crashes, hangs,
// leaks and undefined behaviour, which the sanitizers report.
#include "Session.h"
#include "platform/Faults.h"
#include "platform/MessageLoop.h"
#include "platform/Messages.h"
#include "platform/Mutex.h"
#include "platform/Section.h"
#include "platform/Window.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
const char *Init(std::uint32_t, void (*callback)(const char *), std::uint32_t, std::int32_t *,
                 std::int32_t *);
std::int32_t CommandProc(const char *block);
char *FuncProc(const char *block);
std::int32_t StatProc();
}

namespace {

using Block = std::array<char, 256>;

// Map names are drawn from a few: each new name takes two entries of the session's table of
// registered messages, which is finite (and then every later map fails to open, by design).
const char *const kMapNames[] = {"fuzz-a", "fuzz-b", "fuzz-c", "fuzz-d"};

std::string currentMap = kMapNames[0];
platform::WindowHandle ownWindow = 0;

Block blockOf(const std::vector<std::string> &args) {
  Block block{};
  std::size_t at = 0;
  for (const std::string &arg : args) {
    std::memcpy(block.data() + at, arg.c_str(), arg.size() + 1);
    at += arg.size() + 1;
  }
  return block;
}

void pump() {
  for (int i = 0; i < 64 && platform::dispatchPendingMessages() > 0; ++i) {
  }
}

std::string upper(std::string text) {
  for (char &c : text)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The strings of a block, as the extension reads them.
std::vector<std::string> strings(const Block &block) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < block.size();) {
    const char *s = block.data() + at;
    const std::size_t length = strnlen(s, block.size() - at);
    out.emplace_back(s, length);
    at += length + 1;
  }
  return out;
}

// CREATE keeps to the few map names and to sizes that a tmpfs takes at once; false: skip it.
bool tame(Block &block) {
  std::vector<std::string> args = strings(block);
  if (args.size() < 2 || upper(args[0]) != "CREATE" || args[1].empty())
    return true;
  std::int32_t size = 0;
  if (args.size() > 2 && vcl::tryStrToInt(args[2], size) && size > (1 << 20))
    return false;
  currentMap = kMapNames[static_cast<unsigned char>(args[1][0]) % std::size(kMapNames)];
  // What follows the name (the size and anything after it) stays as it was.
  const std::size_t rest = std::min(args[0].size() + 1 + args[1].size() + 1, block.size());
  const std::string head = args[0] + '\0' + currentMap + '\0';
  Block tamed{};
  std::memcpy(tamed.data(), head.data(), head.size());
  std::memcpy(tamed.data() + head.size(), block.data() + rest,
              std::min(block.size() - rest, tamed.size() - head.size()));
  block = tamed;
  return true;
}

// Writes `bytes` into a section of the current map as another participant would, and tells the
// map's window.
void writeAsPeer(bool participants, const std::uint8_t *bytes, std::size_t size) {
  const std::string name = participants ? currentMap + "-AppList" : currentMap;
  platform::Section section = platform::Section::createOrOpen(name, 4096);
  if (!section || !section.alreadyExisted() || ownWindow == 0)
    return; // the map is not open: nothing to write over
  platform::SectionView view = platform::SectionView::map(section);
  platform::NamedMutex mutex = platform::NamedMutex::createOrOpen(currentMap + ".Mtx");
  if (!view || !mutex || mutex.wait() == platform::WaitResult::Failed)
    return;
  if (!participants)
    mutex.countChange(); // as every writer of the variables does where the mutex counts
  const std::size_t n = std::min(size, view.size());
  std::memcpy(view.data(), bytes, n);
  if (n < view.size())
    view.data()[n] = '\0';
  mutex.release();
  const std::string message = currentMap + (participants ? "Handles" : "Synch-Now");
  platform::postMessage(ownWindow, platform::registerWindowMessage(message.c_str()), 0, 0);
}

void startInput() {
  platform::clearFaults();
  Block close = blockOf({"CLOSE"});
  CommandProc(close.data());
  currentMap = kMapNames[0];
  Block create = blockOf({"CREATE", currentMap});
  CommandProc(create.data());
  pump();
  // The map's own window: the one entry of the participant section of a map of one.
  ownWindow = 0;
  platform::Section list = platform::Section::createOrOpen(currentMap + "-AppList", 4096);
  platform::SectionView view = platform::SectionView::map(list);
  std::int32_t handle = 0;
  if (view) {
    const std::string text(view.data(), strnlen(view.data(), view.size()));
    if (vcl::tryStrToInt(text.substr(0, text.find('\r')), handle) && handle > 0)
      ownWindow = static_cast<platform::WindowHandle>(handle);
  }
}

void onEvent(const char *) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::useSessionOfItsOwn();
  std::int32_t a = 0, b = 0;
  Init(0, onEvent, 0, &a, &b);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  startInput();
  for (std::size_t at = 0; at + 2 <= size;) {
    const unsigned kind = data[at] % 5;
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t *bytes = data + at + 2;
    at += 2 + length;
    Block block{};
    std::memcpy(block.data(), bytes, std::min(length, block.size()));
    switch (kind) {
    case 0:
      if (tame(block))
        CommandProc(block.data());
      break;
    case 1:
      FuncProc(block.data());
      break;
    case 2:
      StatProc();
      break;
    case 3:
      if (length > 0)
        writeAsPeer(bytes[0] % 2 == 1, bytes + 1, length - 1);
      break;
    case 4:
      if (length >= 3)
        platform::failNthCall(
            static_cast<platform::Service>(bytes[0] % static_cast<int>(platform::Service::Count)),
            1 + bytes[1] % 4, bytes[2] % 2 ? ENOMEM : EIO);
      break;
    }
    pump();
  }
  platform::clearFaults();
  return 0;
}
