// The message loop on Windows: the thread's own message queue, and standard input read on a thread
// of its own so that one wait covers both (a console or pipe handle cannot join a message wait).
#include "platform/win32/WinApi.h"

#include "platform/LineBuffer.h"
#include "platform/MessageLoop.h"

#include <algorithm>
#include <deque>
#include <mutex> // std::lock_guard

namespace platform {

using namespace win32;

namespace {

QueuedMessage fromMsg(const MSG &msg) {
  return QueuedMessage{fromHwnd(msg.hwnd), msg.message, msg.wParam, msg.lParam};
}

// What the reader thread hands over. Shared with it, so that a reader still blocked in ReadFile
// when its LineInput goes away touches nothing that is gone.
struct InputState {
  Lock lock; // not std::mutex: the win32-thread runtime (64-bit builds) has none
  std::deque<std::string> lines;
  LineBuffer partial;
  bool ended = false;
  bool stopping = false;
  HANDLE ready = nullptr; // manual-reset: set while a line waits or once the input has ended

  ~InputState() {
    if (ready)
      CloseHandle(ready);
  }
};

DWORD WINAPI readStandardInput(void *parameter) {
  std::unique_ptr<std::shared_ptr<InputState>> hold(
      static_cast<std::shared_ptr<InputState> *>(parameter));
  InputState &state = **hold;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(input, buffer, sizeof buffer, &got, nullptr);
    std::lock_guard<Lock> guard(state.lock);
    // A pipe whose writer closed fails with ERROR_BROKEN_PIPE instead of reading 0 bytes; a
    // console reads 0 bytes at Ctrl+Z. A missing standard input fails at once. All of them end it.
    if (!ok || got == 0 || state.stopping) {
      for (std::string line; !state.stopping && state.partial.takeRest(line);)
        state.lines.push_back(std::move(line));
      state.ended = true;
      SetEvent(state.ready);
      return 0;
    }
    state.partial.append(buffer, got);
    for (std::string line; state.partial.takeLine(line);)
      state.lines.push_back(std::move(line));
    if (!state.lines.empty())
      SetEvent(state.ready);
  }
}

class StandardInput final : public LineInput {
public:
  StandardInput() : state_(std::make_shared<InputState>()) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // The NUL device is a character device too; only a console has a console mode.
    terminal_ = input && input != INVALID_HANDLE_VALUE && GetFileType(input) == FILE_TYPE_CHAR &&
                GetConsoleMode(input, &mode);
    state_->ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto *parameter = new std::shared_ptr<InputState>(state_);
    thread_ = startThread(readStandardInput, parameter);
    if (!thread_) {
      delete parameter;
      std::lock_guard<Lock> guard(state_->lock);
      state_->ended = true;
      if (state_->ready)
        SetEvent(state_->ready);
    }
  }

  ~StandardInput() override {
    if (!thread_)
      return;
    {
      std::lock_guard<Lock> guard(state_->lock);
      state_->stopping = true;
    }
    // The reader is most likely blocked in ReadFile. Cancelling may miss it when it is between
    // two reads, hence the few tries; a read that cannot be cancelled (some consoles) leaves the
    // thread to end with the process, holding only its share of the state.
    for (int attempt = 0; attempt < 10; ++attempt) {
      CancelSynchronousIo(thread_);
      if (WaitForSingleObject(thread_, 10) == WAIT_OBJECT_0)
        break;
    }
    CloseHandle(thread_);
  }

  bool takeLine(std::string &line) override {
    std::lock_guard<Lock> guard(state_->lock);
    if (state_->lines.empty())
      return false;
    line = std::move(state_->lines.front());
    state_->lines.pop_front();
    if (state_->lines.empty() && !state_->ended)
      ResetEvent(state_->ready);
    return true;
  }

  bool atEnd() override {
    std::lock_guard<Lock> guard(state_->lock);
    return state_->ended && state_->lines.empty();
  }

  bool isTerminal() const override { return terminal_; }

  HANDLE readyEvent() const { return state_->ready; }

private:
  std::shared_ptr<InputState> state_;
  HANDLE thread_ = nullptr;
  bool terminal_ = false;
};

// Windows cannot say how many messages a queue holds, so "what is queued now" ends at a marker:
// a thread message posted behind them, which later posts queue up behind in turn. Markers carry
// increasing numbers per thread, and whichever retrieval meets one (a nested call, or a plain
// peek or get) notes it, so that every call knows when its own has passed. No caller ever sees
// a marker.
thread_local WPARAM markersPosted = 0;
thread_local WPARAM markersSeen = 0;

UINT markerMessage() {
  static const UINT number = [] {
    const UINT registered = RegisterWindowMessageA("Quendar.EndOfPendingMessages");
    return registered != 0 ? registered : static_cast<UINT>(WM_APP + 0x3FF0);
  }();
  return number;
}

enum class Retrieved { Message, Marker, None, Failed };

