"""End-to-end test bench.

A private system bus, a fake BlueZ (python-dbusmock with fake_bluez.py), the
service binary run inside a private mount namespace, and a client that plays
the embosser's user interface. Everything waits on the GLib main loop with a
deadline; nothing sleeps.
"""

import collections
import contextlib
import ctypes
import json
import os
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import dbus
import dbus.bus
import dbus.lowlevel
import dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(os.path.dirname(HERE))
PYTHON = '/usr/bin/python3'
FAKE_BLUEZ_TEMPLATE = os.path.join(HERE, 'fake_bluez.py')

SERVICE_NAME = 'com.sotrel.BluetoothAgent'
AGENT_PATH = '/BluetoothAgent'
AGENT_IFACE = 'org.bluez.Agent1'

BLUEZ_NAME = 'org.bluez'
BLUEZ_MOCK_IFACE = 'org.bluez.Mock'
DBUSMOCK_IFACE = 'org.freedesktop.DBus.Mock'
AGENT_MANAGER_PATH = '/org/bluez'
AGENT_MANAGER_IFACE = 'org.bluez.AgentManager1'
ADAPTER_PATH = '/org/bluez/hci0'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'
REJECTED = 'org.bluez.Agent1.Rejected'

from agent_api import AGENT_SIGNATURES  # noqa: E402  pylint: disable=wrong-import-position

TIMEOUT = 10.0


def agent_binary():
    return os.environ.get('SOTREL_AGENT_BIN') or os.path.join(REPO_ROOT, 'build', 'SotrelBluetoothAgent')


def _elf_machine(path):
    """e_machine of an ELF file, or None for anything else."""
    try:
        with open(path, 'rb') as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20 or head[:4] != b'\x7fELF':
        return None
    return int.from_bytes(head[18:20], 'little' if head[5] == 1 else 'big')


def emulated(argv):
    """argv, behind $SOTREL_EMULATOR (say "qemu-arm -L /") if its program is built for another CPU.

    Only programs of a cross build need the emulator; the bench's own helpers (a /bin/sh
    probe, say) keep running natively in the same test run.
    """
    prefix = shlex.split(os.environ.get('SOTREL_EMULATOR', ''))
    if prefix and _elf_machine(argv[0]) not in (None, _elf_machine('/proc/self/exe')):
        return prefix + list(argv)
    return list(argv)


def write_file(path, data=b'', mode=0o600, owner=None):
    """Create or truncate path, write data, set its mode (and owner) and close it, as the OBEX
    server writes a received file: one close after the write."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        os.write(fd, data)
        os.fchmod(fd, mode)
        if owner is not None:
            os.fchown(fd, owner, owner)
    finally:
        os.close(fd)


def device_path(address, adapter='hci0'):
    return f'/org/bluez/{adapter}/dev_' + address.replace(':', '_')


def make_workdir():
    """A per-test directory, short enough for a unix socket path, traversable by other uids."""
    path = tempfile.mkdtemp(dir='/tmp', prefix='sb')
    os.chmod(path, 0o755)
    return path


def remove_workdir(path):
    shutil.rmtree(path, ignore_errors=True)


def run_until(condition, timeout=TIMEOUT, what='condition', poll=None):
    """Run the default GLib main loop until condition() returns a true value, and return it.

    Raises TimeoutError after timeout seconds. poll (seconds) adds a periodic wake-up
    for conditions that no main-loop source announces (for example a /proc entry).
    """
    result = condition()
    if result:
        return result
    context = GLib.MainContext.default()
    expired = []

    def expire():
        expired.append(True)
        return False

    timer = GLib.timeout_add(int(timeout * 1000), expire)
    ticker = GLib.timeout_add(max(1, int(poll * 1000)), lambda: True) if poll else None
    try:
        while True:
            result = condition()
            if result:
                return result
            if expired:
                raise TimeoutError(f'timed out after {timeout} s waiting for {what}')
            context.iteration(True)
    finally:
        if not expired:
            GLib.source_remove(timer)
        if ticker is not None:
            GLib.source_remove(ticker)


def drain_main_loop():
    """Dispatch whatever the main loop has ready, without blocking."""
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


class ProcessWatch:
    """Wakes the main loop when a child process ends (pidfd), without reaping it."""

    def __init__(self, proc):
        self.proc = proc
        self._fd = os.pidfd_open(proc.pid)
        self._source = GLib.io_add_watch(self._fd, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN, self._ended)

    def _ended(self, *_):
        self._source = None
        return False

    def exited(self):
        return self.proc.poll() is not None

    def wait(self, timeout=TIMEOUT, what='process exit'):
        run_until(self.exited, timeout, what)
        return self.proc.returncode

    def close(self):
        if self._source is not None:
            GLib.source_remove(self._source)
            self._source = None
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def stop_process(proc, watch, timeout=5.0):
    """SIGTERM, then SIGKILL if it does not end within timeout; returns the exit status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            watch.wait(timeout, f'{proc.args[0]} to end after SIGTERM')
        except TimeoutError:
            proc.kill()
            watch.wait(timeout, f'{proc.args[0]} to end after SIGKILL')
    watch.close()
    return proc.returncode


def read_text(path):
    try:
        with open(path, encoding='utf-8', errors='replace') as f:
            return f.read()
    except FileNotFoundError:
        return ''


# --------------------------------------------------------------------------- bus

