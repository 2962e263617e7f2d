"""A flat-cost cell's writer through python/quendar, as a Python program would make the change.

quendar_bench's flat-py-writer role starts it with the options of the cell and the offsets of the
fields it stamps in the run's shared file (the same CLOCK_MONOTONIC as the harness's): it creates
the map of --vars variables, counts itself ready, waits for its --readers, then sets seq --count
times (or until --budget-ms is spent), about 200 us apart, stamping before and after each set.
"""

import mmap
import os
import random
import struct
import sys
import time

import quendar


def now():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def value(seq, grow):
    return "%08d" % (seq % 100000000) + "f" * (29 if grow and seq % 2 else 28)


def main():
    args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
    variables = int(args["--vars"])
    readers = int(args["--readers"])
    middle = args["--middle"] == "1"
    fd = os.open(args["--shared"], os.O_RDWR)
    shared = mmap.mmap(fd, 0)
    stamp = lambda offset, index, t: struct.pack_into("<Q", shared, offset + 8 * index, t)
    word = lambda offset: struct.unpack_from("<I", shared, offset)[0]
    changing = variables // 2 if middle else variables - 1
    text = {}
    for i in range(variables):
        if i == changing:
            text["seq"] = value(0, False)
        else:
            text["v%07d" % i] = "%032d" % i
    with quendar.Map(args["--map"], create=int(args["--capacity"])) as m:
        m.update(text)
        # The readers start once the writer is ready, so nobody else writes this word now.
        struct.pack_into("<I", shared, int(args["--ready"]), word(int(args["--ready"])) + 1)
        deadline = time.monotonic() + 60
        while not (len(m.participants()) == readers + 1 and
                   word(int(args["--ready"])) == readers + 1):
            if time.monotonic() > deadline:
                return 3
            for _ in m.changes(0.002):
                pass
        sent, sent_end = int(args["--sent"]), int(args["--sent-end"])
        end = now() + int(args["--budget-ms"]) * 1000000
        pace = random.Random(88172645463325252)
        next_write = now()
        for seq in range(int(args["--count"])):
            if now() >= end:
                break
            for _ in m.changes(0):
                pass
            next_write += 150000 + pace.randrange(100000)
            while now() < next_write:
                time.sleep(max(0, next_write - now()) / 1e9)
            stamp(sent, seq, now())
            m["seq"] = value(seq, middle)
            stamp(sent_end, seq, now())
        time.sleep(0.05)  # the last write's announcement taken before leaving
    return 0


if __name__ == "__main__":
    sys.exit(main())
