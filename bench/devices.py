#!/usr/bin/python3
"""Device list benchmark: getDevices with 1, 10 and 100 paired devices against the fake BlueZ.

One session per size, plus one with no device, all alive at once (each a private
bus, a fake BlueZ and the service in its mount namespace; one client in this
process talks to all). The devices are added to the fake BlueZ one by one and
paired, so the service registers each from its InterfacesAdded; with N paired
devices registered an announcement makes 2N blocking property reads ("Paired"
of every registered device, "Alias" of every paired one).

Round after round, in each session in turn:

  getDevices   the client's call sent until its BluetoothDevices signal arrives
               (this process stamps both, time.monotonic())
  Ping         Peer.Ping round trip from the same client to the service
  fake Get     Properties.Get of the adapter's "Powered" from the same client to
               the fake BlueZ (python-dbusmock, which answers the service's reads)

Figures: the time per read, (time(N) - time(0)) / 2N, against Ping (goal: within
1.5x) and against the fake's Get; the growth from 10 to 100 devices (linear:
about 10). Then, with the most devices, where the time goes: CPU time and
voluntary context switches per read of the service, the fake BlueZ, the bus
daemon and this client (/proc/PID/task/*/schedstat and status); what the service
spends on a Ping, on a call its main thread answers without work, on getPower
(one blocking read) and per read of an announcement; and, under dbus-monitor,
how long each Get spends in the fake against how long the service takes from a
reply to its next Get.

Devices seen over a run (one more session): devices arrive one by one and
leave again (InterfacesAdded, then InterfacesRemoved), one device stays. After
10, 100 and 1,000 devices seen: the service's match rules, as the bus daemon
counts them (Debug.Stats GetConnectionStats "MatchRules"), and its resident
memory (VmRSS); at 1 and 1,000 devices seen, the time from the fake BlueZ's
"Connected" change of the device that stays (the client's UpdateProperties
call sent) until its ConnectionStatus arrives, in a second session that stays
at 1 device seen timed in turn with the first. Goal: all flat.

Usage (as root, after building): /usr/bin/python3 bench/devices.py [--binary PATH]
Prints markdown tables and writes them to bench/results-devices.md (text below
the end marker there is kept). bench/run.py calls add_figures() for its combined
table. Not part of the test run.
"""

import argparse
import datetime
import os
import subprocess
import sys
import time

import dbus
import dbus.lowlevel

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO_ROOT, 'tests', 'e2e'))

import harness  # noqa: E402  pylint: disable=wrong-import-position
from figures import write_results, median, p90, ms_text, machine, service_binary  # noqa: E402  pylint: disable=wrong-import-position

RESULTS = os.path.join(HERE, 'results-devices.md')
PEER_IFACE = 'org.freedesktop.DBus.Peer'
INTROSPECT_IFACE = 'org.freedesktop.DBus.Introspectable'
GOAL_PER_READ = 1.5     # time per read, at most this many Ping round trips
SIZES = (1, 10, 100)
SEEN = (10, 100, 1000)          # devices seen for the match rule and memory figures
SEEN_TIMED = (1, 1000)          # devices seen for the connection report time
GOAL_FLAT = 1.25                # at most this growth from the fewest to the most devices seen


def address(index):
    return f'00:00:00:00:{index // 256:02X}:{index % 256:02X}'








def cpu_and_switches(pid):
    """(time on CPU in ns, voluntary context switches) of every thread of the process so far."""
    cpu = switches = 0
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{task}/schedstat') as f:
                cpu += int(f.read().split()[0])
            with open(f'/proc/{pid}/task/{task}/status') as f:
                for line in f:
                    if line.startswith('voluntary_ctxt_switches:'):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return cpu, switches




