// Thread-local variables for a DLL that may be loaded and unloaded any number of times in one
// process. mingw-w64's GCC emulates them (emutls); libgcc's emulation takes a TLS index at first
// use and never gives it back, so every load of the DLL would use up one of the process's 1,088,
// and libstdc++'s exception handling uses one as soon as anything is thrown. These two definitions
// take the place of libgcc's (linked as an object, they win over the archive's), and give the index
// and every thread's storage back when the DLL unloads or a thread ends.
#include "platform/win32/WinApi.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>

namespace {

// The compiler's record of one thread-local variable, as libgcc defines it (word = pointer size).
struct EmutlsObject {
  std::uintptr_t size;
  std::uintptr_t align;
  std::uintptr_t index; // 0 until first use, then 1 + the variable's slot in every thread's array
  void *initial;        // the initial bytes, or nullptr for all zero
};
static_assert(sizeof(EmutlsObject) == 4 * sizeof(void *), "the layout libgcc's callers emit");

// One thread's variables: its slots, and a link into the list of every thread's, so that the
// unload can free those of threads still running.
struct ThreadStorage {
  ThreadStorage *previous;
  ThreadStorage *next;
  std::uintptr_t count;
  void **slots; // slot i: the variable whose index is i + 1, or nullptr before its first use
};

constinit platform::win32::Lock lock; // usable before any constructor has run
DWORD tlsIndex = TLS_OUT_OF_INDEXES;
std::uintptr_t variables = 0;
ThreadStorage *threads = nullptr;

using Locked = std::lock_guard<platform::win32::Lock>;

// Frees one thread's storage; the caller holds the lock.
void release(ThreadStorage *storage) {
  for (std::uintptr_t i = 0; i < storage->count; ++i)
    _aligned_free(storage->slots[i]);
  std::free(static_cast<void *>(storage->slots));
  (storage->previous ? storage->previous->next : threads) = storage->next;
  if (storage->next)
    storage->next->previous = storage->previous;
  std::free(storage);
}

// The storage of the calling thread with room for `index`. Out of memory or of TLS indexes there
// is no way to report it to the code that reads the variable: abort, as libgcc does.
ThreadStorage *storageFor(std::uintptr_t index) {
  const DWORD current = __atomic_load_n(&tlsIndex, __ATOMIC_ACQUIRE);
  auto *storage =
      current == TLS_OUT_OF_INDEXES ? nullptr : static_cast<ThreadStorage *>(TlsGetValue(current));
  if (storage && storage->count >= index)
    return storage;
  Locked guard(lock);
  if (tlsIndex == TLS_OUT_OF_INDEXES) {
    const DWORD allocated = TlsAlloc();
    if (allocated == TLS_OUT_OF_INDEXES)
      std::abort();
    __atomic_store_n(&tlsIndex, allocated, __ATOMIC_RELEASE);
  }
  if (!storage) {
    storage = static_cast<ThreadStorage *>(std::calloc(1, sizeof(ThreadStorage)));
    if (!storage)
      std::abort();
    storage->next = threads;
    if (threads)
      threads->previous = storage;
    threads = storage;
    TlsSetValue(tlsIndex, storage);
  }
  if (storage->count < index) {
    const std::uintptr_t count = variables > index ? variables : index;
    void *grown = std::realloc(static_cast<void *>(storage->slots), count * sizeof(void *));
    if (!grown)
      std::abort();
    storage->slots = static_cast<void **>(grown);
    std::memset(storage->slots + storage->count, 0, (count - storage->count) * sizeof(void *));
    storage->count = count;
  }
  return storage;
}

// Called by the loader for this module: a thread that ends takes its variables with it.
void NTAPI threadEvent(PVOID, DWORD reason, PVOID) {
  const DWORD current = __atomic_load_n(&tlsIndex, __ATOMIC_ACQUIRE);
  if (reason != DLL_THREAD_DETACH || current == TLS_OUT_OF_INDEXES)
    return;
  if (auto *storage = static_cast<ThreadStorage *>(TlsGetValue(current))) {
    Locked guard(lock);
    release(storage);
    TlsSetValue(current, nullptr);
  }
}

// The loader calls TLS callbacks before DllMain at unload, and the static destructors (which may
// still throw and catch) run from DllMain; so the index goes back in the destructor of the object
// that is constructed first and so destroyed last.
struct Unload {
  Unload() = default;
  Unload(const Unload &) = delete;
  Unload &operator=(const Unload &) = delete;
  ~Unload() {
    Locked guard(lock);
    while (threads)
      release(threads);
    if (tlsIndex != TLS_OUT_OF_INDEXES)
      TlsFree(tlsIndex);
    tlsIndex = TLS_OUT_OF_INDEXES;
  }
};
__attribute__((init_priority(101))) Unload unload;

} // namespace

extern "C" {

// mingw-w64's start-up code calls every pointer between its .CRT$XLA and .CRT$XLZ markers.
__attribute__((section(".CRT$XLP"), used)) const PIMAGE_TLS_CALLBACK quendarThreadLocalsCallback =
    threadEvent;

void *__emutls_get_address(EmutlsObject *object) {
  std::uintptr_t index = __atomic_load_n(&object->index, __ATOMIC_ACQUIRE);
  if (index == 0) {
    Locked guard(lock);
    index = object->index;
    if (index == 0) {
      index = ++variables;
      __atomic_store_n(&object->index, index, __ATOMIC_RELEASE);
    }
  }
  ThreadStorage *storage = storageFor(index);
  void *&slot = storage->slots[index - 1];
  if (!slot) {
    const std::size_t align = object->align > sizeof(void *) ? object->align : sizeof(void *);
    slot = _aligned_malloc(object->size, align);
    if (!slot)
      std::abort();
    if (object->initial)
      std::memcpy(slot, object->initial, object->size);
    else
      std::memset(slot, 0, object->size);
  }
  return slot;
}

// For variables defined in several objects at once: the largest size and alignment win.
void __emutls_register_common(EmutlsObject *object, std::uintptr_t size, std::uintptr_t align,
                              void *initial) {
  if (object->size < size) {
    object->size = size;
    object->initial = nullptr;
  }
  if (object->align < align)
    object->align = align;
  if (initial && size == object->size)
    object->initial = initial;
}

} // extern "C"
