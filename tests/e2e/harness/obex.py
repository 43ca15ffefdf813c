"""The OBEX server: its own bus (a private dbus-daemon of type session, which the service reaches
through DBUS_SESSION_BUS_ADDRESS) and a fake obexd on it (fake_obex.py, in a process of its own),
steered step by step from the test: each push's file and signals, in the order the real server
makes them."""

import collections
import os
import signal
import subprocess

import dbus

from busnames import OBEX_NAME, OBEX_SESSION_IFACE, OBEX_TRANSFER_IFACE
from .common import HERE, OnTheBus, PYTHON, ProcessWatch, TIMEOUT, read_text, run_until, stop_process
from .bus import Bus, NameWatch

FAKE_OBEX = os.path.join(HERE, 'fake_obex.py')
OBEX_MOCK_IFACE = 'org.bluez.obex.Mock'
# The receive directory as the service and the OBEX server name it: the Root of each session.
OBEX_ROOT = '/var/spool/lp/obex'
# The embosser's adapter and two phones, as the OBEX server names them in Source and Destination.
EMBOSSER_ADDRESS = '00:AA:01:00:00:00'
PHONE_ADDRESS = '00:AA:01:01:00:01'
SECOND_PHONE_ADDRESS = '00:AA:01:02:00:02'
# The first chunk the server has when it goes active (625 and 631 bytes were recorded).
FIRST_CHUNK = 625
# What a service may call on the OBEX server: reading, no more.
READING_CALLS = frozenset({'GetManagedObjects', 'Get', 'GetAll', 'Introspect'})
# The service's logging rules that make it tell its looks (LookLog).
LOOK_LOGGING_RULES = 'BluetoothFileMonitor.debug=true'

ObexCall = collections.namedtuple('ObexCall', 'sender path interface member')

__all__ = ['OBEX_NAME', 'OBEX_ROOT', 'OBEX_SESSION_IFACE', 'OBEX_TRANSFER_IFACE', 'EMBOSSER_ADDRESS',
           'PHONE_ADDRESS', 'SECOND_PHONE_ADDRESS', 'FIRST_CHUNK', 'READING_CALLS', 'LOOK_LOGGING_RULES', 'ObexCall', 'obex_bus',
           'FakeObex', 'ObexSession', 'Push']


def obex_bus(workdir):
    """The OBEX server's bus, not started: a session bus of the tests' own, without service
    directories, its socket beside the system bus's in workdir."""
    return Bus(workdir, kind='session', name='obexbus')


