#!/usr/bin/python3
"""The Debian package under systemd, against the real Bluetooth stack, inside the VM.

vm.sh's "system" payload boots systemd as the VM's first process; this check is the service
of its default target. The real dbus, udev, journald and bluetooth.service of this machine's
root run; btvirt's controllers come and go as the board's adapter does. Nothing of the
embosser's side is started by hand: the package's units do it all (the agent, its OBEX server
and that server's bus). What is checked: the installation and its start when the controller
appears, a phone that pairs and pushes by Object Push (a whole document, then one whose sender
ends its session in mid-push), a failed start that recovers by itself, the priorities in the
journal over a day of use, a stop in the middle of a copy into the spool, an upgrade with
documents in hand, and removal and purge. The phone is this check's: hci1 of btvirt, its own
OBEX server (whose client pushes) on a bus of its own, and bluetoothctl.

Usage: system.py DEB OUT_DIR [SHOWN_OUT_DIR]. One line per check, then "N passed, N failed";
the exit status is 1 when any check failed. Logs go to OUT_DIR/logs (the journal of the whole
boot among them, written when this check ends).
"""

import collections
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'e2e'))

import dbus  # noqa: E402
import dbus.bus  # noqa: E402

import harness  # noqa: E402
from harness import run_until  # noqa: E402
import suite  # noqa: E402
from suite import (CONTROLLER_FAILED, CONTROLLER_REMAKES, OBEX_NAME, OBEX_PATH, OBEXD,  # noqa: E402
                   RECEIVE_DIR, SESSION_BUS_CONFIG, SPOOL_DIR, Phone, Proc, Report, document, listing,
                   sha, write_document)

PACKAGE = 'sotrel-bluetooth-agent'
UNIT = PACKAGE + '.service'
# The embosser's OBEX server and its bus, units of the package beside the agent's.
OBEXD_UNIT = 'sotrel-obexd.service'
OBEX_BUS_UNIT = 'sotrel-obex-bus.service'
OBEX_SOCKET_UNIT = 'sotrel-obex-bus.socket'
OBEX_UNITS = (OBEX_SOCKET_UNIT, OBEX_BUS_UNIT, OBEXD_UNIT)
STATE_DIR = '/var/lib/sotrel-bluetooth-agent'
MODPROBE = '/run/modprobe'  # guest.sh's: the VM kernel's modules

# Deadlines, seconds.
SETTLE = 20.0      # a unit's start or stop, a small document through the intake
RESTART_SEC = 5.0  # the unit's RestartSec=
RECOVERED = 10.0   # the unit active again after the adapter's unblock, as the unit promises
BIG_COPY = 120.0   # a big document through the intake
DPKG = 180.0       # dpkg to reach the unit's start or stop (about 15 to 40 s)
BIG_SIZE = 200 * 1024 * 1024
# The upgrade's document in copy is larger: once the policy layer lets the upgrade go on,
# deb-systemd-invoke asks systemd about each of the package's four units (is-enabled,
# is-active) before it restarts them, which took 3.5 to 3.9 s here, about as long as the copy
# of 200 MB.
UPGRADE_SIZE = 512 * 1024 * 1024
BLOCK = 1024 * 1024
PUSH = 60.0        # one push from the phone, with its session (27 to 129 KiB/s)
WHOLE_PUSH_SIZE = 48 * 1024
ENDED_PUSH_SIZE = 320 * 1024
ENDED_AT = 0.4     # the share of a push received when its sender ends the session
ENDED_ATTEMPTS = 3  # a push that fails by itself before that point is made again

ENDED_MID_PUSH = 'Object Push: the sender ends its session at 40 %: nothing printed, nothing announced'


def run(logs, name, argv, check=True):
    """Runs a command, its output appended to LOGS/NAME.log; returns its exit status."""
    with open(os.path.join(logs, name + '.log'), 'ab') as log:
        log.write(f'$ {" ".join(argv)}\n'.encode())
        log.flush()
        status = subprocess.call(argv, stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL)
    if check and status != 0:
        raise RuntimeError(f'{" ".join(argv)} exited with status {status} (logs/{name}.log)')
    return status


def unit_state(unit=UNIT, *names):
    names = names or ('LoadState', 'ActiveState', 'SubState', 'Result', 'ExecMainCode',
                      'ExecMainStatus', 'NRestarts', 'UnitFileState', 'ConditionResult',
                      'ExecMainStartTimestampMonotonic', 'StateChangeTimestampMonotonic', 'MainPID')
    out = subprocess.run(['systemctl', 'show', '-p', ','.join(names), unit], check=True,
                         capture_output=True, text=True).stdout
    return dict(line.split('=', 1) for line in out.splitlines() if '=' in line)


def wait_unit(what, condition, timeout, unit=UNIT):
    """Polls systemctl show until condition(state) holds; returns the state."""
    return run_until(lambda: (lambda s: s if condition(s) else None)(unit_state(unit)),
                     timeout, f'{unit}: {what}', poll=0.1)


def active(s):
    return s['ActiveState'] == 'active' and s['SubState'] == 'running'


