"""The Python module on the built library: a Python program beside a vdshost script, the mapping
protocol, the iteration of changes, the descriptor in selectors and asyncio, and the failures it
reports with their classes."""

import asyncio
import itertools
import os
import selectors
import subprocess
import sys
import threading
import time
import uuid

import pytest

import quendar
from vdshost import LIMIT, Script

VDSHOST = os.environ["QUENDAR_VDSHOST"]
HOLD_MUTEX = os.environ["QUENDAR_HOLD_MUTEX"]


def unique(stem):
    return f"{stem}-{os.getpid()}-{uuid.uuid4().hex[:8]}"


def take(m, count):
    """The next `count` changes of `m`, as they come."""
    return list(itertools.islice(m.changes(LIMIT), count))


@pytest.fixture
def script():
    s = Script(VDSHOST)
    yield s
    s.close()


def test_a_python_program_and_a_script_see_each_others_changes(script):
    name = unique("python")
    script.run(f"QUENDAR CREATE,{name}", "QUENDAR SETVAR,colour,red")
    with quendar.Map(name) as m:
        assert m["colour"] == "red"
        (them,) = [p for p in m.participants() if p.handle != m.handle]
        assert them.pid == script.process.pid

        m["size"] = "large"
        assert "event: QUENDARCHANGED" in script.run()
        assert script.value("size") == "large"

        script.run("QUENDAR SETVAR,colour,blue")
        # Waited for as an event loop does, on the descriptor.
        with selectors.DefaultSelector() as selector:
            selector.register(m.fileno(), selectors.EVENT_READ)
            assert selector.select(LIMIT)
        assert take(m, 1) == [quendar.Change("set", "colour", "blue", "red")]

        script.run("QUENDAR CLOSE")
        (left,) = take(m, 1)
        assert (left.kind, left.handle, left.name) == ("left", them.handle, None)
        assert list(m.changes(0)) == []


def test_a_map_is_a_mutable_mapping_and_an_update_is_one_write():
    name = unique("mapping")
    with quendar.Map(name, create=4096) as m, quendar.Map(name) as other:
        list(m.changes(0))
        m["colour"] = "red"
        assert "colour" in m and "COLOUR" in m and "shape" not in m and 1 not in m
        assert m["Colour"] == "red"
        with pytest.raises(KeyError):
            m["shape"]
        m.update({"size": "large", "shape": "round"}, colour="blue")
        assert dict(m) == {"colour": "blue", "size": "large", "shape": "round"}
        assert len(m) == 3
        del m["shape"]
        with pytest.raises(KeyError):
            del m["shape"]
        m["size"] = ""  # an empty value removes
        assert dict(m) == {"colour": "blue"}
        # The other participant had not looked meanwhile: it hears of where the map ended up.
        assert take(other, 1) == [quendar.Change("new", "colour", "blue")]
        assert list(other.changes(0)) == []
        assert dict(other) == {"colour": "blue"}
        assert list(m.changes(0)) == []
        with pytest.raises(TypeError):
            m["x"] = 1


def test_the_descriptor_wakes_asyncio():
    name = unique("asyncio")

    async def main():
        with quendar.Map(name, create=4096) as m, quendar.Map(name) as writer:
            list(m.changes(0))
            arrived = asyncio.get_running_loop().create_future()

            def readable():
                for change in m.changes(0):
                    if not arrived.done():
                        arrived.set_result(change)

            asyncio.get_running_loop().add_reader(m.fileno(), readable)
            try:
                writer["colour"] = "red"
                change = await asyncio.wait_for(arrived, LIMIT)
            finally:
                asyncio.get_running_loop().remove_reader(m.fileno())
            assert change == quendar.Change("new", "colour", "red")

    asyncio.run(main())


def test_a_map_that_does_not_exist_is_not_made():
    name = unique("missing")
    with pytest.raises(quendar.Error, match=f"no map '{name}'") as failure:
        quendar.Map(name)
    assert failure.value.status == 1
    with pytest.raises(quendar.Error):
        quendar.Map(name)


def test_a_value_that_does_not_fit_changes_nothing():
    with quendar.Map(unique("small"), create=64) as m:
        m["keep"] = "1"
        with pytest.raises(quendar.Error, match="'big'.*64") as failure:
            m["big"] = "x" * 100
        assert failure.value.status == 2
        with pytest.raises(quendar.Error, match="CR or LF"):
            m["bad"] = "a\nb"
        assert dict(m) == {"keep": "1"}


def test_a_library_asked_for_by_name_is_the_only_one_tried(tmp_path):
    missing = str(tmp_path / "libquendar.so.1")
    run = subprocess.run([sys.executable, "-c", "import quendar; quendar.Map('x')"],
                         env=dict(os.environ, QUENDAR_LIBRARY=missing), capture_output=True,
                         text=True, timeout=LIMIT)
    assert run.returncode != 0
    assert "cannot load libquendar: tried " + missing in run.stderr


def test_a_script_that_joins_is_reported_with_its_process(script):
    name = unique("joined")
    with quendar.Map(name, create=4096) as m:
        script.run(f"QUENDAR CREATE,{name}")
        (joined,) = take(m, 1)
        assert (joined.kind, joined.pid, joined.program) == ("joined", script.process.pid,
                                                              "vdshost")
        assert joined.handle in [p.handle for p in m.participants()]


