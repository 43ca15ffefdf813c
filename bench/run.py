#!/usr/bin/python3
"""The service's benchmarks: one table, every figure against a floor measured in the same run.

Usage (as root, after a build): /usr/bin/python3 bench/run.py [--binary PATH]

Prints the table and writes it, with the machine it ran on, to bench/results.md
(the part of that file below the generated section is kept). No figure passes or
fails the run: a figure that misses its goal is shown as missed. Not part of the
test run.

  pairing relay  BlueZ's RequestConfirmation until the user interface has
                 RequestUserConfirmation, and the user interface's userConfirmation
                 until BlueZ has the reply; floor: a Peer.Ping round trip to the
                 service from the same client (bench/latency.py)
  control calls  getPower, setPower until PowerStateChanged; floor: Ping plus one
                 property read on the fake BlueZ (bench/latency.py)
  start-up       exec until the fake BlueZ has RequestDefaultAgent; floor: the same
                 bus calls made by bench/minimal/startup_client.cpp (bench/startup.py)
  device list    getDevices with 1, 10 and 100 paired devices: time per property read
                 it makes, against Ping and against a property read on the fake BlueZ,
                 and its growth (bench/devices.py, its add_figures)
  file intake    one large file and many 4 KiB files against cp + sync, and the
                 peak memory while spooling; pushes through the fake OBEX server,
                 its "complete" until TransferComplete against the copy and its
                 flushes (bench/file_intake.py)
  memory         idle VmRSS against bench/minimal/minimal.cpp (bench/startup.py)
  idle cost      voluntary context switches of all the service's threads over 10 s
                 in which nothing happens (bench/latency.py)

When perf can trace system calls, bench/breakdown.py also shows where the time of
each round trip goes: inside the service (and there, in Qt's hand-over between
its bus thread and the main thread) or outside it (bus daemon, the Python clients).
"""

import argparse
import datetime
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import file_intake  # noqa: E402  pylint: disable=wrong-import-position
import latency  # noqa: E402  pylint: disable=wrong-import-position
import startup  # noqa: E402  pylint: disable=wrong-import-position
import breakdown  # noqa: E402  pylint: disable=wrong-import-position
from latency import harness  # noqa: E402  pylint: disable=wrong-import-position
from figures import write_results, machine, median, ms_text, service_binary  # noqa: E402  pylint: disable=wrong-import-position

try:
    import devices  # noqa: E402  pylint: disable=wrong-import-position
except ImportError:
    devices = None

RESULTS = os.path.join(HERE, 'results.md')
MIB = 1 << 20








def sums(*series):
    return [sum(values) for values in zip(*series)]


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, measured, floor, ratio, goal, met):
        self.rows.append((what, measured, floor, ratio, goal, met))

    def time_row(self, what, values, floor, floor_name, goal):
        ratio = median(values) / median(floor)
        self.add(what, ms_text(values), f'{floor_name}: {ms_text(floor)}', f'{ratio:.2f}x',
                 f'<= {goal}x', ratio <= goal)

    def markdown(self):
        lines = ['| What | Measured: median (p90) | Floor, same run: median (p90) | Ratio | Goal | Met |',
                 '|---|---|---|---|---|---|']
        for what, measured, floor, ratio, goal, met in self.rows:
            verdict = '' if met is None else ('yes' if met else '**missed**')
            lines.append(f'| {what} | {measured} | {floor} | {ratio} | {goal} | {verdict} |')
        return '\n'.join(lines)




