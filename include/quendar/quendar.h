/* quendar.h: a program's way into a shared variable map, in plain C (for C, C++ and any foreign
 * function interface). A program that opens a map is one more participant, as a script is: it
 * sees the others' changes as change records, and they hear of its own writes at once.
 *
 * Conventions of every call:
 * - Each call returns a quendar_status. On a failure, quendar_error_message() gives a text that
 *   names what failed; nothing is printed and nothing aborts.
 * - A map is used only on the thread that opened it (its participant's hidden window belongs to
 *   that thread). A call on another thread fails with QUENDAR_WRONG_THREAD and changes nothing.
 *   So does a call in a child made by fork() after the open: the participant stays the parent's
 *   (its messages go to the parent), and a child opens maps of its own. Several maps per thread
 *   and per process are fine.
 * - POSIX: the library keeps descriptors of its own from the first open on (see quendar_fileno).
 *   A program that closes descriptors it did not open (as a daemon does when it detaches) does so
 *   before its first quendar_open; quendar_wait reports a map whose descriptor was closed later.
 * - Texts are 8-bit and NUL-terminated. Variable names ignore letter case, as the map does.
 * - What a call hands out (texts, arrays) belongs either to the caller, who frees it with
 *   quendar_free, or to the map, as each call says.
 * - Changes of others arrive as messages for the map's window. They are handled only inside
 *   quendar_dispatch and quendar_wait (and, on Windows, by a message loop of the program's own
 *   that dispatches the thread's messages); a program that never calls them never hears of any.
 */
#ifndef QUENDAR_QUENDAR_H
#define QUENDAR_QUENDAR_H

#include <stddef.h>
#include <stdint.h>

/* The library's build defines this to export the calls; for a program it is empty. */
#ifndef QUENDAR_API
#define QUENDAR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum quendar_status {
  QUENDAR_OK = 0,
  QUENDAR_NOT_FOUND = 1,    /* no such map (opening without a size), or no such variable */
  QUENDAR_TOO_LARGE = 2,    /* the variables would not fit the map's section */
  QUENDAR_INVALID = 3,      /* an argument the map refuses: a null pointer, an empty name, a
                               name with '=', CR or LF, a value with CR or LF, a map name that is
                               empty, holds a backslash or is longer than 245 bytes, a size
                               above QUENDAR_MAX_MAP_SIZE */
  QUENDAR_TIMEOUT = 4,      /* quendar_wait: nothing arrived in time; a map opened with a
                               patience: its mutex stayed held by another process that long */
  QUENDAR_WRONG_THREAD = 5, /* the map was opened on another thread, or by the parent of this
                               process before fork() */
  QUENDAR_UNSUPPORTED = 6,  /* not on this system (quendar_fileno on Windows) */
  QUENDAR_FAILED = 7        /* the system or the map failed: the message says what */
} quendar_status;

/* The largest size a map may be made with, in bytes, as in every other front end. */
#define QUENDAR_MAX_MAP_SIZE 2147483647u

/* One participant's map, opaque. */
typedef struct quendar_map quendar_map;

/* What a change record reports. */
typedef enum quendar_change_kind {
  QUENDAR_NEW = 0,     /* a variable appeared: name, value */
  QUENDAR_SET = 1,     /* a variable changed: name, value, old */
  QUENDAR_REMOVED = 2, /* a variable went: name, old */
  QUENDAR_JOINED = 3,  /* a participant joined: handle */
  QUENDAR_LEFT = 4     /* a participant left: handle */
} quendar_change_kind;

/* One change of another participant, as quendar_dispatch reports it. The texts that do not apply
 * to the kind are NULL; handle is 0 for a variable's change. */
typedef struct quendar_change {
  int kind; /* a quendar_change_kind */
  const char *name;
  const char *value;
  const char *old;
  uint32_t handle;
} quendar_change;

/* One entry of the participant list: the participant's handle (its window), and the process id
 * of its owner, 0 when that participant no longer runs. */
typedef struct quendar_participant {
  uint32_t handle;
  uint32_t pid;
} quendar_participant;

/* Opens the map `name` on the calling thread: joins it when it exists; otherwise creates it with
 * a section of `create_size` bytes (raised to at least 32; at most QUENDAR_MAX_MAP_SIZE), or, with
 * `create_size` 0, fails with QUENDAR_NOT_FOUND. On success *map is the new participant, to be
 * closed with quendar_close; the others hear of it as a participant that joined. On failure *map
 * is NULL and nothing is held. The map's mutex is waited for without a limit, here and in every
 * later call, as a script waits for it. */
QUENDAR_API quendar_status quendar_open(const char *name, uint32_t create_size, quendar_map **map);

