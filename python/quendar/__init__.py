"""A shared variable map from Python: one more participant beside the scripts and programs.

On libquendar's C API through ctypes, so no compiler is needed. The library is looked for in
QUENDAR_LIBRARY when that is set, else next to this module (or where the install put it), else on
the system's library path.

    import quendar
    with quendar.Map("shop", create=4096) as shop:
        shop["colour"] = "red"
        for change in shop.changes(timeout=5):  # until 5 s pass with nothing new
            print(change.kind, change.name, change.value)

A map is used on the thread that opened it, in the process that opened it (not in a child made by
fork()). Texts are 8-bit in the map: they are passed as UTF-8, and bytes that are not UTF-8 come
back as surrogate escapes, so that they survive a round trip. A text with a NUL character is
refused (ValueError), as the map's texts end at one. Every failure of the library raises one of
the subclasses of `Error`, one for each status of the C API.
"""

from __future__ import annotations

import asyncio
import builtins
import collections
import collections.abc
import ctypes
import ctypes.util
import math
import os
import sys
from typing import Any, AsyncIterator, Iterator, NamedTuple, Optional

__all__ = ["Map", "Change", "Participant", "MAX_SIZE", "Error", "NotFoundError", "TooLargeError",
           "InvalidError", "TimeoutError", "WrongThreadError", "UnsupportedError"]

# The largest size a map may be made with, in every front end (QUENDAR_MAX_MAP_SIZE).
MAX_SIZE = 2147483647

_OK, _NOT_FOUND, _TOO_LARGE, _INVALID, _TIMEOUT, _WRONG_THREAD, _UNSUPPORTED = range(7)
_KINDS = ("new", "set", "removed", "joined", "left")


class Error(Exception):
    """A failure of the library, with its message; `status` is the C API's status code."""

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status


class NotFoundError(Error):
    """No such map (opened without `create`)."""


class TooLargeError(Error):
    """The variables would not fit the map's section; nothing changed."""


class InvalidError(Error, ValueError):
    """An argument the map refuses: a name or value it cannot hold, a size out of range."""


class TimeoutError(Error, builtins.TimeoutError):  # noqa: A001 (the library's own, a builtin's too)
    """The map's mutex stayed held by another process for the patience given to Map()."""


class WrongThreadError(Error):
    """The map was opened on another thread, or by the parent of this process before fork()."""


class UnsupportedError(Error):
    """Not on this system (fileno() on Windows)."""


_ERRORS = {_NOT_FOUND: NotFoundError, _TOO_LARGE: TooLargeError, _INVALID: InvalidError,
           _TIMEOUT: TimeoutError, _WRONG_THREAD: WrongThreadError,
           _UNSUPPORTED: UnsupportedError}


class Participant(NamedTuple):
    """A participant of a map: its handle, and its process id (0: no longer runs)."""

    handle: int
    pid: int


class Change:
    """One change of another participant, with the fields of `quendar watch --json`: `kind` is
    new, set, removed, joined or left; `name`, `value` and `old` for a variable's change, `handle`
    for a participant's, and for one that joined its `pid` and `program` (None when it already
    ended), as they apply (None otherwise)."""

    __slots__ = ("kind", "name", "value", "old", "handle", "pid", "program")

    def __init__(self, kind: str, name: Optional[str] = None, value: Optional[str] = None,
                 old: Optional[str] = None, handle: Optional[int] = None,
                 pid: Optional[int] = None, program: Optional[str] = None) -> None:
        self.kind, self.name, self.value, self.old = kind, name, value, old
        self.handle, self.pid, self.program = handle, pid, program

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Change) and all(
            getattr(self, f) == getattr(other, f) for f in self.__slots__)

    def __repr__(self) -> str:
        fields = ", ".join(f"{f}={getattr(self, f)!r}" for f in self.__slots__
                           if getattr(self, f) is not None)
        return f"Change({fields})"


