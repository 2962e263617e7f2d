"""A vdshost participant driven through its standard streams, for the Python tests and the
examples' driver."""

import subprocess

LIMIT = 20  # seconds any one step may take


class Script:
    def __init__(self, vdshost):
        self.process = subprocess.Popen([vdshost, "-"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.marks = 0

    def run(self, *lines):
        """Runs the lines, then handles what has arrived; returns what the host printed."""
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
        """The script's @QUENDAR(name); None when it printed none."""
        found = [l for l in self.run(f"print v=@QUENDAR({name})") if l.startswith("v=")]
        return found[0][2:] if found else None

    def close(self):
        self.process.stdin.close()
        self.process.wait(LIMIT)
