"""The bus: a private system bus (dbus-daemon) with a permissive or a deny-by-default policy, and
watches of names and messages on it."""

import contextlib
import os
import select
import subprocess
import time

from gi.repository import GLib
import dbus
import dbus.bus
import dbus.lowlevel

from .common import ProcessWatch, TIMEOUT, deadline, read_text, run_until, stop_process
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
    """A private dbus-daemon of type system, or of type session (kind='session').

    policy 'permissive': anyone may own any name and call anything.
    policy 'system': deny by default like a real system bus; the fake BlueZ's own
    policy is included, then every *.conf of policy_dir.
    name: its socket, config and log in workdir are named after it, so that two buses
    (the system bus and the OBEX server's session bus) share a test's directory.
    A session bus has no service directories: a call to a name that nobody owns fails at
    once (ServiceUnknown) and starts nothing.
    """

    def __init__(self, workdir, policy='permissive', policy_dir=None, kind='system', name='bus'):
        if policy not in ('permissive', 'system'):
            raise ValueError(f'unknown bus policy {policy!r}')
        if kind not in ('system', 'session') or (kind == 'session' and policy != 'permissive'):
            raise ValueError(f'unknown bus kind {kind!r} with policy {policy!r}')
        self.workdir = workdir
        self.policy = policy
        self.policy_dir = policy_dir
        self.kind = kind
        self.socket = os.path.join(workdir, name)
        self.config = os.path.join(workdir, f'{name}.conf')
        self.log_path = os.path.join(workdir, 'dbus-daemon.log' if name == 'bus' else f'{name}-daemon.log')
        self.address = None
        self.proc = None
        # What runs dbus-daemon (setpriv, say); empty: this process's user.
        self.run_as = []
        self._connections = []
        self._stats_conn = None

    def _config_text(self):
        parts = [
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"',
            ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">',
            '<busconfig>',
            f'  <type>{self.kind}</type>',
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
                self.run_as + ['dbus-daemon', f'--config-file={self.config}', '--nofork', '--nosyslog',
                 f'--print-address={write_end}'],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        os.close(write_end)
        self._watch = ProcessWatch(self.proc)
        end = time.monotonic() + deadline(timeout)
        data = b''
        try:
            while not data.endswith(b'\n'):
                remaining = end - time.monotonic()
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

    @property
    def path_address(self):
        """The bus's address by its socket alone, without the daemon's guid: it names the bus
        again once a new daemon listens there, as a unit's fixed address does."""
        return f'unix:path={self.socket}'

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