PERMISSIVE_POLICY = '''
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <!-- Unlike a real system bus, let a second answer to one call through, so tests can see it. -->
    <allow send_type="method_return" send_requested_reply="false"/>
    <allow send_type="error" send_requested_reply="false"/>
    <allow receive_type="method_return" receive_requested_reply="false"/>
    <allow receive_type="error" receive_requested_reply="false"/>
  </policy>
'''

SYSTEM_POLICY = '''
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus"/>
  </policy>
'''

# What a BlueZ installation adds to a real system bus, for the fake BlueZ (run as root).
BLUEZ_POLICY = '''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <policy user="root">
    <allow own="org.bluez"/>
    <allow send_destination="org.bluez"/>
    <allow send_interface="org.bluez.Agent1"/>
  </policy>
  <policy context="default">
    <allow send_destination="org.bluez"/>
  </policy>
</busconfig>
'''


class Bus:
    """A private dbus-daemon of type system.

    policy 'permissive': anyone may own any name and call anything.
    policy 'system': deny by default like a real system bus; the fake BlueZ's own
    policy is included, then every *.conf of policy_dir.
    """

    def __init__(self, workdir, policy='permissive', policy_dir=None):
        if policy not in ('permissive', 'system'):
            raise ValueError(f'unknown bus policy {policy!r}')
        self.workdir = workdir
        self.policy = policy
        self.policy_dir = policy_dir
        self.socket = os.path.join(workdir, 'bus')
        self.config = os.path.join(workdir, 'bus.conf')
        self.log_path = os.path.join(workdir, 'dbus-daemon.log')
        self.address = None
        self.proc = None
        self._connections = []
        self._stats_conn = None

    def _config_text(self):
        parts = [
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"',
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">',
            '<busconfig>',
            '  <type>system</type>',
            f'  <listen>unix:path={self.socket}</listen>',
            '  <auth>EXTERNAL</auth>',
        ]
        if self.policy == 'permissive':
            parts.append(PERMISSIVE_POLICY)
        else:
            parts.append(SYSTEM_POLICY)
            bluez_dir = os.path.join(self.workdir, 'bluez.d')
            os.makedirs(bluez_dir, exist_ok=True)
            with open(os.path.join(bluez_dir, 'bluetooth.conf'), 'w') as f:
                f.write(BLUEZ_POLICY)
            parts.append(f'  <includedir>{bluez_dir}</includedir>')
            if self.policy_dir:
                parts.append(f'  <includedir>{os.path.abspath(self.policy_dir)}</includedir>')
        parts.append('</busconfig>\n')
        return '\n'.join(parts)

    def start(self, timeout=TIMEOUT):
        if len(self.socket) >= 108:
            raise ValueError(f'socket path too long for a unix socket: {self.socket}')
        with open(self.config, 'w') as f:
            f.write(self._config_text())
        read_end, write_end = os.pipe()
        with open(self.log_path, 'ab') as log:
            self.proc = subprocess.Popen(
                ['dbus-daemon', f'--config-file={self.config}', '--nofork', '--nosyslog',
                 f'--print-address={write_end}'],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        os.close(write_end)
        self._watch = ProcessWatch(self.proc)
        deadline = time.monotonic() + timeout
        data = b''
        try:
            while not data.endswith(b'\n'):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([read_end], [], [], remaining)[0]:
                    raise TimeoutError('dbus-daemon did not print its address')
                chunk = os.read(read_end, 4096)
                if not chunk:
                    raise RuntimeError('dbus-daemon failed to start:\n' + read_text(self.log_path))
                data += chunk
        finally:
            os.close(read_end)
        self.address = data.decode().strip()
        return self

    def connect(self):
        """A new dbus-python connection to this bus, dispatched by the GLib main loop."""
        conn = dbus.bus.BusConnection(self.address)
        self._connections.append(conn)
        return conn

    def stop(self):
        for conn in self._connections:
            try:
                conn.close()
            except dbus.exceptions.DBusException:
                pass
        self._connections = []
        self._stats_conn = None
        if self.proc is not None:
            stop_process(self.proc, self._watch)
            self.proc = None

    def log(self):
        return read_text(self.log_path)

    def connection_stats(self, unique_name):
        """The bus daemon's own figures of one connection (org.freedesktop.DBus.Debug.Stats), e.g.
        'MatchRules': the match rules that connection holds now."""
        if self._stats_conn is None:
            self._stats_conn = self.connect()
        stats = self._stats_conn.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                               'org.freedesktop.DBus.Debug.Stats', 'GetConnectionStats',
                                               's', (unique_name,))
        return {str(k): v for k, v in stats.items()}

    def match_rules(self, unique_name):
        return int(self.connection_stats(unique_name)['MatchRules'])


@contextlib.contextmanager
def system_bus(workdir, **options):
    """A started Bus (options as Bus), exported as DBUS_SYSTEM_BUS_ADDRESS of this process while in use."""
    b = Bus(workdir, **options).start()
    old = os.environ.get('DBUS_SYSTEM_BUS_ADDRESS')
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = b.address
    try:
        yield b
    finally:
        b.stop()
        if old is None:
            os.environ.pop('DBUS_SYSTEM_BUS_ADDRESS', None)
        else:
            os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = old


