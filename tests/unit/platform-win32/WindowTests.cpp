// Windows-only facts of the window services, seen through user32 itself: a real hidden top-level
// window of our own class, per-object window procedures that user32 calls like any other, and a
// real modal message box.
#include "platform/win32/WinApi.h"

#include "platform/Dialogs.h"
#include "platform/MessageLoop.h"
#include "platform/Window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using platform::win32::toHwnd;

namespace {

// Sets up windows through the platform calls and checks them with direct user32 calls. OwnWindow
// keeps a window for the length of a scope, and Recorder is the object behind a procedure from
// makeObjectInstance. The usual path is to make an instance, install it with setWindowProc while
// saving the previous procedure, send or post messages, put the previous procedure back and only
// then free the instance. In another order user32 could call code that has been given back. Posted
// messages wait in the thread's queue until a test dispatches or takes them.
struct OwnWindow {
  WindowHandle handle = 0;
  // A failed creation records a test failure but cannot end the test from a constructor. The
  // handle then stays 0, which tests that depend on it check for themselves.
  explicit OwnWindow(const WindowParams &params = {0, 0, 200, 100, "win32 test"}) {
    Error error;
    handle = createWindow(params, &error);
    EXPECT_NE(handle, 0u) << error.text();
  }
  ~OwnWindow() {
    if (handle)
      destroyWindow(handle);
  }
  HWND hwnd() const { return toHwnd(handle); }
};

// Answers the WM_APP range itself with its own answer; passes everything else on.
struct Recorder {
  WindowHandle window = 0;
  // Filled in by setWindowProc when the instance is installed. It is needed from the first message
  // outside the WM_APP range, which can come at any time after that.
  WindowProc previous = nullptr;
  LResult answer = 0;
  std::vector<Message> seen;
  // Static because makeObjectInstance takes a plain function and an object pointer, which comes
  // back here as self.
  static void method(void *self, Message &message) {
    auto *r = static_cast<Recorder *>(self);
    // The range runs from 0x8000 to 0xBFFF. Registered messages start at 0xC000, so they are
    // passed on as well.
    if (message.msg < WM_APP || message.msg > 0xBFFF) {
      message.result =
          callWindowProc(r->previous, r->window, message.msg, message.wParam, message.lParam);
      return;
    }
    // The copy is taken before the answer is stored, so it holds the message as it arrived.
    r->seen.push_back(message);
    message.result = r->answer;
  }
};

// Compares only the latest message, so it must be called right after the one it is about. The
// assertion keeps back() from being used on an empty list, but it returns from this helper only,
// not from the test.
void expectSeen(const Recorder &r, std::uint32_t msg, WParam wParam, LParam lParam) {
  ASSERT_FALSE(r.seen.empty());
  EXPECT_EQ(r.seen.back().msg, msg);
  EXPECT_EQ(r.seen.back().wParam, wParam);
  EXPECT_EQ(r.seen.back().lParam, lParam);
}

} // namespace

TEST(Win32Window, IsAHiddenTopLevelWindowOfItsOwnClassWithTheGivenPlaceAndCaption) {
  OwnWindow window({346, 288, 123, 76, "Form1"});
  ASSERT_NE(window.handle, 0u);
  const HWND hwnd = window.hwnd();
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_FALSE(IsWindowVisible(hwnd));
  // GA_PARENT gives the desktop window for a top-level window, while a child window would give its
  // real parent. The owner is asked for separately.
  EXPECT_EQ(GetAncestor(hwnd, GA_PARENT), GetDesktopWindow()) << "a top-level window";
  EXPECT_EQ(GetWindow(hwnd, GW_OWNER), nullptr);
  RECT rect{};
  ASSERT_TRUE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(rect.left, 346);
  EXPECT_EQ(rect.top, 288);
  // The size covers the whole window with its frame, so the right edge is at 346 + 123 = 469.
  EXPECT_EQ(rect.right - rect.left, 123);
  EXPECT_EQ(rect.bottom - rect.top, 76);
  char caption[64] = {};
  GetWindowTextA(hwnd, caption, sizeof caption);
  EXPECT_STREQ(caption, "Form1");
  const auto style = static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE));
  EXPECT_EQ(style & WS_OVERLAPPEDWINDOW, static_cast<DWORD>(WS_OVERLAPPEDWINDOW));
  EXPECT_EQ(style & WS_VISIBLE, 0u);
  DWORD process = 0;
  // Windows queues posted messages for the thread that created the window, so this must be the
  // thread that runs the loop.
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, &process), GetCurrentThreadId());
  EXPECT_EQ(process, GetCurrentProcessId());

  // One class of this module for every such window, whose procedure handles nothing itself.
  OwnWindow other;
  char className[64] = {}, otherClassName[64] = {};
  GetClassNameA(hwnd, className, sizeof className);
  GetClassNameA(other.hwnd(), otherClassName, sizeof otherClassName);
  EXPECT_STREQ(className, otherClassName);
  WNDCLASSA info{};
  // Looking the class up under this program's module handle shows that it was registered here and
  // is not a system class.
  ASSERT_TRUE(GetClassInfoA(GetModuleHandleA(nullptr), className, &info));
  EXPECT_EQ(info.lpfnWndProc, &DefWindowProcA);
  EXPECT_EQ(getWindowProc(window.handle), reinterpret_cast<WindowProc>(&DefWindowProcA));
}

