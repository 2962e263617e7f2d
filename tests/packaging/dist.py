#!/usr/bin/python3
"""The two downloads, checked as their users get them: dist.py DIST_DIR WINE_PREFIX.
The zip is unpacked and its vdshost.exe and quendar.exe share a map under Wine (in the Wine
prefix WINE_PREFIX, made on first use); the .deb is extracted with dpkg-deb -x into a temporary
root, never installed, and its vdshost and quendar share a map, as do its Python module and
quendar; its maintainer scripts, run on that root, leave no byte code behind; no binary of it
carries a search path of its own; lintian finds no error and leaves no warning without the
reason of an override (the warnings are printed)."""
import glob
import os
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import versioninfo  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "..", "..", "scripts", "wine-run")
DIST = WINE_PREFIX = None
TIMEOUT = 120


def one(pattern):
    found = glob.glob(os.path.join(DIST, pattern))
    if len(found) != 1:
        raise AssertionError(f"{pattern} in {DIST}: {found}")
    return found[0]


class SharedMap:
    """A vdshost script on MAP that sets colour=red, waits for the next event and prints what
    it then sees; quendar in another process reads red, sets blue, and the script hears it."""

    SCRIPT = ("QUENDAR CREATE,{map}\r\n"
              "QUENDAR SETVAR,colour,red\r\n"
              "wait event,60\r\n"
              "print took @event() colour=@QUENDAR(colour)\r\n"
              "QUENDAR CLOSE\r\n")

    def __init__(self, test, vdshost, quendar, directory, env):
        self.test, self.vdshost, self.quendar, self.env = test, vdshost, quendar, env
        self.map = f"dist{os.getpid()}"
        self.script = os.path.join(directory, "script.txt")
        with open(self.script, "w", newline="") as file:
            file.write(self.SCRIPT.format(map=self.map))

    def run(self, while_waiting=None):
        """Runs both sides; WHILE_WAITING(pid) is called with vdshost's process while its
        script waits for the event."""
        with tempfile.TemporaryFile() as errors:
            self._run(while_waiting, errors)

    def _run(self, while_waiting, errors):
        host = subprocess.Popen([*self.vdshost, self.script], stdout=subprocess.PIPE,
                                stderr=errors, stdin=subprocess.DEVNULL, text=True, env=self.env)
        try:
            deadline = time.monotonic() + TIMEOUT
            while True:
                code, out, _ = versioninfo.run([*self.quendar, "get", self.map, "colour"],
                                               self.env)
                if out == "red\n":
                    break
                self.test.assertLess(time.monotonic(), deadline, "the script's map never had red")
                self.test.assertIsNone(host.poll(), "vdshost ended before quendar saw the map")
                time.sleep(0.2)
            if while_waiting:
                while_waiting(host.pid)
            code, _, err = versioninfo.run([*self.quendar, "set", self.map, "colour", "blue"],
                                           self.env)
            self.test.assertEqual(code, 0, err)
            out, _ = host.communicate(timeout=TIMEOUT)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        errors.seek(0)
        told = errors.read().decode(errors="replace")
        self.test.assertEqual(host.returncode, 0, told)
        self.test.assertEqual(out.replace("\r\n", "\n"),
                              "event: QUENDARCHANGED\ntook QUENDARCHANGED colour=blue\n", told)


