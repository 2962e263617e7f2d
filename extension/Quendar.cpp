// The extension's boundary with the script host: Init, CommandProc, FuncProc and StatProc, all
// cdecl C functions called on the host's thread. No exception crosses them; a command whose action
// failed reports status 1 instead.
#include "extension/Form1.h"
#include "platform/EntryPoints.h"
#include "sharemap/RkShareMap.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kReplySize = 256;

TForm1 *Form1 = nullptr;
TRkShareMap *map = nullptr;
EventCallback hostCallback = nullptr;
bool initCalled = false;
std::string initFailure; // why Init could not make the map, for the commands that need it
// One byte more than the host's block, always 0: a text read from the copy always ends in it.
char argBlock[kBlockSize + 1];
std::size_t argCursor = 0;
std::int32_t status = 0;
char reply[kReplySize];

void copyBlock(const char *block) {
  std::memcpy(argBlock, block, kBlockSize);
  argBlock[kBlockSize] = '\0';
  argCursor = 0;
}

// The string at the cursor; past the end of the copy, empty texts.
const char *NextArg() {
  if (argCursor >= kBlockSize)
    return argBlock + kBlockSize;
  const char *arg = argBlock + argCursor;
  argCursor += std::strlen(arg) + 1;
  return arg;
}

std::string keyword() {
  std::string word = NextArg();
  for (char &c : word)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return word;
}

void raiseEvent(const char *name) {
  if (hostCallback)
    hostCallback(name);
}

void ChangedEvent(vcl::TObject *) { raiseEvent("QUENDARCHANGED"); }

TRkShareMap &theMap() {
  if (!map)
    throw vcl::Exception("The extension could not create its map" +
                         (initFailure.empty() ? std::string() : ": " + initFailure));
  return *map;
}

// Runs a command's action; a failure leaves done what was done and makes the status 1.
template <typename Action> void guarded(Action action) {
  try {
    action();
  } catch (...) {
    status = 1;
  }
}

void create(const std::string &name, const std::string &size) {
  TRkShareMap &m = theMap();
  m.SetMapName(name);
  const std::int32_t value = size.empty() ? 0 : vcl::strToInt(size);
  m.SetMaxSize(value > 0 ? static_cast<std::uint32_t>(value) : 4096u);
  m.SetAutoOpen(true);
  m.SetAutoSynchronize(true);
  m.Open();
}

void setReply(const std::string &text) {
  const std::size_t length = std::min(text.size(), kReplySize - 1);
  std::memcpy(reply, text.data(), length);
  reply[length] = '\0';
}

// The whole variable text, cut after the last whole line that fits in the reply.
std::string allVariables(const TRkShareMap &m) {
  const std::string text = m.MapStrings().Text();
  if (text.size() < kReplySize)
    return text;
  const std::size_t lastBreak = text.rfind('\n', kReplySize - 2);
  return lastBreak == std::string::npos ? std::string() : text.substr(0, lastBreak + 1);
}

// Unloading the library frees the form, which closes the map so the others are told.
struct Unloader {
  ~Unloader() {
    try {
      delete Form1;
    } catch (...) {
    }
    Form1 = nullptr;
    map = nullptr;
  }
} unloader;

} // namespace

const char *Init(std::uint32_t, EventCallback callback, std::uint32_t, std::int32_t *first,
                 std::int32_t *second) {
  initCalled = true;
  hostCallback = callback;
  if (first)
    *first = 25;
  if (second)
    *second = 256;
  initFailure.clear();
  try {
    if (!Form1)
      Form1 = new TForm1(nullptr);
    if (!map) {
      map = new TRkShareMap(Form1);
      map->OnChange = ChangedEvent;
    }
  } catch (const std::exception &error) {
    initFailure = error.what(); // reported by the commands that need the map: their status is 1
  } catch (...) {
  }
  return "QUENDAR";
}

std::int32_t CommandProc(const char *block) {
  status = 0;
  if (!initCalled || !block)
    return status;
  copyBlock(block);
  const std::string word = keyword();
  if (word == "CREATE") {
    const std::string name = NextArg();
    const std::string size = NextArg();
    if (!name.empty())
      guarded([&] { create(name, size); });
  } else if (word == "SETVAR") {
    const std::string name = NextArg();
    const std::string value = NextArg();
    if (!name.empty())
      guarded([&] { theMap().SetValue(name, value); });
  } else if (word == "CLOSE") {
    guarded([] { theMap().Close(); });
  } else if (word == "LABEL") {
    raiseEvent(NextArg()); // the host's callback cannot fail in a way that reaches us
  }
  return status;
}

char *FuncProc(const char *block) {
  reply[0] = '\0';
  if (!initCalled || !block)
    return reply;
  try {
    copyBlock(block);
    const std::string word = keyword();
    const TRkShareMap &m = theMap();
    if (word == "GETALLVARS") {
      const std::string name = NextArg();
      setReply(name.empty() ? allVariables(m) : m.GetValue(name));
    } else {
      setReply(m.GetValue(word));
    }
  } catch (...) {
    reply[0] = '\0';
  }
  return reply;
}

std::int32_t StatProc() { return status; }
