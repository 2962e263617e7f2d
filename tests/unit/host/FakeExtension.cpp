// A stand-in extension for testing vdshost. It shows back through its function exactly which
// argument blocks it received, raises events on command (at once, or later from a message posted
// to its own window), and returns the command results and status values a script asks for.
#include "platform/EntryPoints.h"
#include "platform/Messages.h"
#include "platform/Window.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBlockSize = 256;

EventCallback hostEvent = nullptr;
bool initialised = false;
char lastCommand[kBlockSize] = {};
char reply[kBlockSize] = {};
std::int32_t status = 0;

platform::WindowHandle window = 0;
platform::WindowProc instance = nullptr;
platform::WindowProc previousProc = nullptr;
std::uint32_t postMessageId = 0;
std::deque<std::string> posted;
std::string raising; // the name being raised, kept alive while the host looks at it

// The strings of a block up to its last non-zero byte. Reads all 256 bytes, so that a host
// passing a shorter block is caught by the sanitizers.
std::vector<std::string> strings(const char *block) {
  std::size_t end = kBlockSize;
  while (end > 0 && block[end - 1] == '\0')
    --end;
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < end;) {
    std::size_t length = strnlen(block + pos, kBlockSize - pos);
    out.emplace_back(block + pos, length);
    pos += length + 1;
  }
  return out;
}

std::string render(const char *block) {
  std::string text;
  for (const std::string &s : strings(block))
    text += "[" + s + "]";
  return text;
}

void raise(const std::string &name) {
  raising = name;
  if (hostEvent)
    hostEvent(raising.c_str());
}

void onMessage(void *, platform::Message &message) {
  if (message.msg == postMessageId && !posted.empty()) {
    std::string name = posted.front();
    posted.pop_front();
    raise(name);
    message.result = 0;
    return;
  }
  message.result =
      platform::callWindowProc(previousProc, window, message.msg, message.wParam, message.lParam);
}

char *answer(const std::string &text) {
  std::size_t length = text.size() < kBlockSize - 1 ? text.size() : kBlockSize - 1;
  std::memcpy(reply, text.data(), length);
  reply[length] = '\0';
  return reply;
}

// Unloading the library says so on standard output, after the host's own output.
struct Unload {
  ~Unload() {
    if (!initialised)
      return;
    if (window) {
      platform::setWindowProc(window, previousProc);
      platform::destroyWindow(window);
    }
    if (instance)
      platform::freeObjectInstance(instance);
    std::fputs("fake: unloaded\n", stdout);
    std::fflush(stdout);
  }
} unloadReport;

} // namespace

const char *Init(std::uint32_t, EventCallback callback, std::uint32_t, std::int32_t *a,
                 std::int32_t *b) {
  hostEvent = callback;
  *a = 25;
  *b = 256;
  if (!initialised) {
    initialised = true;
    platform::WindowParams params;
    params.caption = "fake";
    window = platform::createWindow(params);
    instance = platform::makeObjectInstance(&onMessage, nullptr);
    if (window && instance)
      platform::setWindowProc(window, instance, &previousProc);
    postMessageId = platform::registerWindowMessage("vdshost-test-post");
  }
  return "FAKE";
}

// EVENT,N1,N2..: raises each name now. POST,N1,N2..: posts a message to its own window for each,
// which raises it when dispatched. RESULT,N: returns N. STATUS,N: StatProc returns N from now on.
std::int32_t CommandProc(const char *block) {
  std::memcpy(lastCommand, block, kBlockSize);
  std::vector<std::string> args = strings(lastCommand);
  std::string keyword = args.empty() ? "" : args[0];
  std::string first = args.size() > 1 ? args[1] : "";
  if (keyword == "EVENT") {
    for (std::size_t i = 1; i < args.size(); ++i)
      raise(args[i]);
  } else if (keyword == "POST") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      posted.push_back(args[i]);
      platform::postMessage(window, postMessageId, 0, 0);
    }
  } else if (keyword == "RESULT") {
    return static_cast<std::int32_t>(std::atoi(first.c_str()));
  } else if (keyword == "STATUS") {
    status = static_cast<std::int32_t>(std::atoi(first.c_str()));
  }
  return 0;
}

// LAST: the strings of the latest command block. COUNT: how many strings and how many bytes of
// the latest command block are used. REPLY,TEXT: TEXT. Anything else: the strings of its own block.
char *FuncProc(const char *block) {
  std::vector<std::string> args = strings(block);
  std::string keyword = args.empty() ? "" : args[0];
  if (keyword == "LAST")
    return answer(render(lastCommand));
  if (keyword == "COUNT") {
    std::vector<std::string> last = strings(lastCommand);
    std::size_t bytes = 0;
    for (const std::string &s : last)
      bytes += s.size() + 1;
    return answer(std::to_string(last.size()) + " " + std::to_string(bytes));
  }
  if (keyword == "REPLY")
    return answer(args.size() > 1 ? args[1] : "");
  return answer(render(block));
}

#ifndef FAKE_WITHOUT_STATPROC
std::int32_t StatProc() { return status; }
#endif
