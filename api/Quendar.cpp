// The C API: each map is one participant of its own, joined as a program joins (never making a
// map by accident), hearing of changes once it has joined. Every entry point catches everything and
// turns it into a status and the thread's message; no exception and no C++ type crosses the
// boundary.
#include "quendar/quendar.h"

#include "api/Records.h"
#include "platform/MessageLoop.h"
#include "platform/Process.h"
#include "platform/Window.h"
#include "sharemap/MapFormat.h"
#include "sharemap/Participant.h"
#include "vcl/SysUtils.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

static_assert(QUENDAR_MAX_MAP_SIZE == sharemap::kMaxMapSize,
              "one largest size for every front end");

namespace {

// A refusal of ours, with the status it stands for.
struct Failure {
  quendar_status status;
  std::string message;
};

// Written by guarded on a failure and left alone on success, so it keeps the last failure of this
// thread. quendar_error_message returns a pointer into it, which the thread's next failure may
// invalidate.
thread_local std::string lastMessage;

// The calling thread, told apart without asking the system, by a number no later thread of the
// process gets again: a thread's own address (or pthread_self) is handed to the next thread once
// it ended, which would then pass for the map's.
std::uint64_t currentThread() {
  static std::atomic<std::uint64_t> threads{0};
  static thread_local const std::uint64_t self = ++threads;
  return self;
}

// What a map's wait for its mutex throws once the opener's patience ran out.
struct PatienceEnded {
  std::uint32_t waitedMs;
};

// As the tool words it when it gives up the same wait.
std::string givenUp(const PatienceEnded &ended) {
  const std::uint32_t ms = ended.waitedMs;
  // 3000 is worded as "3 s", 1500 as "1500 ms": seconds only where nothing is lost.
  return "the map's mutex stayed held by another process for " +
         (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// The order of the handlers matters: std::bad_alloc derives from std::exception and must be caught
// before it. Failure derives from nothing and brings its own status; whatever else is thrown
// becomes QUENDAR_FAILED.
template <typename Body> quendar_status guarded(Body &&body) noexcept {
  try {
    body();
    return QUENDAR_OK;
  } catch (const Failure &failure) {
    // Copying the text can itself run out of memory. An exception leaving a noexcept function ends
    // the process, so it is swallowed and the status still gets through.
    try {
      lastMessage = failure.message;
    } catch (...) {
    }
    return failure.status;
  } catch (const std::bad_alloc &) {
    lastMessage = "out of memory"; // short enough to need no allocation
    return QUENDAR_FAILED;
  } catch (const std::exception &e) {
    try {
      lastMessage = e.what();
    } catch (...) {
    }
    return QUENDAR_FAILED;
  } catch (...) {
    lastMessage.clear();
    return QUENDAR_FAILED;
  }
}

// The message is made only for a refusal: these checks are on every call's path.
template <typename Message> void require(bool condition, Message &&message) {
  if (!condition)
    throw Failure{QUENDAR_INVALID, std::string(message())};
}

// Takes its memory from malloc because the caller gives it back through quendar_free, which calls
// free. The extra byte is for the terminator, so an empty text comes out as an empty string and
// not as a null pointer.
char *copyOut(std::string_view text) {
  auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
  if (!copy)
    throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

void checkVariable(std::string_view name, std::string_view value) {
  require(!name.empty(), [&] { return "a variable name must not be empty"; });
  require(sharemap::isValidName(name),
          [&] { return "the variable name " + quoted(name) + " holds '=', CR or LF"; });
  require(sharemap::isValidValue(value),
          [&] { return "the value for " + quoted(name) + " holds CR or LF"; });
}

} // namespace

// Members are initialized in the order of their declaration and destroyed in reverse. The
// participant's patience callback reads patienceMs, so that must be declared before participant,
// and map, which points to the participant's map, after it.
struct quendar_map {
  quendar_map(const std::string &mapName, int patience)
      : name(mapName), thread(currentThread()), process(platform::currentProcessId()),
        patienceMs(patience), participant({.mapName = mapName,
                                           .join = sharemap::JoinPolicy::Program,
                                           .lockPatience = lockPatience(),
                                           .keepsRecords = true}),
        map(&participant.map()) {}

  // How long the map's mutex is waited for: unset, without a limit, for a patience of -1.
  std::function<bool(std::uint32_t)> lockPatience() const {
    if (patienceMs < 0)
      return {};
    // The callback keeps the address of this object, which therefore must not be copied or moved;
    // quendar_open_timeout makes it on the heap, where it stays until quendar_close.
    return [this](std::uint32_t waitedMs) {
      // With a patience of 500, a call with 499 returns true and one with 500 throws; with 0 the
      // first call throws. Negative values have returned above, so the cast keeps the number.
      if (waitedMs >= static_cast<std::uint32_t>(patienceMs))
        throw PatienceEnded{waitedMs};
      return true;
    };
  }

  ~quendar_map() {
    try {
      participant.leave();
    } catch (...) {
      // The participant's destruction closes what is still open and never throws.
    }
  }

  void join(std::uint32_t createSize) {
    sharemap::Joined joined;
    try {
      // A size of 0 is passed as no size at all; a map that does not exist then shows as Missing,
      // which becomes QUENDAR_NOT_FOUND below.
      joined = participant.join(createSize ? std::optional(createSize) : std::nullopt);
    } catch (const PatienceEnded &ended) {
      throw Failure{QUENDAR_TIMEOUT, "cannot open the map " + quoted(name) + ": " + givenUp(ended)};
    } catch (const sharemap::MapUnreadable &e) {
      throw Failure{QUENDAR_FAILED, e.Message};
    } catch (const vcl::Exception &e) {
      throw Failure{QUENDAR_FAILED, "cannot open the map " + quoted(name) + ": " + e.Message};
    }
    if (joined == sharemap::Joined::Missing)
      throw Failure{QUENDAR_NOT_FOUND, "no map " + quoted(name)};
    window = participant.window();
    // From now on every announcement to us rings the window's doorbell, whenever it comes.
    dispatch();
  }

  // All or nothing, as one write: the others are told once.
  void set(const std::vector<std::pair<std::string, std::string>> &changes) {
    // Each pair is checked before the first is written, so a bad name in the middle of a list
    // leaves the map as it was.
    for (const auto &[variable, value] : changes)
      checkVariable(variable, value);
    const auto what = [&] {
      return changes.size() == 1 ? quoted(changes[0].first)
                                 : std::to_string(changes.size()) + " variables";
    };
    try {
      map->SetValues(changes);
    } catch (const PatienceEnded &ended) {
      throw Failure{QUENDAR_TIMEOUT,
                    "cannot set " + what() + " in the map " + quoted(name) + ": " + givenUp(ended)};
    } catch (const sharemap::TooLarge &e) {
      throw Failure{QUENDAR_TOO_LARGE, "cannot set " + what() + " in the map " + quoted(name) +
                                           ": the variables would need " +
                                           std::to_string(e.needed()) + " bytes, it holds " +
                                           std::to_string(e.capacity())};
    } catch (const vcl::Exception &e) {
      throw Failure{QUENDAR_FAILED,
                    "cannot set " + what() + " in the map " + quoted(name) + ": " + e.Message};
    }
  }

  void dispatch() { platform::dispatchWindowMessages(window); }

  std::string name;
  std::uint64_t thread;
  // A child made by fork() has the opener's memory but not its window, whose messages go to the
  // parent: it may not use the map.
  std::uint32_t process;
  int patienceMs; // -1: the map's mutex is waited for without a limit
  sharemap::Participant participant;
  TRkShareMap *map; // the participant's
  platform::WindowHandle window = 0;
  // The records of the last dispatch, with the texts they point into.
  std::vector<sharemap::Change> handed;
  // The array a C caller reads. Its pointers lead into handed, so the two are replaced together,
  // by the next quendar_dispatch, and end with the map.
  std::vector<quendar_change> view;
};

namespace {

// Guards the entry points that work on a map. Null is tested before the map is read, and the
// process before the thread: the thread that called fork() keeps its number in the child, so the
// thread check alone would let it pass.
quendar_map &use(quendar_map *map) {
  require(map != nullptr, [&] { return "no map (a null pointer)"; });
  if (map->process != platform::currentProcessId())
    throw Failure{
        QUENDAR_WRONG_THREAD,
        "the map " + quoted(map->name) + " was opened by process " + std::to_string(map->process) +
            ", of which this one is a child made by fork(): a child opens maps of its own"};
  if (map->thread != currentThread())
    throw Failure{QUENDAR_WRONG_THREAD,
                  "the map " + quoted(map->name) + " belongs to the thread that opened it"};
  return *map;
}

// Called inside guarded, so that a null pointer gives QUENDAR_INVALID and a message. The entry
// points that clear their results do so before, and only through pointers that are not null.
template <typename T> void requireOut(T *out, const char *what) {
  require(out != nullptr,
          [&] { return std::string("no place for ") + what + " (a null pointer)"; });
}

} // namespace

extern "C" {

quendar_status quendar_open(const char *name, uint32_t create_size, quendar_map **map) {
  return quendar_open_timeout(name, create_size, -1, map);
}

quendar_status quendar_open_timeout(const char *name, uint32_t create_size, int timeout_ms,
                                    quendar_map **map) {
  // Cleared before anything can fail, so that a caller who skips the status finds null and not a
  // stale pointer.
  if (map)
    *map = nullptr;
  return guarded([&] {
    requireOut(map, "the map");
    require(name != nullptr, [&] { return "no map name (a null pointer)"; });
    const std::string_view text(name);
    require(!text.empty(), [&] { return "a map name must not be empty"; });
    require(text.size() <= sharemap::kMaxMapNameLength, [&] {
      return "the map name " + quoted(text.substr(0, 20)) + "... is longer than " +
             std::to_string(sharemap::kMaxMapNameLength) + " bytes";
    });
    require(text.find('\\') == std::string_view::npos,
            [&] { return "the map name " + quoted(text) + " holds a backslash"; });
    require(create_size <= sharemap::kMaxMapSize, [&] {
      return "cannot make the map " + quoted(text) + " with " + std::to_string(create_size) +
             " bytes: the largest size is " + std::to_string(sharemap::kMaxMapSize);
    });
    // Owned by a unique_ptr while join can still throw: a failed join destroys the object, and the
    // caller gets the pointer only after success. Any negative timeout becomes -1, waiting without
    // a limit.
    auto opened =
        std::make_unique<quendar_map>(std::string(text), timeout_ms < 0 ? -1 : timeout_ms);
    opened->join(create_size);
    *map = opened.release();
  });
}

quendar_status quendar_close(quendar_map *map) {
  if (!map)
    return QUENDAR_OK;
  // A refusal by use comes before the delete, so a call from the wrong thread leaves the map open
  // and usable by its own.
  return guarded([&] { delete &use(map); });
}

const char *quendar_error_message(void) { return lastMessage.c_str(); }

// Releases what copyOut and quendar_participants took from malloc; the records of quendar_dispatch
// belong to the map and must not be passed here.
void quendar_free(void *memory) { std::free(memory); }

quendar_status quendar_get(quendar_map *map, const char *name, char **value) {
  if (value)
    *value = nullptr;
  return guarded([&] {
    quendar_map &m = use(map);
    requireOut(value, "the value");
    require(name != nullptr, [&] { return "no variable name (a null pointer)"; });
    if (m.map->IndexOfName(name) < 0)
      throw Failure{QUENDAR_NOT_FOUND,
                    "no variable " + quoted(name) + " in the map " + quoted(m.name)};
    *value = copyOut(m.map->GetValue(name));
  });
}

quendar_status quendar_variables(quendar_map *map, char **text) {
  if (text)
    *text = nullptr;
  return guarded([&] {
    quendar_map &m = use(map);
    requireOut(text, "the text");
    std::string lines;
    for (const sharemap::Change &v : api::variablesOf(*m.map))
      lines.append(v.name).append(1, '=').append(v.value).append(1, '\n');
    *text = copyOut(lines);
  });
}

quendar_status quendar_participants(quendar_map *map, quendar_participant **list, size_t *count) {
  if (list)
    *list = nullptr;
  if (count)
    *count = 0;
  return guarded([&] {
    quendar_map &m = use(map);
    requireOut(list, "the list");
    requireOut(count, "the count");
    const std::vector<platform::WindowHandle> &handles = m.map->Participants();
    // An empty list is a success with null and 0. Going on would call malloc(0), which may return
    // null and be taken for a lack of memory.
    if (handles.empty())
      return;
    auto *entries = static_cast<quendar_participant *>(
        std::malloc(handles.size() * sizeof(quendar_participant)));
    if (!entries)
      throw std::bad_alloc();
    for (std::size_t i = 0; i < handles.size(); ++i)
      entries[i] = quendar_participant{handles[i], platform::windowProcessId(handles[i])};
    *list = entries;
    *count = handles.size();
  });
}

quendar_status quendar_participant_process(uint32_t handle, uint32_t *pid, char **program) {
  if (pid)
    *pid = 0;
  if (program)
    *program = nullptr;
  return guarded([&] {
    const std::uint32_t owner = handle ? platform::windowProcessId(handle) : 0;
    // The name comes first because making it can throw; the process id is then still 0, and no
    // half answer is given. An owner of 0, meaning none was found, gives an empty name.
    if (program)
      *program = copyOut(owner ? platform::processName(owner) : std::string());
    if (pid)
      *pid = owner;
  });
}

quendar_status quendar_self(quendar_map *map, uint32_t *handle) {
  return guarded([&] {
    quendar_map &m = use(map);
    requireOut(handle, "the handle");
    *handle = m.window;
  });
}

quendar_status quendar_set(quendar_map *map, const char *name, const char *value) {
  return guarded([&] {
    quendar_map &m = use(map);
    require(name != nullptr, [&] { return "no variable name (a null pointer)"; });
    require(value != nullptr, [&] { return "no value (a null pointer)"; });
    m.set({{name, value}});
  });
}

// An empty value stands for removal. No lookup is made first, so unlike quendar_get this does not
// answer QUENDAR_NOT_FOUND.
quendar_status quendar_remove(quendar_map *map, const char *name) {
  return quendar_set(map, name, "");
}

quendar_status quendar_set_many(quendar_map *map, const char *const *names,
                                const char *const *values, size_t count) {
  return guarded([&] {
    quendar_map &m = use(map);
    // Null arrays are accepted with a count of 0, which ends as a success without a write.
    require(count == 0 || (names && values), [&] { return "no names or values (a null pointer)"; });
    std::vector<std::pair<std::string, std::string>> changes;
    changes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      require(names[i] && values[i],
              [&] { return "no name or value at " + std::to_string(i) + " (a null pointer)"; });
      changes.emplace_back(names[i], values[i]);
    }
    if (!changes.empty())
      m.set(changes);
  });
}

quendar_status quendar_fileno(quendar_map *map, int *fd) {
  if (fd)
    *fd = -1;
  return guarded([&] {
    quendar_map &m = use(map);
    requireOut(fd, "the descriptor");
    *fd = platform::windowDescriptor(m.window);
    if (*fd < 0)
      throw Failure{QUENDAR_UNSUPPORTED,
                    "this system has no descriptor to wait on; use quendar_wait"};
  });
}

// Waits without taking: the records stay queued for quendar_dispatch, and until that is called
// another wait returns at once.
quendar_status quendar_wait(quendar_map *map, int timeout_ms) {
  return guarded([&] {
    quendar_map &m = use(map);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      // Tested before sleeping, since the join or an earlier dispatch may already have queued
      // records whose wake-up is spent; even a timeout of 0 then succeeds.
      if (!m.participant.records().empty())
        return;
      int left = -1;
      if (timeout_ms >= 0) {
        // Rounded up: with 0.4 ms left the wait gets 1 ms. Rounding down would give 0 and report
        // the timeout before the deadline.
        const auto ms =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        left = ms > 0 ? static_cast<int>(ms) : 0;
      }
      const platform::Wake wake = platform::waitForWindowMessage(m.window, left);
      if (wake == platform::Wake::Lost)
        throw Failure{QUENDAR_FAILED,
                      "the map " + quoted(m.name) +
                          " lost its descriptor (the program closed it after the open): no "
                          "change reaches this participant any more; close the map (a program "
                          "that closes the descriptors it did not open does so before it opens "
                          "a map)"};
      if (wake == platform::Wake::Timeout)
        break;
      // A message need not bring a record, so the loop goes round with the time that remains:
      // woken after 30 of 100 ms, it waits for at most 70 more.
      m.dispatch();
    }
    if (m.participant.records().empty())
      throw Failure{QUENDAR_TIMEOUT, "no change in the map " + quoted(m.name) + " within " +
                                         std::to_string(timeout_ms) + " ms"};
  });
}

quendar_status quendar_dispatch(quendar_map *map, const quendar_change **changes, size_t *count) {
  if (changes)
    *changes = nullptr;
  if (count)
    *count = 0;
  return guarded([&] {
    quendar_map &m = use(map);
    requireOut(changes, "the records");
    requireOut(count, "the count");
    m.dispatch();
    m.handed = m.participant.records().take();
    m.view.clear();
    m.view.reserve(m.handed.size());
    // The views are made only once handed has its final contents, because they point at the
    // characters of its strings; changing handed later would leave them dangling.
    for (const sharemap::Change &change : m.handed)
      m.view.push_back(api::viewOf(change));
    *changes = m.view.empty() ? nullptr : m.view.data();
    *count = m.view.size();
  });
}

} // extern "C"
