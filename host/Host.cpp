// Running script lines, the events and the message loop.
#include "host/Host.h"

#include "platform/Console.h"
#include "platform/MessageLoop.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

namespace {

// The callback has no context argument, and there is one host per process.
host::Host *activeHost = nullptr;

} // namespace

extern "C" {
// Called by the extension, possibly from inside CommandProc, FuncProc or a dispatched message;
// nothing may escape into the extension's C frames.
static void onExtensionEvent(const char *name) {
  try {
    if (activeHost)
      activeHost->onEvent(name);
  } catch (...) {
  }
}
}

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// A decimal number of seconds: digits with an optional fraction, blanks around it allowed.
double parseSeconds(const std::string &text) {
  std::string_view s = trimBlanks(text);
  bool digits = false, valid = !s.empty();
  std::size_t dots = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c == '.')
      ++dots;
    else
      valid = false;
  }
  double seconds = 0;
  if (valid && digits && dots <= 1) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    if (ec == std::errc() && end == s.data() + s.size())
      return seconds;
  }
  throw ScriptError("bad number of seconds '" + text + "'");
}

int parseExitCode(const std::string &text) {
  std::string_view s = trimBlanks(text);
  int code = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), code);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || code < 0 || code > 255)
    throw ScriptError("bad exit code '" + text + "'");
  return code;
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; at least 0.
int millisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0)
    return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                : static_cast<int>(left);
}

// The exit status of a run that a signal stopped, as a shell reports a program the signal ended.
std::optional<int> stopCode() {
  if (!platform::stopRequested())
    return std::nullopt;
  return 128 + platform::stopSignal();
}

Clock::time_point deadlineAfter(double seconds) {
  // Far enough for any script, near enough not to overflow the clock.
  constexpr double kLongest = 100.0 * 365 * 24 * 3600;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds < kLongest ? seconds : kLongest));
}

} // namespace

Host::Host() { activeHost = this; }

Host::~Host() {
  unload();
  if (activeHost == this)
    activeHost = nullptr;
}

bool Host::load(const std::string &path) {
  std::string reason;
  if (extension_.load(path, &onExtensionEvent, reason))
    return true;
  std::fprintf(stderr, "vdshost: cannot load %s: %s\n", path.c_str(), reason.c_str());
  std::fflush(stderr);
  return false;
}

void Host::unload() {
  extension_.unload();
  std::fflush(stdout);
}