class NameWatch:
    """Follows the owner of one bus name through NameOwnerChanged."""

    def __init__(self, conn, name):
        self.name = name
        self.owner = ''
        self._match = conn.add_signal_receiver(
            self._changed, 'NameOwnerChanged', 'org.freedesktop.DBus', 'org.freedesktop.DBus',
            '/org/freedesktop/DBus', arg0=name)
        try:
            # Not conn.get_name_owner(): it refuses unique names.
            self.owner = str(conn.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                                'org.freedesktop.DBus', 'GetNameOwner', 's', (name,)))
        except dbus.exceptions.DBusException:
            self.owner = ''

    def _changed(self, name, old, new):
        self.owner = str(new)

    def wait_owned(self, timeout=TIMEOUT, unless=None):
        """Wait until the name has an owner; unless() true first aborts with RuntimeError."""
        def done():
            if self.owner:
                return True
            if unless is not None and unless():
                raise RuntimeError(f'gave up waiting for {self.name}')
            return False
        run_until(done, timeout, f'{self.name} to be owned')
        return self.owner

    def wait_unowned(self, timeout=TIMEOUT):
        run_until(lambda: not self.owner, timeout, f'{self.name} to lose its owner')

    def close(self):
        self._match.remove()


class Monitor:
    """Sees every message the service sends, through the bus's monitoring interface."""

    def __init__(self, bus, sender):
        self.messages = []
        self.conn = bus.connect()
        self.conn.add_message_filter(self._filter)
        self.conn.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                'org.freedesktop.DBus.Monitoring', 'BecomeMonitor', 'asu',
                                ([f"sender='{sender}'"], 0))
        self.sender = sender

    def _filter(self, _conn, message):
        if message.get_sender() == self.sender:
            self.messages.append(message)
        return dbus.lowlevel.HANDLER_RESULT_HANDLED

    def replies_to(self, destination):
        return [m for m in self.messages if isinstance(m, dbus.lowlevel.MethodReturnMessage)
                and m.get_destination() == destination]


# --------------------------------------------------------------------------- fake BlueZ

def _error_param(value):
    if isinstance(value, (list, tuple)):
        return list(value)
    return value


AgentReply = collections.namedtuple('AgentReply', 'ok error_name error_message signature sender values')
MethodCall = collections.namedtuple('MethodCall', 'path method args')