// PeekMessageA with PM_REMOVE, or GetMessageA when `wait`; a marker is noted, not returned.
Retrieved retrieve(MSG &msg, bool wait) {
  if (wait) {
    // GetMessageA returns 0 for WM_QUIT, which is still a message, and -1 when it fails.
    if (GetMessageA(&msg, nullptr, 0, 0) == -1)
      return Retrieved::Failed;
  } else if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    return Retrieved::None;
  }
  if (msg.hwnd || msg.message != markerMessage())
    return Retrieved::Message;
  if (msg.wParam > markersSeen)
    markersSeen = msg.wParam;
  return Retrieved::Marker;
}

bool retrieveMessage(QueuedMessage &message, bool wait) {
  MSG msg{};
  Retrieved result;
  while ((result = retrieve(msg, wait)) == Retrieved::Marker) {
  }
  if (result != Retrieved::Message)
    return false;
  message = fromMsg(msg);
  return true;
}

} // namespace

bool peekMessage(QueuedMessage &message) { return retrieveMessage(message, false); }

bool getMessage(QueuedMessage &message) { return retrieveMessage(message, true); }

LResult dispatchMessage(const QueuedMessage &message) {
  MSG msg{};
  msg.hwnd = toHwnd(message.window);
  msg.message = message.msg;
  msg.wParam = message.wParam;
  msg.lParam = message.lParam;
  return DispatchMessageA(&msg);
}

int dispatchPendingMessages() {
  const WPARAM mine = ++markersPosted;
  // A full queue takes no marker; then everything is dispatched until the queue is empty.
  const bool marked = PostThreadMessageA(GetCurrentThreadId(), markerMessage(), mine, 0) != FALSE;
  int count = 0;
  MSG msg{};
  while (!marked || markersSeen < mine) {
    const Retrieved result = retrieve(msg, false);
    if (result == Retrieved::Message) {
      DispatchMessageA(&msg);
      ++count;
    } else if (result != Retrieved::Marker) {
      break;
    }
  }
  return count;
}

LineInput::~LineInput() = default;
StandardInputReader::~StandardInputReader() = default;

std::unique_ptr<LineInput> LineInput::standardInput() { return std::make_unique<StandardInput>(); }

Wake waitForMessageOrInput(LineInput *input, int timeoutMs) {
  // Only our own standard input has an event to wait on; any other LineInput cannot be waited
  // for here, and the wait covers messages and the time-out alone.
  HANDLE handles[1] = {};
  DWORD count = 0;
  if (auto *standard = dynamic_cast<StandardInput *>(input); standard && standard->readyEvent())
    handles[count++] = standard->readyEvent();
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  // Without MWMO_INPUTAVAILABLE the wait would ignore messages that were already queued when the
  // thread last looked at its queue, and sleep with work waiting.
  const DWORD result =
      MsgWaitForMultipleObjectsEx(count, count ? handles : nullptr, timeout,
                                  QS_ALLINPUT | QS_ALLPOSTMESSAGE, MWMO_INPUTAVAILABLE);
  if (count == 1 && result == WAIT_OBJECT_0)
    return Wake::Input;
  if (result == WAIT_OBJECT_0 + count)
    return Wake::Message;
  return Wake::Timeout;
}

Wake waitForMessageOrDescriptors(std::span<const int>, int timeoutMs) {
  // No descriptor of this system can be given (see the header): messages and the time-out only.
  return waitForMessageOrInput(nullptr, timeoutMs);
}

int dispatchWindowMessages(WindowHandle window) {
  // PeekMessage filtered by the window takes only its posted messages, in order, and leaves the
  // thread's others (and the markers above, which are thread messages) queued. Nothing of ours
  // posts to its own window, so the bound only keeps a stranger that does from holding us here.
  constexpr int kMost = 10000;
  int count = 0;
  MSG msg{};
  while (count < kMost && PeekMessageA(&msg, toHwnd(window), 0, 0, PM_REMOVE)) {
    DispatchMessageA(&msg);
    ++count;
  }
  return count;
}

Wake waitForWindowMessage(WindowHandle window, int timeoutMs) {
  if (!IsWindow(toHwnd(window)))
    return Wake::Timeout;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
  for (;;) {
    MSG msg{};
    if (PeekMessageA(&msg, toHwnd(window), 0, 0, PM_NOREMOVE))
      return Wake::Message;
    DWORD timeout = INFINITE;
    if (timeoutMs >= 0) {
      const ULONGLONG now = GetTickCount64();
      timeout = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    }
    // Without MWMO_INPUTAVAILABLE: the peek above has just looked at the queue, so only what
    // arrives from now on wakes the wait, and another window's message that the program leaves
    // queued does not wake it again and again. A message for our window that came between the
    // peek and the wait is new to it and ends it at once.
    const DWORD result =
        MsgWaitForMultipleObjectsEx(0, nullptr, timeout, QS_ALLINPUT | QS_ALLPOSTMESSAGE, 0);
    if (result != WAIT_OBJECT_0) {
      if (PeekMessageA(&msg, toHwnd(window), 0, 0, PM_NOREMOVE))
        return Wake::Message;
      return Wake::Timeout;
    }
  }
}

int windowDescriptor(WindowHandle) { return -1; }

} // namespace platform
