// The message loop on POSIX: each thread takes the records of its own windows' mailboxes into a
// queue of its own whenever it peeks, gets or waits, without a system call; only before it sleeps
// does it arm its mailboxes, and then it waits on their doorbells and its other descriptors.
#include "platform/MessageLoop.h"
#include "platform/LineBuffer.h"
#include "platform/posix/SystemCalls.h"
#include "platform/posix/ThreadState.h"

#include <algorithm>
#include <chrono>
#include <poll.h>

namespace platform {
namespace posix {

namespace {

void drainWindow(ThreadState &state, ThreadWindow &window) {
  if (state.queue.size() < kThreadQueueLimit)
    drainMailbox(*window.mailbox, window.handle, window.head,
                 kThreadQueueLimit - state.queue.size(), state.queue, &posterAlive);
}

} // namespace

void drainWindows(ThreadState &state) {
  for (ThreadWindow &window : state.windows)
    drainWindow(state, window);
}

namespace {

void emptyDoorbell(int doorbell) {
  char bytes[256];
  while (retryOnEintr([&] { return sys::read(doorbell, bytes, sizeof bytes); }) ==
         static_cast<ssize_t>(sizeof bytes)) {
  }
}

ThreadWindow *findWindow(ThreadState &state, WindowHandle handle) {
  for (ThreadWindow &window : state.windows)
    if (window.handle == handle)
      return &window;
  return nullptr;
}

void makePollable(ThreadWindow &window) {
  if (window.pollable)
    return;
  // Armed for good: a post rings whether or not the thread is about to sleep, since the program
  // may poll the doorbell at any time. It stays armed through the waits below.
  window.pollable = true;
  window.rung = false;
  armMailbox(*window.mailbox, true);
}

bool queuedFor(const ThreadState &state, WindowHandle window) {
  return std::any_of(state.queue.begin(), state.queue.end(),
                     [&](const Delivered &d) { return d.message.window == window; });
}

// Takes the oldest queued message; from here on an announcement equal to it is a new one.
bool takeFront(ThreadState &state, QueuedMessage &message) {
  if (state.queue.empty())
    return false;
  const Delivered delivered = state.queue.front();
  state.queue.pop_front();
  if (delivered.entry != 0)
    for (ThreadWindow &window : state.windows)
      if (window.handle == delivered.message.window)
        takeDelivered(*window.mailbox, delivered);
  message = delivered.message;
  return true;
}

// Before a sleep: the bytes of the doorbells that woke the last one go (after the messages they
// announced were dispatched, so that nothing stood between the wake-up and the handler), every
// mailbox is armed, and the rings are looked at once more. True when that found something; then
// nothing is armed. A pollable window is left as it is: its doorbell is its program's.
bool armForSleep(ThreadState &state, std::vector<pollfd> &fds) {
  for (ThreadWindow &window : state.windows)
    if (window.rung && !window.pollable) {
      emptyDoorbell(window.doorbell);
      window.rung = false;
    }
  for (ThreadWindow &window : state.windows)
    armMailbox(*window.mailbox, true);
  drainWindows(state);
  if (!state.queue.empty()) {
    for (ThreadWindow &window : state.windows)
      if (!window.pollable)
        armMailbox(*window.mailbox, false);
    return true;
  }
  fds.clear();
  for (const ThreadWindow &window : state.windows)
    if (!window.pollable)
      fds.push_back(pollfd{window.doorbell, POLLIN, 0});
  return false;
}

void disarmAfterSleep(ThreadState &state, const std::vector<pollfd> &fds) {
  std::size_t next = 0;
  for (ThreadWindow &window : state.windows) {
    if (window.pollable)
      continue;
    armMailbox(*window.mailbox, false);
    if (next < fds.size() && fds[next++].revents != 0)
      window.rung = true;
  }
}

} // namespace
} // namespace posix

namespace {

// Standard input, read only when poll says it is readable, so it never blocks and is never set to
// non-blocking mode (which would change it for every process that shares it, a terminal's shell
// included).
class StandardInput final : public StandardInputReader {
public:
  bool takeLine(std::string &line) override {
    if (!buffer_.hasLine())
      readIfReady();
    return ended_ ? buffer_.takeRest(line) : buffer_.takeLine(line);
  }
  bool atEnd() override {
    if (!ended_)
      readIfReady();
    return ended_ && buffer_.empty();
  }
  bool isTerminal() const override { return ::isatty(0) == 1; }