void Host::write(const std::string &text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Host::onEvent(const char *name) {
  std::string event = name ? name : "";
  if (atPrompt_) {
    // Start the event on a line of its own; the prompt is shown again below it.
    if (editor_)
      editor_->beforeOutput();
    else
      write("\n");
    atPrompt_ = false;
  }
  write("event: " + event + "\n");
  // A script that never waits for events must not make the host grow without end.
  if (events_.size() < kEventLimit)
    events_.push_back(std::move(event));
}

int Host::runLines(const std::vector<std::string> &lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (std::optional<int> code = runLine(static_cast<int>(i + 1), lines[i], false))
      return *code;
  return 0;
}

int Host::runInput(platform::LineInput &input, bool interactive) {
  int number = 0;
  std::string text;
  for (;;) {
    // Messages that arrived before the next line are handled before it: a script that reads
    // after another participant's change must see that change, and its own participant list
    // must be current before it writes. The line is taken first, so that whatever was posted
    // before it was sent is queued by the time of the dispatch; and only what is queued then is
    // dispatched, so that a stream of messages never keeps the next line waiting.
    bool haveLine = false;
    platform::runMessageLoop(
        [&] {
          haveLine = !platform::stopRequested() && input.takeLine(text);
          return haveLine || input.atEnd() || platform::stopRequested();
        },
        [&] {
          // Nothing came: the prompt, shown again when an event was printed over it.
          if (interactive && !atPrompt_) {
            if (editor_)
              editor_->prompt();
            else
              write(kPrompt);
            atPrompt_ = true;
          }
          return platform::LoopWait{&input, {}, -1};
        });
    if (!haveLine) { // the input has ended, or a signal stopped the run
      if (atPrompt_)
        write("\n");
      atPrompt_ = false;
      return stopCode().value_or(0);
    }
    atPrompt_ = false;
    if (std::optional<int> code = runLine(++number, text, interactive)) {
      if (interactive && stopCode())
        write("\n"); // after the ^C the terminal shows, the shell's prompt on a line of its own
      return *code;
    }
  }
}

int Host::runEditor(LineEditor &editor) {
  editor_ = &editor;
  const int code = runInput(editor, true);
  editor_ = nullptr;
  return code;
}

std::optional<int> Host::runLine(int number, const std::string &text, bool interactive) {
  std::optional<int> code;
  try {
    code = execute(parseLine(text, extension_.word()));
    if (std::optional<int> stopped = stopCode())
      code = stopped; // what the line had begun is done; the next one does not run
  } catch (const ScriptError &error) {
    std::fflush(stdout);
    std::fprintf(stderr, "vdshost: %d: %s\n", number, error.what());
    std::fflush(stderr);
    if (!interactive)
      code = 2;
  }
  std::fflush(stdout);
  return code;
}

std::string Host::evaluate(const Text &text) {
  std::string value;
  for (const Piece &piece : text) {
    switch (piece.kind) {
    case Piece::Kind::Literal:
      value += piece.text;
      break;
    case Piece::Kind::Extension: {
      // The parser has made sure that literal arguments fit.
      ArgumentBlock block = makeBlock(piece.args).value_or(ArgumentBlock{});
      value += extension_.function(block);
      break;
    }
    case Piece::Kind::Event:
      value += lastEvent_;
      break;
    case Piece::Kind::Ok:
      // Before any command there is no latest command that returned 0.
      value += lastCommandResult_ == 0 ? "1" : "0";
      break;
    case Piece::Kind::Status:
      value += std::to_string(extension_.status());
      break;
    }
  }
  return value;
}

std::optional<int> Host::execute(const Line &line) {
  if (line.verb == Verb::Skip)
    return std::nullopt;
  // Every function of the line is replaced, left to right, before the line runs.
  std::vector<std::string> params;
  for (const Text &text : line.params)
    params.push_back(evaluate(text));

  switch (line.verb) {
  case Verb::Skip:
    break;
  case Verb::Extension: {
    std::optional<ArgumentBlock> block = makeBlock(params);
    if (!block)
      throw ScriptError("parameters do not fit the " + std::to_string(kBlockSize) +
                        "-byte argument block");
    lastCommandResult_ = extension_.command(*block);
    break;
  }
  case Verb::Print:
    write(params.front() + "\n");
    break;
  case Verb::Wait:
    if (!params.empty() && equalsIgnoringCase(trimBlanks(params[0]), "event")) {
      if (params.size() > 2)
        throw ScriptError("too many parameters for 'wait event'");
      waitEvent(params.size() == 2 ? std::optional<double>(parseSeconds(params[1])) : std::nullopt);
    } else {
      if (params.size() > 1)
        throw ScriptError("too many parameters for 'wait'");
      waitSeconds(params.empty() ? 0.0 : parseSeconds(params[0]));
    }
    break;
  case Verb::Exit:
    if (params.size() > 1)
      throw ScriptError("too many parameters for 'exit'");
    return params.empty() ? 0 : parseExitCode(params[0]);
  }
  return std::nullopt;
}

void Host::waitSeconds(double seconds) {
  const Clock::time_point deadline = deadlineAfter(seconds);
  platform::runMessageLoop([&] { return millisecondsUntil(deadline) == 0 || stopCode(); },
                           [&] {
                             return platform::LoopWait{nullptr, {}, millisecondsUntil(deadline)};
                           });
}

void Host::waitEvent(std::optional<double> seconds) {
  const Clock::time_point deadline = deadlineAfter(seconds.value_or(0.0));
  auto left = [&] { return seconds ? millisecondsUntil(deadline) : -1; };
  platform::runMessageLoop([&] { return !events_.empty() || left() == 0 || stopCode(); },
                           [&] {
                             return platform::LoopWait{nullptr, {}, left()};
                           });
  if (events_.empty()) {
    lastEvent_.clear();
    return;
  }
  lastEvent_ = std::move(events_.front());
  events_.pop_front();
}

} // namespace host
