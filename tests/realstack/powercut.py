#!/usr/bin/python3
"""Power cuts during bursts of received documents: both sides of powercut.sh.

guest SERVICE_BIN POLICY OUT BURST_COUNT PAUSE_MS SEED   (in the VM, one boot)
    Notes what the last cut left (OUT/before.txt), starts the stack as the suite's start-up
    makes it (system bus with the installed policy, btvirt, bluetoothd, the service as root),
    waits until the service has settled and notes the spool (OUT/settled.txt). The embosser's
    OBEX server is writer.py, on a session bus of its own that the service is given, started
    before the service as obexd is on the board. With a burst (BURST_COUNT > 0) it then writes
    "SEED BURST_COUNT" to OUT/burst, and the writer writes documents into the receive
    directory as the OBEX server does (names SEED-NNNN.pdf) and says on its bus what the OBEX
    server says of each, until the host cuts the power. Each transfer's beginning, each
    closed document and each "complete" (OUT/closed.txt), and each TransferComplete
    (OUT/complete.txt) goes to the results share line by line, so that the host has it
    whatever the cut leaves on the VM's disk.
count RUN_DIR
    Counts over the boots RUN_DIR/boot-NNN so far, judged by the last one that settled:
    documents lost, doubled, partial and spooled short, and, not the service's doing, those
    whose transfer never completed at the sender and those the sender never made durable.
    Prints one summary line; the exit status is 1 when the service lost, doubled, left
    partial, spooled short or spooled without its transfer's "complete" any document, left
    one in the receive directory, or reported one twice.
"""

import collections
import glob
import hashlib
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import writer  # noqa: E402  (the documents' bytes follow from the seed and the name)

RECEIVE_DIR = '/var/spool/lp/obex'
# Where the service keeps aside, at its start, a received file that is not whole.
ASIDE = '.incomplete'
ASIDE_DIR = os.path.join(RECEIVE_DIR, ASIDE)
SPOOL_DIR = '/var/spool/lp/www'
STATE_DIR = '/var/lib/sotrel-bluetooth-agent'
# The hidden names of the service's copies in the spool.
OURS = '.\\"bluetooth-agent\\"'
# After its start the service takes what the cut left: 200 ms each after taking, in batches.
SETTLE = 120.0
# The host cuts within a few seconds of the burst's start; past this the guest gives up.
BURST_END = 600.0


