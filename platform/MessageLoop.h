// The message loop of the calling thread: retrieve and dispatch the messages of its windows, wait
// for a message and a line of input (or a descriptor) at once, and the loop made of the two.
#pragma once

#include "platform/Export.h"
#include "platform/Window.h"

#include <cstdint>
#include <functional>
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

// Lost: the window's descriptor was closed behind the platform's back (waitForWindowMessage).
enum class Wake { Message, Input, Timeout, Lost };

// Waits until the calling thread has a message queued, `input` (may be null) has a line or has
// ended, or `timeoutMs` passed (-1: no limit; 0: only look). Takes nothing off the queue. `input`
// must come from LineInput::standardInput() or be a StandardInputReader; an input of another kind
// is not waited for.
PLATFORM_API Wake waitForMessageOrInput(LineInput *input, int timeoutMs);

// Waits until the calling thread has a message queued, one of `descriptors` can be read (or hung
// up), or `timeoutMs` passed (-1: no limit; 0: only look); Wake::Input for a descriptor. For a
// network client that runs in the thread of its windows. POSIX descriptors; on Windows Winsock
// sockets (a SOCKET of the 32-bit build fits an int), which the wait leaves in WSAEventSelect's
// non-blocking mode, tied to an event of the calling thread for FD_READ and FD_CLOSE.
PLATFORM_API Wake waitForMessageOrDescriptors(std::span<const int> descriptors, int timeoutMs);

// What a turn of runMessageLoop waits for besides a message: a line of `input` or its end (as
// waitForMessageOrInput), else one of `descriptors` (as waitForMessageOrDescriptors), or
// `timeoutMs` (-1: no limit; 0: no wait at all, the next turn begins at once).
struct LoopWait {
  LineInput *input = nullptr;
  std::span<const int> descriptors = {};
  int timeoutMs = -1;
};

// The message loop of a thread that owns windows: the one every program that runs a loop uses.
// A turn looks at `stop` first, then dispatches the messages that had arrived when it began to
// drain, and no more, so that a stream of messages never keeps the caller from its own work (a
// host reads its next line in `stop`: what was posted before that line was sent is dispatched
// before the line runs). When `stop` said true the loop ends after that drain. A turn that
// dispatched something begins the next at once; one that dispatched nothing waits for what `wait`
// gives (called just before the wait; the descriptors it names must outlive the wait). Returns how
// many messages the loop dispatched.
PLATFORM_API int runMessageLoop(const std::function<bool()> &stop,
                                const std::function<LoopWait()> &wait);

// One window's messages, for a program that has no message loop and waits on that window alone
// (the C API's participants). `window` must be a window of the calling thread; for any other the
// three do nothing (0, Wake::Timeout, -1).
//
// Dispatches the messages of `window` queued now and leaves the thread's other messages queued;
// returns how many.
PLATFORM_API int dispatchWindowMessages(WindowHandle window);
// Waits until a message for `window` is queued or `timeoutMs` passed (-1: no limit; 0: only look).
// Takes nothing off the queue. On Windows the thread's other messages end the wait too when they
// arrive, but not those that were queued before it began. POSIX: Wake::Lost, at once, when the
// program closed the window's descriptor (or gave its number to a pipe or socket that hung up);
// no message reaches the window's wait after that.
PLATFORM_API Wake waitForWindowMessage(WindowHandle window, int timeoutMs);
// POSIX: a descriptor that is readable once a message for `window` arrived after the last
// dispatchWindowMessages of it, for poll or an event loop. The descriptor stays the window's. From
// the first call of one of these three on, every post to the window rings it, and the thread's
// own waits above no longer watch it. Windows: -1 always.
PLATFORM_API int windowDescriptor(WindowHandle window);

} // namespace platform
