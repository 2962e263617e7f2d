// Line editing and history through libedit's readline interface in its callback form: the host's
// loop waits for standard input and messages at once, and hands each readable byte to the editor,
// so that announcements are still dispatched while a line is being typed.
#include "host/LineEditor.h"

#include "platform/Console.h"

#include <editline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace host {
namespace {

class LibeditEditor;
LibeditEditor *active = nullptr; // the callback has no context argument

class LibeditEditor final : public LineEditor {
public:
  explicit LibeditEditor(const char *prompt) : prompt_(prompt) {
    active = this;
    using_history();
    // Outside the editor's own mode (while a line runs, or output is written over the prompt) the
    // terminal does not show keys: they wait, unseen, for the next prompt, which shows them once,
    // and an event printed meanwhile starts on a line of its own. libedit sets the terminal's
    // usual mode whenever it leaves a line: without echo, then, from the first moment.
    rl_parse_and_bind("setty -x -echo");
  }
  ~LibeditEditor() override {
    if (installed_)
      rl_callback_handler_remove();
    platform::showTypedKeys(true);
    active = nullptr;
  }

  bool takeLine(std::string &line) override {
    if (lines_.empty())
      return false;
    line = std::move(lines_.front());
    lines_.pop_front();
    return true;
  }
  bool atEnd() override { return ended_ && lines_.empty(); }
  bool isTerminal() const override { return true; }
  bool ready() const override { return ended_ || !lines_.empty(); }
  bool ended() const override { return ended_; }
  void readAvailable() override {
    prompt();
    typed_ = true;
    rl_callback_read_char(); // may call onLine
  }

  void prompt() override {
    if (installed_ || ended_)
      return;
    rl_callback_handler_install(prompt_.c_str(), &LibeditEditor::onLine);
    installed_ = true;
    typed_ = false;
    if (!saved_.empty()) {
      rl_insert_text(saved_.c_str());
      // The install showed the bare prompt; the whole line is drawn again over it.
      std::fputs("\r", stdout);
      std::fflush(stdout);
      rl_forced_update_display();
    }
  }

  void beforeOutput() override {
    if (!installed_)
      return;
    // libedit brings rl_line_buffer and rl_end up to date only when it has read a key: until
    // then they still hold the line accepted last (or the one before a redraw), so the line on
    // the screen is what prompt() put there.
    if (typed_)
      saved_.assign(rl_line_buffer ? rl_line_buffer : "", static_cast<std::size_t>(rl_end));
    rl_callback_handler_remove(); // the terminal back in its usual mode
    installed_ = false;
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }

private:
  // libedit gives the terminal back before it calls this, and the line is ours to free.
  static void onLine(char *line) {
    if (!active)
      return std::free(line);
    active->installed_ = false;
    rl_callback_handler_remove();

    if (!line) {
      active->ended_ = true; // Ctrl+D on an empty line
      return;
    }
    active->saved_.clear(); // the next prompt starts empty
    if (*line)
      add_history(line);
    active->lines_.emplace_back(line);
    std::free(line);
  }

  std::string prompt_;
  std::deque<std::string> lines_;
  std::string saved_; // the line being edited, while output is written over it
  bool installed_ = false;
  bool typed_ = false; // a key went to libedit since prompt() installed the line
  bool ended_ = false;
};

} // namespace

std::unique_ptr<LineEditor> makeLineEditor(const char *prompt) {
  return std::make_unique<LibeditEditor>(prompt);
}

} // namespace host