def run_pairing_and_control(binary, args, table, notes):
    session = latency.Session(binary)
    try:
        pairing = latency.pairing(session, args.samples, args.warmup)
        control = latency.control(session, args.control_samples, args.warmup)
        voluntary, involuntary, threads = latency.idle(session, args.idle_seconds)
        explained = None
        if args.trace_rounds and breakdown.available():
            explained = breakdown.explain(session, args.trace_rounds)
    finally:
        session.close()

    table.time_row("pairing relay: BlueZ's RequestConfirmation until the UI has RequestUserConfirmation",
                   pairing['ask'], pairing['ping_ui'], 'Ping from the UI', 1.5)
    table.time_row("pairing relay: the UI's userConfirmation until BlueZ has its reply",
                   pairing['answer'], pairing['ping_ui'], 'Ping from the UI', 1.5)
    floor = sums(control['ping'], control['read'])
    table.time_row('control: getPower', control['get_power'], floor, 'Ping + property read on the fake', 1.3)
    table.time_row('control: setPower until PowerStateChanged', control['set_power'], floor,
                   'Ping + property read on the fake', 1.3)
    table.add(f'idle cost: voluntary context switches of the service ({threads} threads) over '
              f'{args.idle_seconds:g} s with nothing happening', str(voluntary), 'none', '',
              '0', voluntary == 0)

    notes.append(('Reference round trips, same session', [
        f'| Ping from the UI to the service (answered in its bus thread by libdbus) | {ms_text(pairing["ping_ui"])} |',
        f'| Ping from the fake BlueZ to the service, stamped in the fake | {ms_text(pairing["ping_fake"])} |',
        '| a call that Qt answers in the service\'s main thread and that does nothing there '
        f'(Properties.GetAll of org.bluez.Agent1, no properties) | {ms_text(pairing["main_thread"])} |',
        f'| Ping from the UI to the fake BlueZ (answered by its bus library) | {ms_text(control["ping_fake"])} |',
        f'| property read on the fake BlueZ (Python) | {ms_text(control["read"])} |',
        f'| property write on the fake BlueZ (Python; also emits PropertiesChanged) | {ms_text(control["write"])} |',
        f'| setPower until its reply | {ms_text(control["set_power_reply"])} |',
        '| pairing relay against the no-op main-thread call: '
        f'ask {median(pairing["ask"]) / median(pairing["main_thread"]):.2f}x, '
        f'answer {median(pairing["answer"]) / median(pairing["main_thread"]):.2f}x | |',
        f'| setPower until PowerStateChanged against Ping + property write on the fake: '
        f'{median(control["set_power"]) / median(sums(control["ping"], control["write"])):.2f}x | |',
        f'| involuntary context switches over the idle window | {involuntary} |',
    ], '| Round trip | median (p90) |\n|---|---|'))
    if explained:
        rows = []
        names = {'ping': 'Ping from the UI', 'main_thread': 'no-op main-thread call (GetAll)',
                 'ask': 'RequestConfirmation until RequestUserConfirmation',
                 'answer': 'userConfirmation until BlueZ has the reply',
                 'get_power': 'getPower', 'set_power': 'setPower until PowerStateChanged'}
        us = lambda value: '' if value is None else f'{value * 1e6:.0f}'  # noqa: E731
        for key in ('ping', 'main_thread', 'ask', 'answer', 'get_power', 'set_power'):
            split = explained[key]
            rows.append(f'| {names[key]} | {split["rounds"]} | {us(split["total"])} | {us(split.get("inside"))} | '
                        f'{us(split.get("handoff"))} | {us(split.get("work"))} | {us(split.get("back"))} | '
                        f'{us(split.get("bluez")) if key.endswith("power") else ""} | {us(split.get("outside"))} |')
        notes.append(('Where the time goes (perf, system calls of the service, medians in µs)', rows,
                      '| Round trip | rounds | end to end | inside the service | of which: bus thread to main thread '
                      '| main thread\'s work | main thread to bus thread | waiting for BlueZ | outside the service |\n'
                      '|---|---|---|---|---|---|---|---|---|'))


def run_startup(binary, args, table, notes):
    references = startup.build_reference(args.reference_build)
    result = startup.measure(binary, references, args.startup_samples, 2)
    table.time_row('start-up: exec until the fake BlueZ has RequestDefaultAgent', result['service'], result['client'],
                   'the same bus calls by startup_client', 2)
    service = median([r['VmRSS'] for r in result['service_rss']])
    minimal = median([r['VmRSS'] for r in result['minimal_rss']])
    ratio = service / minimal
    table.add('memory: resident when idle (VmRSS, after start-up)', f'{service / 1024:.1f} MiB',
              f'minimal Qt D-Bus program: {minimal / 1024:.1f} MiB', f'{ratio:.2f}x', '<= 1.15x', ratio <= 1.15)
    parts = lambda rows: ', '.join(  # noqa: E731
        f'{key} {median([r[key] for r in rows]) / 1024:.2f} MiB' for key in ('RssAnon', 'RssFile', 'RssShmem'))
    notes.append(('Idle memory in parts', [
        f'| service | {parts(result["service_rss"])} |',
        f'| minimal program | {parts(result["minimal_rss"])} |',
    ], '| Program | resident parts (medians) |\n|---|---|'))


