"""The OBEX server's word on its session bus, played for files that writer.py writes, so that the
service has a transfer to follow for each of them where no real obexd receives (the power cuts).

It says what the embosser's obexd 5.66 said in the VM (../../../shared/obex-records), in that
order and with those types: "/" is an ObjectManager holding "/org/bluez/obex" (AgentManager1,
Client1) from the start; per received file, the session appears (Session1: Source, Destination,
Root), then its transfer (Transfer1: Status "queued", Session, Transferred 0, and no Name,
Filename or Size); once the file is open and its first chunk written, {Size, Status "active",
Transferred}; now and then {Transferred}; at the end {Transferred 0, Status "complete"} (after
the close) or {Status "error"}; the transfer is removed 70 to 90 ms after its end and its
session 1 to 2 ms after that. A GetAll or Get of a transfer that comes while it is active is
answered 0.5 to 1.65 s late (obexd answers between its progress ticks), with Name, Filename and
Size only if it is still active by then; every other is answered at once, without them.
"""

import random

import dbus
import dbus.service
from gi.repository import GLib

OBEX_NAME = 'org.bluez.obex'
OBEX_PATH = '/org/bluez/obex'
SESSION_IFACE = 'org.bluez.obex.Session1'
TRANSFER_IFACE = 'org.bluez.obex.Transfer1'
OBJECT_MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'
INTROSPECTABLE_IFACE = 'org.freedesktop.DBus.Introspectable'

# btvirt's addresses: the embosser's adapter (hci0) and the phone's (hci1).
EMBOSSER_ADDRESS = '00:AA:01:00:00:00'
PHONE_ADDRESS = '00:AA:01:01:00:01'
# How obexd's answers and removals lag, in seconds (measured in the VM).
LATE_ANSWER = (0.5, 1.65)
REMOVED_AFTER_END = (0.070, 0.090)
SESSION_AFTER_TRANSFER = (0.001, 0.002)


def later(seconds, callback, *args):
    """callback(*args) once, seconds from now, on the main loop."""
    def fire():
        callback(*args)
        return False
    GLib.timeout_add(max(0, round(seconds * 1000)), fire)


class Manager(dbus.service.Object):
    """"/": the ObjectManager of everything the server holds."""

    def __init__(self, bus):
        super().__init__(bus, '/')
        self.objects = {}

    @dbus.service.method(OBJECT_MANAGER_IFACE, out_signature='a{oa{sa{sv}}}')
    def GetManagedObjects(self):
        return {path: obj.interfaces() for path, obj in self.objects.items()}

    @dbus.service.signal(OBJECT_MANAGER_IFACE, signature='oa{sa{sv}}')
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER_IFACE, signature='oas')
    def InterfacesRemoved(self, path, interfaces):
        pass

    def add(self, obj):
        self.objects[obj.path] = obj
        self.InterfacesAdded(obj.path, obj.interfaces())

    def remove(self, obj):
        del self.objects[obj.path]
        self.InterfacesRemoved(obj.path, [PROPERTIES_IFACE, INTROSPECTABLE_IFACE, obj.iface])
        obj.remove_from_connection()


