#!/usr/bin/python3
"""Floods of the receive directory: the intake stays bounded, and the bus interface answers.

Each scenario runs the built service with the end-to-end bench (private bus, fake BlueZ, the
service in a mount namespace with this run's directories), while a second process calls
getPower in a loop and records how long each answer took. getPower is answered in the service's
main thread with a blocking read of the fake BlueZ, so a long answer is the main thread's or the
fake's: beside it, three more processes call in loops, each reported with its longest answer,
a call that the main thread answers without BlueZ (Properties.GetAll of the agent's interface),
a Ping (answered in the service's bus thread) and a read of the fake BlueZ itself. The fake
BlueZ writes a log line for every call; its log is kept in memory (a directory under /dev/shm),
since on a busy disk a write may wait hundreds of milliseconds for the writeback of others, and
the read that waits for it with it.

  zero    --zero-count zero-byte documents written as fast as the writer can: every one
          spooled once; the longest getPower meanwhile (goal < 250 ms); the peak resident size
          (VmHWM) against the idle one (goal: less than 16 MiB more)
  one     one name created and deleted in a loop for --churn-seconds: the same memory goal, the
          longest getPower during the loop, and the time from the loop's end (and the calls')
          until the service is idle (no CPU tick in 200 ms; goal < 1 s)
  unique  the same with a new name each time
  start   --waiting-count documents waiting at start: exec until the bus name is taken (goal
          < 0.1 s); the longest getPower while they are spooled (goal < 250 ms); each spooled
          once; the resident size afterwards against a service started with none waiting (goal:
          within 2 MiB)

Usage (as root, after building): /usr/bin/python3 bench/flood.py [--binary PATH] [scenario...]
Writes the result table into bench/results-flood.md (--no-record: only prints it).
"""

import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO_ROOT, 'tests', 'e2e'))

import harness  # noqa: E402  pylint: disable=wrong-import-position
from figures import machine, reset_peak, service_binary, status_kib, write_results  # noqa: E402  pylint: disable=wrong-import-position

MIB = 1 << 20
RESULTS = os.path.join(HERE, 'results-flood.md')
TICK = os.sysconf('SC_CLK_TCK')

# Calls one method (bus address, destination, path, interface, method, signature, string
# arguments) in a loop on a connection of its own until its standard input closes, then prints
# the answer times (seconds) as JSON.
POLLER = r'''
import dbus, json, sys, threading, time
bus = dbus.bus.BusConnection(sys.argv[1])
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
times = []
while not stop.is_set():
    t = time.monotonic()
    bus.call_blocking(*sys.argv[2:6], sys.argv[6], tuple(sys.argv[7:]), timeout=30)
    times.append(time.monotonic() - t)
print(json.dumps(times))
'''
GET_POWER = [harness.SERVICE_NAME, harness.AGENT_PATH, harness.AGENT_IFACE, 'getPower', '']
# The references: what only the main thread does, what only the bus thread does, what only the
# fake BlueZ does.
REFERENCES = {
    'main thread alone (GetAll of the agent)':
        [harness.SERVICE_NAME, harness.AGENT_PATH, 'org.freedesktop.DBus.Properties', 'GetAll', 's',
         harness.AGENT_IFACE],
    'bus thread (Ping)': [harness.SERVICE_NAME, harness.AGENT_PATH, 'org.freedesktop.DBus.Peer', 'Ping', ''],
    'the fake BlueZ (its Powered)':
        ['org.bluez', '/org/bluez/hci0', 'org.freedesktop.DBus.Properties', 'Get', 'ss', 'org.bluez.Adapter1',
         'Powered'],
}




def cpu_ticks(pid):
    with open(f'/proc/{pid}/stat') as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])   # utime, stime