/* quendar_open with a patience: this open, and every later call of the map that takes the map's
 * mutex, gives up with QUENDAR_TIMEOUT ("the map's mutex stayed held by another process for ...")
 * once it waited `timeout_ms` for it (in steps of 100 ms: at least one step); a call that gives up
 * changed nothing. -1: no limit, as quendar_open. A participant that holds the mutex only copies
 * under it, so one that keeps it is stopped or stuck. */
QUENDAR_API quendar_status quendar_open_timeout(const char *name, uint32_t create_size,
                                                int timeout_ms, quendar_map **map);

/* Leaves the map (the others hear of it) and frees it, with every text and record it handed out.
 * NULL is fine. On the wrong thread: QUENDAR_WRONG_THREAD, and the map stays open and usable on
 * its own thread. */
QUENDAR_API quendar_status quendar_close(quendar_map *map);

/* The message of the calling thread's last failed call, "" when none failed yet. Valid until the
 * next failure on this thread. Any thread. */
QUENDAR_API const char *quendar_error_message(void);

/* Frees what a call handed to the caller. NULL is fine. Any thread. */
QUENDAR_API void quendar_free(void *memory);

/* The value of the variable `name` (letter case ignored) as this participant knows the map now:
 * *value is a text for quendar_free. QUENDAR_NOT_FOUND, with *value NULL, when there is none. */
QUENDAR_API quendar_status quendar_get(quendar_map *map, const char *name, char **value);

/* Every variable, one "NAME=VALUE" line each, every line ending in LF ("" for an empty map), in
 * the map's order: *text is for quendar_free. A name never holds '=' and a value never holds a
 * line break, so each line splits at its first '='. */
QUENDAR_API quendar_status quendar_variables(quendar_map *map, char **text);

/* The participant list, this participant included, sorted as the map keeps it: *list holds
 * *count entries, for quendar_free (NULL when *count is 0). */
QUENDAR_API quendar_status quendar_participants(quendar_map *map, quendar_participant **list,
                                                size_t *count);

/* The process behind the participant `handle` (of a record or of the participant list): *pid is
 * its owner's process id, 0 once that participant no longer runs, and *program the name of the
 * program that process runs, for quendar_free ("" when unknown), as `quendar watch` shows them.
 * Either out pointer may be NULL. Any thread. */
QUENDAR_API quendar_status quendar_participant_process(uint32_t handle, uint32_t *pid,
                                                       char **program);

/* This participant's own handle, as the others see it in their records and lists. */
QUENDAR_API quendar_status quendar_self(quendar_map *map, uint32_t *handle);

/* Sets the variable `name` to `value` (an empty value removes it) and tells the others, who each
 * receive it as one change. Setting the value it already has changes nothing and tells nobody.
 * QUENDAR_TOO_LARGE when the variables would not fit the section: then nothing changed, here or
 * in the map. */
QUENDAR_API quendar_status quendar_set(quendar_map *map, const char *name, const char *value);

/* quendar_set(map, name, ""). */
QUENDAR_API quendar_status quendar_remove(quendar_map *map, const char *name);

/* Sets `count` variables as one write: names[i] to values[i] (an empty value removes it), later
 * entries winning over earlier ones of the same name. All or nothing: on any failure nothing
 * changed. The others are told once. */
QUENDAR_API quendar_status quendar_set_many(quendar_map *map, const char *const *names,
                                            const char *const *values, size_t count);

/* POSIX: a descriptor that becomes readable when something arrived for the map, for poll,
 * epoll, select or an event loop; then call quendar_dispatch (which may find nothing to report:
 * a wake-up is a hint, not a promise). It stays the map's: do not read it or close it. Windows:
 * QUENDAR_UNSUPPORTED (use quendar_wait, or the program's message loop). */
QUENDAR_API quendar_status quendar_fileno(quendar_map *map, int *fd);

/* Waits until at least one change record is ready for quendar_dispatch, or `timeout_ms` passed
 * (-1: no limit; 0: only look). Handles the map's messages meanwhile and keeps their records for
 * the next quendar_dispatch. QUENDAR_OK when a record is ready, QUENDAR_TIMEOUT when none came
 * in time. On Windows the thread's other messages stay queued for the program's own loop.
 * POSIX: QUENDAR_FAILED at once when the program closed the map's descriptor: nothing reaches
 * the participant any more, and the map is only to be closed. The library's other descriptors
 * went with it, so this process opens no map again. */
QUENDAR_API quendar_status quendar_wait(quendar_map *map, int timeout_ms);

/* Handles what has arrived for the map without waiting, and reports every change of the others
 * since the last dispatch: *changes holds *count records (NULL when *count is 0), oldest first,
 * each variable change reported once with its newest value, as `quendar watch` reports them. The
 * records and their texts belong to the map and stay valid until the next quendar_dispatch or
 * quendar_close of this map. */
QUENDAR_API quendar_status quendar_dispatch(quendar_map *map, const quendar_change **changes,
                                            size_t *count);

#ifdef __cplusplus
}
#endif

#endif /* QUENDAR_QUENDAR_H */
