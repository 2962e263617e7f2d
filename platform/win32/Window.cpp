// Windows on Windows: real hidden top-level windows of a class of our own, their GWL_WNDPROC, and
// per-object window procedures made of a few bytes of machine code each.
#include "platform/win32/WinApi.h"

#include "platform/Window.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

// The module this code is linked into (the host executable, or quendar.dll): window classes are
// registered per module, so each keeps its own.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace platform {

using namespace win32;

namespace {

constexpr char kClassName[] = "QuendarHiddenWindow";

HINSTANCE thisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// Returns 0 or the error of RegisterClassA. The class outlives an unloaded DLL (Windows does not
// unregister a DLL's classes), so a reloaded copy finds it already there: harmless, since its
// procedure is DefWindowProcA in user32 and nothing of ours.
DWORD registerClassOnce() {
  static std::mutex lock;
  static bool registered = false;
  std::lock_guard<std::mutex> guard(lock);
  if (registered)
    return ERROR_SUCCESS;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = thisModule();
  windowClass.lpszClassName = kClassName;
  if (!RegisterClassA(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return GetLastError();
  registered = true;
  return ERROR_SUCCESS;
}

// --- Object instances -------------------------------------------------------------------------
//
// A window procedure gets (hwnd, msg, wParam, lParam) and nothing else, so each object needs a
// procedure of its own that knows it. An instance is 12 bytes of x86 code in executable memory:
//
//     pop  eax            ; the caller's return address
//     push <instance>     ; an extra first argument
//     push eax            ; the return address again, below it
//     jmp  instanceEntry  ; stdcall with 5 arguments: its `ret 20` also removes <instance>
//
// followed by the method and the object it calls.

#pragma pack(push, 1)
struct Thunk {
  std::uint8_t popEax;
  std::uint8_t pushImmediate;
  std::uint32_t instance;
  std::uint8_t pushEax;
  std::uint8_t jumpRelative;
  std::int32_t target; // relative to the end of the jump
};
#pragma pack(pop)
static_assert(sizeof(Thunk) == 12, "the code of an instance is exactly 12 bytes");

struct alignas(16) Instance {
  Thunk code; // first: the instance's address is its entry point
  ObjectMethod method;
  void *object;
  Instance *nextFree;
};

// Instances come from 64 KiB blocks of executable memory: VirtualAlloc hands out whole 64 KiB
// stretches of address space anyway, so a block per instance would waste most of it. The address
// of a block is aligned to that granularity, which is how an instance finds its block.
constexpr std::size_t kBlockSize = 64 * 1024;

struct Block {
  Block *next;
  std::size_t used;
  Instance *freeList;
};
constexpr std::size_t kFirstSlot = (sizeof(Block) + alignof(Instance) - 1) / alignof(Instance);
constexpr std::size_t kSlots = kBlockSize / sizeof(Instance) - kFirstSlot;

std::mutex poolLock;
Block *blocks = nullptr;

Block *blockOf(Instance *instance) {
  return reinterpret_cast<Block *>(reinterpret_cast<std::uintptr_t>(instance) &
                                   ~static_cast<std::uintptr_t>(kBlockSize - 1));
}

Instance *takeSlot() {
  std::lock_guard<std::mutex> guard(poolLock);
  Block *block = blocks;
  while (block && !block->freeList)
    block = block->next;
  if (!block) {
    void *memory =
        VirtualAlloc(nullptr, kBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (!memory)
      return nullptr;
    block = new (memory) Block{blocks, 0, nullptr};
    Instance *slots = reinterpret_cast<Instance *>(memory) + kFirstSlot;
    for (std::size_t i = kSlots; i-- > 0;) {
      slots[i].nextFree = block->freeList;
      block->freeList = &slots[i];
    }
    blocks = block;
  }
  Instance *instance = block->freeList;
  block->freeList = instance->nextFree;
  ++block->used;
  return instance;
}

void returnSlot(Instance *instance) {
  std::lock_guard<std::mutex> guard(poolLock);
  Block *block = blockOf(instance);
  // A freed instance traps (int3) rather than calling into an object that is gone.
  std::memset(&instance->code, 0xCC, sizeof instance->code);
  FlushInstructionCache(GetCurrentProcess(), &instance->code, sizeof instance->code);
  instance->nextFree = block->freeList;
  block->freeList = instance;
  if (--block->used == 0) {
    for (Block **link = &blocks; *link; link = &(*link)->next)
      if (*link == block) {
        *link = block->next;
        break;
      }
    VirtualFree(block, 0, MEM_RELEASE);
  }
}

LRESULT CALLBACK instanceEntry(Instance *instance, HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
  Message message{msg, wParam, lParam, 0};
  // The caller is user32 (DispatchMessageA, CallWindowProcA, SendMessage), whose frames an
  // exception cannot unwind through: it would end the process. So it ends here.
  try {
    instance->method(instance->object, message);
  } catch (...) {
  }
  return message.result;
}

} // namespace

WindowHandle createWindow(const WindowParams &params, Error *error) {
  if (faultHit(Service::WindowCreate)) {
    failWithLastError(error, "CreateWindowExA", params.caption);
    return 0;
  }
  if (DWORD code = registerClassOnce()) {
    fail(error, "RegisterClassA", static_cast<int>(code), kClassName);
    return 0;
  }
  // WS_OVERLAPPEDWINDOW without WS_VISIBLE: a real top-level window that is never shown.
  HWND window = CreateWindowExA(0, kClassName, params.caption.c_str(), WS_OVERLAPPEDWINDOW,
                                params.left, params.top, params.width, params.height, nullptr,
                                nullptr, thisModule(), nullptr);
  if (!window) {
    failWithLastError(error, "CreateWindowExA", params.caption);
    return 0;
  }
  return fromHwnd(window);
}

// DestroyWindow refuses a window of another thread with ERROR_ACCESS_DENIED and leaves it alone.
bool destroyWindow(WindowHandle window) { return DestroyWindow(toHwnd(window)) != FALSE; }

bool isWindow(WindowHandle window) { return IsWindow(toHwnd(window)) != FALSE; }

WindowProc getWindowProc(WindowHandle window) {
  return reinterpret_cast<WindowProc>(
      static_cast<LONG_PTR>(GetWindowLongA(toHwnd(window), GWL_WNDPROC)));
}

WindowProc setWindowProc(WindowHandle window, WindowProc proc) {
  // Refused (0) for a window of another process. Our class is an ANSI one, so the values read
  // and written here are the procedures themselves, not the translating handles Windows hands
  // out across the ANSI/Unicode divide.
  LONG previous = SetWindowLongA(toHwnd(window), GWL_WNDPROC,
                                 static_cast<LONG>(reinterpret_cast<LONG_PTR>(proc)));
  return reinterpret_cast<WindowProc>(static_cast<LONG_PTR>(previous));
}

LResult callWindowProc(WindowProc proc, WindowHandle window, std::uint32_t msg, WParam wParam,
                       LParam lParam) {
  return CallWindowProcA(reinterpret_cast<WNDPROC>(proc), toHwnd(window), msg, wParam, lParam);
}

WindowProc makeObjectInstance(ObjectMethod method, void *object) {
  if (faultHit(Service::InstanceMake))
    return nullptr;
  Instance *instance = takeSlot();
  if (!instance)
    return nullptr;
  instance->method = method;
  instance->object = object;
  Thunk &code = instance->code;
  code.popEax = 0x58;
  code.pushImmediate = 0x68;
  code.instance = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(instance));
  code.pushEax = 0x50;
  code.jumpRelative = 0xE9;
  const auto next = reinterpret_cast<std::uintptr_t>(&code) + sizeof code;
  code.target = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(&instanceEntry) - next);
  FlushInstructionCache(GetCurrentProcess(), &code, sizeof code);
  return &instance->code;
}

void freeObjectInstance(WindowProc instance) {
  if (instance)
    returnSlot(static_cast<Instance *>(instance));
}

bool postMessage(WindowHandle window, std::uint32_t msg, WParam wParam, LParam lParam) {
  if (faultHit(Service::MessagePost))
    return false;
  // Two handles mean something else to PostMessageA: 0 posts to the calling thread itself and
  // HWND_BROADCAST (0xFFFF) to every top-level window. Neither names a window, so neither posts.
  if (window == 0 || toHwnd(window) == HWND_BROADCAST) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return PostMessageA(toHwnd(window), msg, wParam, lParam) != FALSE;
}

} // namespace platform