  bool ready() const override { return ended_ || buffer_.hasLine(); }
  bool ended() const override { return ended_; }
  void readAvailable() override {
    char chunk[4096];
    const ssize_t got =
        posix::retryOnEintr([&] { return posix::sys::read(0, chunk, sizeof chunk); });
    if (got > 0)
      buffer_.append(chunk, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EAGAIN)
      ended_ = true; // end of input, or an input that cannot be read at all
  }

private:
  void readIfReady() {
    pollfd fd{0, POLLIN, 0};
    if (posix::retryOnEintr([&] { return posix::sys::poll(&fd, 1, 0); }) == 1)
      readAvailable();
  }

  LineBuffer buffer_;
  bool ended_ = false;
};

} // namespace

LineInput::~LineInput() = default;
StandardInputReader::~StandardInputReader() = default;

std::unique_ptr<LineInput> LineInput::standardInput() { return std::make_unique<StandardInput>(); }

bool peekMessage(QueuedMessage &message) {
  posix::ThreadState &state = posix::threadState();
  posix::drainWindows(state);
  return posix::takeFront(state, message);
}

bool getMessage(QueuedMessage &message) {
  posix::ThreadState &state = posix::threadState();
  std::vector<pollfd> fds;
  for (;;) {
    posix::drainWindows(state);
    if (posix::takeFront(state, message))
      return true;
    if (posix::armForSleep(state, fds))
      continue;
    const int ready =
        posix::retryOnEintr([&] { return posix::sys::poll(fds.data(), fds.size(), -1); });
    posix::disarmAfterSleep(state, fds);
    if (ready < 0)
      return false;
  }
}

LResult dispatchMessage(const QueuedMessage &message) {
  WindowProc proc = getWindowProc(message.window);
  if (!proc)
    return 0;
  return callWindowProc(proc, message.window, message.msg, message.wParam, message.lParam);
}

int dispatchPendingMessages() {
  posix::ThreadState &state = posix::threadState();
  posix::drainWindows(state);
  // Only what is queued now: a procedure that posts to its own window must not keep us here.
  std::size_t left = state.queue.size();
  int dispatched = 0;
  QueuedMessage message;
  for (; left > 0 && posix::takeFront(state, message); --left, ++dispatched)
    dispatchMessage(message);
  return dispatched;
}

namespace {

// The wait of both functions below: messages, standard input for `in` (may be null), and
// `descriptors`, which report Wake::Input.
Wake waitForAny(StandardInputReader *in, std::span<const int> descriptors, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  posix::ThreadState &state = posix::threadState();
  std::vector<pollfd> fds;
  for (;;) {
    posix::drainWindows(state);
    if (!state.queue.empty())
      return Wake::Message;
    if (in && in->ready())
      return Wake::Input;
    if (posix::armForSleep(state, fds))
      return Wake::Message;
    const std::size_t doorbells = fds.size();
    for (int fd : descriptors)
      fds.push_back(pollfd{fd, POLLIN, 0});
    const bool watchInput = in && !in->ended();
    if (watchInput)
      fds.push_back(pollfd{0, POLLIN, 0});
    // A program that ends on a signal through its own way out is woken by it, whatever it waits
    // for; the pipe stays readable, so every later wait returns at once too.
    const int stop = posix::stopDescriptor();
    if (stop >= 0)
      fds.push_back(pollfd{stop, POLLIN, 0});
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    // Not retried as it is: after a signal the time left is worked out again.
    const int ready = posix::sys::poll(fds.data(), fds.size(), wait);
    posix::disarmAfterSleep(state, fds);
    if (ready < 0 && errno != EINTR)
      return Wake::Timeout;
    if (ready == 0 || (stop >= 0 && fds.back().revents != 0))
      return Wake::Timeout;
    for (std::size_t i = doorbells; ready > 0 && i < doorbells + descriptors.size(); ++i)
      if (fds[i].revents != 0)
        return Wake::Input;
    if (ready > 0 && watchInput && fds[doorbells + descriptors.size()].revents != 0)
      in->readAvailable();
  }
}

} // namespace

Wake waitForMessageOrInput(LineInput *input, int timeoutMs) {
  // Only an input that reads standard input when told can be polled; anything else is left out.
  return waitForAny(dynamic_cast<StandardInputReader *>(input), {}, timeoutMs);
}

Wake waitForMessageOrDescriptors(std::span<const int> descriptors, int timeoutMs) {
  return waitForAny(nullptr, descriptors, timeoutMs);
}

int windowDescriptor(WindowHandle window) {
  posix::ThreadWindow *own = posix::findWindow(posix::threadState(), window);
  if (!own)
    return -1;
  posix::makePollable(*own);
  own->polledOutside = true;
  return own->doorbell;
}

int dispatchWindowMessages(WindowHandle window) {
  posix::ThreadState &state = posix::threadState();
  posix::ThreadWindow *own = posix::findWindow(state, window);
  if (!own)
    return 0;
  posix::makePollable(*own);
  // Emptied before the ring is looked at, so that a post that lands after the look rings again,
  // when a poller outside calls this because the doorbell is readable. For our own wait below the
  // bytes go at its start, as the thread's loop empties its doorbells before it sleeps: not
  // between a wake-up and the handler.
  if (own->polledOutside) {
    posix::emptyDoorbell(own->doorbell);
    own->rung = false;
  }
  posix::drainWindow(state, *own);
  // Only what is queued now, as for dispatchPendingMessages; a procedure may destroy the window
  // or make others, so nothing found above is used after the first dispatch.
  auto left = std::count_if(state.queue.begin(), state.queue.end(),
                            [&](const posix::Delivered &d) { return d.message.window == window; });
  int dispatched = 0;
  for (; left > 0; --left, ++dispatched) {
    auto found =
        std::find_if(state.queue.begin(), state.queue.end(),
                     [&](const posix::Delivered &d) { return d.message.window == window; });
    if (found == state.queue.end())
      break;
    const posix::Delivered delivered = *found;
    state.queue.erase(found);
    if (delivered.entry != 0)
      if (posix::ThreadWindow *target = posix::findWindow(state, window))
        takeDelivered(*target->mailbox, delivered);
    dispatchMessage(delivered.message);
  }
  return dispatched;
}

Wake waitForWindowMessage(WindowHandle window, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  posix::ThreadState &state = posix::threadState();
  for (;;) {
    posix::ThreadWindow *own = posix::findWindow(state, window);
    if (!own)
      return Wake::Timeout;
    posix::makePollable(*own);
    if (own->rung) {
      posix::emptyDoorbell(own->doorbell);
      own->rung = false;
    }
    posix::drainWindow(state, *own);
    if (posix::queuedFor(state, window))
      return Wake::Message;
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    pollfd fd{own->doorbell, POLLIN, 0};
    // Not retried as it is: after a signal the time left is worked out again.
    const int ready = posix::sys::poll(&fd, 1, wait);
    if (ready == 0 || (ready < 0 && errno != EINTR))
      return Wake::Timeout;
    // A descriptor closed by the program (a daemon closing everything above 2) polls as invalid
    // for ever, and one whose number the program gave to another file may hang up: the doorbell
    // is open for writing too, so it never does. Waiting on would spin.
    if (ready > 0 && (fd.revents & (POLLNVAL | POLLHUP | POLLERR)) != 0)
      return Wake::Lost;
    // Rung: emptied at the next wait, after the message was dispatched; and at once when the
    // message is no longer queued (another loop of the thread took it), or it would wake every
    // poll from here on.
    own->rung = ready > 0;
    posix::drainWindow(state, *own);
    if (posix::queuedFor(state, window))
      return Wake::Message;
    // Readable with nothing for us, as a number reused for a file that always reads is: the
    // deadline holds all the same.
    if (timeoutMs >= 0 && Clock::now() >= deadline)
      return Wake::Timeout;
  }
}

} // namespace platform
