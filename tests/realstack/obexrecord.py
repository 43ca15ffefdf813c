#!/usr/bin/python3
"""Records, side by side, what the embosser's OBEX server says on its bus and does to the files
of its receive directory, so that the suite can time a file's close against the transfer's end.
A process of its own: what the suite does meanwhile (a blocking call) delays no time stamp.

Usage: obexrecord.py BUS_ADDRESS DIR
One JSON object a line, "t" the CLOCK_MONOTONIC seconds (time.monotonic(), the same in every
process) at which it was read:
  {"ready": true, "connection": ":1.2"}              once it follows both
  {"owner": ":1.4"}                                  org.bluez.obex's owner, at each change
  {"signal": "InterfacesAdded", "path": P, "interfaces": {...}}      from that owner
  {"signal": "InterfacesRemoved", "path": P, "interfaces": [...]}
  {"signal": "PropertiesChanged", "path": P, "interface": I, "changed": {...}}
  {"file": "CLOSE_WRITE", "name": N, "size": S}      S the size read then (null if gone)
  {"file": "DELETE" | "MOVED_FROM" | "CREATE", "name": N}
"""

import ctypes
import json
import os
import struct
import sys
import time

import dbus
import dbus.bus
import dbus.mainloop.glib
from gi.repository import GLib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from obexserver import OBEX_NAME  # noqa: E402

IN_CLOSE_WRITE, IN_MOVED_FROM, IN_CREATE, IN_DELETE = 0x8, 0x40, 0x100, 0x200
FILE_EVENTS = {IN_CLOSE_WRITE: 'CLOSE_WRITE', IN_MOVED_FROM: 'MOVED_FROM', IN_CREATE: 'CREATE',
               IN_DELETE: 'DELETE'}
EVENT_HEADER = struct.Struct('iIII')


def emit(**record):
    print(json.dumps(dict(t=time.monotonic(), **record)), flush=True)


def plain(value):
    """A D-Bus value as JSON has it."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return int(value) if isinstance(value, int) else float(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return str(value)


def watch_files(directory):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0 or libc.inotify_add_watch(fd, directory.encode(), sum(FILE_EVENTS)) < 0:
        raise OSError(ctypes.get_errno(), f'inotify on {directory}')

    def read(source, condition):
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return True
        offset = 0
        while offset < len(data):
            _, mask, _, length = EVENT_HEADER.unpack_from(data, offset)
            offset += EVENT_HEADER.size
            name = data[offset:offset + length].rstrip(b'\0').decode(errors='replace')
            offset += length
            for bit, what in FILE_EVENTS.items():
                if mask & bit and what == 'CLOSE_WRITE':
                    try:
                        size = os.stat(os.path.join(directory, name)).st_size
                    except OSError:
                        size = None
                    emit(file=what, name=name, size=size)
                elif mask & bit:
                    emit(file=what, name=name)
        return True
    GLib.io_add_watch(fd, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN, read)


def follow_bus(address):
    bus = dbus.bus.BusConnection(address)

    def owner(name, old, new):
        emit(owner=str(new))

    def signal(*args, member=None, path=None, interface=None):
        if member in ('InterfacesAdded', 'InterfacesRemoved'):
            emit(signal=member, path=str(args[0]), interfaces=plain(args[1]))
        elif member == 'PropertiesChanged':
            emit(signal=member, path=str(path), interface=str(args[0]), changed=plain(args[1]))
    bus.add_signal_receiver(owner, 'NameOwnerChanged', 'org.freedesktop.DBus',
                            'org.freedesktop.DBus', '/org/freedesktop/DBus', arg0=OBEX_NAME)
    # dbus-python follows the name's owner itself: only its signals come here.
    bus.add_signal_receiver(signal, None, None, OBEX_NAME, None, member_keyword='member',
                            path_keyword='path', interface_keyword='interface')
    try:
        emit(owner=str(bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                         'org.freedesktop.DBus', 'GetNameOwner', 's', (OBEX_NAME,))))
    except dbus.exceptions.DBusException:
        emit(owner='')
    return bus


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    watch_files(sys.argv[2])
    bus = follow_bus(sys.argv[1])
    emit(ready=True, connection=bus.get_unique_name())
    GLib.MainLoop().run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
