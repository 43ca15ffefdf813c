#!/usr/bin/python3
"""The Debian package under systemd, against the real Bluetooth stack, inside the VM.

vm.sh's "system" payload boots systemd as the VM's first process; this check is the service
of its default target. The real dbus, udev, journald and bluetooth.service of this machine's
root run; btvirt's controllers come and go as the board's adapter does. What is checked: the
installation and its start when the controller appears, a failed start that recovers by
itself, the priorities in the journal over a day of use, a stop in the middle of a copy into
the spool, an upgrade with documents in hand, and removal and purge.

Usage: system.py DEB OUT_DIR [SHOWN_OUT_DIR]. One line per check, then "N passed, N failed";
the exit status is 1 when any check failed. Logs go to OUT_DIR/logs (the journal of the whole
boot among them, written when this check ends).
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'e2e'))

import harness  # noqa: E402
from harness import run_until  # noqa: E402
from suite import (CONTROLLER_FAILED, CONTROLLER_REMAKES, RECEIVE_DIR, SPOOL_DIR, Report,  # noqa: E402
                   listing)

PACKAGE = 'sotrel-bluetooth-agent'
UNIT = PACKAGE + '.service'
STATE_DIR = '/var/lib/sotrel-bluetooth-agent'
MODPROBE = '/run/modprobe'  # guest.sh's: the VM kernel's modules

# Deadlines, seconds.
SETTLE = 20.0      # a unit's start or stop, a small document through the intake
RESTART_SEC = 5.0  # the unit's RestartSec=
RECOVERED = 10.0   # the unit active again after the adapter's unblock, as the unit promises
BIG_COPY = 120.0   # a big document through the intake
DPKG = 180.0       # dpkg to reach the unit's start or stop (about 15 to 40 s)
BIG_SIZE = 200 * 1024 * 1024
BLOCK = 1024 * 1024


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
                      'ExecMainStartTimestampMonotonic', 'StateChangeTimestampMonotonic')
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
        # No Bluetooth yet: the installation's start is skipped, not failed.
        r.check('installed without Bluetooth: the start skipped, not failed',
                s['ActiveState'] == 'inactive' and s['ConditionResult'] == 'no'
                and s['Result'] == 'success',
                f"ActiveState={s['ActiveState']}, ConditionResult={s['ConditionResult']}, "
                f"Result={s['Result']}")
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
        lines = service_lines(None, r'registered as default agent')
        r.check('"registered as default agent" in the journal at notice priority',
                bool(lines) and all(e.get('PRIORITY') == '5' for e in lines),
                ', '.join(f"PRIORITY={e.get('PRIORITY')}" for e in lines) or 'no such line')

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
        dpkg = HeldDpkg(['dpkg', '-i', self.deb], 'restart', os.path.join(self.logs, 'dpkg.log'))
        dpkg.wait_asked()
        r.note(f'dpkg -i (upgrade) reached the restart in {time.monotonic() - started:.1f} s')
        big = receive('upgrade-big.pdf', size=BIG_SIZE, tag=b'upgrade')
        wait_copying()
        small = receive('upgrade-small.txt', b'waiting while the big one is copied\n' * 50)
        status, copying = dpkg.release()
        r.check('upgrade: dpkg -i succeeded', status == 0)
        r.check('upgrade: the unit restarted while the big document was being copied', copying)
        try:
            wait_unit('active after the upgrade', active, SETTLE)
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
        self.dpkg('-P', PACKAGE)
        r.check('purged: the state directory is gone', not os.path.exists(STATE_DIR))
        # The copy cut by the stop: nothing of it in the spool, the document still received
        # and whole.
        received = listing(RECEIVE_DIR)
        r.check('removed and purged: nothing in the spool, the document kept whole',
                not os.listdir(SPOOL_DIR) and received == ['removed-big.pdf']
                and harness.file_sha256(os.path.join(RECEIVE_DIR, received[0])) == digest,
                f'spool {os.listdir(SPOOL_DIR)}, receive {received}')
        s = unit_state()
        r.check('purged: the unit is gone', s['LoadState'] == 'not-found',
                f"LoadState={s['LoadState']}")

    def run(self):
        started = time.monotonic()
        try:
            for step in (self.install, self.controller_appears, self.failed_start_recovers,
                         self.day_of_use, self.stop_during_copy, self.upgrade,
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