TEST(Win32Window, AnObjectInstanceIsAWindowProcedureThatUser32CallsForItsOwnObject) {
  OwnWindow first({0, 0, 100, 100, "first"}), second;
  ASSERT_TRUE(first.handle && second.handle);
  // Different answers show which object a call reached, not just that some object was reached.
  Recorder one{first.handle, nullptr, 1001, {}}, two{second.handle, nullptr, 2002, {}};
  WindowProc oneProc = makeObjectInstance(&Recorder::method, &one);
  WindowProc twoProc = makeObjectInstance(&Recorder::method, &two);
  ASSERT_TRUE(oneProc && twoProc);
  ASSERT_TRUE(setWindowProc(first.handle, oneProc, &one.previous));
  ASSERT_TRUE(setWindowProc(second.handle, twoProc, &two.previous));
  ASSERT_TRUE(one.previous && two.previous);
  EXPECT_EQ(getWindowProc(first.handle), oneProc);

  // SendMessageA, CallWindowProcA and DispatchMessageA all go through the instance.
  EXPECT_EQ(SendMessageA(first.hwnd(), WM_APP + 1, 7, -3), 1001);
  expectSeen(one, WM_APP + 1, 7, -3);
  EXPECT_EQ(SendMessageA(second.hwnd(), WM_APP + 2, 8, 4), 2002);
  expectSeen(two, WM_APP + 2, 8, 4);
  EXPECT_EQ(CallWindowProcA(reinterpret_cast<WNDPROC>(oneProc), first.hwnd(), WM_APP + 3, 1, 2),
            1001);
  expectSeen(one, WM_APP + 3, 1, 2);
  ASSERT_TRUE(postMessage(second.handle, WM_APP + 4, 9, 10));
  // Only the posted message passes through the queue. Those sent above went straight to the
  // procedure, so the count is 1.
  EXPECT_EQ(dispatchPendingMessages(), 1);
  expectSeen(two, WM_APP + 4, 9, 10);
  // One saw WM_APP + 1 and + 3, and two saw + 2 and + 4; no message reached the wrong object.
  EXPECT_EQ(one.seen.size(), 2u);
  EXPECT_EQ(two.seen.size(), 2u);

  // What the method passes on reaches DefWindowProcA, which knows the caption.
  char caption[32] = {};
  // WM_GETTEXT lies below WM_APP, so the recorder passes it on. The result 5 is the length of
  // "first" without its closing zero.
  EXPECT_EQ(
      SendMessageA(first.hwnd(), WM_GETTEXT, sizeof caption, reinterpret_cast<LPARAM>(caption)), 5);
  EXPECT_STREQ(caption, "first");

  // Put back, the window no longer reaches the object.
  WindowProc replaced = nullptr;
  EXPECT_TRUE(setWindowProc(first.handle, one.previous, &replaced));
  EXPECT_EQ(replaced, oneProc);
  // The default procedure answers 0 to a message it does not know, where the recorder would have
  // given 1001 and a third entry.
  EXPECT_EQ(SendMessageA(first.hwnd(), WM_APP + 1, 0, 0), 0);
  EXPECT_EQ(one.seen.size(), 2u);
  // Destroying a window still sends it messages, and the windows outlive this point, so the old
  // procedure must be back before the instance is freed.
  setWindowProc(second.handle, two.previous);
  freeObjectInstance(oneProc);
  freeObjectInstance(twoProc);
}

