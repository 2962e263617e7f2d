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
  static Lock lock;
  static bool registered = false;
  std::lock_guard<Lock> guard(lock);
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
// procedure of its own that knows it. On x86 an instance is 12 bytes of code:
//
//     pop  eax            ; the caller's return address
//     push <slot>         ; an extra first argument: the slot's record of method and object
//     push eax            ; the return address again, below it
//     jmp  instanceEntry  ; stdcall with 5 arguments: its `ret 20` also removes <slot>
//
// On x86-64 the four arguments come in registers, and the window, which the entry does not need,
// makes room for the slot (22 bytes, the stack untouched):
//
//     mov rcx, <slot>     ; in place of the window
//     mov rax, instanceEntry
//     jmp rax             ; instanceEntry(slot, msg, wParam, lParam)
//
// Code is never writable once it can run: a block's code is written while its pages are
// read-write, then they become execute-read before any of it is handed out, and stay so. The code
// of every slot is made with its block and never changes; making or freeing an instance writes
// only the slot's record, which lives in the block's other, non-executable half.

#pragma pack(push, 1)
#if defined(_WIN64)
struct Thunk {
  std::uint8_t movRcx[2];
  std::uint64_t slot;
  std::uint8_t movRax[2];
  std::uint64_t target;
  std::uint8_t jumpRax[2];
  std::uint8_t padding[10];
};
static_assert(sizeof(Thunk) == 32, "the code of an instance is 22 bytes, padded to 32");
#else
struct Thunk {
  std::uint8_t popEax;
  std::uint8_t pushImmediate;
  std::uint32_t slot;
  std::uint8_t pushEax;
  std::uint8_t jumpRelative;
  std::int32_t target; // relative to the end of the jump
  std::uint8_t padding[4];
};
static_assert(sizeof(Thunk) == 16, "the code of an instance is 12 bytes, padded to 16");
#endif
#pragma pack(pop)

struct Slot {
  ObjectMethod method; // nullptr while free
  void *object;
  Slot *nextFree;
};

// Instances come from 64 KiB blocks: VirtualAlloc hands out whole 64 KiB stretches of address space
// anyway, so a block per instance would waste most of it. The address of a block is aligned to that
// granularity, which is how an instance finds its block. The first half holds the code of every
// slot (execute-read), the second the block's bookkeeping and the slots' records (read-write).
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr std::size_t kCodeSize = kBlockSize / 2;

struct Block {
  Block *next;
  std::size_t used;
  Slot *freeList;
};
constexpr std::size_t kSlots = kCodeSize / sizeof(Thunk); // the code half, full
static_assert(sizeof(Block) + kSlots * sizeof(Slot) <= kBlockSize - kCodeSize,
              "the records fit in the read-write half");

Lock poolLock;
Block *blocks = nullptr;

std::uintptr_t baseOf(const void *code) {
  return reinterpret_cast<std::uintptr_t>(code) & ~static_cast<std::uintptr_t>(kBlockSize - 1);
}
Thunk *codeOf(std::uintptr_t base) { return reinterpret_cast<Thunk *>(base); }
Block *blockOf(std::uintptr_t base) { return reinterpret_cast<Block *>(base + kCodeSize); }
Slot *slotsOf(std::uintptr_t base) {
  return reinterpret_cast<Slot *>(base + kCodeSize + sizeof(Block));
}

#if defined(_WIN64)
LRESULT CALLBACK instanceEntry(Slot *slot, UINT msg, WPARAM wParam, LPARAM lParam);

void writeThunk(Thunk &thunk, Slot *slot) {
  thunk.movRcx[0] = 0x48;
  thunk.movRcx[1] = 0xB9;
  thunk.slot = reinterpret_cast<std::uintptr_t>(slot);
  thunk.movRax[0] = 0x48;
  thunk.movRax[1] = 0xB8;
  thunk.target = reinterpret_cast<std::uintptr_t>(&instanceEntry);
  thunk.jumpRax[0] = 0xFF;
  thunk.jumpRax[1] = 0xE0;
  std::memset(thunk.padding, 0xCC, sizeof thunk.padding); // int3
}
#else
LRESULT CALLBACK instanceEntry(Slot *slot, HWND, UINT msg, WPARAM wParam, LPARAM lParam);

void writeThunk(Thunk &thunk, Slot *slot) {
  thunk.popEax = 0x58;
  thunk.pushImmediate = 0x68;
  thunk.slot = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(slot));
  thunk.pushEax = 0x50;
  thunk.jumpRelative = 0xE9;
  const auto next = reinterpret_cast<std::uintptr_t>(&thunk.padding);
  thunk.target = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(&instanceEntry) - next);
  std::memset(thunk.padding, 0xCC, sizeof thunk.padding); // int3
}
#endif

// A new block: every slot free, all code written and then made execute-read. nullptr when memory
// or the change of protection is refused; nothing is left then.
Block *newBlock() {
  void *memory = VirtualAlloc(nullptr, kBlockSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!memory)
    return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(memory);
  Block *block = new (blockOf(base)) Block{nullptr, 0, nullptr};
  Thunk *code = codeOf(base);
  for (std::size_t i = kSlots; i-- > 0;) {
    Slot *slot = new (slotsOf(base) + i) Slot{nullptr, nullptr, block->freeList};
    block->freeList = slot;
    writeThunk(code[i], slot);
  }
  DWORD previous = 0;
  if (!VirtualProtect(memory, kCodeSize, PAGE_EXECUTE_READ, &previous)) {
    VirtualFree(memory, 0, MEM_RELEASE);
    return nullptr;
  }
  FlushInstructionCache(GetCurrentProcess(), memory, kCodeSize);
  return block;
}