def test_changes_go_on_as_they_come_and_end_only_when_asked():
    name = unique("changes")
    with quendar.Map(name, create=4096) as m, quendar.Map(name) as writer:
        list(m.changes(0))
        writer["step"] = "1"
        # Each change is answered by the next one: the iteration must outlast the first batch.
        for iterate in (lambda: m.changes(), lambda: m.changes(timeout=LIMIT)):
            seen = []
            for change in iterate():
                seen.append(change.value)
                if len(seen) == 3:
                    break
                writer["step"] = str(int(change.value) + 1)
            assert seen == [seen[0], str(int(seen[0]) + 1), str(int(seen[0]) + 2)]
            writer["step"] = "1"
        # Only what has arrived, and nothing once that was taken; a loop that stops early leaves
        # the rest of what arrived for the next.
        writer["other"] = "x"
        writer["third"] = "y"
        assert [c.name for c in itertools.islice(m.changes(0), 2)] == ["step", "other"]
        assert [c.name for c in m.changes(0)] == ["third"]
        assert list(m.changes(0)) == []
        assert list(m.changes(timeout=0.05)) == []


def test_a_timeout_under_a_millisecond_waits():
    with quendar.Map(unique("short"), create=4096) as m:
        start = time.monotonic()
        assert list(m.changes(timeout=0.0004)) == []
        # A wait of 0 ms would be back within microseconds; a wait of at least 1 ms cannot be.
        assert time.monotonic() - start >= 0.0009


def test_watch_yields_changes_under_asyncio_while_other_tasks_run():
    name = unique("watch")

    async def main():
        with quendar.Map(name, create=4096) as m, quendar.Map(name) as writer:
            list(m.changes(0))

            async def write():
                for step in ("1", "2", "3"):
                    await asyncio.sleep(0.01)
                    writer["step"] = step

            task = asyncio.create_task(write())
            seen = []
            async for change in m.watch():
                seen.append(change.value)
                if change.value == "3":
                    break
            await task
            # Each value was there to be seen when it was set, or was overtaken by a newer one.
            assert seen[-1] == "3" and seen == sorted(seen)
            started = time.monotonic()
            assert [c async for c in m.watch(timeout=0.05)] == []
            assert time.monotonic() - started >= 0.05

    asyncio.run(asyncio.wait_for(main(), LIMIT))


def test_a_size_beyond_the_largest_is_refused_in_python():
    name = unique("sizes")
    for size in (quendar.MAX_SIZE + 1, 2**32, 2**32 + 4096):
        with pytest.raises(ValueError, match="the largest size is 2147483647") as failure:
            quendar.Map(name, create=size)
        assert isinstance(failure.value, quendar.InvalidError)
    with pytest.raises(quendar.InvalidError, match="positive"):
        quendar.Map(name, create=0)
    with pytest.raises(quendar.NotFoundError):
        quendar.Map(name)  # none of them made a map
    if sys.maxsize > 2**32:  # a 2 GiB section needs a 64-bit address space
        with quendar.Map(name, create=quendar.MAX_SIZE) as m:
            m["colour"] = "red"
            assert m["colour"] == "red"


def test_a_nul_in_a_name_or_a_value_is_refused():
    name = unique("nul")
    with pytest.raises(ValueError, match="NUL"):
        quendar.Map(name + "\0other", create=4096)
    with pytest.raises(quendar.NotFoundError):
        quendar.Map(name)
    with quendar.Map(name, create=4096) as m:
        for attempt in (lambda: m.__setitem__("ab\0cd", "x"), lambda: m.__setitem__("ab", "x\0y"),
                        lambda: m.update({"ab": "1", "cd\0": "2"}), lambda: m["ab\0cd"]):
            with pytest.raises(ValueError, match="NUL"):
                attempt()
        assert "ab\0cd" not in m
        assert dict(m) == {}


def test_each_status_has_its_class():
    name = unique("classes")
    with pytest.raises(quendar.NotFoundError) as missing:
        quendar.Map(name)
    assert isinstance(missing.value, quendar.Error) and missing.value.status == 1
    with quendar.Map(name, create=64, timeout=5) as m:
        with pytest.raises(quendar.TooLargeError):
            m["big"] = "x" * 100
        with pytest.raises(quendar.InvalidError):
            m["a=b"] = "x"
        refused = []

        def elsewhere():
            try:
                m["colour"] = "red"
            except quendar.Error as e:
                refused.append(e)

        other = threading.Thread(target=elsewhere)
        other.start()
        other.join(LIMIT)
        assert [type(e) for e in refused] == [quendar.WrongThreadError]

        # A child made by fork() is refused as another thread is.
        child = os.fork()
        if child == 0:
            try:
                m["colour"] = "red"
                os._exit(1)
            except quendar.WrongThreadError as e:
                os._exit(0 if "fork()" in str(e) else 2)
            except BaseException:
                os._exit(3)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert dict(m) == {}


def test_a_patience_gives_up_a_mutex_that_another_process_keeps():
    name = unique("patience")
    with quendar.Map(name, create=4096) as m, quendar.Map(name, timeout=0.2) as patient:
        assert [c.kind for c in m.changes(0)] == ["joined"]
        holder = subprocess.Popen([HOLD_MUTEX, name], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline() == "held\n"
            with pytest.raises(quendar.TimeoutError) as failure:
                patient["colour"] = "red"
            assert str(failure.value) == (f"cannot set 'colour' in the map '{name}': the map's "
                                          "mutex stayed held by another process for 200 ms")
            assert isinstance(failure.value, TimeoutError)  # the builtin's too
            with pytest.raises(quendar.TimeoutError, match="cannot open the map"):
                quendar.Map(name, timeout=0.2)
        finally:
            holder.stdin.close()
            holder.wait(LIMIT)
        patient["colour"] = "red"
        assert take(m, 1) == [quendar.Change("new", "colour", "red")]