TEST(Win32Window, AnExceptionFromTheMethodEndsInsideTheWindowProcedure) {
  OwnWindow window;
  int calls = 0;
  WindowProc instance = makeObjectInstance(
      [](void *self, Message &) {
        // Counted before the throw, so the total shows that the method was entered even though it
        // never returned normally.
        ++*static_cast<int *>(self);
        throw std::runtime_error("from the method");
      },
      &calls);
  ASSERT_NE(instance, nullptr);
  WindowProc previous = nullptr;
  ASSERT_TRUE(setWindowProc(window.handle, instance, &previous));
  // The exception must not unwind through user32's own frames. It is stopped before them, and the
  // sender sees 0.
  EXPECT_EQ(SendMessageA(window.hwnd(), WM_APP, 0, 0), 0);
  ASSERT_TRUE(postMessage(window.handle, WM_APP, 0, 0));
  // A message whose method threw still counts as dispatched.
  EXPECT_EQ(dispatchPendingMessages(), 1);
  EXPECT_EQ(calls, 2);
  setWindowProc(window.handle, previous);
  freeObjectInstance(instance);
}

TEST(Win32Window, TheCodeOfAnInstanceInUseIsExecuteReadAndNeverWritable) {
  OwnWindow window;
  int calls = 0;
  // Answers with the new count, so a result also tells how many calls came before it.
  auto count = [](void *self, Message &m) { m.result = ++*static_cast<int *>(self); };
  WindowProc first = makeObjectInstance(count, &calls);
  ASSERT_NE(first, nullptr);
  WindowProc previous = nullptr;
  ASSERT_TRUE(setWindowProc(window.handle, first, &previous));
  EXPECT_EQ(SendMessageA(window.hwnd(), WM_APP, 0, 0), 1);
  // Instances made after it (in its block and in the next) change nothing of its page.
  std::vector<WindowProc> more;
  for (int i = 0; i < 3000; ++i) {
    more.push_back(makeObjectInstance(count, &calls));
    ASSERT_NE(more.back(), nullptr);
  }
  // The installed instance and the first and last of the 3000 made after it.
  for (WindowProc instance : {first, more.front(), more.back()}) {
    MEMORY_BASIC_INFORMATION info{};
    // VirtualQuery returns the number of bytes it filled in, so anything but the full size means
    // that it failed.
    ASSERT_EQ(VirtualQuery(instance, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ)) << std::hex << info.Protect;
  }
  for (WindowProc instance : more)
    freeObjectInstance(instance);
  // The 3000 others were never called, so this is the second call. Freeing them must not have
  // taken the page this instance lives in.
  EXPECT_EQ(SendMessageA(window.hwnd(), WM_APP, 0, 0), 2) << "and it still runs";
  ASSERT_TRUE(setWindowProc(window.handle, previous));
  freeObjectInstance(first);
}

TEST(Win32Window, ThousandsOfInstancesAreDistinctAndEachCallsItsOwnObject) {
  // Far more than one block of executable memory holds, and freed in an order that empties
  // blocks in the middle, then taken again.
  constexpr int kCount = 5000;
  // Given its full size at once, because the instances keep pointers to the elements and a growing
  // vector would move them.
  std::vector<int> values(kCount);
  auto answer = [](void *self, Message &m) { m.result = *static_cast<int *>(self); };
  std::vector<WindowProc> instances;
  for (int i = 0; i < kCount; ++i) {
    // No value is 0 and no two are equal: index 0 gives 1, index 1 gives 4 and index 4999 gives
    // 14998. An answer therefore names its object.
    values[static_cast<std::size_t>(i)] = i * 3 + 1;
    instances.push_back(makeObjectInstance(answer, &values[static_cast<std::size_t>(i)]));
    ASSERT_NE(instances.back(), nullptr) << i;
  }
  // A set drops duplicates, so equal sizes mean that no two instances share an address.
  EXPECT_EQ(std::set<WindowProc>(instances.begin(), instances.end()).size(), instances.size());
  // No window is needed, since CallWindowProcA hands the message straight to the procedure.
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(CallWindowProcA(reinterpret_cast<WNDPROC>(instances[static_cast<std::size_t>(i)]),
                              nullptr, WM_APP, 0, 0),
              i * 3 + 1);

  for (int i = 0; i < kCount; i += 2)
    freeObjectInstance(instances[static_cast<std::size_t>(i)]);
  // The 2500 instances at odd places must still work after their neighbours are freed.
  for (int i = 1; i < kCount; i += 2)
    ASSERT_EQ(CallWindowProcA(reinterpret_cast<WNDPROC>(instances[static_cast<std::size_t>(i)]),
                              nullptr, WM_APP, 0, 0),
              i * 3 + 1);
  // The new instances may land in places just freed, and must then be bound to their own values
  // and not to what was there before.
  for (int i = 0; i < kCount; i += 2) {
    instances[static_cast<std::size_t>(i)] =
        makeObjectInstance(answer, &values[static_cast<std::size_t>(i)]);
    ASSERT_NE(instances[static_cast<std::size_t>(i)], nullptr);
  }
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(CallWindowProcA(reinterpret_cast<WNDPROC>(instances[static_cast<std::size_t>(i)]),
                              nullptr, WM_APP, 0, 0),
              i * 3 + 1);
  for (WindowProc instance : instances)
    freeObjectInstance(instance);
}