class Session:
    """Bus, fake BlueZ, service and one client; the harness's own signal collectors are taken off."""

    def __init__(self, binary):
        self.workdir = harness.make_workdir()
        self.bus = harness.Bus(self.workdir).start()
        self.bluez = harness.FakeBluez(self.bus, self.workdir)
        self.bluez.start()
        self.service = harness.Service(binary, self.bus, self.workdir)
        self.service.start().wait_started(self.bluez)
        # Nothing in this process but what is measured: no collector of the fake's
        # MethodCalled signals, no collector of the service's signals.
        self.bluez.conn.remove_signal_receiver(
            self.bluez._method_called, 'MethodCalled', harness.DBUSMOCK_IFACE)  # pylint: disable=protected-access
        self.conn = self.bus.connect()
        self.conn.add_match_string(f"type='signal',sender='{harness.SERVICE_NAME}',path='{harness.AGENT_PATH}',"
                                   f"interface='{harness.AGENT_IFACE}',member='BluetoothDevices'")
        self.conn.add_message_filter(self._filter)
        self.announced = []     # arrival stamps of BluetoothDevices
        self.last_list = None
        self.keep_list = False
        self.devices = 0

    def _filter(self, _conn, message):
        if isinstance(message, dbus.lowlevel.SignalMessage) and message.get_member() == 'BluetoothDevices':
            self.announced.append(time.monotonic())
            if self.keep_list:
                self.last_list = message.get_args_list()[0]
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def timed_call(self, destination, path, interface, method, signature='', args=()):
        box = []
        sent = time.monotonic()
        self.conn.call_async(destination, path, interface, method, signature, args,
                             lambda *_: box.append(time.monotonic()), box.append, timeout=harness.TIMEOUT)
        harness.run_until(lambda: box, what=f'reply to {method}')
        if not isinstance(box[0], float):
            raise box[0]
        return box[0] - sent

    def barrier(self):
        self.timed_call(harness.SERVICE_NAME, harness.AGENT_PATH, INTROSPECT_IFACE, 'Introspect')

    def grow_to(self, count):
        """Add and pair devices until count are registered and paired."""
        while self.devices < count:
            self.bluez.add_device(address(self.devices), f'Device {self.devices:03d}')
            self.bluez.pair_device(address(self.devices))
            self.devices += 1
        self.barrier()

    def get_devices(self):
        """Seconds from the getDevices call until its BluetoothDevices signal has arrived."""
        before = len(self.announced)
        replied = []
        sent = time.monotonic()
        self.conn.call_async(harness.SERVICE_NAME, harness.AGENT_PATH, harness.AGENT_IFACE, 'getDevices', '', (),
                             lambda *_: replied.append(True), replied.append, timeout=harness.TIMEOUT)
        harness.run_until(lambda: len(self.announced) > before and replied, what='BluetoothDevices')
        if replied[0] is not True:
            raise replied[0]
        return self.announced[before] - sent

    def ping(self):
        return self.timed_call(harness.SERVICE_NAME, harness.AGENT_PATH, PEER_IFACE, 'Ping')

    def fake_get(self):
        return self.timed_call(harness.BLUEZ_NAME, harness.ADAPTER_PATH, harness.PROPERTIES_IFACE, 'Get',
                               'ss', (harness.ADAPTER_IFACE, 'Powered'))

    def check_list(self, count):
        self.keep_list = True
        self.get_devices()
        self.keep_list = False
        expected = {f'Device {i:03d}': address(i) for i in range(count)}
        got = {str(k): str(v) for k, v in self.last_list.items()}
        if got != expected:
            raise RuntimeError(f'announced list with {len(got)} entries, expected {count}')

    def close(self):
        self.service.close()
        self.bluez.close()
        self.bus.stop()
        harness.remove_workdir(self.workdir)


def measure_sizes(sessions, rounds, warmup):
    """Round after round, one getDevices, one Ping and one fake Get in each session (one per size)."""
    result = {count: {'get_devices': [], 'ping': [], 'fake_get': []} for count in sessions}
    for i in range(warmup + rounds):
        for count, session in sessions.items():
            samples = (session.get_devices(), session.ping(), session.fake_get())
            if i >= warmup:
                for key, value in zip(('get_devices', 'ping', 'fake_get'), samples):
                    result[count][key].append(value)
    return result


def cpu_split(session, rounds):
    """Per read, over rounds announcements at the session's size: {process: (CPU seconds, voluntary
    context switches)}, and the wall time per read."""
    pids = {'service': session.service.proc.pid, 'fake BlueZ': session.bluez.proc.pid,
            'bus daemon': session.bus.proc.pid, 'client (this process)': os.getpid()}
    before = {name: cpu_and_switches(pid) for name, pid in pids.items()}
    began = time.monotonic()
    for _ in range(rounds):
        session.get_devices()
    wall = time.monotonic() - began
    reads = 2 * session.devices * rounds
    split = {}
    for name, pid in pids.items():
        cpu, switches = cpu_and_switches(pid)
        split[name] = ((cpu - before[name][0]) / 1e9 / reads, (switches - before[name][1]) / reads)
    return split, wall / reads