class _CChange(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("name", ctypes.c_char_p), ("value", ctypes.c_char_p),
                ("old", ctypes.c_char_p), ("handle", ctypes.c_uint32)]


class _CParticipant(ctypes.Structure):
    _fields_ = [("handle", ctypes.c_uint32), ("pid", ctypes.c_uint32)]


def _candidates() -> list[str]:
    explicit = os.environ.get("QUENDAR_LIBRARY")
    if explicit:
        return [explicit]  # asked for: nothing else will do
    here = os.path.dirname(os.path.abspath(__file__))
    names = ["quendar_api.dll"] if sys.platform == "win32" else ["libquendar.so.1", "libquendar.so"]
    found = [os.path.join(here, name) for name in names]
    try:  # written by the install: where it put the library
        from quendar._installed import LIBRARY
        found.append(LIBRARY)
    except ImportError:
        pass
    found = [path for path in found if os.path.exists(path)]
    system = ctypes.util.find_library("quendar_api" if sys.platform == "win32" else "quendar")
    return found + ([system] if system else []) + names


_library: Optional[ctypes.CDLL] = None


def _lib() -> ctypes.CDLL:
    global _library
    if _library is not None:
        return _library
    tried = []
    for path in _candidates():
        try:
            lib = ctypes.CDLL(path)
            break
        except OSError as e:
            tried.append(f"{path} ({e})")
    else:
        raise Error("cannot load libquendar: tried " + "; ".join(tried))
    status, map_p, char_pp = ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)
    sizes, u32_p = ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(ctypes.c_uint32)
    for name, args in {
        "quendar_open_timeout": [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_int,
                                 ctypes.POINTER(ctypes.c_void_p)],
        "quendar_close": [map_p],
        "quendar_get": [map_p, ctypes.c_char_p, char_pp],
        "quendar_variables": [map_p, char_pp],
        "quendar_participants": [map_p, ctypes.POINTER(ctypes.POINTER(_CParticipant)), sizes],
        "quendar_participant_process": [ctypes.c_uint32, u32_p, char_pp],
        "quendar_self": [map_p, u32_p],
        "quendar_set": [map_p, ctypes.c_char_p, ctypes.c_char_p],
        "quendar_remove": [map_p, ctypes.c_char_p],
        "quendar_set_many": [map_p, ctypes.POINTER(ctypes.c_char_p),
                             ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t],
        "quendar_fileno": [map_p, ctypes.POINTER(ctypes.c_int)],
        "quendar_wait": [map_p, ctypes.c_int],
        "quendar_dispatch": [map_p, ctypes.POINTER(ctypes.POINTER(_CChange)), sizes],
    }.items():
        function = getattr(lib, name)
        function.argtypes, function.restype = args, status
    lib.quendar_error_message.argtypes, lib.quendar_error_message.restype = [], ctypes.c_char_p
    lib.quendar_free.argtypes, lib.quendar_free.restype = [ctypes.c_void_p], None
    _library = lib
    return lib


def _encode(text: str, what: str = "a text") -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"a map holds text, not {type(text).__name__}")
    # The C API's texts end at a NUL: what follows one would be dropped without a word.
    if "\0" in text:
        raise InvalidError(f"{what} may not hold a NUL character: {text!r}", _INVALID)
    return text.encode("utf-8", "surrogateescape")


def _decode(raw: Optional[bytes]) -> Optional[str]:
    return None if raw is None else raw.decode("utf-8", "surrogateescape")


def _check(status: int, allowed: tuple[int, ...] = (_OK,)) -> int:
    if status not in allowed:
        message = _decode(_lib().quendar_error_message()) or ""
        raise _ERRORS.get(status, Error)(message, status)
    return status


def _adopt(pointer: ctypes.c_void_p) -> str:
    """The text the library allocated at `pointer`, which is freed."""
    try:
        return _decode(ctypes.string_at(pointer.value)) if pointer.value else ""
    finally:
        _lib().quendar_free(pointer)


