// The script host: runs script lines against one loaded extension, prints and queues the events
// the extension raises, and runs the message loop while it waits (for input, or in `wait`), so
// that the messages of the extension's windows are dispatched on the thread that owns them.
#pragma once

#include "host/Extension.h"
#include "host/LineEditor.h"
#include "host/Script.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class LineInput;
}

namespace host {

class Host {
public:
  static constexpr const char *kPrompt = "vdshost> ";

  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Loads the extension; on failure prints "vdshost: cannot load FILE: REASON" and returns false.
  bool load(const std::string &path);
  void unload();

  // Runs the lines of a script file; the exit code of the script.
  int runLines(const std::vector<std::string> &lines);
  // Runs standard input line by line as lines arrive, dispatching messages while it waits for
  // the next one. `interactive`: print a prompt, and report errors without stopping.
  int runInput(platform::LineInput &input, bool interactive);
  // The interactive prompt through a line editor, which then shows the prompt itself.
  int runEditor(LineEditor &editor);

  // The extension's event callback lands here: print at once, queue for `wait event`.
  void onEvent(const char *name);

private:
  // Runs one line. Returns the exit code when the script ends here (exit, or an error that
  // stops it), else nothing.
  std::optional<int> runLine(int number, const std::string &text, bool interactive);
  std::optional<int> execute(const Line &line);
  std::string evaluate(const Text &text);

  void waitSeconds(double seconds);
  void waitEvent(std::optional<double> seconds);

  void write(const std::string &text);

  // Events beyond this many that no `wait event` took are printed but not queued, as a Windows
  // thread's queue takes no more than 10,000 messages.
  static constexpr std::size_t kEventLimit = 10000;

  Extension extension_;
  std::deque<std::string> events_;
  std::string lastEvent_;
  std::optional<std::int32_t> lastCommandResult_;
  bool atPrompt_ = false; // an interactive prompt is shown and waits for its line
  LineEditor *editor_ = nullptr;
};

} // namespace host
