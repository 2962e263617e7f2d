// Windows: handles, replaceable window procedures, per-object window procedure instances, and
// posting. A window belongs to the thread that created it; only that thread receives its messages
// and may destroy it, and the window is destroyed when that thread ends.
#pragma once

#include "platform/Error.h"
#include "platform/Export.h"

#include <cstdint>
#include <string>

namespace platform {

// A 32-bit window handle: never 0, at most 2147483647, unique among the session's windows.
using WindowHandle = std::uint32_t;
using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;

// A window procedure as the window keeps it (the GWL_WNDPROC value): opaque, callable only through
// callWindowProc. Off Windows every procedure (the standard one, object instances) points to a
// record of the backend, so only values that this layer handed out may be set or called.
using WindowProc = void *;

// The message record handed to an object's window procedure (wParam, lParam in; result out).
struct Message {
  std::uint32_t msg = 0;
  WParam wParam = 0;
  LParam lParam = 0;
  LResult result = 0;
};
using ObjectMethod = void (*)(void *object, Message &message);

struct WindowParams {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::string caption;
};

// Creates a hidden top-level window of the platform's own window class on the calling thread.
// Its window procedure handles nothing (DefWindowProc) and returns 0. Returns 0 and fills `error`
// on failure; nothing is left then. Off Windows the handle comes from a counter of the session, so
// it is never reused while the session directory lasts, and the last one is 2147483647.
PLATFORM_API WindowHandle createWindow(const WindowParams &params, Error *error = nullptr);
// Destroys a window of the calling thread. False when the handle names no window, or one that
// belongs to another thread (then nothing happens).
PLATFORM_API bool destroyWindow(WindowHandle window);
// True while the handle names a live window of any process of the session; false once it was
// destroyed, its thread ended or its process died. Any thread. Off Windows, finding a window dead
// removes the files its killed process left of it.
PLATFORM_API bool isWindow(WindowHandle window);

// GetWindowThreadProcessId: the process id of the window's owner, or 0 when the handle names no
// live window. Off Windows it comes from the record the owner wrote into the session directory at
// createWindow. Any thread.
PLATFORM_API std::uint32_t windowProcessId(WindowHandle window);
// GetCurrentProcessId: the calling process's id, which a child made by fork() gets anew.
PLATFORM_API std::uint32_t currentProcessId();

// GetWindowLongPtrA / SetWindowLongPtrA with GWLP_WNDPROC, for windows of this process (any
// thread). getWindowProc returns nullptr for a handle that names no window of this process.
// setWindowProc installs `proc` and stores the procedure it replaced in `*previous` (when given);
// false, changing nothing and filling `error`, when the window is not one of this process or the
// system refused.
PLATFORM_API WindowProc getWindowProc(WindowHandle window);
PLATFORM_API bool setWindowProc(WindowHandle window, WindowProc proc,
                                WindowProc *previous = nullptr, Error *error = nullptr);
// CallWindowProcA: calls `proc` for the window with the message; 0 for a null `proc`.
PLATFORM_API LResult callWindowProc(WindowProc proc, WindowHandle window, std::uint32_t msg,
                                    WParam wParam, LParam lParam);

// A window procedure that calls method(object, record) for each message and returns the record's
// result (MakeObjectInstance). nullptr when out of resources. Free with freeObjectInstance once no
// window uses it any more.
PLATFORM_API WindowProc makeObjectInstance(ObjectMethod method, void *object);
PLATFORM_API void freeObjectInstance(WindowProc instance);

// How a post may be merged with equal ones, and where a failure to deliver is told.
struct PostOptions {
  // 0: the message must arrive as itself. Above 0 the caller only needs the receiver to handle an
  // equal message (msg, wParam, lParam) after this post, and to see up to this many equal ones
  // still pending one by one: a further equal post is merged with them. Off Windows such a post
  // never fails for lack of room: one that finds the mailbox full leaves a mark of its number,
  // and the receiver then gets one message of that number (with the wParam and lParam of one of
  // the posts it stands for, or 0 and 0), however many posts marked it. Windows' own queue holds
  // 10,000 messages and merges nothing.
  std::uint32_t mergeAfter = 0;
  // When given: filled, with the call that failed and its native code (EMFILE, a full queue, ...),
  // when the post could not be delivered to a window that exists; cleared (code 0) when it was
  // delivered or the window does not exist.
  Error *error = nullptr;
};

// PostMessageA: queues the message for the window's thread and returns at once, never waiting for
// the receiver. False when the window does not exist, silently (`error` cleared), or when the
// message could not be delivered (`error` says why). Any thread.
//
// What is guaranteed: a post that returned true reaches the window's thread once (unless the
// window is destroyed first, or it was merged), and of a burst to a receiver that is not
// retrieving its messages at least the first 1024 posts are accepted. Off Windows, each window has
// a mailbox of 1024 records in shared memory, which its thread takes into its queue (up to 10,000
// messages) whenever it looks for messages; a post to a receiver that is awake makes no system
// call, and a poster holds no descriptor per target: a mailbox is only mapped, and the doorbell of
// a sleeping receiver is opened when it must be rung (a few are kept). Any post equal to one still
// in a full mailbox is merged with it. So a run of mergeable posts is never refused, the receiver
// always handles one of them after the last, and only a mailbox full of distinct messages refuses
// a plain post. A window whose process died may take posts (which are lost) until its mailbox is
// full; the post that finds it so, or an isWindow that finds it dead, removes what it left.
PLATFORM_API bool postMessage(WindowHandle window, std::uint32_t msg, WParam wParam, LParam lParam,
                              const PostOptions &options = {});

} // namespace platform
