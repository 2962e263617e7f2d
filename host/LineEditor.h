// The interactive prompt's input when standard input is a terminal: line editing and history
// where the build has a line editor, none where it has not (then the host reads plain lines and
// writes its prompt itself). Scripts and pipes never come here.
#pragma once

#include "platform/MessageLoop.h"

#include <memory>

namespace host {

class LineEditor : public platform::StandardInputReader {
public:
  // Starts reading a line: shows the prompt, with the text typed so far if output interrupted it.
  virtual void prompt() = 0;
  // Output is about to be written over the line being edited: the editor gives the terminal back
  // and the output starts on a line of its own. The next prompt() shows the line again.
  virtual void beforeOutput() = 0;
};

// The editor reading standard input with `prompt`; nullptr where the build has none. One at a
// time, on the thread that runs the message loop.
std::unique_ptr<LineEditor> makeLineEditor(const char *prompt);

} // namespace host
