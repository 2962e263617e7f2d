// watch: a participant that prints every change of the map as it hears of it: the records that the
// map makes as it takes each change in, so a variable that changed twice before the reload is
// reported once, with its newest value.
#include "cli/Command.h"
#include "cli/ToolParticipant.h"

#include "platform/Console.h"
#include "platform/MessageLoop.h"
#include "platform/Process.h"
#include "platform/Window.h"
#include "sharemap/Changes.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace cli {
namespace {

// How long one wait lasts at most: the longest a stop request waits to be seen.
constexpr int kStopLookMs = 100;

std::string localTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm parts = *std::localtime(&seconds); // one thread
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long>(micros));
  return text;
}

// The length of the UTF-8 sequence that starts `text` when it is one that strict readers accept
// (RFC 3629: shortest form, no surrogates, nothing beyond U+10FFFF), else 0.
std::size_t validSequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF; // the range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    low = first == 0xE0 ? 0xA0 : 0x80;  // shorter forms would do
    high = first == 0xED ? 0x9F : 0xBF; // U+D800 to U+DFFF are surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    low = first == 0xF0 ? 0x90 : 0x80;
    high = first == 0xF4 ? 0x8F : 0xBF; // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high)
    return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((byte(k) & 0xC0) != 0x80)
      return 0;
  return length;
}

// A JSON string that every strict reader takes: the map's text is 8-bit, so valid UTF-8 passes
// unchanged and every other byte stands for the Latin-1 character of its value (\u0080 to \u00ff).
std::string json(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && (length = validSequence(text.substr(i))) > 0) {
      out.append(text.substr(i, length));
    } else {
      length = 1;
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
    i += length;
  }
  return out + "\"";
}

// One line of output: "TIME EVENT TEXT", or one JSON object.
class Printer {
public:
  explicit Printer(bool asJson) : json_(asJson) {}
  bool broken() const { return broken_; }

  void variable(const char *event, const std::string &name, const std::string *value,
                const std::string *old) {
    const std::string time = localTime();
    if (json_) {
      std::string line =
          "{\"time\":" + json(time) + ",\"event\":\"" + event + "\",\"name\":" + json(name);
      if (value)
        line += ",\"value\":" + json(*value);
      if (old)
        line += ",\"old\":" + json(*old);
      emit(line + "}");
    } else {
      std::string line = time + " " + event + " " + name;
      if (value)
        line += "=" + *value;
      if (old)
        line += " (was " + *old + ")";
      emit(line);
    }
  }

  void participant(const char *event, const sharemap::Change &change, bool withProcess) {
    const std::string time = localTime();
    const std::string &handle = change.name;
    const bool valid = change.handle != 0;
    const std::uint32_t pid = withProcess && valid ? platform::windowProcessId(change.handle) : 0;
    const std::string program = pid ? platform::processName(pid) : std::string();
    if (json_) {
      std::string line = "{\"time\":" + json(time) + ",\"event\":\"" + event +
                         "\",\"handle\":" + (valid ? handle : json(handle));
      if (withProcess) {
        line += ",\"pid\":" + (pid ? std::to_string(pid) : std::string("null"));
        line += ",\"program\":" + (program.empty() ? std::string("null") : json(program));
      }
      emit(line + "}");
    } else {
      std::string line = time + " " + event + " " + handle;
      if (withProcess)
        line += " (pid " + (pid ? std::to_string(pid) : std::string("?")) + " " +
                (program.empty() ? std::string("?") : program) + ")";
      emit(line);
    }
  }

private:
  void emit(const std::string &line) {
    if (!broken_ && !writeLine(line))
      broken_ = true;
  }

  bool json_;
  bool broken_ = false;
};

class Watcher {
public:
  Watcher(TRkShareMap &map, sharemap::ChangeQueue &records, Printer &printer)
      : map_(map), records_(records), printer_(printer) {}
  ~Watcher() { stop(); }
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  // The records start from what the join took in.
  void start() {
    map_.OnChange = [this](vcl::TObject *) { print(); };
    map_.OnAppListChange = [this](vcl::TObject *) { print(); };
  }
  void stop() {
    map_.OnChange = nullptr;
    map_.OnAppListChange = nullptr;
  }

private:
  void print() {
    for (const sharemap::Change &change : records_.take()) {
      switch (change.kind) {
      case sharemap::Change::Kind::New:
        printer_.variable("new", change.name, &change.value, nullptr);
        break;
      case sharemap::Change::Kind::Set:
        printer_.variable("set", change.name, &change.value, &change.old);
        break;
      case sharemap::Change::Kind::Removed:
        printer_.variable("removed", change.name, nullptr, &change.old);
        break;
      case sharemap::Change::Kind::Joined:
        printer_.participant("joined", change, true);
        break;
      case sharemap::Change::Kind::Left:
        printer_.participant("left", change, false);
        break;
      }
    }
  }

  TRkShareMap &map_;
  sharemap::ChangeQueue &records_; // the participant's
  Printer &printer_;
};

int runWatch(const Invocation &invocation) {
  const std::string &mapName = checkedMapName(invocation.arguments[0]);
  platform::catchStopRequests();
  Printer printer(invocation.has("json"));
  ToolParticipant participant(mapName, true);
  participant.join(invocation.has("create") ? std::optional(createSize(invocation)) : std::nullopt);
  Watcher watcher(participant.map(), participant.records(), printer);
  watcher.start();
  // A reload that gave up on the mutex ends the watch.
  platform::runMessageLoop(
      [&] {
        participant.throwIfGaveUp();
        return platform::stopRequested() || printer.broken();
      },
      [] {
        return platform::LoopWait{nullptr, {}, kStopLookMs};
      });
  participant.throwIfGaveUp();
  watcher.stop();
  participant.leave();
  return 0;
}

const Option kWatchOptions[] = {
    {"json", Option::Value::None, "--json", "one JSON object per line instead"},
    {"create", Option::Value::Optional, "--create[=SIZE]",
     "create the map (SIZE bytes, default 4096) when it does not exist"},
};

} // namespace

extern const Command kWatch{
    "watch",
    "MAP",
    "join and print each change as it happens, until Ctrl+C",
    "One line per change, TIME being local time with microseconds:\n"
    "  TIME new NAME=VALUE\n"
    "  TIME set NAME=VALUE (was OLD)\n"
    "  TIME removed NAME (was OLD)\n"
    "  TIME joined HANDLE (pid PID PROGRAM)\n"
    "  TIME left HANDLE\n"
    "With --json one object per line, with the fields time, event, name, value, old, handle,\n"
    "pid and program as they apply; every line is valid UTF-8 JSON: a byte of a name or value\n"
    "that is not part of valid UTF-8 stands for the Latin-1 character of its value (byte 0xE9\n"
    "is \\u00e9), and control characters are escaped. A variable that changed twice before\n"
    "quendar took the change in is reported once, with its newest value. Ends on SIGINT or\n"
    "SIGTERM (Ctrl+C on Windows) and leaves the map.\n",
    1,
    1,
    kWatchOptions,
    runWatch};

} // namespace cli
