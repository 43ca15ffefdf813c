#!/usr/bin/python3
'''Fake OBEX server for the end-to-end tests: the embosser's obexd as the service sees it.

A process of its own on the OBEX server's bus (a private dbus-daemon of type session, the
service's DBUS_SESSION_BUS_ADDRESS), so that a test can kill it for real. It owns
"org.bluez.obex", serves org.freedesktop.DBus.ObjectManager at "/" and the server sessions
and transfers of incoming Object Pushes, and writes each received file into the receive
directory. Nothing happens by itself: a test steers every step over the control interface
org.bluez.obex.Mock at "/" (harness/obex.py is its client), and each step's file work and
signals are done when its call returns.

Usage: fake_obex.py RECEIVE_DIR [--getall-delay SECONDS | --getall-delay next-step]
(DBUS_SESSION_BUS_ADDRESS names the bus).

What the real obexd 5.66 does, and how the fake follows it
------------------------------------------------------------
Recorded in the real-stack VM (tests/e2e/obex_records/, which test_harness_selfcheck.py
replays through this fake and compares message by message):

- It takes "org.bluez.obex" (RequestName, do not queue), then announces /org/bluez/obex
  (AgentManager1, Client1) with InterfacesAdded on "/". So does the fake, at start.
- Each incoming push: InterfacesAdded of /org/bluez/obex/server/sessionN with Session1
  {Source, Destination, Root}, then of .../sessionN/transferM with Transfer1 {Status
  "queued", Session (o), Transferred (t) 0}: no Name, Filename or Size. Sessions count from
  1, transfers from 0, both over the whole life of the process (a restarted server starts
  again at session1/transfer0). Each interface map lists Introspectable, the interface and
  Properties, in that order, and InterfacesRemoved lists Properties, Introspectable and the
  interface. AddSession and AddTransfer.
- Then the file is created and opened, open(O_WRONLY|O_CREAT|O_TRUNC, 0600): a file of
  the same name is truncated in place. Create.
- Then PropertiesChanged {Size (t) the sender's declared length, Status "active",
  Transferred (t) the first chunk}; the fake writes that chunk first. Activate. Without a
  declared length the fake leaves Size out (not recorded: Transfer1's documentation says
  the property is then not present).
- It writes the data as it comes, in several writes (Write), and says PropertiesChanged
  {Transferred} now and then, not for every write (Progress: written up to there, then
  the signal).
- One close, no fsync. Close. Killed (SIGKILL), the kernel closes it.
- Whole: PropertiesChanged {Transferred 0, Status "complete"}; the close came 4 to 14 ms
  before it, every time (the fake takes either order). Complete.
- Ended early (the sender's ABORT, a cut link, or a DISCONNECT inside the PUT):
  PropertiesChanged {Status "error"} or {Transferred 0, Status "error"} (both forms came
  for each kind). Fail. The partial file of an ABORT or a cut link is deleted 3 to 10 ms
  after its close (Delete, which like obexd finds nothing to do when the file is gone
  already); that of a DISCONNECT is kept.
- Then InterfacesRemoved of the transfer (RemoveTransfer), and when the sender's session
  ends, of the session (RemoveSession). A session carries its transfers one at a time.
- Properties.GetAll (and Get) of an active transfer is answered late, 0.5 to 1.65 s
  (obexd answers between its progress ticks), with Name, Size and Filename only if it is
  answered while still active, and without them once complete. The fake holds such a call
  until the transfer's next signal and answers just after it, or after --getall-delay
  seconds (1.0 by default) if no step comes first; "next-step" waits for the step only.
  A call while queued, or once ended, is answered at once.
- Not recorded, and answered at once: GetManagedObjects (each object with what GetAll
  would answer now), Introspect, and the calls of Session1's properties.

Every call that another connection makes on the OBEX objects is announced with the
control interface's signal Called(sender, path, interface, member) once it is answered
(or held), so a test can wait for the service's GetManagedObjects and check that the
service only reads. The server's own methods (Transfer1.Cancel and the like) answer
org.bluez.obex.Error.NotAuthorized, as obexd does to anyone but the transfer's owner.
'''

import argparse
import os
import signal
import sys
import time

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

from busnames import OBEX_NAME, OBEX_SESSION_IFACE as SESSION_IFACE, OBEX_TRANSFER_IFACE as TRANSFER_IFACE