def journal(*args):
    out = subprocess.run(['journalctl', '--no-pager', '-o', 'json', *args], check=True,
                         capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def cursor():
    entries = journal('-n', '1')
    return entries[-1]['__CURSOR'] if entries else None


def journal_since(mark, *args):
    return journal(*(['--after-cursor', mark] if mark else []), *args)


def service_lines(mark, pattern):
    regex = re.compile(pattern)
    return [e for e in journal_since(mark, '-u', UNIT)
            if isinstance(e.get('MESSAGE'), str) and regex.search(e['MESSAGE'])]


# systemd's own messages: a unit's failure, and the restart it schedules RestartSec= later.
FAILURE_MESSAGE_ID = 'd9b373ed55a64feb8242e02dbe79a49c'
RESTART_MESSAGE_ID = '5eb03494b6584870a536b337290809b3'


def failed_units(mark, units):
    """The units of units that systemd has recorded as failed since mark."""
    return [e.get('UNIT') for e in journal_since(mark, '_PID=1')
            if e.get('MESSAGE_ID') == FAILURE_MESSAGE_ID and e.get('UNIT') in units]


def restart_gaps(mark):
    """Seconds from each failure of the unit since mark to the restart systemd scheduled next,
    as PID 1 stamped them in the journal."""
    gaps, failed = [], None
    for e in journal_since(mark, '_PID=1', f'UNIT={UNIT}'):
        when = int(e['__MONOTONIC_TIMESTAMP']) / 1e6
        if e.get('MESSAGE_ID') == FAILURE_MESSAGE_ID:
            failed = when
        elif e.get('MESSAGE_ID') == RESTART_MESSAGE_ID and failed is not None:
            gaps.append(when - failed)
            failed = None
    return gaps


def hidden_in_spool():
    return sorted(n for n in os.listdir(SPOOL_DIR) if n.startswith('.'))


def spool_digests():
    """Digest -> how many spooled files hold it (reading each whole)."""
    counts = {}
    for name in listing(SPOOL_DIR):
        digest = harness.file_sha256(os.path.join(SPOOL_DIR, name))
        counts[digest] = counts.get(digest, 0) + 1
    return counts



def clear_spool():
    """The print system's part: what was spooled and checked is taken away."""
    for name in listing(SPOOL_DIR):
        os.unlink(os.path.join(SPOOL_DIR, name))


def receive(name, data=None, size=None, tag=b''):
    """Writes a document into the receive directory as the OBEX server does: open
    O_WRONLY|O_CREAT|O_TRUNC 0600, its writes, one close. data, or size bytes of a pattern
    that tag makes unique. Returns its digest."""
    h = hashlib.sha256()
    fd = os.open(os.path.join(RECEIVE_DIR, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        if data is not None:
            chunks = [data]
        else:
            block = (tag + b'\n' + bytes(range(256)) * (BLOCK // 256))[:BLOCK]
            chunks = (block for _ in range(size // BLOCK))
        for chunk in chunks:
            h.update(chunk)
            view = memoryview(chunk)
            while view:
                view = view[os.write(fd, view):]
    finally:
        os.close(fd)
    return h.hexdigest()


def spooled_once(digests):
    """Each digest spooled exactly once, the receive directory empty and no hidden copy."""
    counts = spool_digests()
    return (all(counts.get(d) == 1 for d in digests) and not listing(RECEIVE_DIR)
            and not hidden_in_spool())


def wait_copying(timeout=BIG_COPY):
    """Waits until the service's hidden copy is in the spool; returns its name."""
    return run_until(lambda: hidden_in_spool(), timeout, 'a hidden copy in the spool',
                     poll=0.005)[0]


class HeldDpkg:
    """dpkg run with its start, restart or stop of the unit held until release(): Debian's
    policy layer (/usr/sbin/policy-rc.d, which deb-systemd-invoke asks first) waits on a pipe,
    so that the check can bring a document into the intake meanwhile."""

    POLICY = '/usr/sbin/policy-rc.d'
    HOLD = '/run/sotrel-vm-hold'

    def __init__(self, argv, action, log_path):
        os.makedirs(self.HOLD, exist_ok=True)
        self.asked, self.go = os.path.join(self.HOLD, 'asked'), os.path.join(self.HOLD, 'go')
        for path in (self.asked, self.go):
            if os.path.exists(path):
                os.unlink(path)
        os.mkfifo(self.go)
        with open(self.POLICY, 'w', encoding='ascii') as f:
            f.write('#!/bin/sh\n'
                    f'[ "$1 $2" = "{UNIT} {action}" ] || exit 0\n'
                    f'touch {self.asked}\n'
                    f'read -r _ <{self.go}\n')
        os.chmod(self.POLICY, 0o755)
        self.before = unit_state(UNIT, 'InvocationID')['InvocationID']
        with open(log_path, 'ab') as log:
            log.write(f'$ {" ".join(argv)}\n'.encode())
            log.flush()
            self.proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)

    def wait_asked(self, timeout=DPKG):
        run_until(lambda: os.path.exists(self.asked) or self.proc.poll() is not None, timeout,
                  f'dpkg to reach its {UNIT} action', poll=0.05)
        if not os.path.exists(self.asked):
            raise RuntimeError(f'dpkg ended ({self.proc.returncode}) without acting on {UNIT}')

    def release(self):
        """Lets dpkg act; returns (its exit status, whether the service's hidden copy was still
        in the spool when the running unit began to stop)."""
        copying = bool(hidden_in_spool())
        with open(self.go, 'w', encoding='ascii') as f:
            f.write('go\n')
        stopped = None
        while stopped is None and self.proc.poll() is None:
            s = unit_state(UNIT, 'ActiveState', 'InvocationID')
            if s['ActiveState'] != 'active' or s['InvocationID'] != self.before:
                stopped = copying
            copying = bool(hidden_in_spool())
        status = self.proc.wait()
        os.unlink(self.POLICY)
        return status, bool(stopped)


class SystemBus:
    """The VM's own system bus, as harness.UiClient takes a bus."""

    @staticmethod
    def connect():
        return dbus.SystemBus()


def obex_bus_address():
    """The OBEX server's bus, as the agent's unit names it."""
    environment = unit_state(UNIT, 'Environment')['Environment'].split()
    return dict(e.split('=', 1) for e in environment)['DBUS_SESSION_BUS_ADDRESS']


class PhoneSide:
    """The phone: its OBEX server, whose client pushes, on a bus of its own, and bluetoothctl
    for its side of the pairing. Its server serves phone books only, so that no second push
    service is on the air beside the embosser's."""

    def __init__(self, logs, address):
        self.address = address
        self.bus_proc = Proc(logs, 'dbus-session-phone',
                             ['dbus-daemon', f'--config-file={SESSION_BUS_CONFIG}', '--nofork',
                              '--nopidfile', '--print-address=1'], stdout=subprocess.PIPE)
        bus_address = self.bus_proc.proc.stdout.readline().decode().strip()
        self.bus = dbus.bus.BusConnection(bus_address)
        self.bus.set_exit_on_disconnect(False)
        self.transfers = {}
        self.bus.add_signal_receiver(self._changed, 'PropertiesChanged', harness.PROPERTIES_IFACE,
                                     path_keyword='path')
        owner = harness.NameWatch(self.bus, OBEX_NAME)
        self.obexd = Proc(logs, 'obexd-phone', [OBEXD, '-n', '-d', '-p', 'bluetooth,pbap'],
                          env={'DBUS_SESSION_BUS_ADDRESS': bus_address}, daemon=True)
        owner.wait_owned(SETTLE, unless=lambda: not self.obexd.running())
        owner.close()
        self.ctl = Phone(logs, address)

    def _changed(self, interface, changed, invalidated, path=None):
        if interface == 'org.bluez.obex.Transfer1':
            self.transfers.setdefault(str(path), {}).update(
                {str(k): (str(v) if k == 'Status' else int(v)) for k, v in changed.items()
                 if k in ('Status', 'Transferred')})

    def obex(self, path, interface, method, signature='', *args):
        return self.bus.call_blocking(OBEX_NAME, path, interface, method, signature, args,
                                      timeout=PUSH)

    def start_push(self, embosser, name, data):
        """A session to the embosser and the push of one document in it: (session, transfer)."""
        path = write_document(name, data)
        session = self.obex(OBEX_PATH, 'org.bluez.obex.Client1', 'CreateSession', 'sa{sv}',
                            embosser, {'Target': 'opp', 'Source': self.address})
        try:
            transfer, props = self.obex(session, 'org.bluez.obex.ObjectPush1', 'SendFile', 's', path)
        except dbus.exceptions.DBusException:
            self.end_session(session)
            raise
        self.transfers.setdefault(str(transfer), {}).setdefault(
            'Status', str(props.get('Status', 'queued')))
        return session, str(transfer)

    def status(self, transfer):
        return self.transfers[transfer].get('Status')

    def ended(self, transfer):
        return self.status(transfer) in ('complete', 'error') and self.status(transfer)

    def end_session(self, session):
        """Client1.RemoveSession: an OBEX DISCONNECT, inside a push if one is under way."""
        try:
            self.obex(OBEX_PATH, 'org.bluez.obex.Client1', 'RemoveSession', 'o', session)
        except dbus.exceptions.DBusException:
            pass

    def push(self, embosser, name, data):
        """A whole push; returns the transfer's last status."""
        session, transfer = self.start_push(embosser, name, data)
        try:
            return run_until(lambda: self.ended(transfer), PUSH, f'the push of {name} to end')
        finally:
            self.end_session(session)

    def close(self):
        self.ctl.close()
        for p in (self.obexd, self.bus_proc):
            p.stop()


class Check:
    def __init__(self, deb, out):
        self.deb = deb
        self.logs = os.path.join(out, 'logs')
        os.makedirs(self.logs, exist_ok=True)
        self.report = Report(out)
        self.report.note(harness.deadline_note())
        self.btvirt_unit = 'sotrel-vm-btvirt.service'

    def dpkg(self, *args):
        run(self.logs, 'dpkg', ['dpkg', *args])

    # ------------------------------------------------------------------ the steps
    def install(self):
        r = self.report
        started = time.monotonic()
        self.dpkg('-i', self.deb)
        r.note(f'dpkg -i took {time.monotonic() - started:.1f} s')
        s = unit_state()
        r.check('installed: the unit enabled', s['UnitFileState'] == 'enabled',
                f"UnitFileState={s['UnitFileState']}")
        # The OBEX server and its bus socket are enabled beside it; the bus itself is started
        # by its socket.
        enabled = {u: unit_state(u)['UnitFileState'] for u in OBEX_UNITS}
        r.check('installed: the OBEX server and its bus socket enabled, the bus static',
                enabled == {OBEX_SOCKET_UNIT: 'enabled', OBEXD_UNIT: 'enabled',
                            OBEX_BUS_UNIT: 'static'}, f'{enabled}')
        # No Bluetooth yet: the installation's start is skipped, not failed.
        skipped = {u: unit_state(u) for u in (UNIT, OBEX_SOCKET_UNIT, OBEXD_UNIT)}
        r.check('installed without Bluetooth: the starts skipped, not failed',
                all(s['ActiveState'] == 'inactive' and s['ConditionResult'] == 'no'
                    and s['Result'] == 'success' for s in skipped.values()),
                '; '.join(f"{u}: ActiveState={s['ActiveState']}, "
                          f"ConditionResult={s['ConditionResult']}, Result={s['Result']}"
                          for u, s in skipped.items()))
        for d in (RECEIVE_DIR, SPOOL_DIR):
            r.check(f'installed: {d} exists', os.path.isdir(d))

    def controller_appears(self):
        r = self.report
        run(self.logs, 'modprobe', [MODPROBE, '-a', 'hci_vhci', 'rfcomm', 'bnep'])
        # btvirt in a unit of its own, as a controller outside of the service's doing.
        mark = [cursor()]
        run(self.logs, 'btvirt', ['systemd-run', f'--unit={self.btvirt_unit}',
                                  '-p', 'IgnoreSIGPIPE=yes', 'btvirt', '-l2'])
        appeared = time.monotonic()
        # A controller whose first command btvirt missed (CONTROLLER_FAILED) never powers, and
        # the service rightly fails its starts for ever. It is made again, at most
        # CONTROLLER_REMAKES times, as a board's adapter that failed would be replugged.
        remade = []

        def started():
            if active(unit_state()):
                return True
            if len(remade) < CONTROLLER_REMAKES and any(
                    CONTROLLER_FAILED.search(str(e.get('MESSAGE')))
                    for e in journal_since(mark[0], '-k')):
                mark[0] = cursor()
                remade.append(time.monotonic())
                run(self.logs, 'btvirt', ['systemctl', 'restart', self.btvirt_unit])
            return False

        try:
            run_until(started, 60.0 * (1 + CONTROLLER_REMAKES),
                      'the unit active after the controller appeared', poll=0.1)
            s = unit_state()
            if remade:
                r.note(f'btvirt made again {len(remade)} times: the kernel\'s reset of a '
                       'controller timed out')
                appeared = remade[-1]
            r.check('the unit starts when the controller appears', True,
                    f'active {time.monotonic() - appeared:.1f} s after btvirt started, '
                    f"NRestarts={s['NRestarts']}")
        except TimeoutError:
            r.check('the unit starts when the controller appears', False, str(unit_state()))
            raise
        r.check('bluetooth.service started with it', active(unit_state('bluetooth.service')))
        self.obex_server_up()
        lines = service_lines(None, r'registered as default agent')
        r.check('"registered as default agent" in the journal at notice priority',
                bool(lines) and all(e.get('PRIORITY') == '5' for e in lines),
                ', '.join(f"PRIORITY={e.get('PRIORITY')}" for e in lines) or 'no such line')

    def obex_owner(self, timeout=SETTLE):
        """Waits until org.bluez.obex is owned on the OBEX server's bus; returns the owner's
        process id as the bus tells it."""
        bus = dbus.bus.BusConnection(obex_bus_address())
        try:
            owner = harness.NameWatch(bus, OBEX_NAME).wait_owned(timeout)
            return int(bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                         'org.freedesktop.DBus', 'GetConnectionUnixProcessID',
                                         's', (owner,)))
        finally:
            bus.close()

    def obex_server_up(self):
        """The OBEX server and its bus, started with the agent through bluetooth.target."""
        r = self.report
        try:
            wait_unit('active', active, SETTLE, unit=OBEXD_UNIT)
            pid = self.obex_owner()
            main_pid = int(unit_state(OBEXD_UNIT, 'MainPID')['MainPID'])
            r.check('the OBEX server started with it, owning its name on its bus',
                    pid == main_pid and active(unit_state(OBEX_BUS_UNIT)),
                    f'{OBEX_NAME} owned by pid {pid}, {OBEXD_UNIT} MainPID {main_pid}, '
                    f"{OBEX_BUS_UNIT} {unit_state(OBEX_BUS_UNIT)['SubState']}")
        except (TimeoutError, dbus.exceptions.DBusException) as e:
            r.check('the OBEX server started with it, owning its name on its bus', False,
                    f'{e}; {OBEXD_UNIT}: {unit_state(OBEXD_UNIT)}')
            raise
        path = obex_bus_address().split('unix:path=', 1)[1]
        st = os.stat(path)
        refused = run(self.logs, 'obex-bus', ['setpriv', '--reuid=65534', '--regid=65534',
                                              '--clear-groups', 'dbus-send',
                                              f'--bus={obex_bus_address()}', '--print-reply',
                                              '--dest=org.freedesktop.DBus', '/',
                                              'org.freedesktop.DBus.GetId'], check=False)
        r.check('the OBEX server\'s bus: a socket of root\'s, 0600; another user cannot connect',
                stat.S_ISSOCK(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
                and st.st_uid == 0 and refused != 0,
                f'{path}: mode {stat.S_IMODE(st.st_mode):o}, uid {st.st_uid}; '
                f'dbus-send as nobody exited with {refused}')

    def object_push(self):
        """A phone pairs and pushes by Object Push: a whole document is printed once; one whose
        sender ends the session in mid-push is neither printed nor announced."""
        r = self.report
        ui = harness.UiClient(SystemBus())
        embosser, phone_address = self.address('hci0'), self.address('hci1')
        phone = PhoneSide(self.logs, phone_address)
        try:
            self.pair(ui, phone, embosser)
            whole = document(WHOLE_PUSH_SIZE, 'object push, whole')
            status, announced = self.push_reported(ui, phone, embosser, 'object-push.pdf', whole,
                                                   len(ui.signals))
            r.check('Object Push: a whole document is printed once, whole, and announced once',
                    status == 'complete' and announced == ['object-push.pdf']
                    and spooled_once([sha(whole)]),
                    f'transfer {status}, TransferComplete {announced}, spool {spool_digests()}, '
                    f'receive {listing(RECEIVE_DIR)}')
            clear_spool()
            self.session_ended_mid_push(ui, phone, embosser)
        finally:
            phone.close()
            ui.close()

    def obex_server_recovers(self):
        """The OBEX server killed, then its bus: each time systemd brings the server back, on
        its bus, by itself."""
        r = self.report
        for what, unit in (('the OBEX server', OBEXD_UNIT), ('its bus', OBEX_BUS_UNIT)):
            before = int(unit_state(OBEXD_UNIT, 'MainPID')['MainPID'])
            killed = time.monotonic()
            run(self.logs, 'systemctl', ['systemctl', 'kill', '--signal=SIGKILL', unit])

            def back():
                s = unit_state(OBEXD_UNIT, 'MainPID', 'ActiveState', 'SubState')
                return active(s) and int(s['MainPID']) not in (0, before) and int(s['MainPID'])
            try:
                pid = run_until(back, RESTART_SEC + SETTLE, f'{OBEXD_UNIT} back', poll=0.1)
                owner = self.obex_owner()
                took = time.monotonic() - killed
                r.check(f'{what} killed: the OBEX server back on its bus by itself',
                        owner == pid, f'after {took:.1f} s, {OBEX_NAME} owned by pid {owner}, '
                        f'MainPID {pid}')
            except (TimeoutError, dbus.exceptions.DBusException) as e:
                r.check(f'{what} killed: the OBEX server back on its bus by itself', False,
                        f'{e}; {unit_state(OBEXD_UNIT)}; {unit_state(OBEX_BUS_UNIT)}')

    def address(self, hci):
        return str(dbus.SystemBus().call_blocking(
            harness.BLUEZ_NAME, f'/org/bluez/{hci}', harness.PROPERTIES_IFACE, 'Get', 'ss',
            (harness.ADAPTER_IFACE, 'Address')))

    def pair(self, ui, phone, embosser):
        """The phone pairs with the embosser; the user interface confirms the passkey that the
        phone is shown."""
        r = self.report
        bluez = dbus.SystemBus()
        hci0 = ('org.bluez', '/org/bluez/hci0')
        try:
            # Until discoverable, the embosser takes no connection from a phone it does not know.
            bluez.call_blocking(*hci0, harness.PROPERTIES_IFACE, 'Set', 'ssv',
                                (harness.ADAPTER_IFACE, 'DiscoverableTimeout', dbus.UInt32(0)))
            ui.call('SetDiscoverable', True)
            run_until(lambda: bool(bluez.call_blocking(
                *hci0, harness.PROPERTIES_IFACE, 'Get', 'ss',
                (harness.ADAPTER_IFACE, 'Discoverable'))), SETTLE, 'hci0 discoverable', poll=0.1)
            # bluetoothctl pairs only with a device it has listed itself.
            phone.ctl.send('scan on')
            phone.ctl.expect(rf'\[NEW\] Device {re.escape(embosser)}')
            phone.ctl.send('scan off')
            phone.ctl.send(f'pair {embosser}')
            shown = int(phone.ctl.expect(r'Confirm passkey (\d{6})').group(1))
            asked = ui.wait_for_signal('RequestUserConfirmation', SETTLE)
            ui.call('userConfirmation', True)
            phone.ctl.send('yes')
            outcome = phone.ctl.expect(r'Pairing successful|Failed to pair[^\n]*').group(0)
            r.check('Object Push: the phone pairs, the user confirming the passkey it is shown',
                    outcome == 'Pairing successful' and int(asked.args[0]) == shown,
                    f'{outcome}; phone shown {shown:06d}, user interface asked '
                    f'{int(asked.args[0]):06d}')
        except (TimeoutError, dbus.exceptions.DBusException) as e:
            r.check('Object Push: the phone pairs, the user confirming the passkey it is shown',
                    False, str(e))
            raise

    def push_reported(self, ui, phone, embosser, name, data, since):
        """One push, until the service has reported it and spooled it; returns the phone's last
        status of its transfer and the names of the TransferComplete signals from the
        since-th of the user interface's signals on."""
        def announced():
            return [str(sg.args[0]) for sg in ui.signals[since:] if sg.name == 'TransferComplete']
        status = 'not pushed'
        try:
            status = phone.push(embosser, name, data)
            run_until(lambda: name in announced(), SETTLE, f'TransferComplete of {name}')
            run_until(lambda: spooled_once([sha(data)]), SETTLE, f'{name} spooled', poll=0.1)
        except (TimeoutError, dbus.exceptions.DBusException) as e:
            status = f'{status}; {e}'
        return status, announced()

    def session_ended_mid_push(self, ui, phone, embosser):
        """The sender ends its session (an OBEX DISCONNECT) at 40 % of a push. A whole push
        follows: the intake works in order, so what it made of the partial file is done once
        that one is reported."""
        r = self.report
        ended, tried = [], []
        since = len(ui.signals)
        for attempt in range(ENDED_ATTEMPTS):
            name = 'ended-mid-push.pdf' if attempt == 0 else f'ended-mid-push-again{attempt}.pdf'
            ended.append(name)
            reached = self.end_session_at(phone, embosser, name, document(ENDED_PUSH_SIZE, name))
            if reached is None:
                break
            # The phone's push failed by itself first (a link that a pairing has just made is
            # cut some seconds later): its file is judged as well, and the push made again.
            tried.append(reached)
        else:
            r.check(ENDED_MID_PUSH, False, f'no push reached 40 %: {tried}')
            return
        try:
            run_until(lambda: not listing(RECEIVE_DIR), SETTLE,
                      'the partial file to leave the receive directory', poll=0.05)
        except TimeoutError:
            pass
        after = document(WHOLE_PUSH_SIZE, 'object push, after the ended session')
        status, announced = self.push_reported(ui, phone, embosser, 'after-ended.pdf', after,
                                               since)
        partial = {n: os.path.getsize(os.path.join(SPOOL_DIR, n)) for n in listing(SPOOL_DIR)
                   if harness.file_sha256(os.path.join(SPOOL_DIR, n)) != sha(after)}
        r.check(ENDED_MID_PUSH, not partial and not set(announced) & set(ended),
                f'spooled besides the whole push: {partial} (of {ENDED_PUSH_SIZE} bytes pushed), '
                f'TransferComplete {announced}' + (f'; failed by themselves first: {tried}'
                                                   if tried else ''))
        r.check('Object Push: a whole push after it is printed once, whole, and announced',
                status == 'complete' and 'after-ended.pdf' in announced
                and spool_digests().get(sha(after)) == 1, f'transfer {status}')
        r.check('Object Push: nothing left in the receive directory, no hidden copy in the spool',
                not listing(RECEIVE_DIR) and not hidden_in_spool(),
                f'receive {listing(RECEIVE_DIR)}, spool {hidden_in_spool()}')
        clear_spool()

    @staticmethod
    def end_session_at(phone, embosser, name, data):
        """Pushes data and ends the session once the embosser has received 40 % of it; None when
        so, else what stopped the push first."""
        received = os.path.join(RECEIVE_DIR, name)
        session, transfer = phone.start_push(embosser, name, data)

        def far_enough():
            return os.path.exists(received) and os.stat(received).st_size >= ENDED_AT * len(data)
        try:
            run_until(lambda: phone.ended(transfer) or far_enough(), PUSH,
                      f'{name} to reach 40 %', poll=0.01)
        except TimeoutError:
            pass
        ended = phone.ended(transfer)
        phone.end_session(session)
        if ended or not far_enough():
            return f'{name}: transfer {ended or "stalled"} before 40 %'
        return None

    def rfkill(self, hci='hci0'):
        for entry in os.listdir('/sys/class/rfkill'):
            with open(f'/sys/class/rfkill/{entry}/name', encoding='ascii') as f:
                if f.read().strip() == hci:
                    return f'/sys/class/rfkill/{entry}/soft'
        raise RuntimeError(f'no rfkill switch for {hci}')

    def failed_start_recovers(self):
        r = self.report
        soft = self.rfkill()
        before = int(unit_state()['NRestarts'])
        mark = cursor()
        with open(soft, 'w', encoding='ascii') as f:
            f.write('1')
        run(self.logs, 'systemctl', ['systemctl', 'restart', UNIT], check=False)
        s = wait_unit('failed and waiting to restart',
                      lambda s: s['SubState'] == 'auto-restart', SETTLE)
        r.check('blocked adapter: the start fails with exit status 255',
                s['Result'] == 'exit-code' and s['ExecMainCode'] == '1'
                and s['ExecMainStatus'] == '255',
                f"Result={s['Result']}, ExecMainCode={s['ExecMainCode']}, "
                f"ExecMainStatus={s['ExecMainStatus']}")
        # Two tries more by itself, failing as the first did (a try under way reads
        # Result=success), each RestartSec= after the last one ended. The gaps are systemd's
        # own: its journal's time of each failure (after ExecStopPost=) and of the restart it
        # scheduled; a poll of the unit's state may miss a whole try in a slow VM.
        failures = [s]
        while len(failures) < 3:
            counted = int(failures[-1]['NRestarts'])
            failures.append(wait_unit(
                'restarted by itself and failed again',
                lambda s: int(s['NRestarts']) > counted and s['SubState'] == 'auto-restart',
                RESTART_SEC + SETTLE))
        gaps = restart_gaps(mark)
        r.check('blocked adapter: restarted by itself, RestartSec= after each failure',
                int(failures[-1]['NRestarts']) >= before + 2 and len(gaps) >= 2
                and all(RESTART_SEC <= g <= RESTART_SEC + 1.0 for g in gaps),
                'from a failure to the restart scheduled next ' + ', '.join(f'{g:.2f} s' for g in gaps))
        r.check('blocked adapter: every try fails with 255, never "success"',
                all((f['Result'], f['ExecMainStatus']) == ('exit-code', '255') for f in failures),
                ', '.join(f"{f['Result']}/{f['ExecMainStatus']}" for f in failures))
        with open(soft, 'w', encoding='ascii') as f:
            f.write('0')
        unblocked = time.monotonic()
        try:
            wait_unit('active after the unblock', active, RECOVERED + SETTLE)
            took = time.monotonic() - unblocked
            r.check('unblocked: active again within about 10 s, by itself',
                    took <= RECOVERED + 2.0, f'{took:.1f} s after the unblock')
        except TimeoutError:
            r.check('unblocked: active again within about 10 s, by itself', False,
                    str(unit_state()))
            raise

    def day_of_use(self):
        r = self.report
        mark = cursor()
        run(self.logs, 'systemctl', ['systemctl', 'restart', 'bluetooth.service'])
        try:
            run_until(lambda: service_lines(mark, r'registered as default agent'), SETTLE,
                      'the agent registered again after the restart of bluetoothd', poll=0.1)
            r.check('bluetoothd restarted: registered again', active(unit_state()))
        except TimeoutError:
            r.check('bluetoothd restarted: registered again', False)
        receive('holiday.exe', b'MZ not a document\n')
        try:
            lines = run_until(lambda: service_lines(mark, r'uploadError:.*wrong file type'),
                              SETTLE, 'the refusal of holiday.exe', poll=0.1)
            run_until(lambda: not listing(RECEIVE_DIR), SETTLE, 'holiday.exe removed', poll=0.1)
            r.check('refused type: refused at warning priority, removed, nothing spooled',
                    [e.get('PRIORITY') for e in lines] == ['4'] and not listing(SPOOL_DIR),
                    ', '.join(f"PRIORITY={e.get('PRIORITY')}" for e in lines))
        except TimeoutError:
            r.check('refused type: refused at warning priority, removed, nothing spooled', False,
                    f'receive {listing(RECEIVE_DIR)}, spool {listing(SPOOL_DIR)}')
        digest = receive('letter.txt', b'Dear embosser,\nplease emboss this.\n' * 100)
        try:
            run_until(lambda: spooled_once([digest]), SETTLE, 'letter.txt spooled', poll=0.1)
            r.check('good document: spooled once, whole', True)
        except TimeoutError:
            r.check('good document: spooled once, whole', False, str(spool_digests()))
        clear_spool()
        errors = journal_since(mark, '-u', UNIT, '-p', 'err')
        r.check('journal: nothing at priority err or graver over the day of use', not errors,
                '; '.join(str(e.get('MESSAGE')) for e in errors[:5]))
        # Since the boot: the OBEX server's own lines (not systemd's about it), each once, under
        # its unit's name, told apart from any other obexd's (the phone's among them).
        names = collections.Counter(e.get('SYSLOG_IDENTIFIER') for e in journal('-u', OBEXD_UNIT)
                                    if e.get('_PID') != '1')
        r.check('journal: the OBEX server\'s lines under its unit\'s name, each once',
                set(names) == {OBEXD_UNIT.removesuffix('.service')}, f'{dict(names)}')

    def masked_by_the_image(self):
        """An image that runs an OBEX server of its own masks the package's: the masks hold over
        the maintainer script of an upgrade, the agent goes on without the server, and the
        server comes back once they are gone."""
        r = self.report
        # Stopped first: a unit masked has lost its order, and "mask --now" stopped the server
        # and its bus at once (the bus went first, and the server ended failed).
        mark = cursor()
        run(self.logs, 'systemctl', ['systemctl', 'stop', *OBEX_UNITS])
        run(self.logs, 'systemctl', ['systemctl', 'mask', *OBEX_UNITS])
        # What an upgrade's postinst does with the units (the unpacking aside): unmask what it
        # masked itself, enable, restart.
        run(self.logs, 'dpkg', [f'/var/lib/dpkg/info/{PACKAGE}.postinst', 'configure', '1.0.0'])
        states = {u: (lambda s: (s['UnitFileState'], s['ActiveState']))(unit_state(u))
                  for u in OBEX_UNITS}
        failed = failed_units(mark, OBEX_UNITS)
        r.check('masked: stopped cleanly; the masks hold over an upgrade\'s maintainer script, '
                'nothing of them runs', set(states.values()) == {('masked', 'inactive')}
                and not failed, f'{states}, failed: {failed}')
        digest = receive('while-masked.txt', b'no OBEX server of ours\n' * 40)
        try:
            wait_unit('active', active, SETTLE)
            run_until(lambda: spooled_once([digest]), SETTLE, 'while-masked.txt spooled', poll=0.1)
            r.check('masked: the agent goes on, a received document spooled once, whole', True)
        except TimeoutError:
            r.check('masked: the agent goes on, a received document spooled once, whole', False,
                    f'{unit_state()}; spool {spool_digests()}, receive {listing(RECEIVE_DIR)}')
        clear_spool()
        run(self.logs, 'systemctl', ['systemctl', 'unmask', *OBEX_UNITS])
        run(self.logs, 'systemctl', ['systemctl', 'start', OBEX_SOCKET_UNIT, OBEXD_UNIT])
        try:
            pid = int(wait_unit('active', active, SETTLE, unit=OBEXD_UNIT)['MainPID'])
            r.check('unmasked: the OBEX server back on its bus', self.obex_owner() == pid)
        except (TimeoutError, dbus.exceptions.DBusException) as e:
            r.check('unmasked: the OBEX server back on its bus', False, str(e))

    def stop_during_copy(self):
        r = self.report
        digest = receive('big.pdf', size=BIG_SIZE, tag=b'stop')
        hidden = wait_copying()
        run(self.logs, 'systemctl', ['systemctl', 'stop', UNIT])
        s = unit_state()
        r.check('stop during a copy: stopped cleanly', s['ActiveState'] == 'inactive'
                and s['Result'] == 'success', f"{s['ActiveState']}, Result={s['Result']}")
        r.check('stop during a copy: no hidden copy left in the spool', not hidden_in_spool(),
                f'{hidden} seen; left: {hidden_in_spool()}')
        r.check('stop during a copy: nothing spooled, the document still received',
                not listing(SPOOL_DIR) and listing(RECEIVE_DIR) == ['big.pdf'],
                f'spool {listing(SPOOL_DIR)}, receive {listing(RECEIVE_DIR)}')
        run(self.logs, 'systemctl', ['systemctl', 'start', UNIT])
        try:
            run_until(lambda: spooled_once([digest]), BIG_COPY, 'big.pdf spooled', poll=0.2)
            r.check('next start: the document spooled once, whole', True)
        except TimeoutError:
            r.check('next start: the document spooled once, whole', False,
                    f'spool {listing(SPOOL_DIR)}, receive {listing(RECEIVE_DIR)}')
        clear_spool()

    def upgrade(self):
        """The package again over itself, its restart of the unit held until one document is
        being copied and another waits."""
        r = self.report
        started = time.monotonic()
        obexd_before = unit_state(OBEXD_UNIT, 'MainPID')['MainPID']
        mark = cursor()
        dpkg = HeldDpkg(['dpkg', '-i', self.deb], 'restart', os.path.join(self.logs, 'dpkg.log'))
        dpkg.wait_asked()
        r.note(f'dpkg -i (upgrade) reached the restart in {time.monotonic() - started:.1f} s')
        big = receive('upgrade-big.pdf', size=UPGRADE_SIZE, tag=b'upgrade')
        wait_copying()
        small = receive('upgrade-small.txt', b'waiting while the big one is copied\n' * 50)
        status, copying = dpkg.release()
        r.check('upgrade: dpkg -i succeeded', status == 0)
        r.check('upgrade: the unit restarted while the big document was being copied', copying)
        try:
            wait_unit('active after the upgrade', active, SETTLE)
            pid = wait_unit('the OBEX server restarted', lambda s: active(s) and s['MainPID']
                            != obexd_before, SETTLE, unit=OBEXD_UNIT)['MainPID']
            failed = failed_units(mark, (UNIT, *OBEX_UNITS))
            r.check('upgrade: the OBEX server restarted, back on its bus, no unit failed',
                    self.obex_owner() == int(pid) and not failed,
                    f'MainPID {obexd_before}, then {pid}; failed: {failed}')
            run_until(lambda: spooled_once([big, small]), BIG_COPY,
                      'both documents spooled after the upgrade', poll=0.2)
            r.check('upgrade: each document spooled once, whole', True)
        except TimeoutError:
            r.check('upgrade: each document spooled once, whole', False,
                    f'spool {spool_digests()}, receive {listing(RECEIVE_DIR)}, '
                    f'{unit_state()}')
        clear_spool()

    def remove_and_purge(self):
        r = self.report
        # Removed while a copy is under way: its stop leaves nothing behind either.
        dpkg = HeldDpkg(['dpkg', '-r', PACKAGE], 'stop', os.path.join(self.logs, 'dpkg.log'))
        dpkg.wait_asked()
        digest = receive('removed-big.pdf', size=BIG_SIZE, tag=b'remove')
        wait_copying()
        status, copying = dpkg.release()
        r.check('removed: dpkg -r succeeded', status == 0)
        r.check('removed: the unit stopped while the big document was being copied',
                copying and unit_state()['ActiveState'] in ('inactive', ''),
                f"ActiveState={unit_state()['ActiveState']}")
        left = {u: unit_state(u)['ActiveState'] for u in OBEX_UNITS}
        r.check('removed: the OBEX server, its bus and its socket stopped',
                set(left.values()) <= {'inactive', ''}, f'{left}')
        self.dpkg('-P', PACKAGE)
        r.check('purged: the state directory is gone', not os.path.exists(STATE_DIR))
        # The copy cut by the stop: nothing of it in the spool, the document still received
        # and whole.
        received = listing(RECEIVE_DIR)
        r.check('removed and purged: nothing in the spool, the document kept whole',
                not os.listdir(SPOOL_DIR) and received == ['removed-big.pdf']
                and harness.file_sha256(os.path.join(RECEIVE_DIR, received[0])) == digest,
                f'spool {os.listdir(SPOOL_DIR)}, receive {received}')
        gone = {u: unit_state(u)['LoadState'] for u in (UNIT, *OBEX_UNITS)}
        r.check('purged: the units are gone', set(gone.values()) == {'not-found'}, f'{gone}')

    def run(self):
        started = time.monotonic()
        try:
            for step in (self.install, self.controller_appears, self.object_push,
                         self.obex_server_recovers, self.failed_start_recovers,
                         self.day_of_use, self.masked_by_the_image, self.stop_during_copy,
                         self.upgrade,
                         self.remove_and_purge):
                begun = time.monotonic()
                step()
                self.report.note(f'{step.__name__}: {time.monotonic() - begun:.1f} s')
        except Exception as e:  # noqa: BLE001 (the report names it)
            self.report.check(f'the check ran to its end ({type(e).__name__}: {e})', False)
        self.report.note(f'the whole check: {time.monotonic() - started:.1f} s')


def main():
    deb, out = sys.argv[1:3]
    shown = sys.argv[3] if len(sys.argv) > 3 else out
    check = Check(deb, out)
    check.run()
    check.report.close(os.path.join(shown, 'logs'))
    return 1 if check.report.failed else 0


if __name__ == '__main__':
    sys.exit(main())
