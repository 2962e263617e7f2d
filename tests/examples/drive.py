#!/usr/bin/python3
"""Runs one build of the example program (examples/program) beside a vdshost script on a map of
its own, and checks both sides: the example's variable reaches the script, and each of the
script's changes comes out of the example as one line. Prints the example's output.

    drive.py VDSHOST LABEL PROGRAM [ARGS...]
"""
import os
import subprocess
import sys

LIMIT = 20  # seconds for any one step


class Script:
    def __init__(self, vdshost):
        self.process = subprocess.Popen([vdshost, "-"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.marks = 0

    def run(self, *lines):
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
        raise SystemExit(f"vdshost ended before {mark}")

    def value(self, name):
        found = [l for l in self.run(f"print v=@QUENDAR({name})") if l.startswith("v=")]
        return found[0][2:] if found else None

    def close(self):
        self.process.stdin.close()
        self.process.wait(LIMIT)


def main(vdshost, label, program):
    name = f"example-{label}-{os.getpid()}"
    script = Script(vdshost)
    script.run(f"QUENDAR CREATE,{name}", "QUENDAR SETVAR,colour,red")
    example = subprocess.Popen(program + ["--count", "3", name, "from", label],
                               stdout=subprocess.PIPE, text=True, bufsize=1)
    output = [example.stdout.readline().rstrip("\n")]
    failures = []
    if output[0] != f"watching {name}":
        failures.append(f"first line {output[0]!r}")
    if script.value("from") != label:
        failures.append("the script does not see from=" + label)
    for command, expected in [("QUENDAR SETVAR,colour,blue", "set colour=blue (was red)"),
                              ("QUENDAR SETVAR,size,large", "new size=large"),
                              ("QUENDAR SETVAR,size,", "removed size (was large)")]:
        script.run(command)
        line = example.stdout.readline().rstrip("\n")
        output.append(line)
        if line != expected:
            failures.append(f"after {command}: {line!r}, not {expected!r}")
    status = example.wait(LIMIT)
    script.close()
    print("\n".join(output))
    if status != 0:
        failures.append(f"exit status {status}")
    for failure in failures:
        print("FAILED:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