MANAGER_PATH = '/org/bluez/obex'
SERVER_PATH = '/org/bluez/obex/server'
MOCK_IFACE = 'org.bluez.obex.Mock'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'
INTROSPECTABLE_IFACE = 'org.freedesktop.DBus.Introspectable'
OBJECT_MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'
DO_NOT_QUEUE = 4
# Up to this many bytes per write: a received OBEX packet at a time.
WRITE_CHUNK = 32 << 10

INTERFACE_XML = {
    OBJECT_MANAGER_IFACE: '''  <interface name="org.freedesktop.DBus.ObjectManager">
    <method name="GetManagedObjects"><arg name="objects" type="a{oa{sa{sv}}}" direction="out"/></method>
    <signal name="InterfacesAdded"><arg name="object" type="o"/><arg name="interfaces" type="a{sa{sv}}"/></signal>
    <signal name="InterfacesRemoved"><arg name="object" type="o"/><arg name="interfaces" type="as"/></signal>
  </interface>
''',
    INTROSPECTABLE_IFACE: '''  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
''',
    PROPERTIES_IFACE: '''  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="out"/></method>
    <method name="Set"><arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/><arg name="value" type="v" direction="in"/></method>
    <method name="GetAll"><arg name="interface" type="s" direction="in"/><arg name="properties" type="a{sv}" direction="out"/></method>
    <signal name="PropertiesChanged"><arg name="interface" type="s"/><arg name="changed_properties" type="a{sv}"/><arg name="invalidated_properties" type="as"/></signal>
  </interface>
''',
    'org.bluez.obex.AgentManager1': '''  <interface name="org.bluez.obex.AgentManager1">
    <method name="RegisterAgent"><arg name="agent" type="o" direction="in"/></method>
    <method name="UnregisterAgent"><arg name="agent" type="o" direction="in"/></method>
  </interface>
''',
    'org.bluez.obex.Client1': '''  <interface name="org.bluez.obex.Client1">
    <method name="CreateSession"><arg name="destination" type="s" direction="in"/><arg name="args" type="a{sv}" direction="in"/><arg name="session" type="o" direction="out"/></method>
    <method name="RemoveSession"><arg name="session" type="o" direction="in"/></method>
  </interface>
''',
    SESSION_IFACE: '''  <interface name="org.bluez.obex.Session1">
    <method name="GetCapabilities"><arg name="capabilities" type="s" direction="out"/></method>
    <property name="Source" type="s" access="read"/>
    <property name="Destination" type="s" access="read"/>
    <property name="Channel" type="y" access="read"/>
    <property name="Target" type="s" access="read"/>
    <property name="Root" type="s" access="read"/>
  </interface>
''',
    TRANSFER_IFACE: '''  <interface name="org.bluez.obex.Transfer1">
    <method name="Cancel"/>
    <method name="Suspend"/>
    <method name="Resume"/>
    <property name="Status" type="s" access="read"/>
    <property name="Session" type="o" access="read"/>
    <property name="Name" type="s" access="read"/>
    <property name="Type" type="s" access="read"/>
    <property name="Time" type="t" access="read"/>
    <property name="Size" type="t" access="read"/>
    <property name="Transferred" type="t" access="read"/>
    <property name="Filename" type="s" access="read"/>
  </interface>
''',
}


def log(*words):
    print(f'{time.monotonic():.6f}', *words, file=sys.stderr, flush=True)


class Failed(Exception):
    '''A control call the fake refuses (a step out of order): the test made a mistake.'''


class Session:
    def __init__(self, path, source, destination, root):
        self.path = path
        self.source = source
        self.destination = destination
        self.root = root
        self.transfers = []

    interface = SESSION_IFACE

    def properties(self):
        return dbus.Dictionary({'Source': dbus.String(self.source), 'Destination': dbus.String(self.destination),
                                'Root': dbus.String(self.root)}, signature='sv')


class Transfer:
    def __init__(self, path, session, name, host_path, source_path, size):
        self.path = path
        self.session = session
        self.name = name
        self.host_path = host_path
        self.source_path = source_path
        self.size = size            # None: no length declared
        self.status = 'queued'
        self.transferred = 0        # the property, as last announced
        self.written = 0            # bytes written into the file
        self.fd = None
        self.created = False
        self.held = []              # (message, GLib source id) of property calls held while active

    interface = TRANSFER_IFACE

    def properties(self):
        props = dbus.Dictionary({'Status': dbus.String(self.status), 'Session': dbus.ObjectPath(self.session.path)},
                                signature='sv')
        if self.status == 'active':
            props['Name'] = dbus.String(self.name)
            if self.size is not None:
                props['Size'] = dbus.UInt64(self.size)
            props['Filename'] = dbus.String(os.path.join(self.session.root, self.name))
        props['Transferred'] = dbus.UInt64(self.transferred)
        return props


