// The message loop on POSIX: each thread drains the sockets (and, after an overflow, the overflow
// files) of its own windows into a queue of its own whenever it peeks, gets or waits, so the short
// kernel queue empties every time the loop turns.
#include "platform/MessageLoop.h"
#include "platform/LineBuffer.h"
#include "platform/posix/ThreadState.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>

namespace platform {
namespace posix {
namespace {

// Takes the messages that posts put into the overflow file because the socket's queue was full.
void takeOverflow(const ThreadWindow &window, std::deque<QueuedMessage> &queue) {
  if (retryOnEintr([&] { return ::flock(window.overflow, LOCK_EX); }) != 0)
    return;
  OverflowHeader header = {};
  if (::pread(window.overflow, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      header.count > 0) {
    const std::uint32_t count = std::min(header.count, kOverflowRecords);
    std::vector<Packet> records(count);
    const auto bytes = static_cast<ssize_t>(count * sizeof(Packet));
    if (::pread(window.overflow, records.data(), static_cast<std::size_t>(bytes), sizeof header) ==
        bytes) {
      header.count = 0;
      if (::pwrite(window.overflow, &header, sizeof header, 0) ==
          static_cast<ssize_t>(sizeof header))
        for (const Packet &p : records)
          queue.push_back(QueuedMessage{window.handle, p.msg, static_cast<WParam>(p.wParam),
                                        static_cast<LParam>(p.lParam)});
    }
  }
  ::flock(window.overflow, LOCK_UN);
}

} // namespace

void drainWindows(ThreadState &state) {
  for (const ThreadWindow &window : state.windows) {
    bool received = false;
    for (;;) {
      Packet packet;
      const ssize_t got =
          retryOnEintr([&] { return ::recv(window.socket, &packet, sizeof packet, MSG_DONTWAIT); });
      if (got < 0)
        break;
      received = true;
      // A zero-length datagram only says "look at the overflow file"; other sizes are not ours.
      if (got == static_cast<ssize_t>(sizeof packet))
        state.queue.push_back(QueuedMessage{window.handle, packet.msg,
                                            static_cast<WParam>(packet.wParam),
                                            static_cast<LParam>(packet.lParam)});
    }
    // Only a drain that received something needs to look: a sender that overflowed either got
    // its wake through or found the queue full, and in both cases a datagram is waiting for us
    // that arrived after its message went into the file.
    if (received)
      takeOverflow(window, state.queue);
  }
}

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
    const ssize_t got = posix::retryOnEintr([&] { return ::read(0, chunk, sizeof chunk); });
    if (got > 0)
      buffer_.append(chunk, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EAGAIN)
      ended_ = true; // end of input, or an input that cannot be read at all
  }

private:
  void readIfReady() {
    pollfd fd{0, POLLIN, 0};
    if (posix::retryOnEintr([&] { return ::poll(&fd, 1, 0); }) == 1)
      readAvailable();
  }

  LineBuffer buffer_;
  bool ended_ = false;
};

void pollWindows(const posix::ThreadState &state, std::vector<pollfd> &fds) {
  fds.clear();
  for (const posix::ThreadWindow &window : state.windows)
    fds.push_back(pollfd{window.socket, POLLIN, 0});
}

} // namespace

LineInput::~LineInput() = default;
StandardInputReader::~StandardInputReader() = default;

std::unique_ptr<LineInput> LineInput::standardInput() { return std::make_unique<StandardInput>(); }

bool peekMessage(QueuedMessage &message) {
  posix::ThreadState &state = posix::threadState();
  posix::drainWindows(state);
  if (state.queue.empty())
    return false;
  message = state.queue.front();
  state.queue.pop_front();
  return true;
}

bool getMessage(QueuedMessage &message) {
  posix::ThreadState &state = posix::threadState();
  std::vector<pollfd> fds;
  for (;;) {
    posix::drainWindows(state);
    if (!state.queue.empty()) {
      message = state.queue.front();
      state.queue.pop_front();
      return true;
    }
    pollWindows(state, fds);
    if (posix::retryOnEintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0)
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
  for (; left > 0 && !state.queue.empty(); --left, ++dispatched) {
    QueuedMessage message = state.queue.front();
    state.queue.pop_front();
    dispatchMessage(message);
  }
  return dispatched;
}

Wake waitForMessageOrInput(LineInput *input, int timeoutMs) {
  // Only an input that reads standard input when told can be polled; anything else is left out.
  auto *in = dynamic_cast<StandardInputReader *>(input);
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
    pollWindows(state, fds);
    const bool watchInput = in && !in->ended();
    if (watchInput)
      fds.push_back(pollfd{0, POLLIN, 0});
    int wait = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    // Not retried as it is: after a signal the time left is worked out again.
    const int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno != EINTR)
      return Wake::Timeout;
    if (ready == 0)
      return Wake::Timeout;
    if (ready > 0 && watchInput && fds.back().revents != 0)
      in->readAvailable();
  }
}

} // namespace platform