def service_costs(session, calls=300, rounds=10):
    """The service's CPU time and voluntary context switches per call for reference calls, and per read
    of an announcement: {what: (CPU seconds, switches, wall seconds)}."""
    pid = session.service.proc.pid
    cases = [
        ('Ping (answered by libdbus in the bus thread)', session.ping, calls, 1),
        ('Properties.GetAll of org.bluez.Agent1 (main thread, does nothing)',
         lambda: session.timed_call(harness.SERVICE_NAME, harness.AGENT_PATH, harness.PROPERTIES_IFACE, 'GetAll', 's',
                                    (harness.AGENT_IFACE,)), calls, 1),
        ('getPower (main thread, one blocking read on a long-lived proxy)',
         lambda: session.timed_call(harness.SERVICE_NAME, harness.AGENT_PATH, harness.AGENT_IFACE, 'getPower'), calls, 1),
        (f'getDevices with {session.devices} paired devices, per read', session.get_devices, rounds,
         2 * session.devices),
    ]
    costs = {}
    for what, call, count, per in cases:
        cpu0, switches0 = cpu_and_switches(pid)
        began = time.monotonic()
        for _ in range(count):
            call()
        wall = time.monotonic() - began
        cpu1, switches1 = cpu_and_switches(pid)
        n = count * per
        costs[what] = ((cpu1 - cpu0) / 1e9 / n, (switches1 - switches0) / n, wall / n)
    return costs


def monitor_split(session, rounds):
    """Under dbus-monitor: per Get of the service, time in the fake and time in the service (seconds)."""
    log = os.path.join(session.workdir, 'monitor.txt')
    service, fake = session.service.unique_name, session.bluez.unique_name
    with open(log, 'w') as out:
        monitor = subprocess.Popen(['stdbuf', '-oL', 'dbus-monitor', '--address', session.bus.address, '--profile',
                                    f"type='method_call',sender='{service}',member='Get'",
                                    f"type='method_return',sender='{fake}',destination='{service}'"],
                                   stdout=out, stderr=subprocess.DEVNULL)
    try:
        harness.run_until(lambda: session.get_devices() and '\tGet' in harness.read_text(log), poll=0.05,
                        what='dbus-monitor to see the service')
        for _ in range(rounds):
            session.get_devices()
        session.barrier()
    finally:
        monitor.terminate()
        monitor.wait()
    # Every announcement starts with the read of the first device's "Paired"; the gap
    # before it is the client's time, not the service's work on a read.
    first_path = harness.device_path(address(0))
    calls, in_fake, in_service = {}, [], []
    last_reply, last_path = None, None
    for line in harness.read_text(log).splitlines():
        fields = line.split('\t')
        if len(fields) < 6 or fields[0] not in ('mc', 'mr'):
            continue
        kind, stamp, serial, sender = fields[0], float(fields[1]), fields[2], fields[3]
        if kind == 'mc' and sender == service and fields[-1] == 'Get':
            path = fields[5]
            starts = path == first_path and last_path != first_path
            if last_reply is not None and not starts:
                in_service.append(stamp - last_reply)
            calls[serial] = stamp
            last_path = path
        elif kind == 'mr' and sender == fake and fields[5] in calls:
            in_fake.append(stamp - calls.pop(fields[5]))
            last_reply = stamp
    return in_fake, in_service


def vm_rss_kib(pid):
    for line in harness.read_text(f'/proc/{pid}/status').splitlines():
        if line.startswith('VmRSS:'):
            return int(line.split()[1])
    raise RuntimeError(f'no VmRSS for {pid}')