// The code of a free slot, now holding method and object; nullptr when out of memory.
Thunk *takeSlot(ObjectMethod method, void *object) {
  std::lock_guard<Lock> guard(poolLock);
  Block *block = blocks;
  while (block && !block->freeList)
    block = block->next;
  if (!block) {
    block = newBlock();
    if (!block)
      return nullptr;
    block->next = blocks;
    blocks = block;
  }
  Slot *slot = block->freeList;
  block->freeList = slot->nextFree;
  ++block->used;
  slot->method = method;
  slot->object = object;
  slot->nextFree = nullptr;
  const std::uintptr_t base = baseOf(block);
  return codeOf(base) + (slot - slotsOf(base));
}

void returnSlot(Thunk *code) {
  std::lock_guard<Lock> guard(poolLock);
  const std::uintptr_t base = baseOf(code);
  Block *block = blockOf(base);
  Slot *slot = slotsOf(base) + (code - codeOf(base));
  slot->method = nullptr; // a call through a freed instance traps (see instanceEntry)
  slot->object = nullptr;
  slot->nextFree = block->freeList;
  block->freeList = slot;
  if (--block->used == 0) {
    for (Block **link = &blocks; *link; link = &(*link)->next)
      if (*link == block) {
        *link = block->next;
        break;
      }
    VirtualFree(reinterpret_cast<void *>(base), 0, MEM_RELEASE);
  }
}

#if defined(_WIN64)
LRESULT CALLBACK instanceEntry(Slot *slot, UINT msg, WPARAM wParam, LPARAM lParam) {
#else
LRESULT CALLBACK instanceEntry(Slot *slot, HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
#endif
  // A window still using an instance that was freed: stop here rather than call into an object
  // that is gone.
  if (!slot->method)
    __builtin_trap();
  Message message{msg, wParam, lParam, 0};
  // The caller is user32 (DispatchMessageA, CallWindowProcA, SendMessage), whose frames an
  // exception cannot unwind through: it would end the process. So it ends here.
  try {
    slot->method(slot->object, message);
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

std::uint32_t windowProcessId(WindowHandle window) {
  DWORD pid = 0;
  // 0, leaving pid as it was, for a handle that names no window.
  GetWindowThreadProcessId(toHwnd(window), &pid);
  return pid;
}

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

// The ...LongPtr calls: on 32-bit Windows they are the ...Long ones under another name.
WindowProc getWindowProc(WindowHandle window) {
  return reinterpret_cast<WindowProc>(GetWindowLongPtrA(toHwnd(window), GWLP_WNDPROC));
}

bool setWindowProc(WindowHandle window, WindowProc proc, WindowProc *previous, Error *error) {
  if (faultHit(Service::WindowSubclass))
    return failWithLastError(error, "SetWindowLongPtrA", "GWLP_WNDPROC");
  // Refused for a window of another process. Our class is an ANSI one, so the values read and
  // written here are the procedures themselves, not the translating handles Windows hands out
  // across the ANSI/Unicode divide. SetWindowLongPtrA returns 0 both for a failure and for a
  // previous value of 0, and leaves the last error alone on success: only a cleared one tells
  // them apart.
  SetLastError(ERROR_SUCCESS);
  const LONG_PTR old =
      SetWindowLongPtrA(toHwnd(window), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
  if (old == 0 && GetLastError() != ERROR_SUCCESS)
    return failWithLastError(error, "SetWindowLongPtrA", "GWLP_WNDPROC");
  if (previous)
    *previous = reinterpret_cast<WindowProc>(old);
  return true;
}

LResult callWindowProc(WindowProc proc, WindowHandle window, std::uint32_t msg, WParam wParam,
                       LParam lParam) {
  return CallWindowProcA(reinterpret_cast<WNDPROC>(proc), toHwnd(window), msg, wParam, lParam);
}

WindowProc makeObjectInstance(ObjectMethod method, void *object) {
  if (faultHit(Service::InstanceMake))
    return nullptr;
  return takeSlot(method, object);
}

void freeObjectInstance(WindowProc instance) {
  if (instance)
    returnSlot(static_cast<Thunk *>(instance));
}

bool postMessage(WindowHandle window, std::uint32_t msg, WParam wParam, LParam lParam,
                 const PostOptions &options) {
  // The system's queue merges nothing and holds 10,000 messages: mergeAfter has no use here.
  fail(options.error, "", 0);
  if (faultHit(Service::MessagePost))
    return failWithLastError(options.error, "PostMessageA", std::to_string(window));
  // Two handles mean something else to PostMessageA: 0 posts to the calling thread itself and
  // HWND_BROADCAST (0xFFFF) to every top-level window. Neither names a window, so neither posts.
  if (window == 0 || toHwnd(window) == HWND_BROADCAST) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (PostMessageA(toHwnd(window), msg, wParam, lParam) != FALSE)
    return true;
  // A window that no longer exists is told apart: posting to it fails silently.
  if (GetLastError() != ERROR_INVALID_WINDOW_HANDLE)
    failWithLastError(options.error, "PostMessageA", std::to_string(window));
  return false;
}

} // namespace platform