def run_devices(binary, args, table, notes):
    if devices is None:
        table.add('device list: getDevices with 1, 10, 100 devices', 'not measured: bench/devices.py is missing',
                  '', '', 'linear, <= 1.5x the reads it makes', None)
        return
    devices.add_figures(binary, table, notes)


def run_file_intake(binary, args, table, notes):
    run = file_intake.Run(binary)
    try:
        large = file_intake.bench_large(run, args.large_mib, args.file_repeat)
        small = file_intake.bench_small(run, args.small_count, args.file_repeat)
        one = file_intake.bench_latency(run, args.latency_count)
    finally:
        run.close()
    run = file_intake.Run(binary, obex=True)
    try:
        verdict = file_intake.bench_verdict(run, [int(k) for k in args.verdict_sizes.split(',')], args.verdict_count)
        followed = run.followed
    finally:
        run.close()
    waiting = file_intake.bench_waiting_at_start(binary, args.waiting_count, args.file_repeat)
    kept = file_intake.bench_kept(binary, args.idle_seconds, args.kept_seconds)
    table.add(f'file intake: one {large["size"] // MIB} MiB file, close until TransferComplete',
              f'{large["service_s"]:.3f} s ({large["service_mib_s"]:.0f} MiB/s)',
              f'cp + sync: {large["cp_s"]:.3f} s ({large["cp_mib_s"]:.0f} MiB/s)',
              f'{large["ratio"]:.3f}x of the floor\'s throughput', '>= 0.8x', large['ratio'] >= 0.8)
    table.add(f'file intake: {small["count"]} files of 4 KiB, first close until the last TransferComplete',
              f'{small["files_s"]:.0f} files/s (last close to last TransferComplete {small["tail_s"]:.3f} s)',
              f'cp + sync: {small["cp_files_s"]:.0f} files/s', f'{small["files_s"] / small["cp_files_s"]:.2f}x',
              '>= 500 files/s', small['files_s'] >= 500)
    growth = (large['peak_kib'] - large['idle_rss_kib']) / 1024
    table.add(f'memory: peak resident while spooling the {large["size"] // MIB} MiB file (VmHWM)',
              f'{large["peak_kib"] / 1024:.1f} MiB (+{growth:.1f} MiB)',
              f'idle VmRSS of the same process: {large["idle_rss_kib"] / 1024:.1f} MiB',
              f'{large["peak_kib"] / large["idle_rss_kib"]:.2f}x', 'within 8 MiB of idle', growth <= 8)
    table.add(f'file intake: one 4 KiB file, close until TransferComplete ({one["count"]} in turn; includes the '
              'wait before the rename that lets an aborted transfer\'s deletion be seen)',
              f'{one["median_s"] * 1000:.0f} ms (p90 {one["p90_s"] * 1000:.0f})', 'none', '', 'recorded', True)
    for r in verdict:
        beyond = (r['verdict_s'] - r['floor_s']) * 1000
        table.add(f'file intake: one {r["size_kib"]} KiB push, the OBEX server\'s "complete" until TransferComplete '
                  f'({r["count"]} in turn; close until TransferComplete {r["close_s"] * 1000:.1f} ms'
                  f'{"" if followed else "; the service did not follow the OBEX server"})',
                  f'{r["verdict_s"] * 1000:.1f} ms (p90 {r["verdict_p90_s"] * 1000:.1f})',
                  f'the copy and its flushes: {r["floor_s"] * 1000:.1f} ms (p90 {r["floor_p90_s"] * 1000:.1f})',
                  f'+{beyond:.1f} ms', '<= 10 ms beyond', beyond <= 10)
    slower = waiting['start_waiting_s'] / waiting['start_none_s']
    table.add(f'start-up with {waiting["count"]} documents waiting: exec until RequestDefaultAgent',
              f'{waiting["start_waiting_s"] * 1000:.1f} ms',
              f'none waiting: {waiting["start_none_s"] * 1000:.1f} ms', f'{slower:.2f}x', 'no slower (<= 1.1x)',
              slower <= 1.1)
    table.add(f'file intake: {waiting["count"]} documents waiting at start, exec until the last TransferComplete',
              f'{waiting["files_s"]:.0f} files/s', 'none', '', '>= 500 files/s', waiting['files_s'] >= 500)
    table.add(f'idle cost, nothing kept: voluntary context switches over {kept["idle_seconds"]:g} s',
              str(kept['idle']), 'none', '', '0', kept['idle'] == 0)
    per_minute = kept['attempts'] / (kept['kept_seconds'] / 60)
    table.add(f'one document kept (the spool refuses it): attempts after the first over {kept["kept_seconds"]:g} s '
              f'({kept["kept"]} voluntary context switches)', f'{kept["attempts"]} ({per_minute:.2f}/min)', 'none', '',
              'at most one a minute', per_minute <= 1)
    table.add('spool usable again until the kept document\'s TransferComplete', f'{kept["retry_s"]:.1f} s', 'none',
              '', '<= 60 s', kept['retry_s'] <= 60)
    notes.append(('File intake against cp + sync + rm of the source (the service removes the received file too)', [
        f'| one {large["size"] // MIB} MiB file | cp + sync + rm {large["cp_rm_s"]:.3f} s | '
        f'{large["ratio_rm"]:.2f}x of its throughput |',
        f'| {small["count"]} files of 4 KiB | cp + sync + rm {small["cp_rm_files_s"]:.0f} files/s | '
        f'{small["files_s"] / small["cp_rm_files_s"]:.2f}x |',
    ], '| Files | floor | service against it |\n|---|---|---|'))




