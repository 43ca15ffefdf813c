#!/usr/bin/python3
"""The embosser against the real Bluetooth stack, run inside the VM that run.sh boots.

One system bus with the service's installed policy, two virtual controllers (btvirt: hci0 is
the embosser, hci1 a phone), the real bluetoothd for both, the real OBEX server receiving into
the service's receive directory, the service binary under test, and this process playing the
user interface. The phone is played with the real bluetoothctl (on a pseudo-terminal) and a
second OBEX server's client interface.

Usage: suite.py SERVICE_BIN POLICY_FILE OUT_DIR [SHOWN_OUT_DIR]. One line per check, then
"N passed, N failed"; the exit status is 1 when any check failed. Logs go to OUT_DIR/logs;
a failure names them under SHOWN_OUT_DIR (where the host sees OUT_DIR).
SOTREL_REALSTACK_SCENARIOS names the scenarios to run, or after "-" those to leave out (see
selected()), say "many_closes" or "-many_closes"; a scenario that needs a pairing (push)
needs "pairing" named with it.
"""

import collections
import hashlib
import json
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'e2e'))

import dbus  # noqa: E402
import dbus.bus  # noqa: E402
from gi.repository import GLib  # noqa: E402

import harness  # noqa: E402  (its main loop, deadlines, process and bus-name helpers)
from harness import run_until  # noqa: E402
from obexserver import OBEX_NAME, OBEX_PATH, TRANSFER_IFACE  # noqa: E402

# Checks that fail today for a field fault whose mend is under way on its own branch. Each
# is reported as "expected failure" and not counted; a pass of one of them is counted as a
# failure, so that the entry is removed as soon as the mend is in.
EXPECTED_FAILURES = {}

RECEIVE_DIR = '/var/spool/lp/obex'
SPOOL_DIR = '/var/spool/lp/www'
HOSTNAME = 'sotrel-embosser-vm'
OTHER_ALIAS = 'not-the-hostname'
PHONE_ALIAS = 'test-phone'
BLUETOOTHD = '/usr/libexec/bluetooth/bluetoothd'
OBEXD = '/usr/libexec/bluetooth/obexd'
BLUEZ_CONFIG = '/etc/bluetooth/main.conf'
SESSION_BUS_CONFIG = os.path.join(HERE, 'session-bus.conf')
OBEX_RECORD = os.path.join(HERE, 'obexrecord.py')
PROPS = harness.PROPERTIES_IFACE
ADAPTER = harness.ADAPTER_IFACE
DEVICE = harness.DEVICE_IFACE
AGENT = harness.AGENT_IFACE

# Deadlines, seconds. BlueZ's own agent timeout is 60 s; nothing here should come near it.
STEP = 20.0        # one pairing, one session, one whole small push
SETTLE = 10.0      # the OBEX server removing an aborted file; the adapter being prepared
PREPARED = 5.0     # powered and named after bluetoothd's start
# The service's start, to its bus name: under 1 s natively, but an ARM build under qemu-user
# in this VM took 20 to 26 s the first time (its libraries read and translated).
SERVICE_START = 60.0
CANCEL_END = 2.0   # the phone's OBEX server winding up a cancelled transfer
WHOLE_SIZE = 48 * 1024
CUT_SIZE = 320 * 1024
INTERRUPTED_PUSHES = 22
# The kernel's line when a controller did not answer a command in time. Under load btvirt now
# and then answers the kernel's first command (HCI_Reset, opcode 0x0c03) after the kernel's
# 2 s timeout: that controller never comes up, and its adapter never reaches the bus.
CONTROLLER_FAILED = re.compile(r'Bluetooth: hci\d+: Opcode 0x[0-9a-f]+ failed: -110')
CONTROLLER_REMAKES = 2


class Report:
    def __init__(self, out):
        self.passed = self.failed = self.expected = 0
        self.file = open(os.path.join(out, 'report.txt'), 'w', encoding='utf-8')

    def line(self, text):
        print(text, flush=True)
        self.file.write(text + '\n')
        self.file.flush()

    def note(self, text):
        self.line(f'  note: {text}')

    def check(self, name, ok, detail=''):
        fault = EXPECTED_FAILURES.get(name)
        detail = f' ({detail})' if detail else ''
        if ok and fault:
            self.failed += 1
            self.line(f'FAIL {name}: UNEXPECTED PASS, listed as an expected failure for {fault};'
                      ' take it out of EXPECTED_FAILURES')
        elif ok:
            self.passed += 1
            self.line(f'ok   {name}{detail}')
        elif fault:
            self.expected += 1
            self.line(f'xfail {name}{detail}: expected failure, {fault}')
        else:
            self.failed += 1
            self.line(f'FAIL {name}{detail}')
        return ok

    def close(self, logs):
        self.line(f'{self.expected} expected failures')
        if self.failed:
            self.line(f'logs: {logs}')
        self.line(f'{self.passed} passed, {self.failed} failed')
        self.file.close()


class KernelLog:
    """The kernel's messages from the moment it is made (/dev/kmsg), read as they come."""

    def __init__(self):
        self.fd = os.open('/dev/kmsg', os.O_RDONLY | os.O_NONBLOCK)
        os.lseek(self.fd, 0, os.SEEK_END)
        self.start = 0
        self.lines = []

    def _read(self):
        while True:
            try:
                record = os.read(self.fd, 8192)
            except BlockingIOError:
                return
            except BrokenPipeError:   # records overwritten before they were read
                continue
            # "PRIORITY,SEQUENCE,TIME,FLAGS;TEXT"
            self.lines.append(record.decode('utf-8', 'replace').split(';', 1)[-1].strip())

    def find(self, regex):
        """The first message since the last mark() that regex matches, or None."""
        self._read()
        return next((line for line in self.lines[self.start:] if regex.search(line)), None)

    def mark(self):
        """What the kernel has said so far is not looked at again."""
        self._read()
        self.start = len(self.lines)

    def close(self):
        os.close(self.fd)


class Proc:
    """One program of the stack, its output in LOGS/NAME.log.

    daemon: runs as BlueZ's daemons run on the device, with SIGPIPE ignored (systemd's
    IgnoreSIGPIPE=yes). Python hands its children the default disposition instead, and then
    an OBEX server that writes to a link the other side has just reset is killed by SIGPIPE,
    without a word in its log."""

    def __init__(self, logs, name, argv, env=None, daemon=False, **popen):
        self.name = name
        self.log_path = os.path.join(logs, name + '.log')
        self.log = open(self.log_path, 'ab')
        self.proc = subprocess.Popen(argv, stdout=popen.pop('stdout', self.log), stderr=self.log,
                                     stdin=popen.pop('stdin', subprocess.DEVNULL),
                                     env=dict(os.environ, **(env or {})), start_new_session=True,
                                     restore_signals=not daemon, **popen)
        self.watch = harness.ProcessWatch(self.proc)

    def running(self):
        return self.proc.poll() is None

    def ending(self):
        """How it ended, for a report line."""
        status = self.proc.poll()
        if status is None:
            return f'{self.name} still runs'
        if status < 0:
            return f'{self.name} was killed by {signal.Signals(-status).name}'
        return f'{self.name} exited with status {status}'

    def text(self):
        return harness.read_text(self.log_path)

    def stop(self, timeout=5.0):
        status = harness.stop_process(self.proc, self.watch, timeout)
        self.log.close()
        return status


class ObexRecord:
    """What obexrecord.py has seen of the embosser's OBEX server, read as its log grows."""

    def __init__(self, proc):
        self.proc = proc
        self.read_to = 0
        self.records = []

    def update(self):
        text = self.proc.text()
        end = text.rfind('\n') + 1   # a line still being written waits for the next read
        if end > self.read_to:
            self.records += [json.loads(line) for line in text[self.read_to:end].splitlines()
                             if line.startswith('{')]
            self.read_to = end
        return self.records

    def wait_ready(self):
        run_until(lambda: any(e.get('ready') for e in self.update()), STEP,
                  'obexrecord.py to follow the OBEX server', poll=0.05)

    def push(self, name):
        """The embosser's side of the push of the file name: {'close': (time, size), 'size':
        the declared Size, 'transferred': the last Transferred, 'end': (time, status),
        'deleted': time}, each None until seen. Pushes come one at a time: the transfer of a
        file is the last one to appear before its close."""
        records = self.update()
        closed = next((i for i, e in enumerate(records)
                       if e.get('file') == 'CLOSE_WRITE' and e['name'] == name), None)
        result = dict.fromkeys(('close', 'size', 'transferred', 'end', 'deleted'))
        result['deleted'] = next((e['t'] for e in records
                                  if e.get('file') == 'DELETE' and e['name'] == name), None)
        if closed is None:
            return result
        result['close'] = (records[closed]['t'], records[closed]['size'])
        transfer = next((e['path'] for e in reversed(records[:closed])
                         if e.get('signal') == 'InterfacesAdded'
                         and TRANSFER_IFACE in e['interfaces']), None)
        for e in records:
            if e.get('signal') != 'PropertiesChanged' or e['path'] != transfer:
                continue
            changed = e['changed']
            result['size'] = changed.get('Size', result['size'])
            if changed.get('Transferred'):
                result['transferred'] = changed['Transferred']
            if changed.get('Status') in ('complete', 'error') and result['end'] is None:
                result['end'] = (e['t'], changed['Status'])
        return result


def wait_log(proc, pattern, timeout=STEP, start=0):
    """Waits for a line of a program's log; start skips what was there before."""
    regex = re.compile(pattern, re.M)
    return run_until(lambda: regex.search(proc.text(), start), timeout,
                     f'{proc.name} to log {pattern!r}', poll=0.05)


def wait_path(condition, timeout, what):
    return run_until(condition, timeout, what, poll=0.02)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def listing(directory):
    return sorted(n for n in os.listdir(directory) if not n.startswith('.'))