class FakeBluez:
    """The fake BlueZ process (dbusmock with fake_bluez.py) and the test's remote control of it.

    Template options (all optional):
      adapter (bool, True): create /org/bluez/hci0
      alias (str): the adapter's initial Alias and Name
      powered (bool, True): the adapter's initial Powered
      set_powered_fails: False, True, an error name, or [error name, message]:
          every write of Powered is answered with that error
      register_agent_fails, request_default_agent_fails: the same for those
          AgentManager1 methods
      devices: list of {address, alias, paired, connected} under hci0
      agent_timeout_ms (int, 60000): reply timeout of agent calls, as BlueZ's
      adapter_delay_ms, agent_manager_delay_ms (int): hci0 (with its devices) or the agent
          manager appear that long after the name, as with bluetoothd
      auto_power_ms (int): BlueZ powers an adapter that appears off itself, that long after
          it appears, and answers a power write until then with org.bluez.Error.Busy
      release_on_stop (bool): on SIGTERM, Release on the agent and the adapters off
    See fake_bluez.py for what the real bluetoothd does on each point.
    """

    def __init__(self, bus, workdir, **options):
        self.bus = bus
        self.options = {k: _error_param(v) for k, v in options.items()}
        self.log_path = os.path.join(workdir, 'fake-bluez.log')
        self.proc = None
        self._watch = None
        self.conn = bus.connect()
        self.name = NameWatch(self.conn, BLUEZ_NAME)
        self.method_calls = []          # MethodCall, from dbusmock's MethodCalled signals
        self.replies = collections.defaultdict(list)   # agent call id -> [AgentReply]
        self.conn.add_signal_receiver(self._method_called, 'MethodCalled', DBUSMOCK_IFACE,
                                      path_keyword='path')
        self.conn.add_signal_receiver(self._agent_replied, 'AgentReplied', BLUEZ_MOCK_IFACE,
                                      path='/')

    # process ---------------------------------------------------------------

    def start(self, timeout=TIMEOUT):
        if self.name.owner:
            raise RuntimeError(f'{BLUEZ_NAME} is already owned by {self.name.owner}')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        self.method_calls = []
        self.replies.clear()
        with open(self.log_path, 'ab') as log:
            self.proc = subprocess.Popen(
                [PYTHON, '-m', 'dbusmock', '--system', '--template', FAKE_BLUEZ_TEMPLATE,
                 '-p', json.dumps(self.options)],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self._watch = ProcessWatch(self.proc)
        try:
            self.name.wait_owned(timeout, unless=self._watch.exited)
        except RuntimeError:
            raise RuntimeError('fake BlueZ exited:\n' + self.log()) from None
        return self

    def stop(self, timeout=TIMEOUT):
        if self.proc is None:
            return
        stop_process(self.proc, self._watch)
        self.proc = None
        if self.bus.proc is not None:   # with the bus gone no one announces the name's loss
            self.name.wait_unowned(timeout)

    def restart(self, timeout=TIMEOUT):
        self.stop(timeout)
        return self.start(timeout)

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def unique_name(self):
        return self.name.owner

    def close(self):
        self.stop()
        self.name.close()

    def log(self):
        return read_text(self.log_path)

    # remote control --------------------------------------------------------

    def call(self, path, interface, method, signature='', *args, timeout=TIMEOUT):
        return self.conn.call_blocking(BLUEZ_NAME, path, interface, method, signature, args,
                                       timeout=timeout)

    def mock(self, method, signature='', *args):
        """Call one of our org.bluez.Mock methods on the object manager "/"."""
        return self.call('/', BLUEZ_MOCK_IFACE, method, signature, *args)

    def property(self, path, interface, name):
        """The current value, read without going through (and being logged as) Properties.Get."""
        return self.mock('GetProperty', 'sss', path, interface, name)

    def update_properties(self, path, interface, changes):
        """Change properties and emit PropertiesChanged, like BlueZ on a state change."""
        self.call(path, DBUSMOCK_IFACE, 'UpdateProperties', 'sa{sv}', interface, changes)

    def add_object(self, path, interface, properties):
        """Add an object with one interface and these properties, without announcing it."""
        self.call('/', DBUSMOCK_IFACE, 'AddObject', 'ssa{sv}a(ssss)', path, interface,
                  dbus.Dictionary(properties, signature='sv'), dbus.Array([], signature='(ssss)'))

    def interfaces_added(self, path, interfaces):
        """Emit the object manager's InterfacesAdded for path with this map {interface: {name: value}}."""
        interfaces = dbus.Dictionary({i: dbus.Dictionary(p, signature='sv') for i, p in interfaces.items()},
                                     signature='sa{sv}')
        self.call('/', DBUSMOCK_IFACE, 'EmitSignal', 'sssav', 'org.freedesktop.DBus.ObjectManager',
                  'InterfacesAdded', 'oa{sa{sv}}', [dbus.ObjectPath(path), interfaces])

    def properties_changed(self, path, interface, changes, invalidated=()):
        """Emit PropertiesChanged from path as given, without changing any property."""
        self.call(path, DBUSMOCK_IFACE, 'EmitSignal', 'sssav', PROPERTIES_IFACE, 'PropertiesChanged',
                  'sa{sv}as', [interface, dbus.Dictionary(changes, signature='sv'),
                               dbus.Array(invalidated, signature='s')])

    def replace_method(self, path, interface, name, in_signature, out_signature, code):
        """Replace (or add) a method of an object: code is dbusmock's Python snippet (args, ret)."""
        self.call(path, DBUSMOCK_IFACE, 'AddMethod', 'sssss', interface, name, in_signature, out_signature, code)

    def set_property_error(self, path, operation, interface, name, error_name='org.bluez.Error.Failed',
                           error_message='Failed'):
        """Answer every Properties.Get or .Set ('operation') of that property with an error; error_name '' clears."""
        self.mock('SetPropertyError', 'ssssss', path, operation, interface, name, error_name, error_message)

    def set_agent_manager_error(self, method, error_name='org.bluez.Error.Failed', error_message='Failed'):
        """Answer every RegisterAgent / RequestDefaultAgent / UnregisterAgent with an error; '' clears."""
        self.mock('SetAgentManagerError', 'sss', method, error_name, error_message)

    def agents(self):
        """[(sender, path, capability, is_default)] of the registered agents."""
        return [(str(s), str(p), str(c), bool(d)) for s, p, c, d in self.mock('GetAgents')]

    def add_device(self, address, alias, adapter='hci0'):
        return str(self.mock('AddDevice', 'sss', adapter, address, alias))

    def pair_device(self, address, adapter='hci0'):
        self.mock('PairDevice', 'ssi', adapter, address, 5898764)

    def connect_device(self, address, adapter='hci0'):
        self.mock('ConnectDevice', 'ss', adapter, address)

    def disconnect_device(self, address, adapter='hci0'):
        self.mock('DisconnectDevice', 'ss', adapter, address)

    # call log --------------------------------------------------------------

    def calls(self, path, method=None):
        """Calls that reached the object at path, in order: [(method, args)] or [args] of one method."""
        log = self.call(path, DBUSMOCK_IFACE, 'GetCalls')
        if method is None:
            return [(str(name), list(args)) for _, name, args in log]
        return [list(args) for _, name, args in log if name == method]

    def clear_calls(self, path):
        self.call(path, DBUSMOCK_IFACE, 'ClearCalls')

    def _method_called(self, name, args, path=None):
        self.method_calls.append(MethodCall(str(path), str(name), list(args)))

    def wait_for_call(self, path, method, match=None, timeout=TIMEOUT, start=0):
        """Wait until the fake has been called (MethodCalled) and return that call's args.

        match(args) narrows the calls; start skips the first calls of self.method_calls.
        """
        def found():
            for call in self.method_calls[start:]:
                if call.path == path and call.method == method and (match is None or match(call.args)):
                    return call
            return None
        return run_until(found, timeout, f'a call of {method} on {path}').args

    # calling the agent as BlueZ -------------------------------------------

    def call_agent(self, method, *args, signature=None, destination='', path='', interface=AGENT_IFACE):
        """Call an agent method from BlueZ's own connection; returns the call id at once.

        By default the registered default agent is called, with BlueZ's argument
        types for that method; signature overrides them (for malformed calls).
        """
        if signature is None:
            if method not in AGENT_SIGNATURES:
                raise ValueError(f'no BlueZ signature known for {method}; pass signature=')
            signature = AGENT_SIGNATURES[method]
        return int(self.mock('CallAgentRaw', 'sssssav', destination, path, interface, method, signature,
                             dbus.Array(_typed(signature, args), signature='v')))

    def wait_agent_reply(self, call_id, count=1, timeout=TIMEOUT):
        """Wait for the count-th reply (or error) to an agent call and return it as AgentReply."""
        run_until(lambda: len(self.replies[call_id]) >= count, timeout,
                  f'reply #{count} to agent call {call_id}')
        return self.replies[call_id][count - 1]

    def agent_replies(self, call_id):
        """Every reply to the call so far, as recorded by the fake itself."""
        return [AgentReply(bool(ok), str(en), str(em), str(sig), str(snd), list(vals))
                for ok, en, em, sig, snd, vals in self.mock('GetAgentReplies', 'u', call_id)]

    def _agent_replied(self, call_id, ok, error_name, error_message, signature, sender, values):
        self.replies[int(call_id)].append(
            AgentReply(bool(ok), str(error_name), str(error_message), str(signature), str(sender), list(values)))


def _typed(signature, args):
    """Wrap Python values into the dbus types a signature names, so they travel as such inside av."""
    types = {'o': dbus.ObjectPath, 's': dbus.String, 'u': dbus.UInt32, 'q': dbus.UInt16,
             'i': dbus.Int32, 'b': dbus.Boolean, 'y': dbus.Byte, 'n': dbus.Int16,
             'x': dbus.Int64, 't': dbus.UInt64, 'd': dbus.Double}
    codes = list(dbus.Signature(signature))
    if len(codes) != len(args):
        raise ValueError(f'{len(args)} arguments for signature {signature!r}')
    return [types[c](a) if c in types else a for c, a in zip(codes, args)]


# --------------------------------------------------------------------------- the service

LogLine = collections.namedtuple('LogLine', 'type category message')

LOG_PATTERN = '%{type}\t%{category}\t%{message}'


def parse_journal_entry(datagram):
    """The fields of one datagram of the journal's native protocol: "NAME=value\\n", or for a value
    that holds a line feed "NAME\\n", its length as 64-bit little endian, the value and "\\n"."""
    fields = {}
    at = 0
    while at < len(datagram):
        newline = datagram.index(b'\n', at)
        equals = datagram.find(b'=', at, newline)
        if equals >= 0:
            fields[datagram[at:equals].decode()] = datagram[equals + 1:newline].decode()
            at = newline + 1
            continue
        name = datagram[at:newline].decode()
        length = int.from_bytes(datagram[newline + 1:newline + 9], 'little')
        start = newline + 9
        if datagram[start + length:start + length + 1] != b'\n':
            raise ValueError(f'binary field {name} is cut short: {datagram!r}')
        fields[name] = datagram[start:start + length].decode()
        at = start + length + 1
    return fields


class DatagramSocket:
    """A unix datagram socket at path whose datagrams are collected from the main loop, each as
    parse(bytes) makes it."""

    def __init__(self, path, parse):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.path = path
        self._parse = parse
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.setblocking(False)
        self.entries = []
        self._watch = GLib.io_add_watch(self.sock.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN, self._readable)

    def _readable(self, *_):
        self.drain()
        return True

    def drain(self):
        """Collect whatever has arrived, without waiting."""
        while True:
            try:
                self.entries.append(self._parse(self.sock.recv(1 << 16)))
            except BlockingIOError:
                return self.entries

    def wait_for(self, match, timeout=TIMEOUT):
        """Wait for an entry for which match(entry) is true, and return it."""
        return run_until(lambda: next((e for e in self.entries if match(e)), None), timeout, 'a datagram')

    def close(self):
        if self._watch is not None:
            GLib.source_remove(self._watch)
            self._watch = None
            self.sock.close()


class JournalSocket(DatagramSocket):
    """A journal of the test's own: a datagram socket at path, which the service's namespace puts at
    /run/systemd/journal/socket (Service(journal_stream=...)). Each entry is a dict of its fields."""

    def __init__(self, path):
        super().__init__(path, parse_journal_entry)


class NotifySocket(DatagramSocket):
    """The socket that systemd hands a Type=notify service as NOTIFY_SOCKET, played by the test: each
    entry is the text of one notification ("READY=1")."""

    def __init__(self, path):
        super().__init__(path, lambda datagram: datagram.decode())
class FileAccessHold:
    """Holds the service at an exact point of its work on one file, with a fanotify permission
    event: the nth open (or read) of the file at path by another process than this one waits
    until release(); every other access is let through at once. The file need not exist yet:
    the mark is on its directory. Needs root and a kernel with fanotify permission events.
    """
    OPEN = 0x00010000   # FAN_OPEN_PERM
    READ = 0x00020000   # FAN_ACCESS_PERM
    _CLASS_CONTENT, _CLOEXEC, _MARK_ADD, _ALLOW, _AT_FDCWD = 0x4, 0x1, 0x1, 0x1, -100
    _EVENT_ON_CHILD = 0x08000000
    _METADATA = struct.Struct('=IBBHQii')

    def __init__(self, path, access=OPEN, nth=1):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self._fd = libc.fanotify_init(self._CLASS_CONTENT | self._CLOEXEC, os.O_RDONLY | os.O_LARGEFILE)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), 'fanotify_init')
        directory = os.fsencode(os.path.dirname(path))
        if libc.fanotify_mark(self._fd, self._MARK_ADD, access | self._EVENT_ON_CHILD, self._AT_FDCWD,
                              directory) != 0:
            error = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(error, 'fanotify_mark')
        self._name = os.path.basename(path)
        self._nth = nth
        self._seen = 0
        self._held = None
        self.reached = threading.Event()
        self._stop = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _names(self, event_fd):
        """Whether the event is about our file (the service sees it under another directory)."""
        try:
            return os.path.basename(os.readlink(f'/proc/self/fd/{event_fd}')) == self._name
        except OSError:
            return False

    def _answer(self, event_fd):
        os.write(self._fd, struct.pack('=iI', event_fd, self._ALLOW))
        os.close(event_fd)

    def _serve(self):
        while True:
            ready, _, _ = select.select([self._fd, self._stop[0]], [], [])
            if self._stop[0] in ready:
                return
            data = os.read(self._fd, 4096)
            offset = 0
            while offset + self._METADATA.size <= len(data):
                length, _, _, _, _, event_fd, pid = self._METADATA.unpack_from(data, offset)
                offset += length
                if pid != os.getpid() and self._held is None and self._names(event_fd):
                    self._seen += 1
                    if self._seen == self._nth:
                        self._held = event_fd
                        self.reached.set()
                        continue
                self._answer(event_fd)

    def wait(self, timeout=TIMEOUT, what='the service to reach the held access'):
        run_until(self.reached.is_set, timeout, what, poll=0.001)

    def release(self):
        """Lets the held access go on and every later one through; ends the hold."""
        os.write(self._stop[1], b'x')
        self._thread.join()
        if self._held is not None:
            self._answer(self._held)
            self._held = None
        os.close(self._fd)   # closing the group allows whatever is still waiting
        for fd in self._stop:
            os.close(fd)