class SeenSession(Session):
    """A session whose devices come and go; the first one stays and is connected and disconnected."""

    def __init__(self, binary):
        self.reported = []      # arrival stamps of ConnectionStatus
        super().__init__(binary)
        self.conn.add_match_string(f"type='signal',sender='{harness.SERVICE_NAME}',path='{harness.AGENT_PATH}',"
                                   f"interface='{harness.AGENT_IFACE}',member='ConnectionStatus'")
        self.seen = 0
        self.connected = False

    def _filter(self, conn, message):
        if isinstance(message, dbus.lowlevel.SignalMessage) and message.get_member() == 'ConnectionStatus':
            self.reported.append(time.monotonic())
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return super()._filter(conn, message)

    def see(self, count):
        """Let devices arrive (each reported) and, all but the first, go again, until count were seen."""
        while self.seen < count:
            before = len(self.reported)
            path = self.bluez.add_device(address(self.seen), f'Device {self.seen:04d}')
            harness.run_until(lambda: len(self.reported) > before, what='the arrival report')
            if self.seen:
                self.bluez.call(harness.ADAPTER_PATH, harness.ADAPTER_IFACE, 'RemoveDevice', 'o', dbus.ObjectPath(path))
            self.seen += 1
        self.barrier()

    def report_time(self):
        """Seconds from the UpdateProperties call of the first device's "Connected" to its ConnectionStatus."""
        self.connected = not self.connected
        before = len(self.reported)
        sent = time.monotonic()
        self.conn.call_async(harness.BLUEZ_NAME, harness.device_path(address(0)), harness.DBUSMOCK_IFACE,
                             'UpdateProperties', 'sa{sv}',
                             (harness.DEVICE_IFACE, {'Connected': dbus.Boolean(self.connected)}),
                             lambda *_: None, lambda e: None, timeout=harness.TIMEOUT)
        harness.run_until(lambda: len(self.reported) > before, what='ConnectionStatus')
        return self.reported[before] - sent


def measure_seen(binary, rounds):
    """{'rules': {seen: n}, 'rss': {seen: KiB}, 'report': {seen: [seconds]}}.

    One session grows through every count; for the report times a second one stays at the fewest
    devices seen, and the two are timed in turn, so that both see the same machine load.
    """
    result = {'rules': {}, 'rss': {}, 'report': {min(SEEN_TIMED): [], max(SEEN_TIMED): []}}
    sessions = []
    try:
        few = SeenSession(binary)
        sessions.append(few)
        many = SeenSession(binary)
        sessions.append(many)
        few.see(min(SEEN_TIMED))
        for count in SEEN:
            many.see(count)
            result['rules'][count] = many.bus.match_rules(many.service.unique_name)
            result['rss'][count] = vm_rss_kib(many.service.proc.pid)
        many.see(max(SEEN_TIMED))
        for _ in range(rounds):
            for session in (few, many):
                result['report'][session.seen].append(session.report_time())
        return result
    finally:
        for session in sessions:
            session.close()


def seen_tables(seen):
    lines = ['| devices seen | match rules of the service | VmRSS of the service | Connected change until '
             'ConnectionStatus: median (p90) |', '|---|---|---|---|']
    for count in sorted(set(SEEN) | set(SEEN_TIMED)):
        rules = seen['rules'].get(count)
        rss = seen['rss'].get(count)
        report = seen['report'].get(count)
        lines.append(f'| {count} | {rules if rules is not None else ""} | '
                     f'{f"{rss / 1024:.1f} MiB" if rss is not None else ""} | {ms_text(report) if report else ""} |')
    lo, hi = min(SEEN), max(SEEN)
    rules_growth = seen['rules'][hi] / seen['rules'][lo]
    rss_growth = seen['rss'][hi] / seen['rss'][lo]
    t_lo, t_hi = (median(seen['report'][c]) for c in (min(SEEN_TIMED), max(SEEN_TIMED)))
    lines += ['', 'Every device but the first arrives and leaves again (InterfacesAdded, InterfacesRemoved); the '
              'first stays and is the one connected and disconnected.', '',
              '| goal | measured | met |', '|---|---|---|']
    for what, growth in ((f'match rules flat, {hi} / {lo} devices seen, at most {GOAL_FLAT}x', rules_growth),
                         (f'VmRSS flat, {hi} / {lo} devices seen, at most {GOAL_FLAT}x', rss_growth),
                         (f'connection report time flat, {max(SEEN_TIMED)} / {min(SEEN_TIMED)} devices seen, at most '
                          f'{GOAL_FLAT}x', t_hi / t_lo)):
        lines.append(f'| {what} | {growth:.2f}x | {"yes" if growth <= GOAL_FLAT else "**missed**"} |')
    return '\n'.join(lines)