def spooled():
    """Spool file name -> digest of its content."""
    result = {}
    for name in listing(SPOOL_DIR):
        with open(os.path.join(SPOOL_DIR, name), 'rb') as f:
            result[name] = sha(f.read())
    return result


class Phone:
    """bluetoothctl on a pseudo-terminal, for the phone's side of pairing."""

    ESCAPES = re.compile(rb'\x1b\[[0-9;?]*[A-Za-z]|[\x01\x02\r]')

    def __init__(self, logs, address):
        master, slave = pty.openpty()
        self.master = master
        self.buffer = ''
        self.log = open(os.path.join(logs, 'bluetoothctl.log'), 'a', encoding='utf-8')
        self.proc = Proc(logs, 'bluetoothctl-stderr', ['bluetoothctl', '--agent', 'DisplayYesNo'],
                         stdin=slave, stdout=slave)
        os.close(slave)
        os.set_blocking(master, False)
        self.source = GLib.io_add_watch(master, GLib.PRIORITY_DEFAULT,
                                        GLib.IOCondition.IN | GLib.IOCondition.HUP, self._read)
        self.expect(r'Agent registered')
        self.select(address)

    def _read(self, fd, condition):
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b''
        if not data:
            self.source = None
            return False
        text = self.ESCAPES.sub(b'', data).decode('utf-8', 'replace')
        self.buffer += text
        self.log.write(text)
        self.log.flush()
        return True

    def select(self, address):
        """Makes the phone's controller bluetoothctl's default, once bluetoothctl knows it."""
        addr = re.escape(address)
        self.send(f'select {address}')
        self.send('show')
        if 'not available' in self.expect(rf'Controller {addr} (?:\(public\)|not available)')[0]:
            self.expect(rf'\[NEW\] Controller {addr}')
            self.send(f'select {address}')
            self.send('show')
            self.expect(rf'Controller {addr} \(public\)')

    def send(self, line):
        self.mark = len(self.buffer)
        self.log.write(f'\n>>> {line}\n')
        os.write(self.master, line.encode() + b'\n')

    def expect(self, pattern, timeout=STEP, since=None):
        regex = re.compile(pattern)
        start = self.mark if since is None else since
        match = run_until(lambda: regex.search(self.buffer, start), timeout,
                          f'bluetoothctl to print {pattern!r}')
        self.mark = match.end()
        return match

    mark = 0

    def close(self):
        if self.proc.running():
            os.write(self.master, b'quit\n')
            try:
                self.proc.watch.wait(5.0, 'bluetoothctl to quit')
            except TimeoutError:
                pass
        self.proc.stop()
        if self.source is not None:
            GLib.source_remove(self.source)
        os.close(self.master)
        self.log.close()