class Service:
    """The service binary, run as shipped inside a private mount namespace.

    In the namespace a tmpfs covers /var/spool, /var/spool/lp/obex and
    /var/spool/lp/www are this test's directories (self.obex, self.www) and
    /etc/hostname is this test's file; the host is left untouched.

    hostname (str): content of /etc/hostname
    hostname_missing (bool): /etc/hostname does not exist (an overlay over /etc hides it)
    obex_missing (bool): /var/spool/lp/obex does not exist
    user, group (int): run with these uid/gid (setpriv); obex and www are given to them
    groups (list of int): supplementary groups with user; none by default
    env (dict): extra environment; a value None removes the variable
    args (list): command-line arguments
    journal_stream (str): run as under systemd: a tmpfs covers /run, this test's
      self.journal_dir is /run/systemd/journal (see JournalSocket), and JOURNAL_STREAM is
      this value, or for 'stderr' the device and inode of the service's stderr, as systemd
      sets it
    notify (bool): run as a Type=notify unit: NOTIFY_SOCKET names self.notify, a NotifySocket
      of this test's (otherwise the variable is never passed on from the test's environment)
    """

    def __init__(self, binary, bus, workdir, hostname='embosser-7\n', hostname_missing=False,
                 obex_missing=False, user=None, group=None, groups=None, env=None, args=(),
                 journal_stream=None, notify=False):
        self.binary = binary
        self.bus = bus
        self.workdir = workdir
        self.hostname = hostname
        self.hostname_missing = hostname_missing
        self.obex_missing = obex_missing
        self.user = user
        self.group = group if group is not None else user
        self.groups = list(groups or [])
        self.env = dict(env or {})
        self.args = list(args)
        self.journal_stream = journal_stream
        self.journal_dir = os.path.join(workdir, 'journal')
        self.notify = NotifySocket(os.path.join(workdir, 'notify', 'socket')) if notify else None
        self.obex = os.path.join(workdir, 'obex')
        self.www = os.path.join(workdir, 'www')
        self.hostname_file = os.path.join(workdir, 'hostname')
        self.log_path = os.path.join(workdir, 'service.log')
        self.proc = None
        self._watch = None
        self._reader = None
        self._lock = threading.Lock()
        self._lines = []
        self.conn = bus.connect()
        self.name = NameWatch(self.conn, SERVICE_NAME)
        os.makedirs(self.www, exist_ok=True)
        if not obex_missing:
            os.makedirs(self.obex, exist_ok=True)
        if user is not None:
            for d in (self.www, self.obex):
                if os.path.isdir(d):
                    os.chown(d, user, self.group)

    def _namespace_script(self):
        q = shlex.quote
        lines = [
            'set -e',
            'mount -t tmpfs -o mode=0755 sotrel-spool /var/spool',
            'mkdir -p /var/spool/lp/www',
            f'mount --bind {q(self.www)} /var/spool/lp/www',
        ]
        if not self.obex_missing:
            lines += ['mkdir -p /var/spool/lp/obex', f'mount --bind {q(self.obex)} /var/spool/lp/obex']
        if self.hostname_missing:
            # An overlay whose upper layer holds a whiteout for hostname: /etc without the file.
            upper = os.path.join(self.workdir, 'etc-upper')
            work = os.path.join(self.workdir, 'etc-work')
            os.makedirs(upper, exist_ok=True)
            os.makedirs(work, exist_ok=True)
            if not os.path.exists(os.path.join(upper, 'hostname')):
                os.mknod(os.path.join(upper, 'hostname'), 0o600 | 0o020000, os.makedev(0, 0))
            lines.append(f'mount -t overlay sotrel-etc -o lowerdir=/etc,upperdir={q(upper)},workdir={q(work)} /etc')
        else:
            with open(self.hostname_file, 'w', encoding='utf-8') as f:
                f.write(self.hostname)
            os.chmod(self.hostname_file, 0o644)
            lines.append(f'mount --bind {q(self.hostname_file)} /etc/hostname')
        if self.journal_stream is not None:
            os.makedirs(self.journal_dir, exist_ok=True)
            lines += ['mount -t tmpfs -o mode=0755 sotrel-run /run', 'mkdir -p /run/systemd/journal',
                      f'mount --bind {q(self.journal_dir)} /run/systemd/journal']
            if self.journal_stream == 'stderr':
                lines.append('export JOURNAL_STREAM="$(stat -L -c %d:%i /proc/self/fd/2)"')
            else:
                lines.append(f'export JOURNAL_STREAM={q(self.journal_stream)}')
        # The emulator, if any, is exec'd in place of the program: the process the test sees
        # (its pid, signals, exit status, fds) is still the one running the service.
        run = ' '.join([q(a) for a in emulated([self.binary])[:-1]] + ['"$0" "$@"'])
        if self.user is not None:
            ids = f'--reuid={int(self.user)} --regid={int(self.group)} '
            ids += f'--groups={",".join(str(int(g)) for g in self.groups)}' if self.groups else '--clear-groups'
            lines.append(f'exec setpriv {ids} {run}')
        else:
            lines.append(f'exec {run}')
        return '\n'.join(lines)

    def command(self):
        return ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', self._namespace_script(),
                self.binary, *self.args]

    def start(self):
        """Start the process; does not wait (see wait_started)."""
        if self.running:
            raise RuntimeError('service already running')
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f'service binary {self.binary} not found; build it or set SOTREL_AGENT_BIN')
        env = dict(os.environ)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        # A test run under systemd must not tell the test runner's unit that the service is up.
        env.pop('NOTIFY_SOCKET', None)
        env.update(DBUS_SYSTEM_BUS_ADDRESS=self.bus.address, QT_MESSAGE_PATTERN=LOG_PATTERN,
                   QT_FORCE_STDERR_LOGGING='1')
        if self.notify is not None:
            env['NOTIFY_SOCKET'] = self.notify.path
        for key, value in self.env.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        with self._lock:
            self._lines = []
        with open(self.log_path, 'ab') as log:
            log.write(f'--- {" ".join(shlex.quote(a) for a in self.command()[:4])} {self.binary}\n'.encode())
        self.proc = subprocess.Popen(self.command(), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self._watch = ProcessWatch(self.proc)
        self._reader = threading.Thread(target=self._read_output, args=(self.proc.stdout,), daemon=True)
        self._reader.start()
        return self

    def _read_output(self, pipe):
        # Keep the pipe drained so the service never blocks on its stderr.
        with open(self.log_path, 'ab') as log:
            for raw in iter(pipe.readline, b''):
                log.write(raw)
                log.flush()
                text = raw.decode('utf-8', errors='replace').rstrip('\n')
                with self._lock:
                    self._lines.append(text)
                GLib.idle_add(lambda: False)   # wake the main loop of whoever waits
        pipe.close()

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    @property
    def unique_name(self):
        return self.name.owner

    def exited(self):
        return self.proc is not None and self.proc.poll() is not None

    def wait_started(self, bluez=None, timeout=TIMEOUT):
        """Wait until the service owns its name and, with a running BlueZ, has asked to be the default agent.

        Fails at once, with the log, if the process ends first.
        """
        try:
            self.name.wait_owned(timeout, unless=self.exited)
            if bluez is not None and bluez.running:
                run_until(lambda: self.exited() or any(
                    c.method == 'RequestDefaultAgent' and c.path == AGENT_MANAGER_PATH
                    for c in bluez.method_calls), timeout, 'RequestDefaultAgent from the service')
                if self.exited():
                    raise RuntimeError('service ended')
                self._wait_main_loop(timeout)
        except (RuntimeError, TimeoutError) as e:
            raise RuntimeError(f'service did not start ({e}), exit status {self.proc.poll()}:\n{self.log()}') from None
        return self

    def _wait_main_loop(self, timeout):
        # Start-up ends just after RequestDefaultAgent; a message that arrives before the main
        # loop runs may be handled after a later one (an Introspect overtook a PropertiesChanged
        # of the fake BlueZ that way). Qt answers Introspect in the main loop: once it has,
        # everything that arrives afterwards is handled in order.
        done = []
        self.conn.call_async(SERVICE_NAME, AGENT_PATH, 'org.freedesktop.DBus.Introspectable', 'Introspect',
                             '', (), lambda *_: done.append(None), lambda e: done.append(e), timeout=timeout)
        run_until(lambda: done or self.exited(), timeout, 'the service to enter its main loop')
        if self.exited():
            raise RuntimeError('service ended')

    def receive(self, name, data, mode=0o600, owner=None):
        """A file that the OBEX server received: written into the receive directory and closed."""
        write_file(os.path.join(self.obex, name), data, mode, owner)

    def wait_for_watch(self, timeout=TIMEOUT):
        """Wait until the service has an inotify watch on its receive directory (seen in /proc)."""
        inode = os.stat(self.obex).st_ino
        pid = self.proc.pid

        def watching():
            if self.exited():
                raise RuntimeError('service ended:\n' + self.log())
            try:
                fds = os.listdir(f'/proc/{pid}/fdinfo')
            except FileNotFoundError:
                return False
            for fd in fds:
                for line in read_text(f'/proc/{pid}/fdinfo/{fd}').splitlines():
                    if line.startswith('inotify ') and f' ino:{inode:x} ' in line + ' ':
                        return True
            return False
        run_until(watching, timeout, 'the inotify watch on the receive directory', poll=0.01)

    def wait_exit(self, timeout=TIMEOUT):
        """Wait for the process to end; returns its exit status (255 for -1)."""
        status = self._watch.wait(timeout, 'the service to exit')
        self._join_reader()
        return status

    def _join_reader(self):
        if self._reader is not None:
            self._reader.join(5)
            self._reader = None

    def stop(self):
        """SIGTERM, then SIGKILL; returns the exit status."""
        if self.proc is None:
            return None
        status = stop_process(self.proc, self._watch)
        self._join_reader()
        return status

    def close(self):
        self.stop()
        self.name.close()
        if self.notify is not None:
            self.notify.close()

    # log -------------------------------------------------------------------

    def output(self):
        """Raw output lines of the current run."""
        with self._lock:
            return list(self._lines)

    def log_lines(self, category=None, type=None):
        """Log lines of the current run as LogLine(type, category, message)."""
        result = []
        for text in self.output():
            parts = text.split('\t', 2)
            if len(parts) != 3:
                continue
            line = LogLine(*parts)
            if (category is None or line.category == category) and (type is None or line.type == type):
                result.append(line)
        return result

    def messages(self, category=None, type='critical'):
        return [line.message for line in self.log_lines(category, type)]

    def wait_for_log(self, message, category=None, type='critical', timeout=TIMEOUT):
        """Wait for a log line whose message equals message (or satisfies it, if callable)."""
        matches = message if callable(message) else (lambda m: m == message)

        def found():
            for line in self.log_lines(category, type):
                if matches(line.message):
                    return line
            return None
        try:
            return run_until(found, timeout, f'log line {message!r}')
        except TimeoutError as e:
            raise TimeoutError(f'{e}; log so far:\n' + '\n'.join(self.output())) from None

    def log(self):
        return read_text(self.log_path)


# --------------------------------------------------------------------------- user interface

Signal = collections.namedtuple('Signal', 'name args signature sender')


class PendingReply:
    def __init__(self):
        self.done = False
        self.result = None
        self.error = None

    def _ok(self, *values):
        self.result = values[0] if len(values) == 1 else (values or None)
        self.done = True

    def _err(self, error):
        self.error = error
        self.done = True

    def wait(self, timeout=TIMEOUT):
        """The result, or raises the D-Bus error."""
        run_until(lambda: self.done, timeout, 'a method reply')
        if self.error is not None:
            raise self.error
        return self.result


class UiClient:
    """Plays the embosser's user interface: calls the service and collects its signals."""

    def __init__(self, bus):
        self.conn = bus.connect()
        self.signals = []
        self._taken = set()
        self._match = self.conn.add_signal_receiver(
            self._on_signal, dbus_interface=AGENT_IFACE, path=AGENT_PATH,
            member_keyword='member', message_keyword='message')

    @property
    def unique_name(self):
        return self.conn.get_unique_name()

    def _on_signal(self, *args, member=None, message=None):
        self.signals.append(Signal(str(member), list(args), message.get_signature() or '', message.get_sender()))

    def call(self, method, *args, signature=None, timeout=TIMEOUT, interface=AGENT_IFACE):
        """Blocking call of a method of /BluetoothAgent; returns the result or raises DBusException."""
        return self.conn.call_blocking(SERVICE_NAME, AGENT_PATH, interface, method, signature, args,
                                       timeout=timeout)

    def call_async(self, method, *args, signature=None, interface=AGENT_IFACE):
        """Send a call and return a PendingReply; wait() on it runs the main loop."""
        pending = PendingReply()
        self.conn.call_async(SERVICE_NAME, AGENT_PATH, interface, method, signature, args,
                             pending._ok, pending._err, timeout=120)
        return pending

    def barrier(self, timeout=TIMEOUT):
        """Return once every signal the service sent before it got this barrier has been received.

        An Introspect round trip: the bus keeps the order of one sender's messages, so the
        reply comes after every signal sent before it. Qt answers Introspect in the main
        thread, after every message it received earlier (a signal from the fake BlueZ,
        say) has been handled there; a Ping would not do, since libdbus answers it in
        Qt's bus thread while the main thread may still be busy.
        """
        pending = PendingReply()
        self.conn.call_async(SERVICE_NAME, AGENT_PATH, 'org.freedesktop.DBus.Introspectable', 'Introspect',
                             '', (), pending._ok, pending._err, timeout=timeout)
        pending.wait(timeout)

    def _unconsumed(self, name):
        return [i for i, s in enumerate(self.signals) if s.name == name and i not in self._taken]

    def wait_for_signal(self, name, timeout=TIMEOUT):
        """Return the oldest signal of that name not returned before, waiting for it if needed."""
        def first():
            pending = self._unconsumed(name)
            return pending[0] + 1 if pending else 0
        try:
            index = run_until(first, timeout, f'signal {name}') - 1
        except TimeoutError as e:
            raise TimeoutError(f'{e}; signals so far: {self.signals}') from None
        self._taken.add(index)
        return self.signals[index]

    def take_signals(self, name):
        """Every not yet returned signal of that name, marked as returned."""
        indexes = self._unconsumed(name)
        self._taken.update(indexes)
        return [self.signals[i] for i in indexes]

    def assert_no_signal(self, name, within=TIMEOUT):
        """Assert that the service has sent no (further) signal of that name, after a barrier."""
        self.barrier(within)
        extra = [self.signals[i] for i in self._unconsumed(name)]
        assert not extra, f'unexpected {name} signal(s): {extra}'

    def close(self):
        self._match.remove()