def measure(binary, sizes=SIZES, rounds=100, warmup=10, cpu_rounds=20, monitor_rounds=5):
    """One session per size and one with no device, all alive at once, so that every size sees
    the same machine load."""
    sessions = {}
    try:
        for count in (0, *sizes):
            sessions[count] = Session(binary)
            sessions[count].grow_to(count)
            sessions[count].check_list(count)
        result = {'sizes': measure_sizes(sessions, rounds, warmup)}
        largest = sessions[max(sizes)]
        result['cpu'], result['wall_per_read'] = cpu_split(largest, cpu_rounds)
        result['service_costs'] = service_costs(largest)
        result['in_fake'], result['in_service'] = monitor_split(largest, monitor_rounds)
        result['largest'] = largest.devices
        for session in sessions.values():
            session.close()
        sessions = {}
        result['seen'] = measure_seen(binary, rounds)
        return result
    finally:
        for session in sessions.values():
            session.close()


def empty_time(result):
    return median(result['sizes'][0]['get_devices'])


def figures(result):
    """Per size but the empty one: (count, reads, getDevices times, median time per read, Ping, fake Get).

    The time per read is the time beyond an announcement of no device, shared out over the reads.
    """
    empty = empty_time(result)
    rows = []
    for count, values in result['sizes'].items():
        if count:
            reads = 2 * count
            rows.append((count, reads, values['get_devices'], (median(values['get_devices']) - empty) / reads,
                         values['ping'], values['fake_get']))
    return rows


def floors(result):
    """Ping and fake Get samples of every session together."""
    sizes = result['sizes'].values()
    return [p for v in sizes for p in v['ping']], [g for v in sizes for g in v['fake_get']]


def growth(result):
    """time(100) / time(10) as measured, and the same of the time beyond an empty announcement; or Nones."""
    sizes = result['sizes']
    if 10 not in sizes or 100 not in sizes:
        return None, None
    empty = empty_time(result)
    t10, t100 = median(sizes[10]['get_devices']), median(sizes[100]['get_devices'])
    return t100 / t10, (t100 - empty) / (t10 - empty)


def linear(factor):
    return 8 <= factor <= 12.5


def tables(result):
    ping, fake_get = floors(result)
    rows = figures(result)
    lines = ['| paired devices | reads | getDevices until BluetoothDevices: median (p90) | per read | '
             'per read / Ping | per read / fake Get |',
             '|---|---|---|---|---|---|',
             f'| 0 | 0 | {ms_text(result["sizes"][0]["get_devices"])} | | | |']
    for count, reads, total, per_read, _, _ in rows:
        lines.append(f'| {count} | {reads} | {ms_text(total)} | {per_read * 1e3:.3f} ms | '
                     f'{per_read / median(ping):.2f}x | {per_read / median(fake_get):.2f}x |')
    lines += ['', 'Per read: (time - time with no device) / reads. Floors, every session, taken in turn with the '
              f'announcements: Ping from the same client to the service {ms_text(ping)}; Properties.Get from the '
              f'same client to the fake BlueZ {ms_text(fake_get)}.']
    factor, beyond = growth(result)
    count, _, _, per_read, _, _ = rows[-1]
    ratio = per_read / median(ping)
    lines += ['', '| goal | measured | met |', '|---|---|---|',
              f'| time per read within {GOAL_PER_READ}x a Ping round trip ({count} devices) | {per_read * 1e3:.3f} ms = '
              f'{ratio:.2f}x Ping ({per_read / median(fake_get):.2f}x fake Get) | '
              f'{"yes" if ratio <= GOAL_PER_READ else "**missed**"} |']
    if factor is not None:
        lines.append(f'| linear: time beyond the empty announcement, 100 devices / 10 devices, about 10 (8 to 12.5) | '
                     f'{beyond:.2f} (whole times: {factor:.2f}) | {"yes" if linear(beyond) else "**missed**"} |')
    lines += ['', f'Where the time of a read goes, {result["largest"]} paired devices (wall time per read over '
              f'these rounds: {result["wall_per_read"] * 1e3:.3f} ms):', '',
              '| process | CPU time per read | share of the wall time | voluntary context switches per read |',
              '|---|---|---|---|']
    for name, (seconds, switches) in result['cpu'].items():
        lines.append(f'| {name} | {seconds * 1e6:.0f} µs | {seconds / result["wall_per_read"] * 100:.0f} % | '
                     f'{switches:.1f} |')
    lines += ['', 'What the service spends per call, and per read of an announcement (same session):', '',
              '| call | service CPU time | voluntary context switches in the service | wall time (client) |',
              '|---|---|---|---|']
    for what, (seconds, switches, wall) in result['service_costs'].items():
        lines.append(f'| {what} | {seconds * 1e6:.0f} µs | {switches:.1f} | {wall * 1e6:.0f} µs |')
    if result['in_fake'] and result['in_service']:
        lines += ['', f'Under dbus-monitor ({len(result["in_fake"])} reads): each Get of the service spends '
                  f'{median(result["in_fake"]) * 1e6:.0f} µs (p90 {p90(result["in_fake"]) * 1e6:.0f}) from the bus '
                  f'routing it to the fake BlueZ until the bus routes its reply, and the service takes '
                  f'{median(result["in_service"]) * 1e6:.0f} µs (p90 {p90(result["in_service"]) * 1e6:.0f}) from '
                  'that reply to its next Get.']
    if 'seen' in result:
        lines += ['', 'Devices seen over a run:', '', seen_tables(result['seen'])]
    return '\n'.join(lines)


