// The message loop of the calling thread: retrieve and dispatch the messages of its windows, and
// wait for a message and a line of input at once.
#pragma once

#include "platform/Export.h"
#include "platform/Window.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

struct QueuedMessage {
  WindowHandle window = 0;
  std::uint32_t msg = 0;
  WParam wParam = 0;
  LParam lParam = 0;
};

// PeekMessage with PM_REMOVE: takes the calling thread's oldest message, if any, without waiting.
PLATFORM_API bool peekMessage(QueuedMessage &message);
// GetMessage: waits for the calling thread's next message. False on a failure of the wait. A
// thread without windows waits for ever, as nothing can be posted to it.
PLATFORM_API bool getMessage(QueuedMessage &message);
// DispatchMessage: calls the window's current procedure with the message; 0 when the window is
// gone.
PLATFORM_API LResult dispatchMessage(const QueuedMessage &message);
// Dispatches every message queued for the calling thread now; returns how many.
PLATFORM_API int dispatchPendingMessages();

// Standard input, read line by line without keeping the loop from taking messages.
class PLATFORM_API LineInput {
public:
  virtual ~LineInput();
  // The process's standard input. Call once, on the thread that runs the message loop.
  static std::unique_ptr<LineInput> standardInput();
  // Takes the next whole line (without its CR LF or LF) if one has arrived; at the end of input
  // a last line without a break counts too.
  virtual bool takeLine(std::string &line) = 0;
  // True once the input has ended and every line was taken.
  virtual bool atEnd() = 0;
  // True when standard input is a terminal (an interactive prompt).
  virtual bool isTerminal() const = 0;
};

// A line input that reads standard input itself, as a line editor does: the wait below watches
// standard input for it and calls readAvailable() whenever a read would not block. Off POSIX it is
// not waited for.
class PLATFORM_API StandardInputReader : public LineInput {
public:
  ~StandardInputReader() override;
  // True while a whole line waits to be taken, or once the input has ended: the wait returns.
  virtual bool ready() const = 0;
  // True once nothing more is read: standard input is no longer watched.
  virtual bool ended() const = 0;
  // Standard input is readable (or hung up): one read does not block.
  virtual void readAvailable() = 0;
};

enum class Wake { Message, Input, Timeout };

// Waits until the calling thread has a message queued, `input` (may be null) has a line or has
// ended, or `timeoutMs` passed (-1: no limit; 0: only look). Takes nothing off the queue. `input`
// must come from LineInput::standardInput() or be a StandardInputReader; an input of another kind
// is not waited for.
PLATFORM_API Wake waitForMessageOrInput(LineInput *input, int timeoutMs);

// Waits until the calling thread has a message queued, one of `descriptors` can be read (or hung
// up), or `timeoutMs` passed (-1: no limit; 0: only look); Wake::Input for a descriptor. For a
// network client that runs in the thread of its windows. POSIX descriptors; Windows has none to
// give here, and there the wait covers the messages and the time-out.
PLATFORM_API Wake waitForMessageOrDescriptors(std::span<const int> descriptors, int timeoutMs);

// One window's messages, for a program that has no message loop and waits on that window alone
// (the C API's participants). `window` must be a window of the calling thread; for any other the
// three do nothing (0, Wake::Timeout, -1).
//
// Dispatches the messages of `window` queued now and leaves the thread's other messages queued;
// returns how many.
PLATFORM_API int dispatchWindowMessages(WindowHandle window);
// Waits until a message for `window` is queued or `timeoutMs` passed (-1: no limit; 0: only look).
// Takes nothing off the queue. On Windows the thread's other messages end the wait too when they
// arrive, but not those that were queued before it began.
PLATFORM_API Wake waitForWindowMessage(WindowHandle window, int timeoutMs);
// POSIX: a descriptor that is readable once a message for `window` arrived after the last
// dispatchWindowMessages of it (or a waitForWindowMessage that found it readable without a
// message), for poll or an event loop. The descriptor stays the window's. From the first call (or
// the first wait or dispatch) on, every post to the window wakes it, and the thread's own waits
// above no longer watch it. Windows: -1 always.
PLATFORM_API int windowDescriptor(WindowHandle window);

} // namespace platform
