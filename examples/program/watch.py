#!/usr/bin/python3
"""watch, in Python: joins a map (creating it if need be), sets a variable when asked, then prints
each change of the other participants as it arrives; with --count N it ends after N of them.

    watch.py [--count N] MAP [NAME VALUE]
"""
import sys

import quendar


def describe(c):
    if c.kind == "new":
        return f"new {c.name}={c.value}"
    if c.kind == "set":
        return f"set {c.name}={c.value} (was {c.old})"
    if c.kind == "removed":
        return f"removed {c.name} (was {c.old})"
    return f"{c.kind} {c.handle}"


def main(args):
    count = -1  # no end
    if len(args) > 2 and args[0] == "--count":
        count, args = int(args[1]), args[2:]
    if len(args) not in (1, 3):
        print("usage: watch.py [--count N] MAP [NAME VALUE]", file=sys.stderr)
        return 2
    try:
        with quendar.Map(args[0], create=4096) as shared:
            if len(args) == 3:
                shared[args[1]] = args[2]
            print("watching", args[0], flush=True)
            for change in shared.changes() if count != 0 else ():
                print(describe(change), flush=True)
                count -= 1
                if count == 0:
                    break
    except quendar.Error as e:
        print("watch.py:", e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