class Exported(dbus.service.Object):
    """One object of the server: its interface's properties, read through Properties."""

    iface = None

    def __init__(self, bus, path, props):
        super().__init__(bus, path)
        self.path = path
        self.props = props

    def interfaces(self):
        return {INTROSPECTABLE_IFACE: {}, self.iface: dbus.Dictionary(self.props, signature='sv'),
                PROPERTIES_IFACE: {}}

    def readable(self):
        """The properties a read gets now."""
        return dbus.Dictionary(self.props, signature='sv')

    def answer_delay(self):
        return 0.0

    @dbus.service.method(PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}',
                         async_callbacks=('reply', 'error'))
    def GetAll(self, interface, reply, error):
        if interface != self.iface:
            reply(dbus.Dictionary({}, signature='sv'))
            return
        later(self.answer_delay(), lambda: reply(self.readable()))

    @dbus.service.method(PROPERTIES_IFACE, in_signature='ss', out_signature='v',
                         async_callbacks=('reply', 'error'))
    def Get(self, interface, name, reply, error):
        def answer():
            props = self.readable() if interface == self.iface else {}
            if name in props:
                reply(props[name])
            else:
                error(dbus.exceptions.DBusException(
                    f'No such property {name!r}', name='org.freedesktop.DBus.Error.InvalidArgs'))
        later(self.answer_delay(), answer)

    @dbus.service.signal(PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def change(self, **changed):
        """Sets properties and says so, in the order given."""
        self.props.update(changed)
        self.PropertiesChanged(self.iface, dbus.Dictionary(changed, signature='sv'),
                               dbus.Array([], signature='s'))


class Client(dbus.service.Object):
    """"/org/bluez/obex", there from the server's start (its own interfaces are not played)."""

    def __init__(self, bus):
        super().__init__(bus, OBEX_PATH)
        self.path = OBEX_PATH

    def interfaces(self):
        return {INTROSPECTABLE_IFACE: {}, 'org.bluez.obex.AgentManager1': {},
                'org.bluez.obex.Client1': {}}


class Session(Exported):
    iface = SESSION_IFACE


class Transfer(Exported):
    iface = TRANSFER_IFACE

    def __init__(self, bus, path, session, rng):
        super().__init__(bus, path, {'Status': dbus.String('queued'), 'Session': session,
                                     'Transferred': dbus.UInt64(0)})
        self.rng = rng
        self.named = {}   # Name, Filename, Size: read only while active

    def readable(self):
        props = dict(self.props)
        props.pop('Size', None)
        if self.props['Status'] == 'active':
            props.update(self.named)
        return dbus.Dictionary(props, signature='sv')

    def answer_delay(self):
        return self.rng.uniform(*LATE_ANSWER) if self.props['Status'] == 'active' else 0.0


class Server:
    """Owns org.bluez.obex on bus; each received file is a session of its own with one transfer
    (a phone's push), and sessions may overlap (two phones)."""

    def __init__(self, bus, root, seed=0):
        self.bus = bus
        self.root = root
        self.rng = random.Random(f'obexserver/{seed}')
        self.sessions = self.transfers = 0
        self.manager = Manager(bus)
        self.name = dbus.service.BusName(OBEX_NAME, bus, do_not_queue=True)
        self.manager.add(Client(bus))

    def begin(self):
        """A new session carrying one new transfer, "queued"; returns the transfer."""
        session_path = f'{OBEX_PATH}/server/session{self.sessions + 1}'
        self.sessions += 1
        session = Session(self.bus, session_path, {
            'Source': dbus.String(EMBOSSER_ADDRESS), 'Destination': dbus.String(PHONE_ADDRESS),
            'Root': dbus.String(self.root)})
        self.manager.add(session)
        transfer = Transfer(self.bus, f'{session_path}/transfer{self.transfers}',
                            dbus.ObjectPath(session_path), self.rng)
        self.transfers += 1
        transfer.session = session
        self.manager.add(transfer)
        return transfer

    def activate(self, transfer, name, filename, size, transferred):
        """The file is open and its first chunk written."""
        transfer.named = {'Name': dbus.String(name), 'Filename': dbus.String(filename),
                          'Size': dbus.UInt64(size)}
        transfer.change(Size=dbus.UInt64(size), Status=dbus.String('active'),
                        Transferred=dbus.UInt64(transferred))

    def progress(self, transfer, transferred):
        transfer.change(Transferred=dbus.UInt64(transferred))

    def end(self, transfer, status):
        """The transfer's verdict ("complete" after the close, or "error"); its object and its
        session's go a little later, as obexd's do. The message is out on the bus on return."""
        if status == 'complete':
            transfer.change(Transferred=dbus.UInt64(0), Status=dbus.String('complete'))
        else:
            transfer.change(Status=dbus.String(status))
        self.bus.flush()

        def remove():
            self.manager.remove(transfer)
            later(self.rng.uniform(*SESSION_AFTER_TRANSFER), self.manager.remove, transfer.session)
        later(self.rng.uniform(*REMOVED_AFTER_END), remove)
