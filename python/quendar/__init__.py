"""A shared variable map from Python: one more participant beside the scripts and programs.

On libquendar's C API through ctypes, so no compiler is needed. The library is looked for in
QUENDAR_LIBRARY when that is set, else next to this module (or where the install put it), else on
the system's library path.

    import quendar
    with quendar.Map("shop", create=4096) as shop:
        shop["colour"] = "red"
        for change in shop.changes(timeout=5):
            print(change.kind, change.name, change.value)

A map is used on the thread that opened it. Texts are 8-bit in the map: they are passed as UTF-8,
and bytes that are not UTF-8 come back as surrogate escapes, so that they survive a round trip.
"""

import collections
import collections.abc
import ctypes
import ctypes.util
import math
import os
import sys

__all__ = ["Map", "Change", "Participant", "Error"]

_OK, _NOT_FOUND, _TOO_LARGE, _INVALID, _TIMEOUT = 0, 1, 2, 3, 4
_KINDS = ("new", "set", "removed", "joined", "left")


class Error(Exception):
    """A failure of the library, with its message; `status` is the C API's status code."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


Participant = collections.namedtuple("Participant", "handle pid")
Participant.__doc__ = "A participant of a map: its handle, and its process id (0: no longer runs)."


class Change:
    """One change of another participant, with the fields of `quendar watch --json`: `kind` is
    new, set, removed, joined or left; `name`, `value` and `old` for a variable's change, `handle`
    for a participant's, as they apply (None otherwise)."""

    __slots__ = ("kind", "name", "value", "old", "handle")

    def __init__(self, kind, name=None, value=None, old=None, handle=None):
        self.kind, self.name, self.value, self.old, self.handle = kind, name, value, old, handle

    def __eq__(self, other):
        return isinstance(other, Change) and all(
            getattr(self, f) == getattr(other, f) for f in self.__slots__)

    def __repr__(self):
        fields = ", ".join(f"{f}={getattr(self, f)!r}" for f in self.__slots__
                           if getattr(self, f) is not None)
        return f"Change({fields})"


class _CChange(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("name", ctypes.c_char_p), ("value", ctypes.c_char_p),
                ("old", ctypes.c_char_p), ("handle", ctypes.c_uint32)]


class _CParticipant(ctypes.Structure):
    _fields_ = [("handle", ctypes.c_uint32), ("pid", ctypes.c_uint32)]


def _candidates():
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


_library = None


def _lib():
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
    sizes = ctypes.POINTER(ctypes.c_size_t)
    for name, args in {
        "quendar_open": [ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)],
        "quendar_close": [map_p],
        "quendar_get": [map_p, ctypes.c_char_p, char_pp],
        "quendar_variables": [map_p, char_pp],
        "quendar_participants": [map_p, ctypes.POINTER(ctypes.POINTER(_CParticipant)), sizes],
        "quendar_self": [map_p, ctypes.POINTER(ctypes.c_uint32)],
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


def _encode(text):
    if not isinstance(text, str):
        raise TypeError(f"a map holds text, not {type(text).__name__}")
    return text.encode("utf-8", "surrogateescape")


def _decode(raw):
    return None if raw is None else raw.decode("utf-8", "surrogateescape")


def _check(status, allowed=(_OK,)):
    if status not in allowed:
        raise Error(_decode(_lib().quendar_error_message()), status)
    return status


def _adopt(pointer):
    """The text the library allocated at `pointer`, which is freed."""
    try:
        return _decode(ctypes.string_at(pointer.value)) if pointer.value else ""
    finally:
        _lib().quendar_free(pointer)


