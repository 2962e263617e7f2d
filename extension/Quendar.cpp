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

// What a command ignored or put right, and why, on standard error, as its failures are: the
// status stays what it was.
void notice(const std::string &command, const std::string &message) {
  std::fprintf(stderr, "quendar: %s: %s\n", command.c_str(), message.c_str());
  std::fflush(stderr);
}

const char *const kCommands = "the commands are CREATE, SETVAR, CLOSE and LABEL";

void create(const std::string &name, const std::string &size) {
  sharemap::Participant &p = theParticipant();
  const TRkShareMap &m = p.map();
  if (m.Active()) {
    // The map keeps its name and size while it is open; the script would go on in the old one.
    notice("CREATE",
           "the map '" + m.MapName() + "' is open" +
               (name == m.MapName() ? " already" : "; CLOSE it first, then CREATE," + name) +
               "; nothing changed");
  }
  const std::int32_t value = size.empty() ? 0 : vcl::strToInt(size);
  if (!size.empty() && value <= 0 && !m.Active())
    notice("CREATE", "a size of " + size + " bytes is not positive, so 4096 is used");
  p.join(name, value > 0 ? static_cast<std::uint32_t>(value) : sharemap::kDefaultMapSize);
}

// The reply buffer is the host's interface and keeps its size: a longer reply is cut, and the
// script's user is told on standard error how long it was, since the script cannot see it.
// `what` names the call in that message; empty for a text that is known to fit.
void setReply(const std::string &what, const std::string &text) {
  const std::size_t length = std::min(text.size(), kReplySize - 1);
  if (length < text.size())
    notice(what, "the value has " + std::to_string(text.size()) + " bytes; the reply holds " +
                     std::to_string(kReplySize - 1) + ", so it was cut");
  std::memcpy(reply, text.data(), length);
  reply[length] = '\0';
}

// The whole variable text, cut after the last whole line that fits in the reply.
void setAllVariables(const TRkShareMap &m) {
  const std::string text = m.MapStrings().Text();
  if (text.size() < kReplySize)
    return setReply("", text);
  const std::size_t lastBreak = text.rfind('\n', kReplySize - 2);
  const std::string whole =
      lastBreak == std::string::npos ? std::string() : text.substr(0, lastBreak + 1);
  const auto lines = [](const std::string &t) {
    const auto n = std::count(t.begin(), t.end(), '\n');
    return std::to_string(n) + (n == 1 ? " line" : " lines");
  };
  notice("@QUENDAR(GETALLVARS)",
         "the list has " + std::to_string(text.size()) + " bytes in " + lines(text) +
             "; the reply holds " + std::to_string(kReplySize - 1) + ", so it has the first " +
             lines(whole) + " (" + std::to_string(whole.size()) + " bytes)");
  setReply("", whole);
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
    if (name.empty())
      notice(word, "no map name, so nothing was opened");
    else
      openFailed = !guarded("CREATE", [&] { create(name, size); });
  } else if (word == "SETVAR") {
    const std::string name = NextArg();
    const std::string value = NextArg();
    if (name.empty())
      notice(word, "no variable name, so nothing was set");
    else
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
  } else if (word.empty()) {
    notice("QUENDAR", std::string("no command, so nothing was done; ") + kCommands);
  } else {
    notice(word, std::string("unknown command, so nothing was done; ") + kCommands);
  }
  return status;
}

char *FuncProc(const char *block) {
  reply[0] = '\0';
  if (!initCalled || !block)
    return reply;
  try {
    copyBlock(block);
    const std::string asWritten = argBlock; // the keyword as the script wrote it
    const std::string word = keyword();
    const TRkShareMap &m = theMap();
    if (word == "GETALLVARS") {
      const std::string name = NextArg();
      if (name.empty())
        setAllVariables(m);
      else
        setReply("@QUENDAR(GETALLVARS," + name + ")", m.GetValue(name));
    } else {
      setReply("@QUENDAR(" + asWritten + ")", m.GetValue(word));
    }
  } catch (...) {
    reply[0] = '\0';
  }
  return reply;
}

std::int32_t StatProc() { return status; }
