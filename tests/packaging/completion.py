#!/usr/bin/python3
"""The bash completion of quendar and vdshost, run in bash against a real session:
completion.py QUENDAR_COMPLETION VDSHOST_COMPLETION QUENDAR VDSHOST. Two `quendar watch
--create` processes hold the maps it completes; everything lives in a temporary directory."""
import os
import subprocess
import sys
import tempfile
import time
import unittest

COMPLETION = QUENDAR = VDSHOST_COMPLETION = VDSHOST = None


def complete(script, words):
    """COMPREPLY after completing the last of WORDS with the function of SCRIPT, as bash would
    after a Tab (WORDS as COMP_WORDS: as typed, quotes and backslashes included)."""
    program = (
        'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n'
        'complete -p "$(basename "$1")" >/dev/null || exit 3\n'
        'function=$(complete -p "$(basename "$1")" | sed "s/.*-F \\([^ ]*\\).*/\\1/")\n'
        'COMP_WORDS[0]=$REAL; "$function"; printf "%s\\n" "${COMPREPLY[@]}"\n')
    real = QUENDAR if words[0] == "quendar" else VDSHOST
    out = subprocess.run(["bash", "-c", program, "bash", script, *words], check=True,
                         capture_output=True, text=True, timeout=60,
                         env={**os.environ, "REAL": real}).stdout
    return sorted(line for line in out.split("\n") if line)


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.session = os.path.join(cls.dir.name, "session")
        os.mkdir(cls.session, 0o700)
        os.environ["XDG_RUNTIME_DIR"] = cls.session
        cls.canary = os.path.join(cls.dir.name, "canary")
        maps = ["shop", "two words", f"$(touch {cls.canary})"]
        cls.holders = [subprocess.Popen([QUENDAR, "watch", "--create", "--", m],
                                        stdout=subprocess.DEVNULL) for m in maps]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            listed = subprocess.run([QUENDAR, "list"], capture_output=True, text=True).stdout
            if len(listed.splitlines()) == 1 + len(maps):
                break
            time.sleep(0.05)
        for name, value in [("colour", "red"), ("Size", "large")]:
            subprocess.run([QUENDAR, "set", "shop", name, value], check=True)
        subprocess.run([QUENDAR, "set", "two words", "a b", "1"], check=True)
        cls.file = os.path.join(cls.dir.name, "vars.txt")
        open(cls.file, "w").close()

    @classmethod
    def tearDownClass(cls):
        for holder in cls.holders:
            holder.terminate()
            holder.wait(timeout=30)
        cls.dir.cleanup()

    def test_quendar(self):
        help_text = subprocess.run([QUENDAR, "--help"], capture_output=True, text=True).stdout
        listed = help_text.split("commands:\n")[1].split("\n\n")[0].splitlines()
        commands = sorted(line.split()[0] for line in listed)
        maps = sorted(["shop", "two\\ words", f"\\$\\(touch\\ {self.canary}\\)"])
        cases = [
            (["quendar", ""], sorted(commands + ["--help", "--version"])),
            (["quendar", "wa"], ["watch"]),
            (["quendar", "watch", "--"], ["--create", "--create=", "--help", "--json"]),
            (["quendar", "set", "--cr"], ["--create", "--create="]),
            (["quendar", "dump", ""], maps),
            (["quendar", "who", "sh"], ["shop"]),
            (["quendar", "dump", "'two"], ["two words"]),
            (["quendar", "get", "shop", ""], ["Size", "colour"]),
            (["quendar", "get", "two\\ words", ""], ["a\\ b"]),
            (["quendar", "get", "shop", "colour", ""], []),
            # --create=SIZE arrives split at the =, as bash splits it
            (["quendar", "set", "--create", "=", "100", "shop", "S"], ["Size"]),
            (["quendar", "set", "--create", "=", ""], []),
            (["quendar", "unset", "--", "shop", "c"], ["colour"]),
            (["quendar", "bridge", "--redis", ""], []),
            (["quendar", "bridge", "--redis", "unix:/x", "s"], ["shop"]),
            (["quendar", "load", "shop", self.file[:-3]], [self.file]),
            (["quendar", "list", ""], []),
            (["quendar", "frobnicate", ""], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(COMPLETION, words), expected)
        self.assertFalse(os.path.exists(self.canary), "a map's name was run as a command")

    def test_vdshost(self):
        cases = [
            (["vdshost", "--ext"], ["--extension"]),
            (["vdshost", "--v"], ["--version"]),
            (["vdshost", "--extension", self.file[:-3]], [self.file]),
            (["vdshost", self.file[:-3]], [self.file]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(VDSHOST_COMPLETION, words), expected)


if __name__ == "__main__":
    COMPLETION, VDSHOST_COMPLETION, QUENDAR, VDSHOST = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