def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--binary', default=harness.agent_binary(), help='the service binary (default build/...)')
    parser.add_argument('--samples', type=int, default=1000, help='pairing rounds (default 1000)')
    parser.add_argument('--control-samples', type=int, default=500)
    parser.add_argument('--warmup', type=int, default=100)
    parser.add_argument('--startup-samples', type=int, default=30)
    parser.add_argument('--idle-seconds', type=float, default=10.0)
    parser.add_argument('--latency-count', type=int, default=20)
    parser.add_argument('--waiting-count', type=int, default=1000)
    parser.add_argument('--kept-seconds', type=float, default=125.0)
    parser.add_argument('--trace-rounds', type=int, default=300, help='rounds under perf; 0 leaves perf out')
    parser.add_argument('--large-mib', type=int, default=256)
    parser.add_argument('--small-count', type=int, default=1000)
    parser.add_argument('--file-repeat', type=int, default=3)
    parser.add_argument('--verdict-sizes', default='4,1024,16384', help='KiB of the pushes, comma-separated')
    parser.add_argument('--verdict-count', type=int, default=20)
    parser.add_argument('--reference-build', default=os.path.join(REPO_ROOT, 'build', 'bench-minimal'),
                        help='where bench/minimal is built')
    parser.add_argument('--no-record', action='store_true', help=f'do not write {os.path.relpath(RESULTS)}')
    args = parser.parse_args()
    binary = service_binary(args.binary)

    began = time.monotonic()
    host = machine()
    table, notes = Table(), []
    run_pairing_and_control(binary, args, table, notes)
    run_startup(binary, args, table, notes)
    run_devices(binary, args, table, notes)
    run_file_intake(binary, args, table, notes)

    missed = [row[0] for row in table.rows if row[5] is False]
    parts = [
        f'Run of {datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")}, '
        f'{time.monotonic() - began:.0f} s. Machine: {host}. Binary: `{os.path.relpath(binary, REPO_ROOT)}`.',
        '',
        table.markdown(),
        '',
        f'Goals missed: {len(missed)} of {sum(1 for row in table.rows if row[5] is not None)}.',
    ]
    for title, rows, header in notes:
        parts += ['', f'### {title}', '', *([header] if header else []), *rows]
    text = '\n'.join(parts)
    print(text)
    if not args.no_record:
        write_results(RESULTS, 'Benchmark results', 'run.py', text)


if __name__ == '__main__':
    main()