def _milliseconds(seconds: Optional[float]) -> int:
    """A time-out in seconds as the C API's milliseconds: None is -1 (no limit), and any time
    above 0 is at least 1 ms, never the 0 that means not to wait."""
    if seconds is None:
        return -1
    return min(max(0, math.ceil(seconds * 1000)), 2**31 - 1)


def _process(handle: int) -> tuple[Optional[int], Optional[str]]:
    pid, program = ctypes.c_uint32(), ctypes.c_void_p()
    _check(_lib().quendar_participant_process(handle, ctypes.byref(pid), ctypes.byref(program)))
    name = _adopt(program)
    return (pid.value or None), (name or None)


class Map(collections.abc.MutableMapping):
    """One participant of the map `name`: joins it, or, with `create` (a size in bytes, at most
    MAX_SIZE), creates it when it does not exist. A mutable mapping of its variables (names ignore
    letter case; an empty value removes a variable); closed by close() or at the end of a `with`
    block.

    With `timeout` (seconds), this and every later call gives up the wait for the map's mutex
    after that long with TimeoutError (a participant that keeps it is stopped or stuck); without
    it the wait has no limit, as a script's."""

    def __init__(self, name: str, create: Optional[int] = None,
                 timeout: Optional[float] = None) -> None:
        lib = _lib()
        self._map = ctypes.c_void_p()
        # Dispatched, not yet yielded: a loop that stops early leaves them for the next one.
        self._pending: collections.deque[Change] = collections.deque()
        encoded = _encode(name, "a map name")
        size = 0 if create is None else int(create)
        if create is not None and size <= 0:
            raise InvalidError(f"a map's size must be positive, not {create!r}", _INVALID)
        if size > MAX_SIZE:
            raise InvalidError(f"a map's size of {size} bytes is too large; the largest size is "
                               f"{MAX_SIZE}", _INVALID)
        patience = _milliseconds(timeout)
        _check(lib.quendar_open_timeout(encoded, size, patience, ctypes.byref(self._map)))
        self.name = name

    def close(self) -> None:
        """Leaves the map (the others hear of it). Closing twice is fine."""
        if self._map:
            _check(_lib().quendar_close(self._map))
            self._map = ctypes.c_void_p()

    def __enter__(self) -> Map:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_map", None) and _library is not None:
            _library.quendar_close(self._map)

    def _handle(self) -> ctypes.c_void_p:
        if not self._map:
            raise Error(f"the map '{self.name}' is closed")
        return self._map

    def __getitem__(self, name: str) -> str:
        value = ctypes.c_void_p()
        if _check(_lib().quendar_get(self._handle(), _encode(name, "a variable name"),
                                     ctypes.byref(value)), (_OK, _NOT_FOUND)) == _NOT_FOUND:
            raise KeyError(name)
        return _adopt(value)

    def __setitem__(self, name: str, value: str) -> None:
        _check(_lib().quendar_set(self._handle(), _encode(name, "a variable name"),
                                  _encode(value, "a value")))

    def __delitem__(self, name: str) -> None:
        if name not in self:
            raise KeyError(name)
        _check(_lib().quendar_remove(self._handle(), _encode(name, "a variable name")))

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, str) or "\0" in name:
            return False
        value = ctypes.c_void_p()
        found = _check(_lib().quendar_get(self._handle(), _encode(name), ctypes.byref(value)),
                       (_OK, _NOT_FOUND)) == _OK
        _lib().quendar_free(value)
        return found

    def _items(self) -> list[tuple[str, str]]:
        text = ctypes.c_void_p()
        _check(_lib().quendar_variables(self._handle(), ctypes.byref(text)))
        return [(name, value) for name, value in
                (line.split("=", 1) for line in _adopt(text).split("\n") if line)]

    def __iter__(self) -> Iterator[str]:
        return iter([name for name, _ in self._items()])

    def __len__(self) -> int:
        return len(self._items())

    def update(self, other: Any = (), /, **more: str) -> None:
        """Sets every pair as one write, all or nothing (the others hear of it once)."""
        pairs = list(dict(other, **more).items())
        names = (ctypes.c_char_p * len(pairs))(*[_encode(n, "a variable name") for n, _ in pairs])
        values = (ctypes.c_char_p * len(pairs))(*[_encode(v, "a value") for _, v in pairs])
        _check(_lib().quendar_set_many(self._handle(), names, values, len(pairs)))

    def participants(self) -> list[Participant]:
        """Every participant of the map as this one knows them, itself included."""
        entries = ctypes.POINTER(_CParticipant)()
        count = ctypes.c_size_t()
        _check(_lib().quendar_participants(self._handle(), ctypes.byref(entries),
                                           ctypes.byref(count)))
        try:
            return [Participant(entries[i].handle, entries[i].pid) for i in range(count.value)]
        finally:
            _lib().quendar_free(entries)

    @property
    def handle(self) -> int:
        """This participant's own handle, as the others see it."""
        handle = ctypes.c_uint32()
        _check(_lib().quendar_self(self._handle(), ctypes.byref(handle)))
        return handle.value

    def fileno(self) -> int:
        """A descriptor that becomes readable when something arrived (POSIX): for selectors and
        asyncio's add_reader; then take the changes with changes(0). UnsupportedError on
        Windows."""
        fd = ctypes.c_int()
        _check(_lib().quendar_fileno(self._handle(), ctypes.byref(fd)))
        return fd.value

    def _dispatch(self) -> None:
        """Adds the changes that have arrived to the pending ones, copied: the records are the
        library's until the next dispatch."""
        records = ctypes.POINTER(_CChange)()
        count = ctypes.c_size_t()
        _check(_lib().quendar_dispatch(self._handle(), ctypes.byref(records), ctypes.byref(count)))
        taken = []
        for i in range(count.value):
            r = records[i]
            kind = _KINDS[r.kind]
            if kind in ("joined", "left"):
                taken.append(Change(kind, handle=r.handle))
            else:
                taken.append(Change(kind, _decode(r.name), _decode(r.value), _decode(r.old)))
        # Asked after the copy: the process of one that joined, while it may still run.
        for change in taken:
            if change.kind == "joined":
                change.pid, change.program = _process(change.handle)
        self._pending.extend(taken)

    def _drain(self) -> Iterator[Change]:
        while self._pending:
            yield self._pending.popleft()

    def changes(self, timeout: Optional[float] = None) -> Iterator[Change]:
        """Yields the changes of the others as they come, oldest first: without `timeout` for as
        long as the caller iterates; with `timeout` (seconds) until that long passes with nothing
        new; with 0 only what has arrived already. A loop that stops early leaves the changes it
        did not take for the next one."""
        ms = _milliseconds(timeout)
        yield from self._drain()
        while _check(_lib().quendar_wait(self._handle(), ms), (_OK, _TIMEOUT)) == _OK:
            self._dispatch()
            yield from self._drain()
            if ms == 0:
                return

    async def watch(self, timeout: Optional[float] = None) -> AsyncIterator[Change]:
        """The asynchronous form of changes(), for asyncio on POSIX: yields the changes as they
        come, waiting on the map's descriptor through the running loop (add_reader) while the
        loop runs other tasks; with `timeout` (seconds) it ends once that long passes with
        nothing new. Used on the loop's thread, which must be the one that opened the map."""
        loop = asyncio.get_running_loop()
        fd = self.fileno()
        readable = asyncio.Event()
        loop.add_reader(fd, readable.set)
        try:
            while True:
                self._dispatch()
                if self._pending:
                    for change in self._drain():
                        yield change
                    continue
                # The descriptor is level-triggered: one that rang again after the dispatch sets
                # the event again at the loop's next turn.
                readable.clear()
                try:
                    await asyncio.wait_for(readable.wait(), timeout)
                except asyncio.TimeoutError:
                    return
        finally:
            loop.remove_reader(fd)

    def __repr__(self) -> str:
        return f"quendar.Map({self.name!r})"