def sha(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def note_dir(out, kind, directory):
    """One line per entry: KIND NAME SIZE SHA256 (names hold no white space here). The files
    kept aside are of their own kind."""
    if not os.path.isdir(directory):
        return
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if path == ASIDE_DIR:
            continue
        if os.path.isfile(path):
            out.write(f'{kind} {name} {os.path.getsize(path)} {sha(path)}\n')
        else:
            out.write(f'{kind} {name} - -\n')


def snapshot(path, extra=()):
    with open(path + '.new', 'w', encoding='utf-8') as out:
        for kind, directory in (('receive', RECEIVE_DIR), ('aside', ASIDE_DIR),
                                ('spool', SPOOL_DIR), ('state', STATE_DIR)):
            note_dir(out, kind, directory)
        for line in extra:
            out.write(line + '\n')
        out.write('end\n')
        out.flush()
        os.fsync(out.fileno())
    os.rename(path + '.new', path)


def note_transfers(path):
    """The service's transfer notes as the cut left them, decoded, to read by hand: one line per
    note, PATH NAME SIZE COMPLETE BEGUN BOOT (NAME - while its file was not found)."""
    try:
        with open(os.path.join(STATE_DIR, 'transfers'), encoding='ascii') as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        lines = []
    with open(path, 'w', encoding='utf-8') as out:
        for line in lines:
            fields = line.split(' ')
            if len(fields) == 7:
                path_name = [bytes.fromhex(h).decode(errors='replace') or '-' for h in fields[1:3]]
                out.write(' '.join(path_name + fields[3:]) + '\n')


def start_obex_server(s, out, count, pause_ms, seed):
    """writer.py as the embosser's OBEX server, owning its name on a session bus of its own, the
    service's session bus; it writes its burst once told (a line on its standard input)."""
    import dbus.bus
    import harness
    import suite
    from obexserver import OBEX_NAME

    _, address = s.session_bus('dbus-session-obex')
    with open(os.path.join(out, 'closed.txt'), 'ab', buffering=0) as closed:
        server = s.start_process('writer', [sys.executable, writer.__file__, RECEIVE_DIR, seed,
                                            str(count), seed, str(pause_ms), address],
                                 stdin=subprocess.PIPE, stdout=closed)
    bus = dbus.bus.BusConnection(address)   # held here: a match holds its connection weakly
    harness.NameWatch(bus, OBEX_NAME).wait_owned(suite.STEP, unless=lambda: not server.running())
    bus.close()
    s.obex_bus_address = address
    return server


def guest(service_bin, policy, out, count, pause_ms, seed):
    import dbus  # noqa: F401  (the VM's Python has it; the host's count needs none of this)
    import harness
    import suite
    from harness import run_until

    for d in (RECEIVE_DIR, SPOOL_DIR):
        os.makedirs(d, exist_ok=True)
    snapshot(os.path.join(out, 'before.txt'))
    note_transfers(os.path.join(out, 'notes.txt'))

    s = suite.Stack(service_bin, policy, out)
    complete = open(os.path.join(out, 'complete.txt'), 'a', encoding='utf-8')

    def transfer_complete(name, *args):
        complete.write(f'{name}\n')
        complete.flush()

    try:
        with open('/etc/hostname', 'w', encoding='utf-8') as f:
            f.write(suite.HOSTNAME + '\n')
        import shutil
        shutil.copy(policy, '/etc/dbus-1/system.d/com.sotrel.BluetoothAgent.conf')
        os.makedirs('/run/dbus', exist_ok=True)
        s.start_process('dbus-system', ['dbus-daemon', '--system', '--nofork', '--nopidfile'])
        suite.wait_path(lambda: os.path.exists('/run/dbus/system_bus_socket'), suite.SETTLE,
                        'the system bus')
        s.bus = dbus.SystemBus()
        s.bus.set_exit_on_disconnect(False)
        s.bluez_owner = harness.NameWatch(s.bus, harness.BLUEZ_NAME)
        s.service_owner = harness.NameWatch(s.bus, harness.SERVICE_NAME)
        # Before the service starts: it announces the moves a cut interrupted at its start.
        s.bus.add_signal_receiver(transfer_complete, 'TransferComplete', harness.AGENT_IFACE,
                                  harness.SERVICE_NAME, harness.AGENT_PATH)
        s.start_bluez()
        server = start_obex_server(s, out, count, pause_ms, seed)
        s.start_service()

        def settled():
            return not s.service.running() or (
                not [n for n in os.listdir(RECEIVE_DIR) if n != ASIDE]
                and not [n for n in os.listdir(SPOOL_DIR) if n.startswith(OURS)])
        try:
            run_until(settled, SETTLE, 'the service to take what the cut left', poll=0.1)
            state = 'settled'
        except TimeoutError:
            state = 'not-settled'
        if not s.service.running():
            state = 'service-ended'
        snapshot(os.path.join(out, 'settled.txt'), [f'result {state}'])
        if count == 0:
            return 0
        with open(os.path.join(out, 'burst'), 'w', encoding='utf-8') as burst:
            burst.write(f'{seed} {count}\n')
        server.proc.stdin.write(b'burst\n')
        server.proc.stdin.flush()
        # The cut may come after the burst too: the service at work on its end, or idle.
        run_until(lambda: not server.running(), BURST_END, 'the power cut', poll=1.0)
        return 1
    finally:
        s.teardown()


def read_lines(path):
    try:
        with open(path, encoding='utf-8') as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def read_snapshot(path):
    """{'receive': {name: (size, sha)}, 'aside': ..., 'spool': ..., 'state': ...}, result;
    None if torn."""
    lines = read_lines(path)
    if not lines or lines[-1] != 'end':
        return None, None
    dirs = {'receive': {}, 'aside': {}, 'spool': {}, 'state': {}}
    result = None
    for line in lines[:-1]:
        kind, *rest = line.split(' ')
        if kind == 'result':
            result = rest[0]
        else:
            dirs[kind][rest[0]] = (rest[1], rest[2])
    return dirs, result


def read_writer(path, names, boot, begun, closed, completed):
    """What one boot's writer said of the documents names, line by line ("begin NAME", "NAME
    SHA256", "complete NAME"), into begun (name: boot), closed (name: (sha, boot)) and
    completed (names). A line the cut left torn is left out."""
    for line in read_lines(path):
        parts = line.split()
        if len(parts) != 2:
            continue
        if parts[0] == 'begin' and parts[1] in names:
            begun[parts[1]] = boot
        elif parts[0] == 'complete' and parts[1] in closed:
            completed.add(parts[1])
        elif parts[0] in names and len(parts[1]) == 64:
            closed[parts[0]] = (parts[1], boot)


def count(run_dir):
    boots = sorted(glob.glob(os.path.join(run_dir, 'boot-[0-9][0-9][0-9]')))
    # The last boot that settled judges all documents closed before it.
    judged = None
    for i in reversed(range(len(boots))):
        final, result = read_snapshot(os.path.join(boots[i], 'settled.txt'))
        if final is not None:
            judged = i
            break
    if judged is None:
        print('powercut: no boot has settled yet')
        return 2
    begun = {}           # name -> boot index: its transfer began at the OBEX server
    closed = {}          # name -> (sha, boot index)
    completed = set()    # names whose transfer the OBEX server said "complete" of
    planned = {}         # sha -> name, every document a burst meant to write
    reports = collections.Counter()
    reported_in = collections.defaultdict(set)    # name -> the boots that reported it
    for i, boot in enumerate(boots[:judged + 1]):
        for name in read_lines(os.path.join(boot, 'complete.txt')):
            reports[name] += 1
            reported_in[name].add(i)
        if i == judged:
            break
        burst = read_lines(os.path.join(boot, 'burst'))
        if not burst:
            continue
        seed, n = burst[0].split()
        names = {f'{seed}-{k:04d}.pdf' for k in range(int(n))}
        for name in names:
            planned[hashlib.sha256(b''.join(writer.chunks(seed, name))).hexdigest()] = name
        read_writer(os.path.join(boot, 'closed.txt'), names, i, begun, closed, completed)
    # What each cut left in the receive directory, seen at the next boot before the service;
    # and every file the service kept aside, seen at any boot (their number is bounded: the
    # oldest may go).
    found = {}
    partial_at_sender = set()    # bytes of received files that the cut left partial
    aside = set()
    for k, boot in enumerate(boots[:judged + 1]):
        before, _ = read_snapshot(os.path.join(boot, 'before.txt'))
        settled, _ = read_snapshot(os.path.join(boot, 'settled.txt'))
        for snap in (before, settled):
            aside |= {digest for _, digest in (snap or {}).get('aside', {}).values()}
        if k == 0:
            continue
        for name, (_, digest) in (before or {}).get('receive', {}).items():
            found[name] = digest
            if closed.get(name, (None,))[0] != digest:
                partial_at_sender.add(digest)

    def reported(name):
        """Reported before the cut, or after it by the service's start (a move the cut
        interrupted); a report after the cut of a name that the cut left partial in the receive
        directory is the report of that partial file, spooled as the sender left it."""
        boot = closed[name][1]
        partial = name in found and found[name] != closed[name][0]
        return any(i == boot or not partial for i in reported_in[name])
    spool = final['spool']
    visible = {n: d for n, (_, d) in spool.items() if not n.startswith('.')}
    copies = collections.Counter(visible.values())
    lost, doubled, not_durable, unrecorded = [], [], [], []
    never, kept_aside, spooled_uncompleted = [], [], []
    for name in begun:
        digest = closed.get(name, (None,))[0]
        if name not in completed:
            # The sender was told that nothing was received: not the service's loss, but its
            # file is never spooled.
            never.append(name)
            if copies[digest]:
                spooled_uncompleted.append(name)
            if name in found and found[name] in aside:
                kept_aside.append(name)
        elif copies[digest] > 1:
            doubled.append(name)
        elif copies[digest] == 0:
            # Completed: lost unless its bytes never reached the disk before the cut (the OBEX
            # server never flushes), so that no whole file was there to take.
            if reported(name) or found.get(name) == digest or digest in aside:
                lost.append(name)
            else:
                not_durable.append(name)
    known = {d for d, _ in closed.values()}
    partial, short = [], []
    for name, digest in visible.items():
        if digest in known:
            continue
        if digest in planned:
            unrecorded.append(planned[digest])   # closed whole, its line cut with the power
        elif digest in partial_at_sender:
            short.append(name)                   # as the cut left it: not whole
        else:
            partial.append(name)
    hidden = sorted(n for n in spool if n.startswith(OURS))
    partial += hidden
    stranded = sorted(final['receive'])
    # A move recorded and done whose record's removal the cut undid is announced again at the
    # next start: the document is spooled once, the user interface told twice.
    told_twice = sorted(n for n in closed if reports[n] > 1)
    cuts = sum(1 for b in boots[:judged] if read_lines(os.path.join(b, 'burst')))
    print(f'powercut: {cuts} cuts, {len(begun)} documents begun, {len(closed)} closed, '
          f'{len(completed)} completed at the sender; {len(lost)} lost, {len(doubled)} doubled, '
          f'{len(partial)} partial, {len(short)} spooled short, {len(spooled_uncompleted)} '
          f'spooled though never completed, {len(stranded)} left in the receive directory, '
          f'{len(told_twice)} reported twice; apart from those: {len(never)} never completed '
          f'at the sender ({len(kept_aside)} of them kept aside), {len(not_durable)} completed '
          f'but not durable at the sender, {len(unrecorded)} closed but their line cut, '
          f'{len(final["aside"])} files kept aside now; judged at '
          f'{os.path.basename(boots[judged])} ({result})')
    for what, names in (('lost', lost), ('doubled', doubled), ('partial', partial),
                        ('spooled short', short), ('spooled though never completed',
                                                   spooled_uncompleted),
                        ('stranded', stranded), ('reported twice', told_twice)):
        if names:
            print(f'powercut: {what}: {sorted(names)[:20]}')
    return 1 if (lost or doubled or partial or short or spooled_uncompleted or stranded
                 or told_twice or result != 'settled') else 0


def main():
    if sys.argv[1:2] == ['guest'] and len(sys.argv) == 8:
        service_bin, policy, out, n, pause_ms, seed = sys.argv[2:8]
        sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'e2e'))
        return guest(service_bin, policy, out, int(n), int(pause_ms), seed)
    if sys.argv[1:2] == ['count'] and len(sys.argv) == 3:
        return count(sys.argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main())
