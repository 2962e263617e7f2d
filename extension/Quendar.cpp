// The extension's boundary with the script host: Init, CommandProc, FuncProc and StatProc, all
// cdecl C functions called on the host's thread. No exception crosses them; a command whose action
// failed reports status 1 instead.
#include "extension/Form1.h"
#include "platform/EntryPoints.h"
#include "sharemap/Participant.h"
#include "vcl/SysUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kBlockSize = 256;
constexpr std::size_t kReplySize = 256;

// The hidden form (a TForm1) and the map it owns: made by Init, freed when the library unloads.
sharemap::Participant *participant = nullptr;
EventCallback hostCallback = nullptr;
bool initCalled = false;
std::string initFailure; // why Init could not make the map, for the commands that need it
// One byte more than the host's block, always 0: a text read from the copy always ends in it.
char argBlock[kBlockSize + 1];
std::size_t argCursor = 0;
std::int32_t status = 0;
char reply[kReplySize];
// The last CREATE failed and no CLOSE came since: a SETVAR then would change only this copy, and
// the script would believe that the others saw it.
bool openFailed = false;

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

sharemap::Participant &theParticipant() {
  if (!participant)
    throw vcl::Exception("The extension could not create its map" +
                         (initFailure.empty() ? std::string() : ": " + initFailure));
  return *participant;
}

TRkShareMap &theMap() { return theParticipant().map(); }

// Runs a command's action; a failure leaves done what was done, makes the status 1 and says why on
// standard error, where the user of the script looks (@ok() tells only that it failed).
template <typename Action> bool guarded(const char *command, Action action) {
  try {
    action();
    return true;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "quendar: %s: %s\n", command, e.what());
  } catch (...) {
    std::fprintf(stderr, "quendar: %s failed\n", command);
  }
  std::fflush(stderr);
  status = 1;
  return false;
}

void create(const std::string &name, const std::string &size) {
  sharemap::Participant &p = theParticipant();
  const std::int32_t value = size.empty() ? 0 : vcl::strToInt(size);
  p.join(name, value > 0 ? static_cast<std::uint32_t>(value) : sharemap::kDefaultMapSize);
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

// Unloading the library frees the participant: its form goes, and with it the map, which leaves
// so that the others are told.
struct Unloader {
  ~Unloader() {
    delete participant;
    participant = nullptr;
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
    if (!participant)
      participant = new sharemap::Participant({.onChange = [] { raiseEvent("QUENDARCHANGED"); }},
                                              std::make_unique<TForm1>(nullptr));
  } catch (const std::exception &e) {
    initFailure = e.what(); // reported by the commands that need the map: their status is 1
  } catch (...) {
    initFailure.clear();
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
      openFailed = !guarded("CREATE", [&] { create(name, size); });
  } else if (word == "SETVAR") {
    const std::string name = NextArg();
    const std::string value = NextArg();
    if (!name.empty())
      guarded("SETVAR", [&] {
        // Before any CREATE and after CLOSE the list is the script's own, as it always was.
        if (openFailed)
          throw vcl::Exception("The map is not open: the last CREATE failed");
        theMap().SetValue(name, value);
      });
  } else if (word == "CLOSE") {
    openFailed = false;
    guarded("CLOSE", [] { theMap().Close(); });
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
