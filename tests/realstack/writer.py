#!/usr/bin/python3
"""Writes documents into a directory exactly as the OBEX server writes a received file.

Each document: open(DIR/NAME, O_WRONLY|O_CREAT|O_TRUNC, 0600), a few writes of 2 to 20 KiB,
one close; no temporary name, no fsync. Sizes and bytes follow from SEED and the name, and
every byte is prepared before the open, so that nothing but the writes lies between the
open and the close.

Usage: writer.py DIR PREFIX COUNT SEED PAUSE_MS
Names are PREFIX-NNNN.pdf. After PAUSE_MS milliseconds after each close (0: none) comes the
next document: that is the shape of the load (documents arriving one by one), not a wait.
Prints "NAME SHA256" for each document once it is closed, then "last-close T" with T the
CLOCK_MONOTONIC seconds (time.monotonic(), the same in every process) of the last close.
"""

import hashlib
import os
import random
import sys
import time

WRITES = (2, 4)              # writes per document
WRITE_SIZE = (2048, 20480)   # bytes per write


def chunks(seed, name):
    rng = random.Random(f'{seed}/{name}')
    return [rng.randbytes(rng.randint(*WRITE_SIZE)) for _ in range(rng.randint(*WRITES))]


def main():
    directory, prefix, count, seed, pause_ms = sys.argv[1:6]
    pause = int(pause_ms) / 1000
    last_close = None
    for n in range(int(count)):
        name = f'{prefix}-{n:04d}.pdf'
        data = chunks(seed, name)
        digest = hashlib.sha256(b''.join(data)).hexdigest()
        fd = os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for chunk in data:
                view = memoryview(chunk)
                while view:
                    view = view[os.write(fd, view):]
        finally:
            os.close(fd)
            last_close = time.monotonic()
        print(name, digest, flush=True)
        if pause:
            time.sleep(pause)
    print('last-close', repr(last_close), flush=True)


if __name__ == '__main__':
    main()
