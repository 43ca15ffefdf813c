#!/usr/bin/python3
"""File intake benchmark: how fast received files reach the spool, and what it costs in memory.

Runs the built service with the end-to-end bench (private bus, fake BlueZ, the
service in a mount namespace with this run's receive and spool directories) and
measures, against cp of the same files into the same file system plus sync:

  large  one file of --large-mib MiB: from the close of the received file to its
         TransferComplete on the bus; throughput ratio to cp + sync (goal >= 0.8)
  small  --small-count files of 4 KiB: files per second, from the close of the
         first received file to the last TransferComplete (goal >= 500/s); the
         time from the close of the last one to the last TransferComplete is
         shown too
  memory the service's peak resident size (VmHWM, reset through clear_refs)
         while it spools the large file, against its idle VmRSS (goal: within
         8 MiB)
  latency one 4 KiB file at a time: from its close to its TransferComplete, which
         includes the wait before the rename that lets an aborted transfer's
         deletion be seen
  start  --waiting-count files of 4 KiB waiting in the receive directory at start:
         exec until RequestDefaultAgent, against the same start with none waiting
         (goal: no slower), and the rate at which they are spooled, from the exec
         to the last TransferComplete (goal >= 500/s)
  kept   voluntary context switches of all the service's threads while idle with
         nothing kept (goal 0), and over --kept-seconds while one document is kept
         because the spool refuses it, with the number of attempts (goal: at most
         one a minute); then the time from the spool taking documents again to
         that document's TransferComplete (goal <= 60 s)
  verdict a push through the fake OBEX server (tests/e2e/fake_obex.py) on the
         service's session bus, one at a time, files of --verdict-sizes KiB: from
         the server's "complete" (sent right after the close, the real order) to
         its TransferComplete, beside the floor of "the copy and its flushes":
         the same file copied in this process and made durable in the steps the
         service takes (the copy flushed, the move record written and flushed
         with its directory, the rename and the spool directory flushed, the
         received file removed and its directory flushed, the record removed and
         flushed), in the same directories' file system (goal: at most 10 ms
         beyond the floor); the close to TransferComplete is shown too

Usage (as root, after building): /usr/bin/python3 bench/file_intake.py [--binary PATH]
Appends the result table to bench/results-file-intake.md.
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO_ROOT, 'tests', 'e2e'))

import harness  # noqa: E402  pylint: disable=wrong-import-position
from figures import machine, reset_peak, service_binary, status_kib  # noqa: E402  pylint: disable=wrong-import-position

MIB = 1 << 20
RESULTS = os.path.join(HERE, 'results-file-intake.md')




def write_file(path, block, blocks, durable):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        for _ in range(blocks):
            os.write(fd, block)
        if durable:
            os.fsync(fd)
    finally:
        os.close(fd)
    return time.monotonic()



class Run:
    """A bus, a fake BlueZ, a user-interface client and the service, for the whole benchmark;
    with obex, the OBEX server's bus and the fake OBEX server too, which the service follows
    (self.followed: whether it asked for the server's objects)."""

    def __init__(self, binary, obex=False, **service_options):
        self.workdir = harness.make_workdir()
        self.bus = harness.Bus(self.workdir).start()
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = self.bus.address
        self.bluez = harness.FakeBluez(self.bus, self.workdir)
        self.bluez.start()
        self.obex_bus = self.obex = None
        if obex:
            self.obex_bus = harness.obex_bus(self.workdir).start()
            self.obex = harness.FakeObex(self.obex_bus, os.path.join(self.workdir, 'obex')).start()
            service_options['session_bus'] = self.obex_bus
        self.ui = harness.UiClient(self.bus)
        self.completed = []   # (monotonic time, name) of every TransferComplete
        self.ui.conn.add_signal_receiver(
            lambda name: self.completed.append((time.monotonic(), str(name))),
            'TransferComplete', harness.AGENT_IFACE, path=harness.AGENT_PATH)
        self.service = harness.Service(binary, self.bus, self.workdir, **service_options)
        self.service.start().wait_started(self.bluez)
        self.service.wait_for_watch()
        self.followed = False
        if obex:
            try:
                self.obex.wait_followed()
                self.followed = True
            except TimeoutError:
                pass   # a service of before: measured all the same, and said so
        self.scratch = os.path.join(self.workdir, 'scratch')
        os.makedirs(self.scratch)

    @property
    def pid(self):
        return self.service.proc.pid

    def wait_completed(self, count, timeout):
        def done():
            failures = self.service.messages('BluetoothAgentDaemon')
            if failures:
                raise RuntimeError(f'the service logged: {failures}')
            return len(self.completed) >= count
        harness.run_until(done, timeout, f'{count} TransferComplete signals')
        return self.completed[count - 1][0]

    def clear_dir(self, path):
        # Only the content: the service sees the directory itself through a bind mount.
        for entry in os.listdir(path):
            os.unlink(os.path.join(path, entry))

    def close(self):
        self.service.close()
        self.ui.close()
        if self.obex is not None:
            self.obex.close()
            self.obex_bus.stop()
        self.bluez.close()
        self.bus.stop()
        harness.remove_workdir(self.workdir)


def bench_large(run, mib, repeat):
    block = os.urandom(MIB)
    source = os.path.join(run.scratch, 'source.pdf')
    write_file(source, block, mib, durable=True)
    expected = harness.file_sha256(source)
    size = mib * MIB

    service_times = []
    idle_rss = status_kib(run.pid, 'VmRSS')
    reset_peak(run.pid)
    for _ in range(repeat):
        run.clear_dir(run.service.www)
        os.sync()
        before = len(run.completed)
        # Flushed before the close, like the cp source, so neither side pays for it.
        closed = write_file(os.path.join(run.service.obex, 'large.pdf'), block, mib, durable=True)
        done = run.wait_completed(before + 1, timeout=600)
        service_times.append(done - closed)
        spooled = os.listdir(run.service.www)
        assert len(spooled) == 1 and harness.file_sha256(os.path.join(run.service.www, spooled[0])) == expected, spooled
    peak_rss = status_kib(run.pid, 'VmHWM')

    cp_times, cp_rm_times = time_cp_sync(run, [source], lambda path: write_file(path, block, mib, durable=True),
                                         repeat)
    run.clear_dir(run.service.www)

    service_time = statistics.median(service_times)
    cp_time = statistics.median(cp_times)
    cp_rm_time = statistics.median(cp_rm_times)
    return {
        'size': size,
        'service_s': service_time,
        'cp_s': cp_time,
        'cp_rm_s': cp_rm_time,
        'service_mib_s': size / MIB / service_time,
        'cp_mib_s': size / MIB / cp_time,
        'cp_rm_mib_s': size / MIB / cp_rm_time,
        'ratio': cp_time / service_time,
        'ratio_rm': cp_rm_time / service_time,
        'idle_rss_kib': idle_rss,
        'peak_kib': peak_rss,
    }


def time_cp_sync(run, paths, recreate, repeat):
    """The floor of a spooling: seconds of cp + sync of paths into a fresh directory, and of the
    same followed by the removal of the sources, which the service does too (rm).

    Returns two lists of repeat samples; recreate(path) writes a source again after a removal.
    """
    target = os.path.join(run.scratch, 'cp')
    plain, removed = [], []
    for _ in range(repeat):
        for times, remove in ((plain, False), (removed, True)):
            shutil.rmtree(target, ignore_errors=True)
            os.makedirs(target)
            for path in paths:
                if not os.path.exists(path):
                    recreate(path)
            os.sync()
            start = time.monotonic()
            subprocess.run(['cp', *paths, target], check=True)
            subprocess.run(['sync'], check=True)
            if remove:
                subprocess.run(['rm', *paths], check=True)
            times.append(time.monotonic() - start)
    shutil.rmtree(target)
    return plain, removed


def bench_small(run, count, repeat):
    block = os.urandom(4096)
    names = [f'doc{i:05}.txt' for i in range(count)]
    rates, tails = [], []
    for _ in range(repeat):
        run.clear_dir(run.service.www)
        os.sync()
        before = len(run.completed)
        first = None
        for name in names:
            closed = write_file(os.path.join(run.service.obex, name), block, 1, durable=False)
            first = first or closed
        last = closed
        done = run.wait_completed(before + count, timeout=600)
        rates.append(count / (done - first))
        tails.append(done - last)
        got = sorted(name for _, name in run.completed[before:])
        assert got == names, 'TransferComplete names differ from the files sent'
        assert len(os.listdir(run.service.www)) == count

    sources = os.path.join(run.scratch, 'small')
    os.makedirs(sources)
    paths = [os.path.join(sources, name) for name in names]
    cp_times, cp_rm_times = time_cp_sync(run, paths, lambda path: write_file(path, block, 1, durable=False),
                                         repeat)
    shutil.rmtree(sources)
    run.clear_dir(run.service.www)
    return {
        'count': count,
        'files_s': statistics.median(rates),
        'tail_s': statistics.median(tails),
        'cp_files_s': statistics.median([count / t for t in cp_times]),
        'cp_rm_files_s': statistics.median([count / t for t in cp_rm_times]),
    }



def bench_latency(run, count):
    """Seconds from the close of one 4 KiB file to its TransferComplete, one file at a time."""
    block = os.urandom(4096)
    times = []
    for i in range(count):
        before = len(run.completed)
        closed = write_file(os.path.join(run.service.obex, f'one{i:03}.txt'), block, 1, durable=False)
        times.append(run.wait_completed(before + 1, timeout=60) - closed)
    run.clear_dir(run.service.www)
    return {'count': count, 'median_s': statistics.median(times),
            'p90_s': statistics.quantiles(times, n=10)[-1] if len(times) > 1 else times[0]}


def flush(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def copy_and_flushes(received, spool, state):
    """Seconds to spool received durably in the steps the service takes, done here: the floor of
    a document's spooling once its server has said "complete"."""
    hidden, record = os.path.join(spool, '.copy'), os.path.join(state, 'record')
    start = time.monotonic()
    with open(received, 'rb') as source, open(hidden, 'wb') as copy:
        shutil.copyfileobj(source, copy, MIB)
        copy.flush()
        os.fsync(copy.fileno())
    with open(record + '.new', 'wb') as f:
        f.write(os.fsencode(received) + b'\0' + os.fsencode(hidden) + b'\n')
        f.flush()
        os.fsync(f.fileno())
    os.rename(record + '.new', record)
    flush(state)
    os.rename(hidden, os.path.join(spool, 'copy'))
    flush(spool)
    os.unlink(received)
    flush(os.path.dirname(received))
    os.unlink(record)
    flush(state)
    return time.monotonic() - start


def bench_verdict(run, sizes_kib, count):
    """Per size: seconds from the fake OBEX server's "complete" to TransferComplete and from the
    close to TransferComplete, one push at a time, and the floor (copy_and_flushes)."""
    results = []
    floors = {name: os.path.join(run.scratch, name) for name in ('received', 'spool', 'state')}
    for directory in floors.values():
        os.makedirs(directory, exist_ok=True)
    for size_kib in sizes_kib:
        data = os.urandom(size_kib * 1024)
        verdict, closed, floor = [], [], []
        for i in range(count):
            name = f'push{i:03}.pdf'
            before = len(run.completed)
            push = run.obex.session().push(name, data)
            push.begin()
            push.write(len(data))
            close_time = push.close()
            complete_time = push.complete()
            push.remove()
            push.session.end()
            done = run.wait_completed(before + 1, timeout=60)
            verdict.append(done - complete_time)
            closed.append(done - close_time)
            harness.run_until(lambda: not os.listdir(run.service.obex), what='the received file removed', poll=0.001)
            received = os.path.join(floors['received'], name)
            write_file(received, data, 1, durable=True)
            floor.append(copy_and_flushes(received, floors['spool'], floors['state']))
            os.unlink(os.path.join(floors['spool'], 'copy'))
        run.clear_dir(run.service.www)
        results.append({'size_kib': size_kib, 'count': count, 'verdict_s': statistics.median(verdict),
                        'verdict_p90_s': quantile90(verdict), 'close_s': statistics.median(closed),
                        'floor_s': statistics.median(floor), 'floor_p90_s': quantile90(floor)})
    return results


def quantile90(values):
    return statistics.quantiles(values, n=10)[-1] if len(values) > 1 else values[0]


def verdict_rows(results, followed):
    """Rows of the table for the OBEX server's "complete" until TransferComplete."""
    lines = [
        '',
        '| measure | service | the copy and its flushes | beyond them | goal | met |',
        '|---|---|---|---|---|---|',
    ]
    for r in results:
        beyond = (r['verdict_s'] - r['floor_s']) * 1000
        lines.append(
            f'| one {r["size_kib"]} KiB push, the OBEX server\'s "complete" until TransferComplete ({r["count"]} '
            f'in turn{"" if followed else "; the service did not follow the OBEX server"}; close until '
            f'TransferComplete {r["close_s"] * 1000:.1f} ms) | {r["verdict_s"] * 1000:.1f} ms '
            f'(p90 {r["verdict_p90_s"] * 1000:.1f}) | {r["floor_s"] * 1000:.1f} ms (p90 {r["floor_p90_s"] * 1000:.1f}) '
            f'| {beyond:.1f} ms | <= 10 ms beyond | {"yes" if beyond <= 10 else "NO"} |')
    lines.append('')
    return '\n'.join(lines)


def bench_waiting_at_start(binary, count, repeat):
    """Start-up with count documents waiting against the same with none, and their spooling rate."""
    import startup  # pylint: disable=import-outside-toplevel
    # Only the service is started; the reference programs of that bench are not needed here.
    run = startup.StartupBench(binary, {'startup_client': binary, 'minimal': binary})
    completed = []
    run.conn.add_signal_receiver(lambda name: completed.append(time.monotonic()), 'TransferComplete',
                                 harness.AGENT_IFACE, path=harness.AGENT_PATH)
    block = os.urandom(4096)
    starts = {0: [], count: []}
    rates = []
    try:
        for _ in range(repeat):
            for waiting in (0, count):
                for directory in (run.service.obex, run.service.www):
                    for entry in os.listdir(directory):
                        os.unlink(os.path.join(directory, entry))
                for i in range(waiting):
                    write_file(os.path.join(run.service.obex, f'wait{i:05}.txt'), block, 1, durable=False)
                os.sync()
                mark = len(completed)
                starts[waiting].append(run._start_until_default_agent(run.service))  # pylint: disable=protected-access
                if waiting:
                    harness.run_until(lambda: len(completed) >= mark + waiting, timeout=120,
                                    what=f'{waiting} TransferComplete signals')
                    rates.append(waiting / (completed[mark + waiting - 1] - run.service.exec_time()))
                    assert len(os.listdir(run.service.www)) == waiting and not os.listdir(run.service.obex)
                run.service.stop()
                run.service.name.wait_unowned()
    finally:
        run.close()
    return {'count': count, 'start_none_s': statistics.median(starts[0]),
            'start_waiting_s': statistics.median(starts[count]), 'files_s': statistics.median(rates)}


def context_switch_window(run, seconds):
    """Voluntary context switches of every thread of the service over a window of this length."""
    import latency  # pylint: disable=import-outside-toplevel
    before = latency.context_switches(run.pid)[0]
    ended = []
    harness.GLib.timeout_add(int(seconds * 1000), lambda: ended.append(True) and False)
    harness.run_until(lambda: ended, timeout=seconds + 5, what='the end of the window')
    return latency.context_switches(run.pid)[0] - before


def bench_kept(binary, idle_seconds, kept_seconds):
    """Wake-ups with nothing kept and with one document kept, attempts, and the time to spool it
    once the spool takes documents again. The service runs as nobody, so that a spool directory
    of root's it may not write refuses it."""
    nobody = 65534
    run = Run(binary, user=nobody)
    refused = 'uploadError: "unable to open temp file"'
    try:
        idle = context_switch_window(run, idle_seconds)
        os.chown(run.service.www, 0, 0)
        os.chmod(run.service.www, 0o755)
        harness.write_file(os.path.join(run.service.obex, 'kept.pdf'), b'kept', owner=nobody)
        run.service.wait_for_log(refused, 'BluetoothAgentDaemon')
        kept = context_switch_window(run, kept_seconds)
        attempts = run.service.messages('BluetoothAgentDaemon').count(refused) - 1
        os.chmod(run.service.www, 0o777)
        returned = time.monotonic()
        harness.run_until(lambda: run.completed, timeout=90, what='the kept document to be spooled')
        return {'idle_seconds': idle_seconds, 'idle': idle, 'kept_seconds': kept_seconds, 'kept': kept,
                'attempts': attempts, 'retry_s': run.completed[0][0] - returned}
    finally:
        run.close()


def table(large, small, repeat, binary):
    mem_growth = (large['peak_kib'] - large['idle_rss_kib']) / 1024
    lines = [
        f'## {datetime.datetime.now().strftime("%Y-%m-%d %H:%M")}',
        '',
        f'Machine: {machine()}. Binary: `{os.path.relpath(binary, REPO_ROOT)}`. Median of {repeat} runs.',
        '',
        '| measure | service | cp + sync | cp + sync + rm of the source | goal | met |',
        '|---|---|---|---|---|---|',
        f'| one {large["size"] // MIB} MiB file, close to TransferComplete | {large["service_s"]:.3f} s '
        f'({large["service_mib_s"]:.0f} MiB/s) | {large["cp_s"]:.3f} s ({large["cp_mib_s"]:.0f} MiB/s) '
        f'| {large["cp_rm_s"]:.3f} s ({large["cp_rm_mib_s"]:.0f} MiB/s) | >= 0.8 of cp + sync '
        f'| {large["ratio"]:.2f} {"yes" if large["ratio"] >= 0.8 else "NO"} '
        f'({large["ratio_rm"]:.2f} of cp + sync + rm) |',
        f'| {small["count"]} files of 4 KiB, first close to last TransferComplete | '
        f'{small["files_s"]:.0f} files/s | {small["cp_files_s"]:.0f} files/s | '
        f'{small["cp_rm_files_s"]:.0f} files/s | >= 500 files/s | {"yes" if small["files_s"] >= 500 else "NO"} |',
        f'| the same, close of the last file to last TransferComplete | {small["tail_s"]:.3f} s | | | | |',
        f'| resident memory spooling the large file: peak (VmHWM) vs idle (VmRSS) | '
        f'{large["peak_kib"] / 1024:.1f} MiB vs {large["idle_rss_kib"] / 1024:.1f} MiB '
        f'(+{mem_growth:.1f} MiB) | | | within 8 MiB | {"yes" if mem_growth <= 8 else "NO"} |',
        '',
    ]
    return '\n'.join(lines)


def intake_rows(one, waiting, kept):
    """Rows of the table for the latency, the start with documents waiting and kept documents."""
    slower = waiting['start_waiting_s'] / waiting['start_none_s']
    per_minute = kept['attempts'] / (kept['kept_seconds'] / 60)
    return '\n'.join([
        '',
        '| measure | service | reference | goal | met |',
        '|---|---|---|---|---|',
        f'| one 4 KiB file, close to TransferComplete ({one["count"]} in turn) | {one["median_s"] * 1000:.0f} ms '
        f'(p90 {one["p90_s"] * 1000:.0f}) | | includes the rename margin | |',
        f'| start-up, exec to RequestDefaultAgent, {waiting["count"]} documents waiting | '
        f'{waiting["start_waiting_s"] * 1000:.1f} ms | none waiting: {waiting["start_none_s"] * 1000:.1f} ms '
        f'| no slower | {slower:.2f}x {"yes" if slower <= 1.1 else "NO"} |',
        f'| the {waiting["count"]} waiting documents, exec to the last TransferComplete | '
        f'{waiting["files_s"]:.0f} files/s | | >= 500 files/s | {"yes" if waiting["files_s"] >= 500 else "NO"} |',
        f'| voluntary context switches, idle, nothing kept, {kept["idle_seconds"]:g} s | {kept["idle"]} | '
        f'| 0 | {"yes" if kept["idle"] == 0 else "NO"} |',
        f'| one document kept (spool refuses it), {kept["kept_seconds"]:g} s: attempts after the first; '
        f'voluntary context switches | {kept["attempts"]} attempts; {kept["kept"]} switches | '
        f'| at most one a minute | {per_minute:.2f}/min {"yes" if per_minute <= 1 else "NO"} |',
        f'| spool usable again until the kept document\'s TransferComplete | {kept["retry_s"]:.1f} s | '
        f'| <= 60 s | {"yes" if kept["retry_s"] <= 60 else "NO"} |',
        '',
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--binary', default=harness.agent_binary(), help='the service binary')
    parser.add_argument('--large-mib', type=int, default=256)
    parser.add_argument('--small-count', type=int, default=1000)
    parser.add_argument('--repeat', type=int, default=3)
    parser.add_argument('--latency-count', type=int, default=20)
    parser.add_argument('--waiting-count', type=int, default=1000)
    parser.add_argument('--idle-seconds', type=float, default=10.0)
    parser.add_argument('--kept-seconds', type=float, default=125.0)
    parser.add_argument('--verdict-sizes', default='4,1024,16384', help='KiB, comma-separated')
    parser.add_argument('--verdict-count', type=int, default=20)
    parser.add_argument('--no-record', action='store_true', help=f'do not append to {RESULTS}')
    args = parser.parse_args()
    binary = service_binary(args.binary)
    run = Run(binary)
    try:
        large = bench_large(run, args.large_mib, args.repeat)
        small = bench_small(run, args.small_count, args.repeat)
        one = bench_latency(run, args.latency_count)
    finally:
        run.close()
    run = Run(binary, obex=True)
    try:
        verdict = bench_verdict(run, [int(k) for k in args.verdict_sizes.split(',')], args.verdict_count)
        followed = run.followed
    finally:
        run.close()
    waiting = bench_waiting_at_start(binary, args.waiting_count, args.repeat)
    kept = bench_kept(binary, args.idle_seconds, args.kept_seconds)
    text = table(large, small, args.repeat, binary) + intake_rows(one, waiting, kept) + verdict_rows(verdict, followed)
    print(text)
    if not args.no_record:
        new = not os.path.exists(RESULTS)
        with open(RESULTS, 'a') as f:
            if new:
                f.write('# File intake benchmark results\n\nWritten by `bench/file_intake.py`.\n\n')
            f.write(text + '\n')


if __name__ == '__main__':
    main()