class FakeObex(OnTheBus):
    """The fake OBEX server process (fake_obex.py) and the test's remote control of it.

    receive_dir: the host directory that the service sees as /var/spool/lp/obex (a
      Service's .obex); the received files are written there.
    getall_delay: seconds that a property read of an active transfer is held at most
      (the real server answers 0.5 to 1.65 s late); None holds it until the transfer's
      next step.

    Steps (each done in the server process when its call returns; see Push):
      session = obex.session()                 InterfacesAdded of the session
      push = session.push('a.pdf', data)       InterfacesAdded of the transfer, "queued"
      push.create(); push.activate(); push.progress(0.4); push.write(0.9); push.close()
      push.complete() / push.error()           the verdict, before or after the close
      push.delete(); push.remove(); session.end()
      push.receive_whole(), .disconnect(upto), .abort(upto), .cut(upto): the recorded orders
      obex.kill()                              SIGKILL: the name goes, open files closed by the kernel
    """

    def __init__(self, bus, receive_dir, log_dir=None, getall_delay=1.0):
        self.bus = bus
        self.receive_dir = receive_dir
        os.makedirs(receive_dir, exist_ok=True)
        self.log_path = os.path.join(log_dir or os.path.dirname(receive_dir), 'fake-obex.log')
        self.sources = os.path.join(log_dir or os.path.dirname(receive_dir), 'obex-sources')
        os.makedirs(self.sources, exist_ok=True)
        self.getall_delay = getall_delay
        self.proc = None
        self._watch = None
        self.conn = None
        self.name = None
        self._match = None
        self.calls = []        # ObexCall of every call others made on the server's objects
        self._pushes = 0
        # Set (follow_looks) while a service follows this server: each activation then waits
        # for the service's look for the transfer's file.
        self.looked_at = None

    def follow_looks(self, service):
        """From now on each activation waits for service's look (Push.activate)."""
        self.looked_at = LookLog(service)

    def stop_following_looks(self):
        self.looked_at = None

    # process ---------------------------------------------------------------

    def _connect(self):
        """A connection of the test's own to the bus (again after the bus was restarted)."""
        if self.conn is not None:
            self._match.remove()
            self.name.close()
            try:
                self.conn.close()
            except dbus.exceptions.DBusException:
                pass
        self.conn = self.bus.connect()
        self.name = NameWatch(self.conn, OBEX_NAME)
        self._match = self.conn.add_signal_receiver(
            lambda *args: self.calls.append(ObexCall(*(str(a) for a in args))), 'Called', OBEX_MOCK_IFACE,
            path='/')

    def start(self, timeout=TIMEOUT):
        """Start the server; returns once it owns org.bluez.obex and has announced itself."""
        if self.running:
            raise RuntimeError('the fake OBEX server is running already')
        if self.conn is None or not self.conn.get_is_connected():
            self._connect()
        if self.name.owner:
            raise RuntimeError(f'{OBEX_NAME} is already owned by {self.name.owner}')
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus.address)
        delay = 'next-step' if self.getall_delay is None else str(self.getall_delay)
        with open(self.log_path, 'ab') as log:
            self.proc = subprocess.Popen([PYTHON, FAKE_OBEX, self.receive_dir, '--getall-delay', delay], env=env,
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self._watch = ProcessWatch(self.proc)
        try:
            self.name.wait_owned(timeout, unless=self._watch.exited)
        except RuntimeError:
            raise RuntimeError('fake OBEX server exited:\n' + self.log()) from None
        # A round trip: its announcement of /org/bluez/obex is on the bus before anyone sees more.
        self.mock('Objects')
        return self

    def kill(self, timeout=TIMEOUT):
        """SIGKILL, as obexd killed: no verdict, its open files closed by the kernel, its name gone."""
        self.proc.send_signal(signal.SIGKILL)
        self._watch.wait(timeout, 'the fake OBEX server to die')
        self._watch.close()
        self.proc = None
        if self.bus.proc is not None:
            self.name.wait_unowned(timeout)

    def stop(self, timeout=TIMEOUT):
        if self.proc is None:
            return
        stop_process(self.proc, self._watch)
        self.proc = None
        if self.bus.proc is not None and self.conn.get_is_connected():
            self.name.wait_unowned(timeout)

    def restart(self, timeout=TIMEOUT):
        """Killed and started again: a new owner of the name, its sessions counted from 1 again."""
        self.kill(timeout)
        return self.start(timeout)

    @property
    def pid(self):
        return self.proc.pid

    def close(self):
        self.stop()
        if self.conn is not None:
            self._match.remove()
            self.name.close()

    def log(self):
        return read_text(self.log_path)

    # remote control --------------------------------------------------------

    def mock(self, method, signature='', *args, timeout=TIMEOUT):
        return self.conn.call_blocking(OBEX_NAME, '/', OBEX_MOCK_IFACE, method, signature, args, timeout=timeout)

    def session(self, destination=PHONE_ADDRESS, source=EMBOSSER_ADDRESS, root=OBEX_ROOT):
        """A sender's new session (a phone connected to Object Push)."""
        return ObexSession(self, str(self.mock('AddSession', 'sss', destination, source, root)))

    def push(self, name, data, **options):
        """A whole push in a session of its own, ended as a phone ends it: the recorded order."""
        session = self.session()
        push = session.push(name, data, **options)
        push.receive_whole()
        session.end()
        return push

    def objects(self):
        return [str(p) for p in self.mock('Objects')]

    def others_calls(self):
        """The calls that others made on the server's objects, in order."""
        own = self.conn.get_unique_name()
        return [c for c in self.calls if c.sender != own]

    def wait_followed(self, since=0, timeout=TIMEOUT):
        """Wait until someone else (the service) has asked for the server's objects
        (GetManagedObjects, answered by then); returns that caller's unique name. since skips
        the first calls of self.calls."""
        own = self.conn.get_unique_name()
        found = run_until(lambda: next((c for c in self.calls[since:] if c.member == 'GetManagedObjects'
                                        and c.sender != own), None),
                          timeout, 'GetManagedObjects of the OBEX server from the service')
        return found.sender

    def _source(self, data):
        self._pushes += 1
        path = os.path.join(self.sources, f'{self._pushes}')
        with open(path, 'wb') as f:
            f.write(data)
        return path


class ObexSession:
    """One sender's session on the server: it carries pushes one at a time."""

    def __init__(self, obex, path):
        self.obex = obex
        self.path = path

    def push(self, name, data, size=len, first=FIRST_CHUNK):
        """A new incoming push of data under name, "queued". size: the declared length (by
        default the data's), None for none declared. first: the bytes it holds when it goes
        active."""
        declared = len(data) if size is len else size
        path = self.obex.mock('AddTransfer', 'osstb', self.path, name, self.obex._source(data),  # pylint: disable=protected-access
                              declared or 0, declared is not None)
        return Push(self, str(path), name, data, min(first, len(data)))

    def end(self):
        """The sender's session ends: InterfacesRemoved of the session."""
        return float(self.obex.mock('RemoveSession', 'o', self.path))


class LookLog:
    """The service's looks for the file of a transfer once it is active (among the files open
    for writing; twice when the first look finds several), from its debug lines: a look's line
    comes once it has decided what it found, which no file event tells apart from a look for
    another transfer."""
    _PREFIX = 'looked for the file of '

    def __init__(self, service):
        self.service = service

    def count(self, path):
        """How many looks for the file of the transfer at path the service has made."""
        line = f'{self._PREFIX}"{path}" found:'
        return sum(1 for entry in self.service.log_lines(type='debug') if entry.message.startswith(line))

    def wait(self, path, since=0, timeout=TIMEOUT):
        """Wait for a look for that transfer's file beyond the first since."""
        run_until(lambda: self.count(path) > since, timeout, f"the service's look for the file of {path}")


class Push:
    """One transfer of an incoming push, advanced a step at a time. Each step returns the
    monotonic time (CLOCK_MONOTONIC, shared by the processes of the machine) at which the
    server sent its signal or did its file work, where it has one."""

    def __init__(self, session, path, name, data, first):
        self.session = session
        self.obex = session.obex
        self.path = path
        self.name = name
        self.data = data
        self.first = first
        self.host_path = os.path.join(self.obex.receive_dir, name)
        self.status = 'queued'

    def _step(self, method, signature='o', *args):
        return self.obex.mock(method, signature, self.path, *args)

    def create(self):
        """The file is created and opened: O_WRONLY|O_CREAT|O_TRUNC, 0600 (a same name truncated in place)."""
        self._step('Create')

    def activate(self):
        """The first chunk written, then {Size, Status "active", Transferred}. When a service
        follows the server (FakeObex.looked_at), this waits until it has looked at the files
        being written, as it does once a transfer is active: a real transfer lasts long beyond
        that look, a test's steps may not."""
        looks = self.obex.looked_at
        before = looks.count(self.path) if looks is not None else 0
        stamp = float(self._step('Activate', 'ot', self.first))
        self.status = 'active'
        if looks is not None:
            looks.wait(self.path, before)
        return stamp

    def write(self, upto=1.0):
        """Written up to upto (a fraction of the data if a float, else bytes), in several
        writes, without a word on the bus."""
        return float(self._step('Write', 'ot', self._bytes(upto)))

    def progress(self, upto=1.0):
        """Written up to upto (as write), then {Transferred}."""
        return float(self._step('Progress', 'ot', self._bytes(upto)))

    def _bytes(self, upto):
        return int(len(self.data) * upto) if isinstance(upto, float) else upto

    def close(self):
        return float(self._step('Close'))

    def complete(self):
        """{Transferred 0, Status "complete"}."""
        stamp = float(self._step('Complete'))
        self.status = 'complete'
        return stamp

    def error(self, transferred_zero=False):
        """{Status "error"}, or {Transferred 0, Status "error"}."""
        stamp = float(self._step('Fail', 'ob', transferred_zero))
        self.status = 'error'
        return stamp

    def delete(self):
        """The partial file unlinked; False if it was gone already."""
        return bool(self._step('Delete'))

    def remove(self):
        """InterfacesRemoved of the transfer."""
        return float(self._step('RemoveTransfer'))

    def begin(self, upto=None):
        """Created, active, and written up to upto (see progress) if given."""
        self.create()
        self.activate()
        if upto is not None:
            self.progress(upto)

    def receive_whole(self, verdict_first=False):
        """The rest of the data, the close and "complete" (the recorded order, or the
        verdict first), and the transfer removed. Returns the time of "complete"."""
        if self.status == 'queued':
            self.begin()
        self.write(len(self.data))
        if verdict_first:
            done = self.complete()
            self.close()
        else:
            self.close()
            done = self.complete()
        self.remove()
        return done

    def disconnect(self, upto=0.4):
        """The sender ends its session inside the PUT (OBEX DISCONNECT): the partial file
        closed and kept, "error", the transfer and the session removed."""
        self._partial(upto)
        self.close()
        self.error()
        self.remove()
        self.session.end()

    def abort(self, upto=0.4, transferred_zero=False):
        """The sender's ABORT: the partial file closed, deleted, then "error"; the transfer removed."""
        self._partial(upto)
        self.close()
        self.delete()
        self.error(transferred_zero)
        self.remove()

    def cut(self, upto=0.4):
        """The link cut: as an ABORT, and the session goes with it."""
        self.abort(upto, transferred_zero=True)
        self.session.end()

    def _partial(self, upto):
        if self.status == 'queued':
            self.begin()
        self.progress(upto)