TEST(Win32Window, PostingToHandleZeroOrToTheBroadcastHandlePostsNothing) {
  // To PostMessageA, 0 means the calling thread and 0xFFFF every top-level window (this one too).
  OwnWindow window;
  // The two posts differ in wParam, so a message that does get through tells in the failure text
  // which one it was.
  EXPECT_FALSE(postMessage(0, WM_APP, 1, 0));
  EXPECT_FALSE(postMessage(0xFFFF, WM_APP, 2, 0));
  QueuedMessage message;
  EXPECT_FALSE(peekMessage(message)) << "got msg " << message.msg << " wParam " << message.wParam;
}

TEST(Win32Loop, AMessageQueuedBeforeTheWaitWakesItEvenOnceTheQueueWasLookedAt) {
  OwnWindow window;
  ASSERT_TRUE(postMessage(window.handle, WM_APP, 5, 0));
  // Looking at the queue marks what is there as seen; a plain MsgWaitForMultipleObjects would
  // now sleep until the time-out with the message waiting.
  GetQueueStatus(QS_ALLINPUT);
  EXPECT_EQ(waitForMessageOrInput(nullptr, 20000), Wake::Message);
  QueuedMessage message;
  // The wait only reports the message; it must still be in the queue to be taken here.
  ASSERT_TRUE(peekMessage(message));
  EXPECT_EQ(message.wParam, 5u);
}

TEST(Win32Dialog, WarningBoxIsARealModalBoxWithAWarningIconAndAnOkButton) {
  // The process id keeps FindWindowA from picking up a box of another test run.
  const std::string caption = "quendar warning " + std::to_string(GetCurrentProcessId());
  // Taken here because the other thread needs the id of the one that will sit in the modal loop.
  const DWORD mainThread = GetCurrentThreadId();
  // These are written by the presser thread and read here only after join, so they need no lock.
  // The flags start at the values that fail the test, so a check that was never made cannot pass.
  std::string text, problem;
  bool icon = false, ok = false, cancel = true;
  // Under the null graphics driver nobody can press the button: this thread does, once it has
  // looked at the box. If the box never shows, it ends the modal loop with WM_QUIT instead.
  std::thread presser([&] {
    // 6000 tries with pauses of 10 ms wait for about a minute.
    for (int attempt = 0; attempt < 6000; ++attempt) {
      // "#32770" is the system's window class for dialogs, message boxes included.
      HWND box = FindWindowA("#32770", caption.c_str());
      if (!box) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      char buffer[256] = {};
      GetDlgItemTextA(box, 0xFFFF, buffer, sizeof buffer);
      text = buffer;
      // A system icon is shared, so loading it again gives the same handle and comparing handles
      // is enough.
      HICON warning = LoadIconA(nullptr, IDI_WARNING);
      for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char kind[32] = {};
        GetClassNameA(child, kind, sizeof kind);
        const auto style = static_cast<DWORD>(GetWindowLongA(child, GWL_STYLE));
        // The text is a Static control too, so the type bits of the style have to tell the icon
        // from it.
        if (lstrcmpiA(kind, "Static") == 0 && (style & SS_TYPEMASK) == SS_ICON &&
            reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0)) == warning)
          icon = true;
      }
      ok = GetDlgItem(box, IDOK) != nullptr;
      HWND cancelButton = GetDlgItem(box, IDCANCEL);
      // A cancel button counts only if the user could see it.
      cancel = cancelButton && IsWindowVisible(cancelButton);
      // Does what pressing OK would do. It comes last because the box and its controls are gone
      // soon afterwards.
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      return;
    }
    problem = "the box never appeared";
    // Without this the main thread would stay in the modal loop and never reach join.
    PostThreadMessageA(mainThread, WM_QUIT, 0, 0);
  });
  // Blocks until the other thread has pressed the button or posted WM_QUIT.
  const int pressed = warningBox("first line\nsecond line", caption.c_str());
  presser.join();
  // Checked first, because the results below mean nothing if the box was never seen.
  ASSERT_EQ(problem, "");
  EXPECT_EQ(pressed, kIdOk);
  EXPECT_EQ(text, "first line\nsecond line");
  EXPECT_TRUE(icon) << "the warning icon";
  EXPECT_TRUE(ok) << "an OK button";
  EXPECT_FALSE(cancel) << "and no other";
}
