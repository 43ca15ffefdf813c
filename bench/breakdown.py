"""Where the time of a round trip goes: inside the service, or on the bus and in the clients.

perf records the service's socket system calls (tracepoints, CLOCK_MONOTONIC) while
the user-interface client and the fake BlueZ repeat one kind of exchange at a time.
Each exchange gives a fixed pattern of messages read (R) and sent (S) by the
service's bus thread, so the time inside the service is the time from each message
read to the message that answers or relays it; for calls the service makes to
BlueZ while it works, the wait for BlueZ's reply is counted apart. Everything else
of the end-to-end time (stamped as in bench/latency.py) is outside the service: the
bus daemon, the clients and the kernel waking each process.

For the exchanges whose answer comes from the service's main thread the time
inside is split further: the bus thread handing the message to the main thread
(until the main thread returns from poll), the main thread's own work (until it
hands the answer back through its event file descriptor), and the bus thread
sending it.
"""

import os
import select
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import dbus

import latency
from latency import harness

EVENTS = 'syscalls:sys_enter_sendmsg,syscalls:sys_exit_recvmsg,syscalls:sys_exit_poll,syscalls:sys_enter_write'


def available():
    if not shutil.which('perf'):
        return False
    probe = subprocess.run(['perf', 'record', '-q', '-e', 'syscalls:sys_enter_getpid', '-o', '/dev/null', 'true'],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return probe.returncode == 0


class Recorder:
    """perf record of one process, started disabled and switched by its control pipe."""

    def __init__(self, pid):
        self.pid = pid
        self.dir = tempfile.mkdtemp(prefix='sbtrace', dir='/tmp')
        self.data = os.path.join(self.dir, 'perf.data')
        ctl_read, self._ctl = os.pipe()
        self._ack, ack_write = os.pipe()
        self.proc = subprocess.Popen(
            ['perf', 'record', '-q', '-k', 'CLOCK_MONOTONIC', '-D', '-1', '--control', f'fd:{ctl_read},{ack_write}',
             '-p', str(pid), '-e', EVENTS, '-o', self.data],
            pass_fds=(ctl_read, ack_write), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(ctl_read)
        os.close(ack_write)

    def _command(self, word):
        os.write(self._ctl, word.encode() + b'\n')
        if not select.select([self._ack], [], [], harness.TIMEOUT)[0]:
            raise TimeoutError(f'perf did not acknowledge {word}')
        os.read(self._ack, 64)

    def enable(self):
        self._command('enable')

    def disable(self):
        self._command('disable')

    def events(self):
        """[(time, tid, kind)] in time order; kind R (message read), S (send), W (poll return), H (8-byte write)."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(harness.TIMEOUT)
        os.close(self._ctl)
        os.close(self._ack)
        text = subprocess.run(['perf', 'script', '-i', self.data, '-F', 'tid,time,event,trace'],
                              capture_output=True, text=True, check=True).stdout
        shutil.rmtree(self.dir, ignore_errors=True)
        result = []
        for line in text.splitlines():
            fields = line.split()
            if len(fields) < 4:
                continue
            tid, stamp, event = int(fields[0]), float(fields[1].rstrip(':')), fields[2].rstrip(':')
            rest = ' '.join(fields[3:])
            if event == 'syscalls:sys_exit_recvmsg':
                if int(rest, 16) < 1 << 63:    # bytes read; a negative errno is "nothing more"
                    result.append((stamp, tid, 'R'))
            elif event == 'syscalls:sys_enter_sendmsg':
                result.append((stamp, tid, 'S'))
            elif event == 'syscalls:sys_exit_poll':
                result.append((stamp, tid, 'W'))
            elif event == 'syscalls:sys_enter_write' and rest.endswith('count: 0x00000008'):
                result.append((stamp, tid, 'H'))
        result.sort()
        return result


# What the service's bus thread reads (R) and sends (S) in each exchange, in order, and which
# spans of that pattern are time inside the service, waits for BlueZ, or answers made by
# the main thread (split as the module's doc says). The pairing exchange holds both hops.
EXCHANGES = [
    # name, pattern, {figure: (inside spans, BlueZ wait spans, main-thread span or None)}
    ('pairing', 'RSRSS', {'ask': ([(0, 1)], [], (0, 1)), 'answer': ([(2, 3)], [], (2, 3))}),
    ('ping', 'RS', {'ping': ([(0, 1)], [], None)}),
    ('main_thread', 'RS', {'main_thread': ([(0, 1)], [], (0, 1))}),
    ('get_power', 'RSRS', {'get_power': ([(0, 1), (2, 3)], [(1, 2)], None)}),
    ('set_power', 'RSRSS', {'set_power': ([(0, 1), (2, 3)], [(1, 2)], None)}),
]


def _median(values):
    return statistics.median(values) if values else None


def _split(events, main_tid, start, end):
    """Per figure, lists of seconds for 'inside', 'bluez', 'handoff', 'work', 'back', one per round."""
    bus_events = [(t, k) for t, _, k in events if start <= t <= end and k in 'RS']
    main_events = [(t, k) for t, tid, k in events if start <= t <= end and tid == main_tid and k in 'WH']
    pattern = ''.join(p for _, p, _ in EXCHANGES)
    kinds = ''.join(k for _, k in bus_events)
    spans = {}
    i = kinds.find(pattern)
    while i != -1:
        stamps = [t for t, _ in bus_events[i:i + len(pattern)]]
        offset = 0
        for _, exchange_pattern, figures in EXCHANGES:
            for figure, (inside, waits, main) in figures.items():
                split = spans.setdefault(figure, {k: [] for k in ('inside', 'bluez', 'handoff', 'work', 'back')})
                at = lambda n: stamps[offset + n]  # noqa: E731
                split['inside'].append(sum(at(b) - at(a) for a, b in inside))
                split['bluez'].append(sum(at(b) - at(a) for a, b in waits))
                if main is not None:
                    first, last = at(main[0]), at(main[1])
                    woke = [t for t, k in main_events if k == 'W' and first <= t <= last]
                    handed = [t for t, k in main_events if k == 'H' and woke and woke[0] <= t <= last]
                    if woke and handed:
                        split['handoff'].append(woke[0] - first)
                        split['work'].append(handed[-1] - woke[0])
                        split['back'].append(last - handed[-1])
            offset += len(exchange_pattern)
        i = kinds.find(pattern, i + len(pattern))
    return spans


def explain(session, rounds):
    """Run `rounds` rounds of every exchange under perf; returns {figure: medians in seconds}.

    Each figure has 'rounds' (how many rounds the trace matched), 'total' (end to
    end, stamped by the clients), 'inside', 'bluez' (wait for BlueZ inside the
    service), 'outside' (total - inside - bluez), and for main-thread answers
    'handoff', 'work' and 'back'.
    """
    ui = session.ui.conn
    stamps = {}
    changed = []
    receivers = [
        latency.answer_confirmations(ui, stamps),
        ui.add_signal_receiver(lambda state: changed.append(time.monotonic()), 'PowerStateChanged',
                               harness.AGENT_IFACE, path=harness.AGENT_PATH),
    ]

    def call(method, signature='', args=(), interface=harness.AGENT_IFACE):
        sent, replied = session.timed_call(ui, harness.SERVICE_NAME, harness.AGENT_PATH, interface, method,
                                           signature, args)
        return replied - sent

    def one_round(i, totals):
        stamps.clear()
        done = len(session.agent_replies)
        session.fake_calls_agent((harness.AGENT_IFACE, 'RequestConfirmation'), 'ou',
                                 [dbus.ObjectPath(latency.DEVICE), dbus.UInt32(123456)])
        call_id = session.wait_agent_reply(done + 1)
        signal_at, answer_at = stamps['signal'], stamps['answer']
        totals['ping'].append(call('Ping', interface=latency.PEER_IFACE))
        totals['main_thread'].append(call('GetAll', 's', (harness.AGENT_IFACE,), harness.PROPERTIES_IFACE))
        totals['get_power'].append(call('getPower'))
        count = len(changed)
        sent = time.monotonic()
        call('setPower', 'b', (bool(i % 2),))
        harness.run_until(lambda: len(changed) > count, what='PowerStateChanged')
        totals['set_power'].append(changed[count] - sent)
        sent, arrivals = session.agent_call_times(call_id)
        totals['ask'].append(signal_at - sent)
        totals['answer'].append(arrivals[0] - answer_at)

    totals = {figure: [] for _, _, figures in EXCHANGES for figure in figures}
    recorder = Recorder(session.pid)
    try:
        one_round(0, {figure: [] for figure in totals})    # warm
        session.barrier()
        recorder.enable()
        start = time.monotonic()
        for i in range(rounds):
            one_round(i, totals)
        end = time.monotonic()
        recorder.disable()
    finally:
        for receiver in receivers:
            receiver.remove()
        events = recorder.events()
    session.barrier()

    spans = _split(events, session.pid, start, end)
    result = {}
    for figure, values in totals.items():
        split = {key: _median(v) for key, v in spans.get(figure, {}).items()}
        total = _median(values)
        inside, bluez = split.get('inside'), split.get('bluez') or 0.0
        result[figure] = dict(split, rounds=len(spans.get(figure, {}).get('inside', [])), total=total,
                              outside=None if inside is None else total - inside - bluez)
    return result