class Stack:
    def __init__(self, service_bin, policy, out):
        self.service_bin = service_bin
        self.logs = os.path.join(out, 'logs')
        os.makedirs(self.logs, exist_ok=True)
        self.report = Report(out)
        self.report.note(harness.deadline_note())
        self.procs = []
        self.service = None
        self.bluetoothd = None
        self.phone_obexd = None
        self.ui_signals = []         # (monotonic time, signal name, args)
        self.answer_confirmation = True   # None: the user interface of /BluetoothAgent never answers
        self.connected_when_asked = []
        self.obexd_aborts = 0
        self.cancel_unreported = 0
        self.phone_obexd_lost = []
        self.policy = policy
        self.obex_bus_address = None   # the embosser's OBEX server's bus, the service's session bus
        self.obex_record = None

    # ------------------------------------------------------------------ set-up
    def start_process(self, name, argv, **kw):
        p = Proc(self.logs, name, argv, **kw)
        self.procs.append(p)
        return p

    def find_proc(self, name):
        return next(p for p in self.procs if p.name == name)

    def stop_process(self, p):
        status = p.stop()
        if p in self.procs:
            self.procs.remove(p)
        return status

    def session_bus(self, name):
        p = self.start_process(name, ['dbus-daemon', f'--config-file={SESSION_BUS_CONFIG}',
                                      '--nofork', '--nopidfile', '--print-address=1'],
                               stdout=subprocess.PIPE)
        address = p.proc.stdout.readline().decode().strip()
        return p, address

    def setup(self):
        with open('/etc/hostname', 'w', encoding='utf-8') as f:
            f.write(HOSTNAME + '\n')
        for d in (RECEIVE_DIR, SPOOL_DIR):
            os.makedirs(d, exist_ok=True)
        shutil.copy(self.policy, '/etc/dbus-1/system.d/com.sotrel.BluetoothAgent.conf')
        os.makedirs('/run/dbus', exist_ok=True)
        self.start_process('dbus-system', ['dbus-daemon', '--system', '--nofork', '--nopidfile'])
        wait_path(lambda: os.path.exists('/run/dbus/system_bus_socket'), SETTLE, 'the system bus')
        self.bus = dbus.SystemBus()
        self.bus.set_exit_on_disconnect(False)  # the bus goes first at the end
        # Line-buffered, so that the suite can read what has happened so far.
        self.start_process('dbus-monitor', ['stdbuf', '-oL', 'dbus-monitor', '--system'])
        self.start_process('btmon', ['stdbuf', '-oL', 'btmon'])
        self.bluez_owner = harness.NameWatch(self.bus, harness.BLUEZ_NAME)
        self.service_owner = harness.NameWatch(self.bus, harness.SERVICE_NAME)
        for name in ('TransferComplete', 'ConnectionStatus', 'RequestUserPin',
                     'RequestUserConfirmation', 'BluetoothDevices', 'PowerStateChanged'):
            self.bus.add_signal_receiver(self._ui_signal(name), name, AGENT, harness.SERVICE_NAME,
                                         harness.AGENT_PATH)
        self.start_bluez()
        self.embosser = self.adapter_address('hci0')
        self.phone = self.adapter_address('hci1')
        self.set_adapter('hci1', 'Alias', PHONE_ALIAS)
        _, address = self.session_bus('dbus-session-embosser')
        self.follow_embosser_obex(address)
        self.obexd = self.start_process('obexd-embosser', [OBEXD, '-n', '-d', '-a', '-r', RECEIVE_DIR],
                                        env={'DBUS_SESSION_BUS_ADDRESS': address}, daemon=True)
        # Its push service is on the air once bluetoothd has taken its profiles.
        wait_log(self.bluetoothd, r'register_profile\(\) sender', STEP)
        _, self.phone_session_address = self.session_bus('dbus-session-phone')
        self.phone_bus = dbus.bus.BusConnection(self.phone_session_address)
        self.phone_bus.set_exit_on_disconnect(False)
        self.transfers = {}
        self.phone_bus.add_signal_receiver(self._transfer_changed, 'PropertiesChanged', PROPS,
                                           path_keyword='path')
        self.start_phone_obexd()
        self.ctl = Phone(self.logs, self.phone)

    def start_bluez(self):
        """The set-up's controllers and bluetoothd, until both adapters are on the bus. A
        controller whose first command btvirt missed (CONTROLLER_FAILED) is made again, at most
        CONTROLLER_REMAKES times, as a board's failed adapter would be replugged, and the report
        says so; only this set-up is tried again, never a check."""
        kernel = KernelLog()
        try:
            self.start_controllers()
            self.start_bluetoothd(wait_adapters=False)
            for remade in range(CONTROLLER_REMAKES + 1):
                failed = self.wait_adapters(kernel)
                if not failed:
                    return
                if remade == CONTROLLER_REMAKES:
                    raise RuntimeError(f'btvirt made again {remade} times, and still the kernel '
                                       f'logged {failed!r}')
                self.report.note(f'btvirt made again ({remade + 1} of at most '
                                 f'{CONTROLLER_REMAKES}): the kernel logged {failed!r}')
                self.stop_process(self.btvirt)
                # Its controllers go with its end, so that the new ones are hci0 and hci1 again.
                wait_path(lambda: not any(os.path.exists(f'/sys/class/bluetooth/{h}')
                                          for h in ('hci0', 'hci1')), SETTLE,
                          'the failed controllers to go')
                kernel.mark()
                self.start_controllers()
        finally:
            kernel.close()

    def start_controllers(self):
        """btvirt -l2: hci0 and hci1, which see each other."""
        self.btvirt = btvirt = self.start_process('btvirt', ['btvirt', '-l2'])
        run_until(lambda: not btvirt.running() or all(
            os.path.exists(f'/sys/class/bluetooth/{h}') for h in ('hci0', 'hci1')),
            SETTLE, 'btvirt\'s two controllers', poll=0.05)
        if not btvirt.running():
            raise RuntimeError(f'btvirt ended: {btvirt.text().strip()!r}')

    def start_bluetoothd(self, config=BLUEZ_CONFIG, wait_adapters=True):
        self.bluez_log_start = len(self.bluetoothd.text()) if self.bluetoothd else 0
        self.bluetoothd = self.start_process('bluetoothd', [BLUETOOTHD, '-n', '-d', '-f', config],
                                             daemon=True)
        self.bluez_owner.wait_owned(STEP)
        if wait_adapters:
            self.wait_adapters()

    def wait_adapters(self, kernel=None):
        """Waits until hci0 and hci1 are on the bus; with a KernelLog, gives up as soon as it
        tells of a failed controller and returns its line (None once both are there)."""
        def ready():
            if self.has_adapter('hci0') and self.has_adapter('hci1'):
                return True
            return kernel is not None and kernel.find(CONTROLLER_FAILED)
        found = run_until(ready, STEP, 'the adapters on the bus', poll=0.1)
        return None if found is True else found

    def obex_owner_pid(self):
        try:
            owner = self.phone_bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                                 'org.freedesktop.DBus', 'GetNameOwner', 's',
                                                 (OBEX_NAME,))
            return int(self.phone_bus.call_blocking(
                'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                'GetConnectionUnixProcessID', 's', (owner,)))
        except dbus.exceptions.DBusException:
            return None

    def start_phone_obexd(self, attempts=3):
        """The phone's OBEX server, owning its name on the phone's bus."""
        for _ in range(attempts):
            p = self.start_process(
                # An OBEX server needs one service and one transport to run at all; the
                # phone's serves phone books only, so that no second push server is on the air.
                'obexd-phone', [OBEXD, '-n', '-d', '-p', 'bluetooth,pbap'],
                env={'DBUS_SESSION_BUS_ADDRESS': self.phone_session_address}, daemon=True)
            # The bus may not yet have let go of the last server's name ("Name already in
            # use"); then it is started again.
            run_until(lambda: self.obex_owner_pid() == p.proc.pid or not p.running(), STEP,
                      'the phone\'s obexd on its bus', poll=0.05)
            if p.running():
                self.phone_obexd = p
                return
            self.stop_process(p)
            run_until(lambda: self.obex_owner_pid() is None, SETTLE,
                      'the last phone obexd\'s name to go', poll=0.05)
        raise RuntimeError(f'the phone\'s obexd did not start in {attempts} attempts')

    def follow_embosser_obex(self, address):
        """The embosser's OBEX server's bus: the service's session bus, as its unit names it;
        obexrecord.py follows it too, with the receive directory, for the suite's timings."""
        self.obex_bus_address = address
        self.obex_record = ObexRecord(self.start_process(
            'obex-record', [sys.executable, OBEX_RECORD, address, RECEIVE_DIR]))

    def start_service(self):
        env = {'QT_MESSAGE_PATTERN': '%{time process} %{category}: %{message}'}
        if self.obex_bus_address:
            env['DBUS_SESSION_BUS_ADDRESS'] = self.obex_bus_address
        self.service = self.start_process('service', [self.service_bin], env=env)
        self.service_owner.wait_owned(SERVICE_START, unless=lambda: not self.service.running())

    def held_by_obex_server(self):
        """Names in the receive directory that the embosser's OBEX server has open."""
        fds = f'/proc/{self.obexd.proc.pid}/fd'
        names = set()
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if os.path.dirname(target) == RECEIVE_DIR:
                names.add(os.path.basename(target))
        return names

    def stop_service(self):
        self.stop_process(self.service)
        self.service = None

    def teardown(self):
        if getattr(self, 'ctl', None):
            self.ctl.close()
        for p in reversed(list(self.procs)):
            self.stop_process(p)

    # ------------------------------------------------------------------ observers
    def _ui_signal(self, name):
        def received(*args):
            self.ui_signals.append((time.monotonic(), name, args))
            if name == 'RequestUserConfirmation' and self.answer_confirmation is not None:
                # The user interface looks at the phone before the user answers.
                try:
                    self.connected_when_asked.append(bool(self.device_property(
                        'hci0', self.phone, 'Connected')))
                except dbus.exceptions.DBusException:
                    self.connected_when_asked.append(None)
                self.ui_call('userConfirmation', self.answer_confirmation)
        return received

    def signals(self, name, since=0.0):
        return [args for t, n, args in self.ui_signals if n == name and t >= since]

    # ------------------------------------------------------------------ BlueZ and the UI
    def adapter_path(self, hci):
        return f'/org/bluez/{hci}'

    def has_adapter(self, hci):
        try:
            self.adapter_property(hci, 'Address')
            return True
        except dbus.exceptions.DBusException:
            return False

    def adapter_property(self, hci, name):
        return self.bus.call_blocking(harness.BLUEZ_NAME, self.adapter_path(hci), PROPS, 'Get', 'ss',
                                      (ADAPTER, name), timeout=harness.deadline(STEP))

    def adapter_address(self, hci):
        return str(self.adapter_property(hci, 'Address'))

    def set_adapter(self, hci, name, value):
        variant = dbus.Boolean(value) if isinstance(value, bool) else (
            dbus.UInt32(value) if isinstance(value, int) else dbus.String(value))
        self.bus.call_blocking(harness.BLUEZ_NAME, self.adapter_path(hci), PROPS, 'Set', 'ssv',
                               (ADAPTER, name, variant), timeout=harness.deadline(STEP))

    def device_path(self, hci, address):
        return f'/org/bluez/{hci}/dev_' + address.replace(':', '_')

    def device_property(self, hci, address, name):
        return self.bus.call_blocking(harness.BLUEZ_NAME, self.device_path(hci, address), PROPS, 'Get',
                                      'ss', (DEVICE, name), timeout=harness.deadline(STEP))

    def ui_call(self, method, *args):
        signature = {'userConfirmation': 'b', 'SetDiscoverable': 'b', 'getPower': '',
                     'getDevices': '', 'forgetDevice': 's', 'setPower': 'b'}[method]
        return self.bus.call_blocking(harness.SERVICE_NAME, harness.AGENT_PATH, AGENT, method,
                                      signature, args, timeout=harness.deadline(STEP))

    def adapter_state(self):
        try:
            return (f"Powered={bool(self.adapter_property('hci0', 'Powered'))}, "
                    f"Alias={str(self.adapter_property('hci0', 'Alias'))!r}")
        except dbus.exceptions.DBusException as e:
            return str(e)

    def wait_prepared(self, timeout=PREPARED):
        """Waits until hci0 is powered and named from the host name; returns (ok, state)."""
        good = f'Powered=True, Alias={HOSTNAME!r}'
        try:
            run_until(lambda: self.adapter_state() == good, timeout, 'hci0 powered and named',
                      poll=0.1)
            return True, good
        except TimeoutError:
            return False, self.adapter_state()

    def default_agent_set(self, since):
        """bluetoothd's log naming the service's connection as the default agent."""
        owner = self.service_owner.owner
        return re.search(rf'Default agent set to {re.escape(owner)} {harness.AGENT_PATH}',
                         self.bluetoothd.text()[since:]) if owner else None

    def make_discoverable(self):
        self.set_adapter('hci0', 'DiscoverableTimeout', 0)
        self.ui_call('SetDiscoverable', True)
        run_until(lambda: bool(self.adapter_property('hci0', 'Discoverable')), SETTLE,
                  'hci0 discoverable', poll=0.1)

    # ------------------------------------------------------------------ the phone
    def knows(self, hci, address):
        """Whether the adapter hci has a device object for address."""
        try:
            self.device_property(hci, address, 'Address')
            return True
        except dbus.exceptions.DBusException:
            return False

    def paired(self, hci, address):
        """Whether the adapter hci has a device object for address, paired."""
        try:
            return bool(self.device_property(hci, address, 'Paired'))
        except dbus.exceptions.DBusException:
            return False

    def pair(self):
        """The phone pairs with the embosser; returns the passkey the phone was shown."""
        # The virtual controllers keep the half of a pairing that one side refused alone (the
        # unpaired push) and fail the next pairing at once with it, which clears it; only a
        # second attempt tells whether the embosser pairs.
        for attempt in (1, 2):
            if not self.knows('hci1', self.embosser):
                # bluetoothctl pairs only with a device it has listed itself.
                self.ctl.send('scan on')
                self.ctl.expect(rf'\[NEW\] Device {re.escape(self.embosser)}')
                self.ctl.send('scan off')
            self.ctl.send(f'pair {self.embosser}')
            passkey = int(self.ctl.expect(r'Confirm passkey (\d{6})').group(1))
            self.ctl.send('yes')
            if self.ctl.expect(r'Pairing successful|Failed to pair[^\n]*').group(0) == 'Pairing successful':
                break
            # A device that the phone had only found goes away after the failure; the next
            # attempt lists it again. One it knew before stays.
            try:
                run_until(lambda: not self.knows('hci1', self.embosser), SETTLE,
                          'the phone to drop the device of a failed pairing', poll=0.1)
            except TimeoutError:
                pass
        run_until(lambda: self.paired('hci1', self.embosser), STEP, 'the phone to be paired', poll=0.1)
        return passkey

    def unpair(self):
        """Both sides forget the pairing: the phone with bluetoothctl, the embosser through the UI."""
        self.ctl.send(f'remove {self.embosser}')
        self.ctl.expect(r'Device has been removed|not available')
        self.ui_call('forgetDevice', self.phone)
        run_until(lambda: not self.knows('hci0', self.phone), STEP, 'the embosser to forget the phone',
                  poll=0.1)

    def obex(self, path, interface, method, signature='', *args, timeout=STEP):
        return self.phone_bus.call_blocking(OBEX_NAME, path, interface, method, signature, args,
                                            timeout=harness.deadline(timeout))

    def create_session(self):
        if not self.phone_obexd.running():
            # The phone's sender, not the embosser: it is replaced, and said so in the report.
            self.phone_obexd_lost.append(self.phone_obexd.ending())
            self.stop_process(self.phone_obexd)
            self.start_phone_obexd()
        return self.obex(OBEX_PATH, 'org.bluez.obex.Client1', 'CreateSession', 'sa{sv}',
                         self.embosser, {'Target': 'opp', 'Source': self.phone}, timeout=STEP)

    def remove_session(self, session):
        try:
            self.obex(OBEX_PATH, 'org.bluez.obex.Client1', 'RemoveSession', 'o', session)
        except dbus.exceptions.DBusException:
            pass

    def send_file(self, session, path):
        transfer, props = self.obex(session, 'org.bluez.obex.ObjectPush1', 'SendFile', 's', path)
        self.transfers[str(transfer)] = {'Status': str(props.get('Status', 'queued'))}
        return str(transfer)

    def _transfer_changed(self, interface, changed, invalidated, path=None):
        if interface == 'org.bluez.obex.Transfer1':
            self.transfers.setdefault(str(path), {}).update(
                {str(k): (str(v) if k == 'Status' else int(v)) for k, v in changed.items()
                 if k in ('Status', 'Transferred')})

    def wait_transfer(self, transfer, timeout=STEP * 3):
        """Waits for the phone's transfer to end; returns its last status ('complete', 'error')."""
        return run_until(lambda: self.transfers[transfer].get('Status') in ('complete', 'error')
                         and self.transfers[transfer]['Status'], timeout,
                         f'transfer {transfer} to end')

    def push(self, name, data, timeout=STEP * 3):
        """A whole push of one document from the phone; returns the transfer's last status."""
        path = write_document(name, data)
        session = self.create_session()
        try:
            return self.wait_transfer(self.send_file(session, path), timeout)
        finally:
            self.remove_session(session)


def write_document(name, data):
    os.makedirs('/tmp/phone', exist_ok=True)
    path = os.path.join('/tmp/phone', name)
    with open(path, 'wb') as f:
        f.write(data)
    return path


def document(size, seed):
    """Distinct, reproducible bytes: any partial copy differs from every whole one."""
    out = bytearray()
    block = hashlib.sha256(seed.encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


# ---------------------------------------------------------------------------- scenarios
def scenario_startup(s, r):
    """1: hci0 off and otherwise named; the service powers it, names it, and is the default agent."""
    s.set_adapter('hci0', 'Powered', False)
    s.set_adapter('hci0', 'Alias', OTHER_ALIAS)
    run_until(lambda: not s.adapter_property('hci0', 'Powered'), SETTLE, 'hci0 off', poll=0.1)
    since = len(s.bluetoothd.text())
    bus_since = len(harness.read_text(os.path.join(s.logs, 'dbus-monitor.log')))
    s.start_service()
    r.check('1: the service powers hci0 and names it from /etc/hostname', *s.wait_prepared())
    try:
        run_until(lambda: s.default_agent_set(since), SETTLE, 'the default agent', poll=0.1)
        agent = True
    except TimeoutError:
        agent = False
    r.check('1: bluetoothd logs the service as its default agent', agent)
    # bluetoothd's log does not name an agent's capability; the bus traffic does.
    monitor = s.find_proc('dbus-monitor')
    try:
        wait_log(monitor, r'member=RegisterAgent\n\s*object path "/BluetoothAgent"\n'
                 r'\s*string "DisplayYesNo"', SETTLE, bus_since)
        capability = True
    except TimeoutError:
        capability = False
    r.check('1: it registered with the capability DisplayYesNo', capability)


def scenario_pairing(s, r, label='2'):
    """The phone pairs; the user interface confirms bluetoothd's passkey."""
    since = time.monotonic()
    try:
        s.make_discoverable()
        phone_passkey = s.pair()
        paired = s.paired('hci0', s.phone)
    except (TimeoutError, dbus.exceptions.DBusException) as e:
        r.check(f'{label}: the phone pairs', False, str(e))
        return False
    asked = s.signals('RequestUserConfirmation', since)
    passkey = re.findall(r'RequestConfirmation\s+"[^"]*"\s+(\d+)', s.service.text())
    r.check(f'{label}: the user interface is asked once, with bluetoothd\'s passkey',
            len(asked) == 1 and passkey and int(asked[0][0]) == int(passkey[-1]) == phone_passkey,
            f'RequestUserConfirmation {[int(a[0]) for a in asked]}, service log {passkey[-1:]}, '
            f'phone {phone_passkey:06d}')
    r.check(f'{label}: the phone ends paired on both sides', paired)
    if label == '2':
        r.note(f'Connected of the phone when the user was asked: {s.connected_when_asked}')
        r.note('bonded: %s, trusted: %s' % (bool(s.device_property('hci0', s.phone, 'Bonded')),
                                            bool(s.device_property('hci0', s.phone, 'Trusted'))))
    devices_since = time.monotonic()
    s.ui_call('getDevices')
    try:
        devices = run_until(lambda: s.signals('BluetoothDevices', devices_since), STEP,
                            'BluetoothDevices')[-1][0]
    except TimeoutError:
        devices = {}
    r.check(f'{label}: BluetoothDevices names the phone', s.phone in [str(v) for v in devices.values()],
            f'{dict((str(k), str(v)) for k, v in devices.items())}')
    alias = str(s.device_property('hci0', s.phone, 'Alias'))
    status = [a for a in s.signals('ConnectionStatus', since) if str(a[0]) == alias]
    r.check(f'{label}: ConnectionStatus names the phone', any(bool(a[1]) for a in status),
            f'{[(str(a[0]), bool(a[1])) for a in status]}')
    return paired


def push_and_check(s, r, label, name, data):
    """One whole push: one TransferComplete, one spool file with the same bytes, nothing left."""
    before = spooled()
    since = time.monotonic()
    try:
        status = s.push(name, data)
    except (TimeoutError, dbus.exceptions.DBusException) as e:
        status = f'no transfer: {e}'
    try:
        run_until(lambda: s.signals('TransferComplete', since), STEP, 'TransferComplete')
    except TimeoutError:
        pass
    try:
        wait_path(lambda: not listing(RECEIVE_DIR), SETTLE, 'the receive directory to empty')
    except TimeoutError:
        pass
    new = {k: v for k, v in spooled().items() if k not in before}
    complete = [str(a[0]) for a in s.signals('TransferComplete', since)]
    r.check(f'{label}: the phone\'s transfer completes', status == 'complete', status)
    r.check(f'{label}: one TransferComplete', complete == [name], f'{complete}')
    r.check(f'{label}: one spool file with the same bytes', list(new.values()) == [sha(data)],
            f'{len(new)} new')
    r.check(f'{label}: the receive directory is empty', not listing(RECEIVE_DIR),
            f'{listing(RECEIVE_DIR)}')


def scenario_push(s, r):
    push_and_check(s, r, '3', 'letter.pdf', document(WHOLE_SIZE, 'letter'))


def restart_bluetoothd(s, r, label, config):
    """bluetoothd stopped and started again; the service must bring everything back."""
    service_log = len(s.service.text())
    t_stop = time.monotonic()
    s.stop_process(s.bluetoothd)
    try:
        run_until(lambda: 'pairing_agent::Release' in s.service.text()[service_log:], SETTLE,
                  'Release', poll=0.1)
        released = True
    except TimeoutError:
        released = False
    r.note(f'bluetoothd on SIGTERM: Release reached the service: {released}')
    # While it is down, the embosser is given another name in bluetoothd's own store, so
    # that only the service can name it again.
    settings = f'/var/lib/bluetooth/{s.embosser}/settings'
    text = harness.read_text(settings)
    text = re.sub(r'^Alias=.*$', f'Alias={OTHER_ALIAS}', text, flags=re.M) if 'Alias=' in text \
        else text.replace('[General]\n', f'[General]\nAlias={OTHER_ALIAS}\n')
    with open(settings, 'w', encoding='utf-8') as f:
        f.write(text)
    bus_log = len(harness.read_text(os.path.join(s.logs, 'dbus-monitor.log')))
    t_start = time.monotonic()
    s.start_bluetoothd(config)
    # The phone's radio is the phone's: it is switched on again whatever bluetoothd does. With
    # AutoEnable, bluetoothd may be powering it at that moment and answer Busy (seen on a
    # loaded machine); it is powered then.
    if not s.adapter_property('hci1', 'Powered'):
        try:
            s.set_adapter('hci1', 'Powered', True)
        except dbus.exceptions.DBusException as e:
            if e.get_dbus_name() != 'org.bluez.Error.Busy':
                raise
            run_until(lambda: bool(s.adapter_property('hci1', 'Powered')), SETTLE,
                      'hci1 powered by bluetoothd', poll=0.1)
    s.ctl.select(s.phone)
    r.check(f'{label}: hci0 powered and named again', *s.wait_prepared())
    try:
        run_until(lambda: s.default_agent_set(s.bluez_log_start), SETTLE, 'the default agent',
                  poll=0.1)
        agent = True
    except TimeoutError:
        agent = False
    r.check(f'{label}: the service is the default agent again', agent)
    busy = harness.read_text(os.path.join(s.logs, 'dbus-monitor.log'))[bus_log:].count(
        harness.BUSY)
    r.note(f'bluetoothd ({label}): org.bluez.Error.Busy replies on the bus: {busy}; '
           f'stopped {t_start - t_stop:.2f} s')


def scenario_restarts(s, r):
    auto_off = '/etc/bluetooth/main-autoenable-off.conf'
    text = harness.read_text(BLUEZ_CONFIG)
    text = re.sub(r'^\s*#?\s*AutoEnable\s*=.*$', 'AutoEnable=false', text, flags=re.M)
    if 'AutoEnable=false' not in text:
        text += '\n[Policy]\nAutoEnable=false\n'
    with open(auto_off, 'w', encoding='utf-8') as f:
        f.write(text)
    for label, config in (('4a', BLUEZ_CONFIG), ('4b', auto_off)):
        restart_bluetoothd(s, r, label, config)
        s.unpair()
        if scenario_pairing(s, r, label):
            push_and_check(s, r, label, f'after-restart-{label}.pdf',
                           document(WHOLE_SIZE, f'restart {label}'))
        # bluetoothd may finish writing its stored name after the service's write has been
        # answered (seen: the old name for some 60 ms); what counts is how the adapter stays.
        state = s.adapter_state()
        r.check(f'{label}: hci0 still powered and named after pairing and a push',
                state == f'Powered=True, Alias={HOSTNAME!r}', state)


class NotCut(RuntimeError):
    """A push that never reached its cut: the phone's failure, not an interruption of ours."""

    def __init__(self, text, status=None):
        super().__init__(text)
        self.status = status   # the phone's last transfer status, when it ended


# How often one interrupted push is tried when the phone fails before the cut.
CUT_ATTEMPTS = 3


def start_to_cut(s, name, data, cutoff):
    """Starts one push and waits until the embosser has received cutoff bytes of it.

    Returns (session, transfer); raises NotCut, with the reason, when the push ends or stalls
    before that (the phone's side: its session refused, the last cut's link still going down)."""
    path = write_document(name, data)
    received = os.path.join(RECEIVE_DIR, name)
    try:
        session = s.create_session()
        transfer = s.send_file(session, path)
    except dbus.exceptions.DBusException as e:
        raise NotCut(f'{name}: the phone could not start it: {e.get_dbus_name()}: '
                     f'{e.get_dbus_message()}') from e

    def far_enough():
        status = s.transfers[transfer].get('Status')
        if status in ('complete', 'error'):
            raise NotCut(f'{name}: the phone\'s transfer ended ({status}) before the cut', status)
        return os.path.exists(received) and os.stat(received).st_size >= cutoff
    try:
        wait_path(far_enough, STEP, f'{name} to reach {cutoff} bytes')
    except TimeoutError as e:
        s.remove_session(session)
        raise NotCut(f'{name}: {e}') from e
    except NotCut:
        s.remove_session(session)
        raise
    return session, transfer


def cut(s, name, session, transfer, how):
    """Interrupts a push in transfer: the phone cancels it, the phone's radio goes off, or the
    phone's sender ends its session."""
    if how == 'remove session':
        # An OBEX DISCONNECT inside the PUT: the OBEX server closes the partial file and keeps it.
        s.obex(OBEX_PATH, 'org.bluez.obex.Client1', 'RemoveSession', 'o', session)
    elif how == 'cancel':
        try:
            s.obex(transfer, 'org.bluez.obex.Transfer1', 'Cancel')
        except dbus.exceptions.DBusException:
            pass
        # obexd 5.66 misbehaves after a cancel (a libdbus assertion once the receiver's
        # answer to the abort is in, then an abort, or no answer at all): the phone's OBEX
        # server is ended after CANCEL_END at the latest, as a phone would end its sender,
        # and replaced.
        try:
            run_until(lambda: s.transfers[transfer].get('Status') == 'error'
                      or not s.phone_obexd.running()
                      or not os.path.exists(os.path.join(RECEIVE_DIR, name)), CANCEL_END,
                      'the cancelled transfer to end', poll=0.02)
        except TimeoutError:
            s.cancel_unreported += 1
        if not s.phone_obexd.running():
            s.obexd_aborts += 1
        s.phone_obexd.proc.kill()
        s.stop_process(s.phone_obexd)
        s.start_phone_obexd()
    elif how == 'radio off':
        s.set_adapter('hci1', 'Powered', False)
        s.remove_session(session)
        s.set_adapter('hci1', 'Powered', True)
    else:
        raise ValueError(f'no such interruption: {how}')


def wait_partial_gone(s, what):
    """The OBEX server removes a partial file once it has seen the end of its transfer; a file
    it still holds open is its own, still in transfer to it."""
    try:
        wait_path(lambda: not set(listing(RECEIVE_DIR)) - s.held_by_obex_server(), SETTLE, what)
    except TimeoutError as e:
        raise RuntimeError(f'the embosser\'s OBEX server kept {listing(RECEIVE_DIR)}: {e}') from e


def start_interrupted(s, base, size, cutoff, started, whole, retried):
    """Starts the push of a document of size bytes and waits until cutoff bytes are in; returns
    (name, session, transfer). A push that the phone fails by itself before the cut is made
    again under a name of its own, at most CUT_ATTEMPTS times; every attempt goes into started
    (name: bytes), those the phone completed into whole (digests), the failures into retried."""
    for attempt in range(CUT_ATTEMPTS):
        name = f'{base}.pdf' if attempt == 0 else f'{base}-again{attempt}.pdf'
        data = document(size, name)
        started[name] = data
        try:
            session, transfer = start_to_cut(s, name, data, cutoff)
            return name, session, transfer
        except NotCut as e:
            if e.status == 'complete':
                whole.add(sha(data))
            retried.append(str(e))
            wait_partial_gone(s, f'the file of the failed {name} to go')
    raise RuntimeError(f'no attempt of {CUT_ATTEMPTS} reached the cut: {retried[-1]}')


def scenario_interrupted(s, r):
    before = spooled()
    since = time.monotonic()
    # Every push started here, by name: all are partial for the embosser, whether cut by us
    # or failed by themselves, and none of them may be spooled or reported. A push that the
    # phone completed by itself is whole; its copy is no fault.
    started, whole = {}, set()
    cut_count, errors, retried = 0, [], []
    for n in range(INTERRUPTED_PUSHES):
        how = 'cancel' if n % 2 == 0 else 'radio off'
        cutoff = (16 + 8 * (n % 6)) * 1024
        try:
            name, session, transfer = start_interrupted(s, f'cut-{n:02d}', CUT_SIZE, cutoff,
                                                        started, whole, retried)
            cut(s, name, session, transfer, how)
            cut_count += 1
            wait_partial_gone(s, f'the partial {name} to go')
        except (TimeoutError, RuntimeError, dbus.exceptions.DBusException) as e:
            errors.append(f'push {n} ({how}): {type(e).__name__}: {e}')
    r.check(f'5: {INTERRUPTED_PUSHES} pushes interrupted (half cancelled by the phone, half by its '
            'radio going off)', not errors and cut_count == INTERRUPTED_PUSHES,
            '; '.join([f'{cut_count} cut'] + errors))
    # A whole push after them: the uploader works in order, so anything it did with the
    # interrupted files is done when this one is reported.
    marker = document(WHOLE_SIZE, 'marker')
    whole.add(sha(marker))
    marker_since = time.monotonic()
    marker_status = 'not pushed'
    try:
        marker_status = s.push('after-the-cuts.pdf', marker)
        run_until(lambda: s.signals('TransferComplete', marker_since), STEP, 'TransferComplete')
    except (TimeoutError, dbus.exceptions.DBusException) as e:
        marker_status = f'{marker_status}; {e}'
    new = {k: v for k, v in spooled().items() if k not in before}
    partial = sorted(k for k, v in new.items() if v not in whole)
    interrupted = {k for k, v in started.items() if sha(v) not in whole}
    complete = [str(a[0]) for a in s.signals('TransferComplete', since)
                if str(a[0]) in interrupted]
    r.check('5: no partial document in the spool', not partial,
            f'{len(partial)} partial of {len(interrupted)} interrupted: {partial}')
    r.check('5: no TransferComplete for an interrupted push', not complete, f'{complete}')
    if retried:
        r.note(f'pushes that failed by themselves before the cut, made again under another '
               f'name (their files judged as well): {retried}')
    held = s.held_by_obex_server()
    stranded = sorted(set(listing(RECEIVE_DIR)) - held)
    r.check('5: nothing left in the receive directory', not stranded, f'{stranded}')
    if held:
        r.note(f'the OBEX server still holds open, as in transfer: {sorted(held)}')
    r.check('5: the whole push after them is spooled', sha(marker) in new.values(),
            f'phone transfer {marker_status}')
    r.note(f'cancelled transfers: the phone\'s obexd had aborted after {s.obexd_aborts} of '
           f'{INTERRUPTED_PUSHES // 2}; {s.cancel_unreported} showed no end in {CANCEL_END:.0f} s; '
           f"\"uploadError\" lines in the service's log: {s.service.text().count('uploadError')}")
    for k in partial:   # what is spooled stays for the next checks' counts
        os.unlink(os.path.join(SPOOL_DIR, k))


# Pushes interrupted at 40 %, LATE_ROUNDS times each way, the ways in turn: the phone's sender
# ending its session inside the PUT (Client1.RemoveSession: an OBEX DISCONNECT, after which the
# OBEX server closes the partial file and keeps it), the phone cancelling (an OBEX ABORT) and its
# radio going off (the link cut); the OBEX server deletes the partial file of those two itself.
# Each is followed by a whole push.
LATE_WAYS = ('remove session', 'cancel', 'radio off')
LATE_ROUNDS = 2
LATE_SHARE = 0.4
LATE_SIZES = [256 * 1024 + 64 * 1024 * n for n in range(LATE_ROUNDS)]


class LateWay:
    """One way of interrupting, over its rounds."""

    def __init__(self, how):
        self.how = how
        self.started = {}       # every push started to be cut, by name: its bytes
        self.whole = set()      # digests of pushes that the phone completed by itself
        self.retried = []
        self.cut = []           # the names cut
        self.errors = []
        self.left = []          # cut files still in the receive directory after SETTLE
        self.after = []         # the whole pushes right after: (name, bytes, phone's status)


def push_right_after(s, way, base):
    """A whole push right after a cut. One that the phone fails by itself is made again under a
    name of its own, at most CUT_ATTEMPTS times; the failed ones are judged like cut ones."""
    status = 'not pushed'
    for attempt in range(CUT_ATTEMPTS):
        name = f'{base}.pdf' if attempt == 0 else f'{base}-again{attempt}.pdf'
        data = document(WHOLE_SIZE, name)
        try:
            status = s.push(name, data)
        except (TimeoutError, dbus.exceptions.DBusException) as e:
            status = f'{type(e).__name__}: {e}'
        if status == 'complete':
            break
        way.started[name] = data
        way.retried.append(f'{name}: {status}')
        wait_partial_gone(s, f'the file of the failed {name} to go')
    way.after.append((name, data, status))


def late_cut_round(s, way, n):
    """One push cut at LATE_SHARE of its bytes; waits for the embosser's OBEX server's end of
    it, and for the service to leave nothing of it in the receive directory."""
    slug = way.how.replace(' ', '-')
    size = LATE_SIZES[n]
    name, session, transfer = start_interrupted(s, f'late-{slug}-{n}', size,
                                                int(size * LATE_SHARE), way.started, way.whole,
                                                way.retried)
    failed = None
    try:
        cut(s, name, session, transfer, way.how)
    except dbus.exceptions.DBusException as e:
        failed = e   # the push may go on to its end: what the embosser makes of it is judged
    end = run_until(lambda: s.obex_record.push(name)['end'], SETTLE,
                    f'the embosser\'s OBEX server to end {name}', poll=0.05)
    if end[1] == 'complete':
        way.whole.add(sha(way.started[name]))
        raise RuntimeError(f'{name}: not interrupted ({failed or "the cut came too late"}), '
                           'the embosser\'s transfer completed')
    if failed:
        raise failed
    way.cut.append(name)
    try:
        wait_path(lambda: name not in listing(RECEIVE_DIR), SETTLE, f'{name} to go')
    except TimeoutError:
        way.left.append(name)


def late_timings(s, way):
    """One line on what the embosser's OBEX server did with the cut pushes of one way and the
    whole pushes after them: the file's close against the transfer's end, the sizes."""
    def ms(a, b):
        return f'{(b - a) * 1000:+.0f}'
    cuts, wholes = [], []
    for name in way.cut:
        p = s.obex_record.push(name)
        if p['close'] and p['end']:
            deleted = f', removed {ms(p["close"][0], p["deleted"])} ms' if p['deleted'] else ''
            size = 'gone before its size was read' if p['close'][1] is None else f'{p["close"][1]} B'
            cuts.append(f'{size} of {p["size"]} (last Transferred {p["transferred"]}), '
                        f'"{p["end"][1]}" {ms(p["close"][0], p["end"][0])} ms{deleted}')
    for name, _, status in way.after:
        p = s.obex_record.push(name)
        if status == 'complete' and p['close'] and p['end']:
            wholes.append(f'"{p["end"][1]}" {ms(p["close"][0], p["end"][0])}')
    return (f'{way.how} at {LATE_SHARE:.0%}: the file at its close, its transfer\'s end after '
            f'the close: {"; ".join(cuts) or "none seen"}. Whole pushes right after, end after '
            f'the close (ms): {", ".join(wholes) or "none seen"}')


def scenario_interrupted_late(s, r):
    """5b: pushes cut at 40 %, each way; nothing partial spooled or announced, nothing left."""
    before = spooled()
    since = time.monotonic()
    s.obex_record.wait_ready()
    ways = [LateWay(how) for how in LATE_WAYS]
    for n in range(LATE_ROUNDS):
        for way in ways:
            try:
                late_cut_round(s, way, n)
            except (TimeoutError, RuntimeError, dbus.exceptions.DBusException) as e:
                way.errors.append(f'round {n}: {type(e).__name__}: {e}')
            push_right_after(s, way, f'after-{way.how.replace(" ", "-")}-{n}')
    # The uploader works in order: once the last whole push is announced, it has done with
    # everything before it.
    wanted = {name for way in ways for name, _, status in way.after if status == 'complete'}
    try:
        run_until(lambda: wanted <= {str(a[0]) for a in s.signals('TransferComplete', since)},
                  STEP, 'the whole pushes to be announced')
    except TimeoutError:
        pass
    new = {k: v for k, v in spooled().items() if k not in before}
    whole = {sha(data) for way in ways for _, data, status in way.after if status == 'complete'}
    whole |= {d for way in ways for d in way.whole}
    strays = {}
    for k, digest in new.items():
        if digest not in whole:
            with open(os.path.join(SPOOL_DIR, k), 'rb') as f:
                strays[k] = f.read()
    announced = [str(a[0]) for a in s.signals('TransferComplete', since)]
    for way in ways:
        label = f'5b {way.how}'
        r.check(f'{label}: {LATE_ROUNDS} pushes cut at {LATE_SHARE:.0%}',
                not way.errors and len(way.cut) == LATE_ROUNDS,
                '; '.join([f'{len(way.cut)} cut'] + way.errors))
        # A spooled file that is no whole document is this way's if it begins one of its pushes
        # (an empty one, or one of no push at all, counts against every way).
        mine = sorted(k for k, data in strays.items()
                      if any(d.startswith(data) for d in way.started.values())
                      or not any(d.startswith(data) for w in ways for d in w.started.values()))
        partial = {n for n, d in way.started.items() if sha(d) not in whole}
        r.check(f'{label}: no partial document in the spool', not mine,
                f'{len(mine)} partial, {[len(strays[k]) for k in mine]} bytes')
        r.check(f'{label}: no TransferComplete for an interrupted push',
                not [n for n in announced if n in partial],
                f'{sorted(n for n in announced if n in partial)}')
        r.check(f'{label}: nothing left in the receive directory', not way.left, f'{way.left}')
        after = [(name, status, list(new.values()).count(sha(data)), announced.count(name))
                 for name, data, status in way.after]
        r.check(f'{label}: each whole push right after is spooled once, byte for byte, and '
                'announced once', all(a[1:] == ('complete', 1, 1) for a in after),
                f'{[a for a in after if a[1:] != ("complete", 1, 1)]}')
        r.note(late_timings(s, way))
        if way.retried:
            r.note(f'{way.how}: pushes that failed by themselves, made again under another '
                   f'name (their files judged as well): {way.retried}')
    # What this scenario left stays out of the next ones' counts.
    for k in strays:
        os.unlink(os.path.join(SPOOL_DIR, k))
    for way in ways:
        for name in way.left:
            if os.path.exists(os.path.join(RECEIVE_DIR, name)):
                os.unlink(os.path.join(RECEIVE_DIR, name))


def scenario_same_name(s, r):
    """Two documents of one name pushed back to back, in one session."""
    before = spooled()
    since = time.monotonic()
    first, second = document(WHOLE_SIZE, 'twin one'), document(WHOLE_SIZE + 512, 'twin two')
    session = s.create_session()
    try:
        t1 = s.send_file(session, write_document('twin.pdf', first))
        os.makedirs('/tmp/phone2', exist_ok=True)
        with open('/tmp/phone2/twin.pdf', 'wb') as f:
            f.write(second)
        t2 = s.send_file(session, '/tmp/phone2/twin.pdf')
        statuses = [s.wait_transfer(t1), s.wait_transfer(t2)]
        run_until(lambda: len(s.signals('TransferComplete', since)) >= 2, STEP, 'two TransferComplete')
    except (TimeoutError, dbus.exceptions.DBusException) as e:
        statuses = [str(e)]
    finally:
        s.remove_session(session)
    try:
        wait_path(lambda: not listing(RECEIVE_DIR), SETTLE, 'the receive directory to empty')
    except TimeoutError:
        pass
    new = sorted(v for k, v in spooled().items() if k not in before)
    r.check('6: both transfers complete', statuses == ['complete', 'complete'], f'{statuses}')
    r.check('6: both documents spooled, each whole', new == sorted([sha(first), sha(second)]),
            f'{len(new)} spooled, whole: {[v in (sha(first), sha(second)) for v in new]}')
    r.check('6: the receive directory is empty', not listing(RECEIVE_DIR), f'{listing(RECEIVE_DIR)}')


def scenario_service_stopped(s, r):
    s.stop_service()
    data = document(WHOLE_SIZE, 'while stopped')
    before = spooled()
    try:
        status = s.push('while-stopped.pdf', data)
    except (TimeoutError, dbus.exceptions.DBusException) as e:
        status = str(e)
    r.check('7: the OBEX server receives while the service is stopped',
            status == 'complete' and listing(RECEIVE_DIR) == ['while-stopped.pdf'],
            f'{status}, {listing(RECEIVE_DIR)}')
    since = time.monotonic()
    s.start_service()
    try:
        run_until(lambda: s.signals('TransferComplete', since), SETTLE, 'TransferComplete')
    except TimeoutError:
        pass
    new = [v for k, v in spooled().items() if k not in before]
    r.check('7: a document received while the service was stopped is spooled at start',
            new == [sha(data)] and not listing(RECEIVE_DIR), f'{len(new)} spooled, receive '
            f'directory {listing(RECEIVE_DIR)}')
    ok, state = s.wait_prepared()
    if not ok:
        r.check('7: the service prepares hci0 again', False, state)


def scenario_unpaired(s, r):
    """8: the phone without a pairing pushes; only the spool is judged."""
    s.unpair()
    s.make_discoverable()
    service_log = len(s.service.text())
    bluez_log = len(s.bluetoothd.text())
    data = document(WHOLE_SIZE, 'unpaired')
    before = spooled()
    since = time.monotonic()
    try:
        status = s.push('unpaired.pdf', data)
    except (TimeoutError, dbus.exceptions.DBusException) as e:
        status = f'{type(e).__name__}: {e}'
    try:
        run_until(lambda: s.signals('TransferComplete', since), SETTLE, 'TransferComplete')
    except TimeoutError:
        pass
    asked = re.findall(r'pairing_agent::(\w+)', s.service.text()[service_log:])
    authorize = re.findall(r'(?:Calling Agent\.\w+|confirm_hint \d|Device or resource busy'
                           r'|bonding_attempt_complete\(\) .*)', s.bluetoothd.text()[bluez_log:])
    new = [v for k, v in spooled().items() if k not in before]
    r.note(f'unpaired push: the agent was asked {asked or "nothing"}; phone transfer {status}; '
           f'{len(new)} spooled; paired afterwards: '
           f"{s.paired('hci0', s.phone) if s.knows('hci0', s.phone) else 'no device'}")
    r.note(f'unpaired push: bluetoothd: {authorize[:8]}')
    r.check('8: nothing partial spooled', all(v == sha(data) for v in new), f'{len(new)} new')


# ---------------------------------------------------------------------------- pairing requests
# The user interface of the pairing requests: which phone asks, when its request ends, and an
# answer by id. BlueZ gives an agent call 60 s and then cancels it.
REQUEST_TIMEOUT = 60.0
END_ANNOUNCED = 1.0      # the end of a request, announced after bluetoothd's Cancel
REQUEST_ROUNDS = ('cancel', 'cancel', 'power off')
MONITOR_TIME = re.compile(r'^(?:method call|method return|error|signal) time=(\d+\.\d+) (.*)$', re.M)


class RequestsUi:
    """A user interface of /com/sotrel/BluetoothAgent: every RequestStarted and RequestEnded as
    (monotonic time, args), and its answers by id."""

    def __init__(self, s):
        self.bus = s.bus
        self.started, self.ended = [], []
        self.matches = [
            s.bus.add_signal_receiver(
                lambda *a: self.started.append((time.monotonic(), [int(a[0]), str(a[1]), str(a[2]),
                                                                    str(a[3]), int(a[4])])),
                'RequestStarted', harness.REQUESTS_IFACE, harness.SERVICE_NAME, harness.REQUESTS_PATH),
            s.bus.add_signal_receiver(
                lambda *a: self.ended.append((time.monotonic(), [int(a[0]), str(a[1]), str(a[2])])),
                'RequestEnded', harness.REQUESTS_IFACE, harness.SERVICE_NAME, harness.REQUESTS_PATH)]

    def call(self, method, signature='', *args):
        return self.bus.call_blocking(harness.SERVICE_NAME, harness.REQUESTS_PATH, harness.REQUESTS_IFACE,
                                      method, signature, args, timeout=STEP)

    def answer(self, method, request_id):
        """'taken', or the D-Bus error's name and message."""
        try:
            self.call(method, 'u', request_id)
            return 'taken'
        except dbus.exceptions.DBusException as e:
            return f'{e.get_dbus_name()}: {e.get_dbus_message()}'

    def open_request(self):
        return [int(v) if i in (0, 4) else str(v) for i, v in enumerate(self.call('GetOpenRequest'))]

    def wait_started(self, count, timeout=STEP):
        return run_until(lambda: len(self.started) > count and self.started[count], timeout,
                         'RequestStarted')

    def wait_ended(self, request_id, timeout):
        return run_until(lambda: next((e for e in self.ended if e[1][0] == request_id), None), timeout,
                         f'RequestEnded of request {request_id}')

    def close(self):
        for match in self.matches:
            match.remove()


def monitored(s, since, path, member):
    """(time, headline) of each message in the bus monitor's log after offset since that names
    path and member, in the order the bus passed them on, with the bus monitor's time stamps."""
    text = harness.read_text(os.path.join(s.logs, 'dbus-monitor.log'))[since:]
    return [(float(m.group(1)), m.group(2)) for m in MONITOR_TIME.finditer(text)
            if f'path={path};' in m.group(2) and m.group(2).endswith(f'member={member}')]


def wait_monitored(s, since, path, member, count=1):
    """monitored(), once the bus monitor has logged count of them (it writes a line at a time)."""
    try:
        return run_until(lambda: len(monitored(s, since, path, member)) >= count
                         and monitored(s, since, path, member), SETTLE,
                         f'the bus monitor to log {member}', poll=0.05)
    except TimeoutError:
        return monitored(s, since, path, member)


def agent_answers(s, since):
    """For each RequestConfirmation to the service after offset since: the answers the service
    sent to it ('return' or the error's name), as the bus monitor saw them."""
    text = harness.read_text(os.path.join(s.logs, 'dbus-monitor.log'))[since:]
    answers = {}
    for m in re.finditer(rf'^method call time=\S+ sender=(\S+) -> destination=(\S+) serial=(\d+) '
                         rf'path={harness.AGENT_PATH}; interface={re.escape(AGENT)}; '
                         rf'member=RequestConfirmation$', text, re.M):
        bluez, service, serial = m.groups()
        answers[serial] = [
            a.group(1) or 'return' for a in re.finditer(
                rf'^(?:method return|error) time=\S+ sender={re.escape(service)} -> '
                rf'destination={re.escape(bluez)} (?:error_name=(\S+) )?(?:serial=\d+ )?reply_serial={serial}$',
                text[m.end():], re.M)]
    return list(answers.values())


def phone_asks(s, ui):
    """The phone asks to pair and confirms on its side; returns the embosser's request as the
    user interface is told it (time, [id, kind, address, alias, passkey])."""
    count = len(ui.started)
    if not s.knows('hci1', s.embosser):
        s.ctl.send('scan on')
        s.ctl.expect(rf'\[NEW\] Device {re.escape(s.embosser)}')
        s.ctl.send('scan off')
    s.ctl.send(f'pair {s.embosser}')
    s.ctl.expect(r'Confirm passkey \d{6}')
    s.ctl.send('yes')
    return ui.wait_started(count)


def requests_round(s, r, ui, label, how):
    """Phone A's request ends (the phone cancels, or its radio goes off), phone B asks next, and
    the user interface answers A's id with yes: B must stay unpaired and its request open. B is
    the same phone's next pairing: btvirt carries one phone's link to hci0 at a time."""
    mark = len(harness.read_text(os.path.join(s.logs, 'dbus-monitor.log')))
    t_a, a = phone_asks(s, ui)
    r.check(f'{label}: A\'s request names the phone', a[1:4] == ['confirmation', s.phone, PHONE_ALIAS],
            f'{a}')
    powered_off = []
    if how == 'cancel':
        s.ctl.send(f'cancel-pairing {s.embosser}')
    else:
        # bluetoothd answers the power switch only once the pairing has ended.
        s.bus.call_async(harness.BLUEZ_NAME, s.adapter_path('hci1'), PROPS, 'Set', 'ssv',
                         (ADAPTER, 'Powered', dbus.Boolean(False)),
                         lambda: powered_off.append(time.monotonic()),
                         lambda e: powered_off.append(e.get_dbus_name()),
                         timeout=REQUEST_TIMEOUT + STEP)
    try:
        t_end, ended = ui.wait_ended(a[0], REQUEST_TIMEOUT + SETTLE)
    except TimeoutError:
        t_end, ended = None, None
    s.ctl.expect(r'Failed to pair[^\n]*|Pairing successful', REQUEST_TIMEOUT + SETTLE)
    if how != 'cancel':
        run_until(lambda: powered_off, REQUEST_TIMEOUT + STEP, 'hci1 powered off')
        r.note(f'{label}: the phone\'s power switch answered '
               + (f'{powered_off[0] - t_a:.1f} s after A asked' if isinstance(powered_off[0], float)
                  else powered_off[0]))
        s.set_adapter('hci1', 'Powered', True)
        s.ctl.select(s.phone)
    ends = wait_monitored(s, mark, harness.REQUESTS_PATH, 'RequestEnded')
    cancels = monitored(s, mark, harness.AGENT_PATH, 'Cancel')
    if ended and cancels and ends:
        gap = ends[0][0] - cancels[0][0]
        timely, detail = gap <= END_ANNOUNCED, f'{ended[1]}, {gap:+.3f} s after the Cancel'
    elif ended:
        # No Cancel from bluetoothd: the service's own deadline ends it.
        timely = t_end - t_a <= REQUEST_TIMEOUT + END_ANNOUNCED
        detail = f'{ended[1]} {t_end - t_a:.1f} s after it began, no Cancel'
    else:
        timely, detail = False, f'not ended; Cancel calls {len(cancels)}'
    r.check(f'{label}: the end of A\'s request is announced within {END_ANNOUNCED:.0f} s of '
            'bluetoothd\'s Cancel', timely, detail)

    _, b = phone_asks(s, ui)
    answered = ui.answer('Accept', a[0])
    r.check(f'{label}: a yes for A\'s id is refused, saying how A ended',
            answered.startswith(f'{harness.REQUEST_ENDED}: Request {a[0]} has ended'), answered)
    still = ui.open_request()
    paired = s.paired('hci0', s.phone)
    r.check(f'{label}: B stays unpaired and its request open', still == b and not paired,
            f'open {still}, B {b}, Paired {paired}')
    refused = ui.answer('Refuse', b[0])
    s.ctl.expect(r'Failed to pair[^\n]*|Pairing successful')
    _, b_end = ui.wait_ended(b[0], STEP)
    wait_monitored(s, mark, harness.REQUESTS_PATH, 'RequestEnded', 2)
    answers = agent_answers(s, mark)
    r.check(f'{label}: B refused by its id; bluetoothd got that answer alone, and no answer for A',
            refused == 'taken' and b_end == [b[0], 'answered', s.bus.get_unique_name()]
            and answers == [[], [harness.REJECTED]]
            and not s.paired('hci0', s.phone),
            f'{refused}, {b_end}, answers to A and B: {answers}')


def scenario_pairing_requests(s, r):
    """Several rounds of a stale yes: never may it pair another phone."""
    if s.paired('hci0', s.phone):
        s.unpair()
    s.make_discoverable()
    ui = RequestsUi(s)
    s.answer_confirmation = None
    try:
        for n, how in enumerate(REQUEST_ROUNDS, 1):
            requests_round(s, r, ui, f'requests {n} ({how})', how)
    finally:
        s.answer_confirmation = True
        ui.close()


def scenario_forgotten_phone(s, r):
    """The phone paired, then forgotten through the user interface: the announcement that
    answers forgetDevice, and any after it, leave it out."""
    if not s.paired('hci0', s.phone):
        s.make_discoverable()
        s.pair()
    monitor = s.find_proc('dbus-monitor')
    mark = len(harness.read_text(monitor.log_path))
    # The announcements and the answer to forgetDevice, in the order the bus brought them: its
    # announcement is the last before its answer.
    events = []
    match = s.bus.add_signal_receiver(
        lambda devices: events.append({str(k): str(v) for k, v in devices.items()}),
        'BluetoothDevices', AGENT, harness.SERVICE_NAME, harness.AGENT_PATH)
    try:
        s.ctl.send(f'remove {s.embosser}')
        s.ctl.expect(r'Device has been removed|not available')
        s.bus.call_async(harness.SERVICE_NAME, harness.AGENT_PATH, AGENT, 'forgetDevice', 's',
                         (s.phone,), lambda: events.append('answered'),
                         lambda e: events.append(str(e)), timeout=STEP)
        run_until(lambda: 'answered' in events, STEP, 'the answer to forgetDevice')
        answer = [e for e in events[:events.index('answered')] if isinstance(e, dict)][-1:]
        r.check('forget: the announcement that answers forgetDevice leaves the phone out',
                answer and s.phone not in answer[0].values(), f'{answer}')
        count = len(events)
        s.ui_call('getDevices')
        run_until(lambda: len(events) > count, STEP, 'BluetoothDevices')
        r.check('forget: a later announcement leaves it out too',
                all(s.phone not in e.values() for e in events[events.index('answered') + 1:]),
                f'{events[events.index("answered") + 1:]}')
    finally:
        match.remove()
    # Which came first from bluetoothd: its InterfacesRemoved of the phone or its reply, once
    # the bus monitor has logged both (it writes a line at a time).
    path = s.device_path('hci0', s.phone)

    def removal():
        text = harness.read_text(monitor.log_path)[mark:]
        call = re.search(rf'method call time=\S+ sender=(\S+) -> destination=org\.bluez serial=(\d+) '
                         rf'path=/org/bluez/hci0; interface=org\.bluez\.Adapter1; member=RemoveDevice\n'
                         rf'\s*object path "{re.escape(path)}"', text)
        removed = re.search(rf'member=InterfacesRemoved\n\s*object path "{re.escape(path)}"', text)
        reply = call and re.search(rf'^method return time=\S+ sender=\S+ -> '
                                   rf'destination={re.escape(call.group(1))} serial=\d+ '
                                   rf'reply_serial={call.group(2)}$', text, re.M)
        return (call, removed, reply)
    try:
        call, removed, reply = run_until(lambda: all(removal()) and removal(), SETTLE,
                                         'the removal in the bus log', poll=0.05)
        r.note('forget: bluetoothd sent ' + ('InterfacesRemoved before its reply to RemoveDevice'
                                             if removed.start() < reply.start()
                                             else 'its reply to RemoveDevice before InterfacesRemoved'))
    except TimeoutError:
        r.note('forget: in the bus log, RemoveDevice %s, its reply %s, InterfacesRemoved %s'
               % tuple(bool(found) for found in removal()))


# Documents written straight into the receive directory as the OBEX server writes them, in
# batches of "count" documents from each of "writers" at once, with "pause_ms" after each close.
# With "one_cpu", the writer and the service share one CPU, as when the board's other cores
# are busy. A service idle at a close is woken by it: on a CPU of its own (this VM's CPUs are
# mostly idle) it takes the file after the writer's close has ended (no refusal in 10,800
# closes paced so, in 9 runs), but on the writer's CPU it runs first, within the close, and
# the kernel still counts the writer (1,199 to 1,200 refusals of 1,200, in 3 runs).
Batch = collections.namedtuple('Batch', 'label prefix writers count pause_ms one_cpu')
CLOSE_BATCHES = [
    Batch('back to back', 'row', 1, 600, 0, False),
    Batch('4 writers at once', 'four', 4, 150, 0, False),
    # One by one, as on the board: the service is idle at each close.
    Batch('paced', 'paced', 1, 1200, 1, True),
]
CLOSES_SETTLED = 60.0   # the receive directory is empty this long after the last close
WRITER = os.path.join(HERE, 'writer.py')


def pin(pid, cpus):
    """Sets the CPUs of every thread of a process; returns the old set of its first."""
    old = os.sched_getaffinity(pid)
    for tid in os.listdir(f'/proc/{pid}/task'):
        os.sched_setaffinity(int(tid), cpus)
    return old


def write_batch(s, batch):
    """Runs the writers of one batch to their end; returns ({name: digest}, last close)."""
    extra = {'preexec_fn': lambda: os.sched_setaffinity(0, {0})} if batch.one_cpu else {}
    procs = [s.start_process(f'writer-{batch.prefix}{w}',
                             [sys.executable, WRITER, RECEIVE_DIR, f'{batch.prefix}{w}',
                              str(batch.count), batch.prefix, str(batch.pause_ms)], **extra)
             for w in range(batch.writers)]
    written, last_close = {}, 0.0
    for p in procs:
        if p.watch.wait(STEP + batch.count * 0.1, f'{p.name} to end') != 0:
            raise RuntimeError(f'{p.ending()}: {p.text()[-500:]!r}')
        for line in p.text().splitlines():
            key, value = line.split()
            if key == 'last-close':
                last_close = max(last_close, float(value))
            else:
                written[key] = value
        s.stop_process(p)
    if len(written) != batch.writers * batch.count:
        raise RuntimeError(f'the writers reported {len(written)} documents of '
                           f'{batch.writers * batch.count}')
    return written, last_close


def scenario_many_closes(s, r):
    """9: many documents closed by a writer like the OBEX server, each spooled once, whole."""
    for batch in CLOSE_BATCHES:
        before = set(listing(SPOOL_DIR))
        since = time.monotonic()
        cpus = pin(s.service.proc.pid, {0}) if batch.one_cpu else None
        try:
            written, last_close = write_batch(s, batch)
        finally:
            if cpus:
                pin(s.service.proc.pid, cpus)
        names = set(written)

        def reported():
            return [str(a[0]) for a in s.signals('TransferComplete', since)]

        def settled():
            return not listing(RECEIVE_DIR) and names <= set(reported())
        try:
            # Not stretched by the VM's speed: what is kept is looked at again a minute later,
            # and a longer wait would let that hide a document stranded by the first look.
            run_until(settled, max(0.0, last_close + CLOSES_SETTLED - time.monotonic()),
                      'every document to be spooled', poll=0.1, scaled=False)
        except TimeoutError:
            pass
        stranded = sorted(set(listing(RECEIVE_DIR)) & names)
        strangers = sorted(set(listing(RECEIVE_DIR)) - names)
        new = {k: v for k, v in spooled().items() if k not in before}
        digests = collections.Counter(new.values())
        expected = {v: k for k, v in written.items()}
        taken = names - set(stranded)
        lost = sorted(k for k in taken if written[k] not in digests)
        twice = sorted(expected[d] for d, n in digests.items() if n > 1 and d in expected)
        altered = sorted(k for k, d in new.items() if d not in expected)
        r.check(f'9 {batch.label}: nothing stranded, the receive directory is empty '
                f'{CLOSES_SETTLED:.0f} s after the last close', not stranded and not strangers,
                f'{len(stranded)} of {len(names)} stranded: {stranded[:5]}; '
                f'others: {strangers[:5]}')
        r.check(f'9 {batch.label}: each document taken is spooled once with the same bytes',
                not lost and not twice and not altered,
                f'{len(new)} spooled for {len(taken)} taken; lost {lost[:5]}, spooled twice '
                f'{twice[:5]}, altered {altered[:5]}')
        counts = collections.Counter(reported())
        unequal = sorted(k for k in taken if counts[k] != 1)
        unknown = sorted(k for k in counts if k not in names)
        r.check(f'9 {batch.label}: one TransferComplete per document spooled',
                not unequal and not unknown, f'{sum(counts.values())} for {len(taken)} taken; not once: '
                f'{[(k, counts[k]) for k in unequal[:5]]}; unknown names {unknown[:5]}')
        r.note(f'{batch.label}: {len(names)} documents, written in {last_close - since:.1f} s'
               + (', the writer and the service on one CPU' if batch.one_cpu else ''))
        # Each batch is judged on its own: what it left is cleared.
        for k in new:
            os.unlink(os.path.join(SPOOL_DIR, k))
        for k in stranded:
            os.unlink(os.path.join(RECEIVE_DIR, k))


SCENARIOS = [scenario_startup, scenario_pairing, scenario_push, scenario_restarts,
             scenario_interrupted, scenario_interrupted_late, scenario_same_name,
             scenario_service_stopped, scenario_unpaired, scenario_forgotten_phone,
             scenario_pairing_requests, scenario_many_closes]


def selected(names):
    """The scenarios named (without "scenario_", separated by spaces or commas), in the suite's
    order, after the start-up, which starts the service; a name after "-" is left out of all
    of them; all of them when none is named."""
    words = names.replace(',', ' ').split()
    left_out = {w[1:] for w in words if w.startswith('-')}
    wanted = {w for w in words if not w.startswith('-')}
    known = {f.__name__[len('scenario_'):] for f in SCENARIOS}
    if (wanted | left_out) - known or 'startup' in left_out:
        raise ValueError(f'cannot select {sorted((wanted | left_out) - known) or "-startup"}; '
                         f'the scenarios are {sorted(known)}, the start-up always runs')
    return [f for f in SCENARIOS if f is scenario_startup or (
        f.__name__[len('scenario_'):] in (wanted or known - left_out))]


def where(e):
    """The line of this suite where e was raised, as 'at NAME:LINE'."""
    frames = [f for f in traceback.extract_tb(e.__traceback__) if f.filename == __file__]
    return f'at {frames[-1].name}:{frames[-1].lineno}' if frames else 'outside the suite'


def main():
    service_bin, policy, out = sys.argv[1:4]
    shown = sys.argv[4] if len(sys.argv) > 4 else out
    try:
        scenarios = selected(os.environ.get('SOTREL_REALSTACK_SCENARIOS', ''))
    except ValueError as e:
        print(f'suite.py: {e}', file=sys.stderr)
        return 2
    s = Stack(service_bin, policy, out)
    r = s.report
    started = time.monotonic()
    try:
        s.setup()
        r.line(f'stack up in {time.monotonic() - started:.1f} s: embosser {s.embosser}, '
               f'phone {s.phone}')
        if scenarios != SCENARIOS:
            r.note(f'scenarios selected: {[f.__name__ for f in scenarios]}')
        for scenario in scenarios:
            t = time.monotonic()
            try:
                scenario(s, r)
            except Exception as e:  # noqa: BLE001  a scenario that breaks down is one failed check
                r.check(f'{scenario.__name__} runs to its end', False,
                        f'{type(e).__name__} {where(e)}: {e}')
            r.note(f'{scenario.__name__}: {time.monotonic() - t:.1f} s')
    except Exception as e:  # noqa: BLE001
        r.check('the stack starts', False, f'{type(e).__name__}: {e}')
    finally:
        if s.phone_obexd_lost:
            r.note(f'the phone\'s obexd ended by itself and was replaced: {s.phone_obexd_lost}')
        r.line(f'suite ran {time.monotonic() - started:.1f} s')
        try:
            s.teardown()
        finally:
            r.close(os.path.join(shown, 'logs'))
    return 1 if r.failed else 0


if __name__ == '__main__':
    sys.exit(main())