class Server:
    def __init__(self, conn, receive_dir, getall_delay):
        self.conn = conn
        self.receive_dir = receive_dir
        self.getall_delay = getall_delay
        self.objects = {}           # path -> Session or Transfer, in the order they came
        self.next_session = 1
        self.next_transfer = 0
        self.control = {
            'AddSession': self.add_session, 'RemoveSession': self.remove_session,
            'AddTransfer': self.add_transfer, 'Create': self.create, 'Activate': self.activate,
            'Write': self.write, 'Progress': self.progress, 'Close': self.close, 'Complete': self.complete, 'Fail': self.fail,
            'Delete': self.delete, 'RemoveTransfer': self.remove_transfer, 'Objects': self.list_objects,
        }
        conn.add_message_filter(self.dispatch)

    # the bus face ---------------------------------------------------------

    def send_signal(self, path, interface, member, signature, *args):
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(*args, signature=signature)
        self.conn.send_message(message)

    def reply(self, call, signature='', *values):
        answer = dbus.lowlevel.MethodReturnMessage(call)
        if signature:
            answer.append(*values, signature=signature)
        self.conn.send_message(answer)

    def error(self, call, name, text):
        self.conn.send_message(dbus.lowlevel.ErrorMessage(call, name, text))

    def interfaces(self, path):
        '''{interface: properties} of an object, in the order obexd announces them.'''
        if path == MANAGER_PATH:
            return dbus.Dictionary({INTROSPECTABLE_IFACE: {}, 'org.bluez.obex.AgentManager1': {},
                                    'org.bluez.obex.Client1': {}}, signature='sa{sv}')
        obj = self.objects[path]
        return dbus.Dictionary({INTROSPECTABLE_IFACE: dbus.Dictionary({}, signature='sv'),
                                obj.interface: obj.properties(),
                                PROPERTIES_IFACE: dbus.Dictionary({}, signature='sv')}, signature='sa{sv}')

    def interfaces_added(self, path):
        self.send_signal('/', OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', dbus.ObjectPath(path),
                         self.interfaces(path))

    def interfaces_removed(self, obj):
        self.send_signal('/', OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', dbus.ObjectPath(obj.path),
                         dbus.Array([PROPERTIES_IFACE, INTROSPECTABLE_IFACE, obj.interface], signature='s'))

    def properties_changed(self, transfer, changes):
        self.send_signal(transfer.path, PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', TRANSFER_IFACE,
                         dbus.Dictionary(changes, signature='sv'), dbus.Array([], signature='s'))
        self.answer_held(transfer)

    def dispatch(self, conn, message):
        if not isinstance(message, dbus.lowlevel.MethodCallMessage):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        interface, member, path = message.get_interface(), message.get_member(), message.get_path()
        if interface == MOCK_IFACE:
            self.run_control(message, member)
        else:
            self.serve(message, path, interface, member)
            self.send_signal('/', MOCK_IFACE, 'Called', 'ssss', message.get_sender(), path, interface or '', member)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def serve(self, message, path, interface, member):
        log('call', message.get_sender(), path, interface, member, *message.get_args_list())
        known = path in ('/', MANAGER_PATH) or path in self.objects
        if interface in (None, INTROSPECTABLE_IFACE) and member == 'Introspect':
            self.reply(message, 's', self.introspect(path))
        elif not known:
            self.error(message, 'org.freedesktop.DBus.Error.UnknownObject', f'Unknown object {path}')
        elif path == '/' and member == 'GetManagedObjects' and interface in (None, OBJECT_MANAGER_IFACE):
            objects = dbus.Dictionary({dbus.ObjectPath(MANAGER_PATH): self.interfaces(MANAGER_PATH)},
                                      signature='oa{sa{sv}}')
            for p in self.objects:
                objects[dbus.ObjectPath(p)] = self.interfaces(p)
            self.reply(message, 'a{oa{sa{sv}}}', objects)
        elif interface == PROPERTIES_IFACE and member in ('Get', 'GetAll') and path in self.objects:
            obj = self.objects[path]
            if isinstance(obj, Transfer) and obj.status == 'active':
                self.hold(obj, message)
            else:
                self.answer_properties(obj, message)
        elif interface == TRANSFER_IFACE and path in self.objects:
            self.error(message, 'org.bluez.obex.Error.NotAuthorized', 'Not Authorized')
        else:
            self.error(message, 'org.freedesktop.DBus.Error.UnknownMethod',
                       f'Method {member} on interface {interface} of {path} does not exist')

    def answer_properties(self, obj, message):
        args = message.get_args_list()
        props = obj.properties()
        if not args or args[0] != obj.interface:
            self.error(message, 'org.freedesktop.DBus.Error.InvalidArgs', 'No such interface')
        elif message.get_member() == 'GetAll':
            self.reply(message, 'a{sv}', props)
        elif len(args) < 2 or args[1] not in props:
            self.error(message, 'org.freedesktop.DBus.Error.InvalidArgs', 'No such property')
        else:
            self.reply(message, 'v', props[args[1]])

    def hold(self, transfer, message):
        log('held', message.get_member(), transfer.path)
        source = None
        if self.getall_delay is not None:
            source = GLib.timeout_add(int(self.getall_delay * 1000), self.answer_late, transfer, message)
        transfer.held.append((message, source))

    def answer_late(self, transfer, message):
        for i, (held, _source) in enumerate(transfer.held):
            if held is message:
                del transfer.held[i]
                self.answer_properties(transfer, message)
                break
        return False

    def answer_held(self, transfer):
        held, transfer.held = transfer.held, []
        for message, source in held:
            if source is not None:
                GLib.source_remove(source)
            self.answer_properties(transfer, message)

    def introspect(self, path):
        if path in self.objects:
            names = list(self.interfaces(path))
        elif path == MANAGER_PATH:
            names = list(self.interfaces(path))
        elif path == '/':
            names = [INTROSPECTABLE_IFACE, OBJECT_MANAGER_IFACE]
        else:
            names = [INTROSPECTABLE_IFACE]
        prefix = path.rstrip('/') + '/'
        children = sorted({p[len(prefix):].split('/')[0] for p in [MANAGER_PATH, *self.objects]
                           if p.startswith(prefix)})
        parts = ['<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"\n'
                 ' "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">\n<node>\n']
        parts += [INTERFACE_XML[n] for n in names]
        parts += [f'  <node name="{c}"/>\n' for c in children]
        parts.append('</node>\n')
        return ''.join(parts)

    # the control interface -------------------------------------------------

    def run_control(self, message, member):
        handler = self.control.get(member)
        if handler is None:
            self.error(message, 'org.freedesktop.DBus.Error.UnknownMethod', f'no control method {member}')
            return
        args = message.get_args_list()
        log('step', member, *args)
        try:
            signature, value = handler(*args)
        except (Failed, OSError, KeyError, TypeError) as e:
            log('refused', member, repr(e))
            self.error(message, 'org.bluez.obex.Mock.Failed', f'{member}: {e}')
            return
        self.reply(message, signature, value)

    def transfer(self, path, status=None):
        transfer = self.objects[str(path)]
        if not isinstance(transfer, Transfer):
            raise Failed(f'{path} is no transfer')
        if status is not None and transfer.status not in status:
            raise Failed(f'{path} is {transfer.status}, not {"/".join(status)}')
        return transfer

    def add_session(self, destination, source, root):
        path = f'{SERVER_PATH}/session{self.next_session}'
        self.next_session += 1
        self.objects[path] = Session(path, str(source), str(destination), str(root))
        self.interfaces_added(path)
        return 'o', dbus.ObjectPath(path)

    def remove_session(self, path):
        session = self.objects[str(path)]
        if not isinstance(session, Session) or session.transfers:
            raise Failed(f'{path} is no session, or still has transfers')
        del self.objects[session.path]
        self.interfaces_removed(session)
        return 'd', time.monotonic()

    def add_transfer(self, session_path, name, source_path, size, declared):
        session = self.objects[str(session_path)]
        if any(t.status in ('queued', 'active') for t in session.transfers):
            raise Failed(f'{session_path} has a transfer under way: one at a time')
        path = f'{session.path}/transfer{self.next_transfer}'
        self.next_transfer += 1
        transfer = Transfer(path, session, str(name), os.path.join(self.receive_dir, str(name)), str(source_path),
                            int(size) if declared else None)
        session.transfers.append(transfer)
        self.objects[path] = transfer
        self.interfaces_added(path)
        return 'o', dbus.ObjectPath(path)

    def create(self, path):
        transfer = self.transfer(path, ('queued',))
        if transfer.created:
            raise Failed(f'{path}: created already')
        transfer.fd = os.open(transfer.host_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        transfer.created = True
        return 'b', True

    def write_upto(self, transfer, upto):
        if transfer.fd is None:
            raise Failed(f'{transfer.path}: the file is not open')
        with open(transfer.source_path, 'rb') as source:
            source.seek(transfer.written)
            while transfer.written < upto:
                chunk = source.read(min(WRITE_CHUNK, upto - transfer.written))
                if not chunk:
                    raise Failed(f'{transfer.path}: the data ends at {transfer.written}, not {upto}')
                os.write(transfer.fd, chunk)
                transfer.written += len(chunk)

    def activate(self, path, first):
        transfer = self.transfer(path, ('queued',))
        self.write_upto(transfer, int(first))
        transfer.status = 'active'
        transfer.transferred = transfer.written
        changes = {'Size': dbus.UInt64(transfer.size)} if transfer.size is not None else {}
        changes.update(Status=dbus.String('active'), Transferred=dbus.UInt64(transfer.transferred))
        stamp = time.monotonic()
        self.properties_changed(transfer, changes)
        return 'd', stamp

    def write(self, path, upto):
        self.write_upto(self.transfer(path, ('active',)), int(upto))
        return 'd', time.monotonic()

    def progress(self, path, upto):
        transfer = self.transfer(path, ('active',))
        self.write_upto(transfer, int(upto))
        transfer.transferred = transfer.written
        stamp = time.monotonic()
        self.properties_changed(transfer, {'Transferred': dbus.UInt64(transfer.transferred)})
        return 'd', stamp

    def close(self, path):
        transfer = self.transfer(path)
        if transfer.fd is None:
            raise Failed(f'{path}: the file is not open')
        os.close(transfer.fd)
        transfer.fd = None
        return 'd', time.monotonic()

    def complete(self, path):
        transfer = self.transfer(path, ('active',))
        transfer.status = 'complete'
        transfer.transferred = 0
        stamp = time.monotonic()
        self.properties_changed(transfer, {'Transferred': dbus.UInt64(0), 'Status': dbus.String('complete')})
        return 'd', stamp

    def fail(self, path, transferred_zero):
        transfer = self.transfer(path, ('queued', 'active'))
        transfer.status = 'error'
        changes = {}
        if transferred_zero:
            transfer.transferred = 0
            changes['Transferred'] = dbus.UInt64(0)
        changes['Status'] = dbus.String('error')
        stamp = time.monotonic()
        self.properties_changed(transfer, changes)
        return 'd', stamp

    def delete(self, path):
        transfer = self.transfer(path)
        if transfer.fd is not None:
            raise Failed(f'{path}: the file is still open')
        try:
            os.unlink(transfer.host_path)
            return 'b', True
        except FileNotFoundError:
            return 'b', False

    def remove_transfer(self, path):
        transfer = self.transfer(path, ('complete', 'error'))
        if transfer.fd is not None:
            raise Failed(f'{path}: the file is still open')
        self.answer_held(transfer)
        transfer.session.transfers.remove(transfer)
        del self.objects[transfer.path]
        self.interfaces_removed(transfer)
        return 'd', time.monotonic()

    def list_objects(self):
        return 'as', dbus.Array(list(self.objects), signature='s')


def main():
    parser = argparse.ArgumentParser(description='fake OBEX server of the end-to-end tests')
    parser.add_argument('receive_dir')
    parser.add_argument('--getall-delay', default='1.0')
    args = parser.parse_args()
    delay = None if args.getall_delay == 'next-step' else float(args.getall_delay)
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    conn = dbus.bus.BusConnection(os.environ['DBUS_SESSION_BUS_ADDRESS'])
    server = Server(conn, args.receive_dir, delay)
    if conn.request_name(OBEX_NAME, DO_NOT_QUEUE) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        log('org.bluez.obex is taken')
        return 1
    server.interfaces_added(MANAGER_PATH)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    log('serving', args.receive_dir)
    loop.run()
    return 0


if __name__ == '__main__':
    sys.exit(main())