class Poller:
    """One call in a loop (getPower by default), from another process, until stopped."""

    def __init__(self, bus, call=None):
        self.proc = subprocess.Popen([sys.executable, '-c', POLLER, bus.address] + (call or GET_POWER),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def stop(self):
        out, _ = self.proc.communicate(timeout=60)
        times = json.loads(out)
        return {'calls': len(times), 'max_s': max(times), 'over_250ms': sum(t >= 0.25 for t in times)}


class Pollers:
    """getPower and its references, each in a loop of its own."""

    def __init__(self, bus):
        self.power = Poller(bus)
        self.references = {what: Poller(bus, call) for what, call in REFERENCES.items()}

    def stop(self):
        return {**self.power.stop(), 'references': {what: p.stop()['max_s'] for what, p in self.references.items()}}


class Run:
    """A bus, a fake BlueZ, a user-interface client and the service."""

    def __init__(self, binary, start=True):
        self.workdir = harness.make_workdir()
        self.bus = harness.Bus(self.workdir).start()
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = self.bus.address
        self.bluez = harness.FakeBluez(self.bus, self.workdir)
        self.memory_dir = tempfile.mkdtemp(dir='/dev/shm', prefix='sb')
        self.bluez.log_path = os.path.join(self.memory_dir, 'fake-bluez.log')
        self.bluez.start()
        self.ui = harness.UiClient(self.bus)
        self.completed = []
        self.ui.conn.add_signal_receiver(lambda name: self.completed.append(str(name)), 'TransferComplete',
                                         harness.AGENT_IFACE, path=harness.AGENT_PATH)
        self.service = harness.Service(binary, self.bus, self.workdir)
        if start:
            self.start()

    def start(self):
        started = time.monotonic()
        self.service.start()
        self.service.name.wait_owned(60, unless=self.service.exited)
        registered = time.monotonic() - started
        self.service.wait_started(self.bluez)
        self.service.wait_for_watch()
        return registered

    @property
    def pid(self):
        return self.service.proc.pid

    def wait_spooled(self, count, timeout):
        harness.run_until(lambda: len(self.completed) >= count, timeout, f'{count} TransferComplete signals',
                        poll=0.05)
        harness.run_until(lambda: len(os.listdir(self.service.www)) >= count and not os.listdir(self.service.obex),
                        timeout, 'the spool', poll=0.05)

    def failures(self):
        return [m for m in self.service.messages('BluetoothAgentDaemon')]

    def close(self):
        self.service.close()
        self.ui.close()
        self.bluez.close()
        self.bus.stop()
        harness.remove_workdir(self.workdir)
        harness.remove_workdir(self.memory_dir)


def spooled_once(run, count):
    spool = os.listdir(run.service.www)
    names = sorted(run.completed)
    return len(spool) == count and len(names) == count and len(set(names)) == count


def touch(path):
    os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))


