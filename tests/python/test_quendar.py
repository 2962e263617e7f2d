"""The Python module on the built library: a Python program beside a vdshost script, the mapping
protocol, the descriptor in selectors and asyncio, and the failures it reports."""

import asyncio
import os
import selectors
import subprocess
import sys
import uuid

import pytest

import quendar

VDSHOST = os.environ["QUENDAR_VDSHOST"]
LIMIT = 20  # seconds any one step may take


def unique(stem):
    return f"{stem}-{os.getpid()}-{uuid.uuid4().hex[:8]}"


class Script:
    """A vdshost participant driven through its standard streams."""

    def __init__(self):
        self.process = subprocess.Popen([VDSHOST, "-"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.marks = 0

    def until_mark(self, *lines):
        self.marks += 1
        mark = f"mark-{self.marks}"
        for line in lines + ("wait 0", f"print {mark}"):
            self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        seen = []
        for line in self.process.stdout:
            if line.rstrip("\n") == mark:
                return seen
            seen.append(line.rstrip("\n"))
        raise AssertionError(f"vdshost ended before {mark}: {seen}")

    def value(self, name):
        (line,) = [l for l in self.until_mark(f"print v=@QUENDAR({name})") if l.startswith("v=")]
        return line[2:]

    def close(self):
        self.process.stdin.close()
        self.process.wait(LIMIT)


@pytest.fixture
def script():
    s = Script()
    yield s
    s.close()


def test_a_python_program_and_a_script_see_each_others_changes(script):
    name = unique("python")
    script.until_mark(f"QUENDAR CREATE,{name}", "QUENDAR SETVAR,colour,red")
    with quendar.Map(name) as m:
        assert m["colour"] == "red"
        (them,) = [p for p in m.participants() if p.handle != m.handle]
        assert them.pid == script.process.pid

        m["size"] = "large"
        assert "event: QUENDARCHANGED" in script.until_mark()
        assert script.value("size") == "large"

        script.until_mark("QUENDAR SETVAR,colour,blue")
        # Waited for as an event loop does, on the descriptor.
        with selectors.DefaultSelector() as selector:
            selector.register(m.fileno(), selectors.EVENT_READ)
            assert selector.select(LIMIT)
        assert list(m.changes(LIMIT)) == [quendar.Change("set", "colour", "blue", "red")]

        script.until_mark("QUENDAR CLOSE")
        (left,) = m.changes(LIMIT)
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
        assert list(other.changes(LIMIT)) == [quendar.Change("new", "colour", "blue")]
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
