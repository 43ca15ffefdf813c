#!/usr/bin/python3
"""Writes documents into a directory exactly as the OBEX server writes a received file, and
with a bus address also says on that bus what the OBEX server says about each (obexserver.py).

Each document: open(DIR/NAME, O_WRONLY|O_CREAT|O_TRUNC, 0600), a few writes of 2 to 20 KiB,
one close; no temporary name, no fsync. Sizes and bytes follow from SEED and the name, and
every byte is prepared before the open, so that nothing but the writes lies between the open
and the close (with a bus, also the server's word and the gaps of a link, below).

Usage: writer.py DIR PREFIX COUNT SEED PAUSE_MS [OBEX_BUS_ADDRESS]
Names are PREFIX-NNNN.pdf. After PAUSE_MS milliseconds after each close (0: none) comes the
next document: that is the shape of the load (documents arriving one by one), not a wait.
Prints "NAME SHA256" for each document once it is closed, then "last-close T" with T the
CLOCK_MONOTONIC seconds (time.monotonic(), the same in every process) of the last close.

With OBEX_BUS_ADDRESS it owns org.bluez.obex there from its start, and writes the documents
once a line comes on its standard input; it then goes on serving until it is ended. Per
document: "begin NAME" when its transfer appears (before the open); the file's Size and
"active" once the first write is done; the writes 5 ms apart (WRITE_GAP); "NAME SHA256" at the
close; 4 to 14 ms later "complete NAME", then the transfer's "complete" on the bus. The next document comes PAUSE_MS after the
close, or after that "complete" if it is later (one push after the other).
"""

import hashlib
import os
import random
import sys
import time

WRITES = (2, 4)              # writes per document
WRITE_SIZE = (2048, 20480)   # bytes per write
# From a received file's close to the OBEX server's "complete" (measured in the VM), seconds.
CLOSE_TO_COMPLETE = (0.004, 0.014)
# With the server's word, between one write and the next: the chunks come from the link one by
# one, so that a power cut can come while a transfer is in progress, its file open. Seconds.
WRITE_GAP = 0.005


def chunks(seed, name):
    rng = random.Random(f'{seed}/{name}')
    return [rng.randbytes(rng.randint(*WRITE_SIZE)) for _ in range(rng.randint(*WRITES))]


def write_all(fd, chunk):
    view = memoryview(chunk)
    while view:
        view = view[os.write(fd, view):]


def say(*words):
    print(*words, flush=True)


def write_plain(directory, prefix, count, seed, pause):
    last_close = None
    for n in range(count):
        name = f'{prefix}-{n:04d}.pdf'
        data = chunks(seed, name)
        digest = hashlib.sha256(b''.join(data)).hexdigest()
        fd = os.open(os.path.join(directory, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            for chunk in data:
                write_all(fd, chunk)
        finally:
            os.close(fd)
            last_close = time.monotonic()
        say(name, digest)
        if pause:
            time.sleep(pause)
    say('last-close', repr(last_close))


def received(server, directory, prefix, count, seed, pause):
    """The documents with the server's word, one step at a time: yields how long (seconds) the
    main loop runs before the next step."""
    rng = random.Random(f'{seed}/timing')
    last_close = None
    for n in range(count):
        name = f'{prefix}-{n:04d}.pdf'
        path = os.path.join(directory, name)
        data = chunks(seed, name)
        digest = hashlib.sha256(b''.join(data)).hexdigest()
        size = sum(map(len, data))
        transfer = server.begin()
        say('begin', name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            write_all(fd, data[0])
            server.activate(transfer, name, path, size, len(data[0]))
            for k, chunk in enumerate(data[1:], 1):
                yield WRITE_GAP
                write_all(fd, chunk)
                if k == 1 and len(data) > 2:   # a progress tick now and then
                    server.progress(transfer, sum(map(len, data[:2])))
        finally:
            os.close(fd)
            last_close = time.monotonic()
        say(name, digest)
        delay = rng.uniform(*CLOSE_TO_COMPLETE)
        yield delay
        # Said on the results share before the bus: the sender has been told once this line
        # is out, and no service can have acted on a "complete" that this line does not show.
        say('complete', name)
        server.end(transfer, 'complete')
        yield max(0.0, pause - delay)
    say('last-close', repr(last_close))


def serve(directory, prefix, count, seed, pause, address):
    import dbus
    import dbus.bus
    import dbus.mainloop.glib
    from gi.repository import GLib

    import obexserver
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    server = obexserver.Server(bus, directory, seed)
    steps = received(server, directory, prefix, count, seed, pause)

    def step():
        try:
            delay = next(steps)
        except StopIteration:
            return False
        obexserver.later(delay, step)
        return False

    def start(fd, condition):
        if os.read(fd, 4096):
            GLib.idle_add(step)
        else:
            loop.quit()   # whoever started it is gone
        return False
    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IOCondition.IN | GLib.IOCondition.HUP, start)
    loop.run()


def main():
    if len(sys.argv) not in (6, 7):
        print(__doc__, file=sys.stderr)
        return 2
    directory, prefix, count, seed, pause_ms = sys.argv[1:6]
    if len(sys.argv) == 7:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        serve(directory, prefix, int(count), seed, int(pause_ms) / 1000, sys.argv[6])
    else:
        write_plain(directory, prefix, int(count), seed, int(pause_ms) / 1000)
    return 0


if __name__ == '__main__':
    sys.exit(main())