def idle_after(pid, since, window=0.2, limit=30.0):
    """Seconds from since until the first window of the given length in which the process used
    no CPU tick."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        t = time.monotonic()
        ticks = cpu_ticks(pid)
        time.sleep(window)   # measuring a window of the service's own CPU use, not waiting for it
        if cpu_ticks(pid) == ticks:
            return t - since
    return float('inf')


def scenario_zero(binary, count):
    run = Run(binary)
    try:
        idle = status_kib(run.pid, 'VmRSS')
        reset_peak(run.pid)
        poller = Pollers(run.bus)
        written = time.monotonic()
        for i in range(count):
            touch(os.path.join(run.service.obex, f'z{i:06}.pdf'))
        written = time.monotonic() - written
        run.wait_spooled(count, timeout=count / 50 + 60)
        calls = poller.stop()
        return {'count': count, 'write_s': written, 'idle_kib': idle, 'peak_kib': status_kib(run.pid, 'VmHWM'),
                'once': spooled_once(run, count), 'failures': run.failures(), **calls}
    finally:
        run.close()


def scenario_churn(binary, seconds, unique):
    run = Run(binary)
    try:
        idle = status_kib(run.pid, 'VmRSS')
        reset_peak(run.pid)
        poller = Pollers(run.bus)
        loops = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            path = os.path.join(run.service.obex, f'c{loops}.pdf' if unique else 'churn.pdf')
            touch(path)
            os.unlink(path)
            loops += 1
        ended = time.monotonic()
        # The calls count as work: they end with the loop.
        calls = poller.stop()
        idle_s = idle_after(run.pid, ended)
        return {'loops': loops, 'seconds': seconds, 'idle_kib': idle, 'peak_kib': status_kib(run.pid, 'VmHWM'),
                'idle_after_s': idle_s, **calls}
    finally:
        run.close()


def scenario_start(binary, count):
    reference = Run(binary)
    try:
        idle = status_kib(reference.pid, 'VmRSS')
    finally:
        reference.close()
    run = Run(binary, start=False)
    try:
        for i in range(count):
            harness.write_file(os.path.join(run.service.obex, f'w{i:06}.txt'), b'waiting %d\n' % i)
        os.sync()
        started = time.monotonic()
        run.service.start()
        run.service.name.wait_owned(60, unless=run.service.exited)
        registered = time.monotonic() - started
        poller = Pollers(run.bus)
        run.wait_spooled(count, timeout=count / 50 + 60)
        calls = poller.stop()
        # Settled: the work is over, what the process holds now is what it keeps.
        after = status_kib(run.pid, 'VmRSS')
        return {'count': count, 'registered_s': registered, 'idle_kib': idle, 'after_kib': after,
                'once': spooled_once(run, count), 'failures': run.failures(), **calls}
    finally:
        run.close()


def rows(results):
    lines = ['| flood | result | goal | met |', '|---|---|---|---|']

    def row(what, result, goal, met):
        lines.append(f'| {what} | {result} | {goal} | {"yes" if met else "NO"} |')

    def answers(r):
        references = ', '.join(f'{what} {s * 1000:.0f} ms' for what, s in r['references'].items())
        return f'{r["calls"]} getPower calls, longest {r["max_s"] * 1000:.0f} ms (longest beside: {references})'

    def growth(r, key='peak_kib'):
        return (r[key] - r['idle_kib']) / 1024

    if 'zero' in results:
        r = results['zero']
        what = f'{r["count"]} zero-byte documents (written in {r["write_s"]:.1f} s)'
        row(what, 'each spooled once' if r['once'] else 'NOT each spooled once', 'every one handled', r['once'])
        row(what, answers(r), 'none >= 250 ms', r['over_250ms'] == 0)
        row(what, f'peak {r["peak_kib"] / 1024:.1f} MiB, idle {r["idle_kib"] / 1024:.1f} MiB (+{growth(r):.1f})',
            '< 16 MiB more', growth(r) < 16)
        row(what, f'{len(r["failures"])} lines logged', 'none', not r['failures'])
    for key, name in (('one', 'one name'), ('unique', 'unique names')):
        if key not in results:
            continue
        r = results[key]
        what = f'{name} created and deleted for {r["seconds"]:g} s ({r["loops"]} times)'
        row(what, f'peak {r["peak_kib"] / 1024:.1f} MiB, idle {r["idle_kib"] / 1024:.1f} MiB (+{growth(r):.1f})',
            '< 16 MiB more', growth(r) < 16)
        row(what, f'idle {r["idle_after_s"]:.2f} s after the loop', '< 1 s', r['idle_after_s'] < 1)
        row(what, answers(r), 'none >= 250 ms', r['over_250ms'] == 0)
    if 'start' in results:
        r = results['start']
        what = f'{r["count"]} documents waiting at start'
        row(what, f'bus name taken {r["registered_s"] * 1000:.0f} ms after exec', '< 100 ms', r['registered_s'] < 0.1)
        row(what, answers(r), 'none >= 250 ms', r['over_250ms'] == 0)
        row(what, 'each spooled once' if r['once'] else 'NOT each spooled once', 'each once', r['once'])
        row(what, f'afterwards {r["after_kib"] / 1024:.1f} MiB, idle {r["idle_kib"] / 1024:.1f} MiB '
            f'({growth(r, "after_kib"):+.1f})', 'within 2 MiB', abs(growth(r, 'after_kib')) <= 2)
        row(what, f'{len(r["failures"])} lines logged', 'none', not r['failures'])
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('scenarios', nargs='*', metavar='scenario',
                        help='zero, one, unique, start (default: all)')
    parser.add_argument('--binary', default=harness.agent_binary(), help='the service binary')
    parser.add_argument('--zero-count', type=int, default=100_000)
    parser.add_argument('--churn-seconds', type=float, default=10.0)
    parser.add_argument('--waiting-count', type=int, default=20_000)
    parser.add_argument('--no-record', action='store_true', help=f'do not write {RESULTS}')
    args = parser.parse_args()
    scenarios = args.scenarios or ['zero', 'one', 'unique', 'start']
    unknown = set(scenarios) - {'zero', 'one', 'unique', 'start'}
    if unknown:
        parser.error(f'unknown scenario: {", ".join(sorted(unknown))}')
    binary = service_binary(args.binary)
    results = {}
    for scenario in scenarios:
        if scenario == 'zero':
            results[scenario] = scenario_zero(binary, args.zero_count)
        elif scenario in ('one', 'unique'):
            results[scenario] = scenario_churn(binary, args.churn_seconds, scenario == 'unique')
        else:
            results[scenario] = scenario_start(binary, args.waiting_count)
        print(rows({scenario: results[scenario]}), flush=True)
        if results[scenario].get('failures'):
            print('logged:', collections.Counter(results[scenario]['failures']).most_common(5))
    text = (f'Machine: {machine()}. Binary: `{os.path.relpath(binary, REPO_ROOT)}`.\n\n' + rows(results))
    print(text)
    if not args.no_record:
        write_results(RESULTS, 'Flood benchmark results', 'flood.py', text)


if __name__ == '__main__':
    main()