class Map(collections.abc.MutableMapping):
    """One participant of the map `name`: joins it, or, with `create` (a size in bytes), creates
    it when it does not exist. A mutable mapping of its variables (names ignore letter case; an
    empty value removes a variable); closed by close() or at the end of a `with` block."""

    def __init__(self, name, create=None):
        lib = _lib()
        self._map = ctypes.c_void_p()
        size = 0 if create is None else int(create)
        if create is not None and size <= 0:
            raise Error(f"a map's size must be positive, not {create!r}", _INVALID)
        _check(lib.quendar_open(_encode(name), size, ctypes.byref(self._map)))
        self.name = name

    def close(self):
        """Leaves the map (the others hear of it). Closing twice is fine."""
        if self._map:
            _check(_lib().quendar_close(self._map))
            self._map = ctypes.c_void_p()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_map", None) and _library is not None:
            _library.quendar_close(self._map)

    def _handle(self):
        if not self._map:
            raise Error(f"the map '{self.name}' is closed")
        return self._map

    def __getitem__(self, name):
        value = ctypes.c_void_p()
        if _check(_lib().quendar_get(self._handle(), _encode(name), ctypes.byref(value)),
                  (_OK, _NOT_FOUND)) == _NOT_FOUND:
            raise KeyError(name)
        return _adopt(value)

    def __setitem__(self, name, value):
        _check(_lib().quendar_set(self._handle(), _encode(name), _encode(value)))

    def __delitem__(self, name):
        if name not in self:
            raise KeyError(name)
        _check(_lib().quendar_remove(self._handle(), _encode(name)))

    def __contains__(self, name):
        if not isinstance(name, str):
            return False
        value = ctypes.c_void_p()
        found = _check(_lib().quendar_get(self._handle(), _encode(name), ctypes.byref(value)),
                       (_OK, _NOT_FOUND)) == _OK
        _lib().quendar_free(value)
        return found

    def _items(self):
        text = ctypes.c_void_p()
        _check(_lib().quendar_variables(self._handle(), ctypes.byref(text)))
        return [tuple(line.split("=", 1)) for line in _adopt(text).split("\n") if line]

    def __iter__(self):
        return iter([name for name, _ in self._items()])

    def __len__(self):
        return len(self._items())

    def update(self, other=(), /, **more):
        """Sets every pair as one write, all or nothing (the others hear of it once)."""
        pairs = list(dict(other, **more).items())
        names = (ctypes.c_char_p * len(pairs))(*[_encode(n) for n, _ in pairs])
        values = (ctypes.c_char_p * len(pairs))(*[_encode(v) for _, v in pairs])
        _check(_lib().quendar_set_many(self._handle(), names, values, len(pairs)))

    def participants(self):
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
    def handle(self):
        """This participant's own handle, as the others see it."""
        handle = ctypes.c_uint32()
        _check(_lib().quendar_self(self._handle(), ctypes.byref(handle)))
        return handle.value

    def fileno(self):
        """A descriptor that becomes readable when something arrived (POSIX): for selectors and
        asyncio's add_reader; then take the changes with changes(0)."""
        fd = ctypes.c_int()
        _check(_lib().quendar_fileno(self._handle(), ctypes.byref(fd)))
        return fd.value

    def changes(self, timeout=None):
        """Yields the changes of the others that have arrived, oldest first, after waiting up to
        `timeout` seconds for the first (None: as long as it takes; 0: only what is there)."""
        ms = -1 if timeout is None else max(0, math.ceil(timeout * 1000))
        lib = _lib()
        if _check(lib.quendar_wait(self._handle(), ms), (_OK, _TIMEOUT)) == _TIMEOUT:
            return
        records = ctypes.POINTER(_CChange)()
        count = ctypes.c_size_t()
        _check(lib.quendar_dispatch(self._handle(), ctypes.byref(records), ctypes.byref(count)))
        # The records are the library's until the next dispatch: copied before the first yield.
        taken = []
        for i in range(count.value):
            r = records[i]
            kind = _KINDS[r.kind]
            if kind in ("joined", "left"):
                taken.append(Change(kind, handle=r.handle))
            else:
                taken.append(Change(kind, _decode(r.name), _decode(r.value), _decode(r.old)))
        yield from taken

    def __repr__(self):
        return f"quendar.Map({self.name!r})"