def add_figures(binary, table, notes):
    """Rows for bench/run.py's combined table, and a note with the details."""
    result = measure(binary)
    ping, _ = floors(result)
    count, reads, _, per_read, _, _ = figures(result)[-1]
    ratio = per_read / median(ping)
    table.add(f'device list: getDevices with {count} paired devices, time per read ({reads} reads, beyond an '
              'announcement of no device)', f'{per_read * 1e3:.3f} ms', f'Ping from the UI: {ms_text(ping)}',
              f'{ratio:.2f}x', f'<= {GOAL_PER_READ}x', ratio <= GOAL_PER_READ)
    factor, beyond = growth(result)
    if factor is not None:
        table.add('device list: growth from 10 to 100 devices (time beyond an empty announcement)',
                  f'{beyond:.2f}x (whole times {factor:.2f}x)', 'linear: 10x', f'{beyond / 10:.2f}', '8x to 12.5x',
                  linear(beyond))
    seen = result['seen']
    lo, hi, t_lo, t_hi = min(SEEN), max(SEEN), min(SEEN_TIMED), max(SEEN_TIMED)
    for what, few, many, low, high, text in (
            ('match rules of the service', lo, hi, seen['rules'][lo], seen['rules'][hi], str),
            ('VmRSS of the service', lo, hi, seen['rss'][lo], seen['rss'][hi], lambda kib: f'{kib / 1024:.1f} MiB'),
            ('Connected change until ConnectionStatus', t_lo, t_hi, median(seen['report'][t_lo]),
             median(seen['report'][t_hi]), lambda seconds: f'{seconds * 1e3:.3f} ms')):
        table.add(f'devices seen: {what}, {many} against {few} devices seen', text(high), f'{few} seen: {text(low)}',
                  f'{high / low:.2f}x', f'<= {GOAL_FLAT}x', high / low <= GOAL_FLAT)
    notes.append(('Device list (bench/devices.py)', tables(result).splitlines(), ''))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--binary', default=harness.agent_binary())
    parser.add_argument('--rounds', type=int, default=100, help='rounds of every size (default 100)')
    parser.add_argument('--warmup', type=int, default=10)
    parser.add_argument('--no-record', action='store_true', help=f'do not write {os.path.relpath(RESULTS)}')
    args = parser.parse_args()
    binary = service_binary(args.binary)
    host = machine()
    began = time.monotonic()
    result = measure(binary, rounds=args.rounds, warmup=args.warmup)
    text = '\n'.join([
        f'## {datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")}', '',
        f'Machine: {host}. Binary: `{os.path.relpath(binary, REPO_ROOT)}`. Run of {time.monotonic() - began:.0f} s.',
        '',
        tables(result), ''])
    print(text)
    if not args.no_record:
        write_results(RESULTS, 'Device list benchmark results', 'devices.py', text)




if __name__ == '__main__':
    main()