class WindowsZip(unittest.TestCase):
    def test_zip_runs_under_wine(self):
        path = one("quendar-*-windows.zip")
        name = os.path.basename(path)[: -len(".zip")]
        with tempfile.TemporaryDirectory() as directory, zipfile.ZipFile(path) as archive:
            files = ["README-windows.txt", "quendar.dll", "quendar.exe", "vdshost.exe",
                     "api/include/quendar/quendar.h", "api/include/quendar/quendar.hpp"]
            files += [f"api/{arch}/{f}" for arch in ("x86", "x64")
                      for f in ("quendar_api.dll", "libquendar_api.dll.a")]
            self.assertEqual(sorted(n for n in archive.namelist() if not n.endswith("/")),
                             sorted(f"{name}/{f}" for f in files))
            archive.extractall(directory)
            folder = os.path.join(directory, name)
            with open(os.path.join(folder, "README-windows.txt"), "rb") as readme:
                lines = readme.read().split(b"\n")
            self.assertTrue(all(line.endswith(b"\r") for line in lines[:-1]), "not CR LF")

            wine = [WINE_RUN, "--prefix", WINE_PREFIX]
            code, out, err = versioninfo.run(
                [*wine, os.path.join(folder, "quendar.exe"), "--version"])
            self.assertEqual(code, 0, err)
            version = out.split()[1]
            self.assertEqual(name, f"quendar-{version}-windows")
            binaries = [os.path.join(folder, f) for f in files if f.endswith((".dll", ".exe"))]
            self.assertEqual([p for b in binaries for p in versioninfo.problems(b, version)], [])
            machines = {arch: pefile.PE(os.path.join(folder, "api", arch, "quendar_api.dll"),
                                        fast_load=True).FILE_HEADER.Machine
                        for arch in ("x86", "x64")}
            self.assertEqual(machines, {"x86": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
                                        "x64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]})

            # vdshost.exe finds quendar.dll beside itself.
            SharedMap(self, [*wine, os.path.join(folder, "vdshost.exe")],
                      [*wine, os.path.join(folder, "quendar.exe")], directory, None).run()


def one_in(root, pattern):
    found = glob.glob(os.path.join(root, pattern))
    if len(found) != 1:
        raise AssertionError(f"{pattern} in {root}: {found}")
    return found[0]


def extracted(directory):
    root = os.path.join(directory, "root")
    subprocess.run(["dpkg-deb", "-x", one("quendar_*.deb"), root], check=True)
    return root


def maintainer_script(name, root, *args):
    """Runs the package's maintainer script NAME as dpkg would for a package under ROOT."""
    script = subprocess.run(["dpkg-deb", "-I", one("quendar_*.deb"), name], check=True,
                            capture_output=True, text=True).stdout
    run = subprocess.run(["sh", "-c", script, name, *args], env={**os.environ, "DPKG_ROOT": root},
                         capture_output=True, text=True, timeout=TIMEOUT)
    if run.returncode != 0:
        raise AssertionError(f"{name} {' '.join(args)}: {run.stdout}{run.stderr}")


class DebianPackage(unittest.TestCase):
    def test_extracted_package_runs(self):
        path = one("quendar_*.deb")
        with tempfile.TemporaryDirectory() as directory:
            root = extracted(directory)
            session = os.path.join(directory, "session")
            os.mkdir(session, 0o700)
            env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
            env["XDG_RUNTIME_DIR"] = session
            # Extracted, not installed: the system's search path does not know the root's
            # library folder as it knows /usr's (the binaries carry no search path of their own).
            env["LD_LIBRARY_PATH"] = os.path.dirname(one_in(root, "usr/lib/*/libquendar.so.1"))

            vdshost = os.path.join(root, "usr", "bin", "vdshost")
            quendar = os.path.join(root, "usr", "bin", "quendar")
            version = subprocess.run(["dpkg-deb", "-f", path, "Version"], check=True,
                                     capture_output=True, text=True).stdout.strip()
            code, out, err = versioninfo.run([quendar, "--version"], env)
            self.assertEqual((code, out), (0, f"quendar {version}\n"), err)

            # While the script waits, what vdshost has loaded must come from the root.
            libraries = []

            def loaded(pid):
                with open(f"/proc/{pid}/maps") as maps:
                    libraries.extend(path for path in (line.split()[-1] for line in maps)
                                     if "quendar" in path and ".so" in path)

            SharedMap(self, [vdshost], [quendar], directory, env).run(loaded)
            self.assertTrue(libraries, "vdshost's libraries were not seen")
            outside = {lib for lib in libraries if not lib.startswith(root + "/")}
            self.assertEqual(outside, set(), "vdshost loaded these from outside the package")

            # The module lies where Debian's python3 looks, and finds the package's library.
            modules = os.path.join(root, "usr/lib/python3/dist-packages")
            program = ("import subprocess, sys, quendar\n"
                       "with quendar.Map(sys.argv[2], create=4096) as m:\n"
                       "    m['colour'] = 'green'\n"
                       "    get = [sys.argv[1], 'get', sys.argv[2], 'colour']\n"
                       "    print(subprocess.run(get, capture_output=True, text=True).stdout,"
                       " end='')\n")
            code, out, err = versioninfo.run(
                ["/usr/bin/python3", "-c", program, quendar, f"py{os.getpid()}"],
                {**env, "PYTHONPATH": modules})
            self.assertEqual((code, out), (0, "green\n"), err)
            # Its annotations count for a type checker only beside the marker.
            self.assertTrue(os.path.isfile(os.path.join(modules, "quendar", "py.typed")))

            for page in ("quendar.1.gz", "vdshost.1.gz"):
                self.assertTrue(os.path.isfile(os.path.join(root, "usr/share/man/man1", page)))
            for command in ("quendar", "vdshost"):
                self.assertTrue(os.path.isfile(
                    os.path.join(root, "usr/share/bash-completion/completions", command)))

    def test_removing_leaves_no_byte_code_of_the_module(self):
        with tempfile.TemporaryDirectory() as directory:
            root = extracted(directory)
            module = os.path.dirname(one_in(root, "usr/lib/python3/dist-packages/quendar/"
                                                  "__init__.py"))
            shipped = sorted(os.listdir(module))
            maintainer_script("postinst", root, "configure")
            self.assertTrue(glob.glob(os.path.join(module, "__pycache__", "__init__.*.pyc")))
            # An import as root writes byte code of its own where none was compiled yet.
            for pyc in glob.glob(os.path.join(module, "__pycache__", "_installed.*")):
                os.remove(pyc)
            env = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
            env = {**env, "PYTHONPATH": os.path.dirname(module),
                   "LD_LIBRARY_PATH": os.path.dirname(one_in(root, "usr/lib/*/libquendar.so.1"))}
            subprocess.run(["/usr/bin/python3", "-c", "import quendar._installed"], env=env,
                           check=True, timeout=TIMEOUT)
            self.assertTrue(glob.glob(os.path.join(module, "__pycache__", "_installed.*.pyc")))
            maintainer_script("prerm", root, "remove")
            self.assertEqual(sorted(os.listdir(module)), shipped)

    def test_no_binary_carries_a_search_path(self):
        with tempfile.TemporaryDirectory() as directory:
            root = extracted(directory)
            checked = 0
            for folder, _, files in os.walk(root):
                for name in files:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as file:
                        if os.path.islink(path) or file.read(4) != b"\x7fELF":
                            continue
                    dynamic = subprocess.run(["readelf", "-d", path], check=True,
                                             capture_output=True, text=True).stdout
                    self.assertNotIn("PATH", dynamic, os.path.relpath(path, root))
                    checked += 1
            self.assertGreaterEqual(checked, 5)  # quendar, vdshost, the extension, two libraries

    def test_package_recommends_the_completion_it_needs(self):
        recommends = subprocess.run(["dpkg-deb", "-f", one("quendar_*.deb"), "Recommends"],
                                    check=True, capture_output=True, text=True).stdout
        self.assertIn("bash-completion", recommends)

    def test_lintian_finds_no_error_and_every_warning_has_its_reason(self):
        path = one("quendar_*.deb")
        run = subprocess.run(["lintian", "--fail-on", "error", path], capture_output=True,
                             text=True, timeout=300)
        tags = [line for line in run.stdout.splitlines() if line[:2] in ("E:", "W:")]
        for line in tags:
            print(line)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(tags, [])
        # An override says why: a comment stands above each group of them.
        with tempfile.TemporaryDirectory() as directory:
            with open(one_in(extracted(directory), "usr/share/lintian/overrides/quendar")) as f:
                lines = f.read().splitlines()
        reason = False
        for line in lines:
            reason = line.startswith("#") or (reason and line != "")
            if line and not line.startswith("#"):
                self.assertTrue(reason, line)


if __name__ == "__main__":
    DIST, WINE_PREFIX = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1], verbosity=2)
