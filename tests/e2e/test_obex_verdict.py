"""The OBEX server's word: a received file is spooled only when its transfer ended "complete" with
its declared size.

The service follows the OBEX server on its own bus (DBUS_SESSION_BUS_ADDRESS: the obex_bus
fixture; the server is fake_obex.py, steered step by step). A file whose transfer ended in
"error", or whose server went away, is never spooled nor announced: it is removed. A file with
no transfer takes the path it always took. After a stop in mid-transfer (a power cut), a file
whose transfer never ended whole is kept aside in .incomplete/ of the receive directory.
"""

import collections
import os
import signal
import time

import dbus
import dbus.lowlevel
import pytest

import harness
from test_file_intake import CHANGED, SPOOLED, UNOPENED, content, listing
from test_file_intake import upload_errors as all_upload_errors
from test_journal import text

# The service's lines about the OBEX server's word. Their texts are the service's own: this is
# the one place that the tests name them (each is matched by how it begins).
OBEX_LINES = {
    # One per received file that the service removes because its transfer did not end whole.
    'removed': 'uploadError: "incomplete transfer removed: ',
    # One per file kept aside at a start, its transfer begun before a stop and never whole.
    'kept aside': 'uploadError: "incomplete transfer kept aside: ',
    # The one warning: no OBEX server to follow, so an ended session looks like a whole document.
    'no server': 'no OBEX server:',
}
INCOMPLETE = '.incomplete'
# How long the service may take to find a bus that has come back: its own affair (it may watch
# the socket's directory, or try again now and then); this only bounds the wait.
BUS_BACK_TIMEOUT = 30
DOC = 'doc.pdf'
DOC_SIZE = 300_000
MARKER = 'marker.txt'
AFTER = 'after.pdf'
# What the intake says of a file deleted while it takes it (test_file_intake.py).
DELETED_UNDER_IT = {CHANGED, UNOPENED}


def upload_errors(service):
    """The uploader's other messages: those about the OBEX server's word are counted apart."""
    return [m for m in all_upload_errors(service)
            if not any(m.startswith(OBEX_LINES[kind]) for kind in ('removed', 'kept aside'))]


def obex_lines(service, kind):
    """The messages of the service's lines of that kind so far, whatever their category and type."""
    return [line.message for line in service.log_lines() if line.message.startswith(OBEX_LINES[kind])]


def completed(ui):
    """Every TransferComplete not yet taken, counted by name, once all the service sent is in."""
    ui.barrier()
    return collections.Counter(s.args[0] for s in ui.take_signals('TransferComplete'))


def visible_data(service):
    """The visible documents of the spool, sorted (a hidden copy of the service's may be under way)."""
    names = [n for n in listing(service.www) if not n.startswith('.')]
    result = []
    for name in names:
        with open(os.path.join(service.www, name), 'rb') as f:
            result.append(f.read())
    return sorted(result)


def spooled_data(service):
    """The documents of the spool once all is done, sorted; fails on a hidden copy left there
    and on any name the service does not give. Not by their numbers: a restarted service counts
    from 1 again."""
    result = []
    for entry in listing(service.www):
        assert SPOOLED.match(entry), f'unexpected entry in the spool: {entry!r}'
        with open(os.path.join(service.www, entry), 'rb') as f:
            result.append(f.read())
    return sorted(result)


def assert_only_read(obex):
    """The service asked the OBEX server nothing but to read its objects and properties."""
    obex.objects()   # a round trip: each call it announced before is in
    harness.drain_main_loop()
    assert {c.member for c in obex.others_calls()} <= harness.READING_CALLS, obex.others_calls()


def wait_removed(service, name):
    """Wait until the service has removed a received file and said so."""
    path = os.path.join(service.obex, name)
    harness.run_until(lambda: not os.path.lexists(path) and any(name in m for m in obex_lines(service, 'removed')),
                      what=f'{name} removed, with its line')


def wait_kept_aside(service, name, data):
    """Wait until the service has moved a received file into .incomplete/, whole, and said so."""
    aside = os.path.join(service.obex, INCOMPLETE, name)
    harness.run_until(lambda: os.path.exists(aside) and any(name in m for m in obex_lines(service, 'kept aside')),
                      what=f'{name} kept aside, with its line')
    assert not os.path.lexists(os.path.join(service.obex, name))
    with open(aside, 'rb') as f:
        assert f.read() == data


def notes(service):
    """The lines of the service's notes of the transfers under way (the state directory's
    "transfers": a header line, then hex instance, hex path, hex name, declared size, 1 when
    whole, when it began, when the boot began)."""
    try:
        with open(os.path.join(service.state, 'transfers'), encoding='ascii') as f:
            return f.read().splitlines()[1:]
    except FileNotFoundError:
        return []


def wait_noted_whole(service, name):
    """Wait until the service's notes say that name's transfer was whole."""
    def noted():
        return any(f[2] == name.encode().hex() and f[4] == '1' for f in (n.split(' ') for n in notes(service)))
    harness.run_until(noted, what=f'the note that {name} was whole', poll=0.01)


def marker_first(service, ui, push):
    """A file written by hand now, with no transfer, is spooled the way it always was; by then
    the push's closed file still waits for its verdict: not spooled, not announced, still there."""
    service.receive(MARKER, b'marker\n')
    assert ui.wait_for_signal('TransferComplete').args == [MARKER]
    assert visible_data(service) == [b'marker\n']
    assert os.path.exists(push.host_path), 'the closed file of a transfer under way went before its verdict'
    ui.barrier()
    assert [s for s in ui.signals if s.name == 'TransferComplete' and s.args == [push.name]] == []


def assert_marker_and(service, ui, data, outcome):
    """After marker_first and the verdict on DOC: the marker and DOC 'spooled', or the marker
    alone and DOC 'removed'; nothing announced twice, nothing left in the receive directory."""
    if outcome == 'spooled':
        assert ui.wait_for_signal('TransferComplete').args == [DOC]
        assert spooled_data(service) == sorted([data, b'marker\n'])
    else:
        wait_removed(service, DOC)
        assert spooled_data(service) == [b'marker\n']
    assert completed(ui) == collections.Counter()
    assert listing(service.obex) == []


@pytest.fixture
def receiving(service, obex):
    """The service watching its receive directory and following the OBEX server, which waits
    at each activation for the service's look for the transfer's file."""
    service.wait_for_watch()
    obex.wait_followed()
    obex.follow_looks(service)
    yield service
    obex.stop_following_looks()


# One push, each way the real server ends one, and each way its server can go. Steps are the
# server's, in order; 'marker' is a file written by hand between two of them (marker_first);
# 'removed' waits until the service has removed the file itself. Outcomes: 'spooled' (once,
# byte for byte, announced once), 'removed' (by the service, with its line), 'gone' (deleted by
# the server: nothing for the service to remove or say), 'kept aside' (moved whole into
# .incomplete/, with its line).
PUSHES = [
    ('complete after the close', len,
     ['begin', ('progress', 0.5), ('write', 1.0), 'close', 'marker', 'complete', 'remove', 'end'], 'spooled'),
    ('complete before the close', len,
     ['begin', ('progress', 0.5), ('write', 1.0), 'complete', 'close', 'remove', 'end'], 'spooled'),
    ('complete, no size declared', None,
     ['begin', ('write', 1.0), 'close', 'marker', 'complete', 'remove', 'end'], 'spooled'),
    ('DISCONNECT: error, the file kept', len,
     ['begin', ('progress', 0.4), 'close', 'marker', 'error', 'remove', 'end'], 'removed'),
    ('error before the close, the file kept', len,
     ['begin', ('progress', 0.4), 'error', 'close', 'remove', 'end'], 'removed'),
    ('ABORT: deleted, then error', len,
     ['begin', ('progress', 0.4), 'close', 'marker', 'delete', 'error', 'remove', 'end'], 'gone'),
    ('ABORT: error, then deleted', len,
     ['begin', ('progress', 0.4), 'close', 'marker', 'error', 'removed', 'delete', 'remove', 'end'], 'removed'),
    ('link cut', len,
     ['begin', ('progress', 0.4), 'close', 'marker', 'delete', 'error0', 'remove', 'end'], 'gone'),
    ('the server killed in mid-transfer', len, ['begin', ('progress', 0.4), 'kill'], 'removed'),
    ('the server restarted in mid-transfer', len, ['begin', ('progress', 0.4), 'restart'], 'removed'),
    # The server says it was whole, the file says otherwise: not spooled on either's word alone,
    # and not removed either.
    ('complete, shorter than declared', 2 * DOC_SIZE,
     ['begin', ('write', 1.0), 'close', 'marker', 'complete', 'remove', 'end'], 'kept aside'),
    ('complete, longer than declared', DOC_SIZE // 2,
     ['begin', ('write', 1.0), 'close', 'marker', 'complete', 'remove', 'end'], 'kept aside'),
]


def play(step, service, ui, obex, push):
    name, arg = step if isinstance(step, tuple) else (step, None)
    if name == 'begin':
        push.begin()
    elif name in ('progress', 'write'):
        getattr(push, name)(arg)
    elif name == 'marker':
        marker_first(service, ui, push)
    elif name == 'error0':
        push.error(transferred_zero=True)
    elif name == 'removed':
        wait_removed(service, push.name)
    elif name == 'end':
        push.session.end()
    elif name == 'kill':
        obex.kill()
    elif name == 'restart':
        obex.restart()
    else:
        getattr(push, name)()


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('size, steps, outcome', [case[1:] for case in PUSHES], ids=[case[0] for case in PUSHES])
def test_one_push_is_spooled_only_when_whole(receiving, ui, obex, size, steps, outcome):
    service = receiving
    data = content(DOC_SIZE, 1)
    push = obex.session().push(DOC, data, size=size)
    calls = len(obex.calls)
    for step in steps:
        play(step, service, ui, obex, push)

    if outcome == 'spooled':
        assert ui.wait_for_signal('TransferComplete').args == [DOC]
    elif outcome == 'removed':
        wait_removed(service, DOC)
    elif outcome == 'kept aside':
        wait_kept_aside(service, DOC, data)
    # A whole push right after, from the server as it is now (started again if it was killed),
    # under the paths that a restarted server gives again.
    if not obex.running:
        obex.start()
    if 'kill' in steps or 'restart' in steps:
        obex.wait_followed(since=calls)
    after = content(5000, 2)
    obex.push(AFTER, after)
    assert ui.wait_for_signal('TransferComplete').args == [AFTER]

    whole = [data] if outcome == 'spooled' else []
    marker = [b'marker\n'] if 'marker' in steps else []
    assert spooled_data(service) == sorted(whole + marker + [after])
    assert completed(ui) == collections.Counter()   # each announcement was taken above, once
    assert listing(service.obex) == ([INCOMPLETE] if outcome == 'kept aside' else [])
    assert len(obex_lines(service, 'kept aside')) == (outcome == 'kept aside')
    removed = obex_lines(service, 'removed')
    assert len(removed) == (outcome == 'removed') and all(DOC in m for m in removed), removed
    if outcome == 'gone':
        # The server deleted it; a service that had begun to take it may say so, and no more.
        assert set(upload_errors(service)) <= DELETED_UNDER_IT
    else:
        assert upload_errors(service) == []
    assert_only_read(obex)


# Two phones at once, and two pushes one after the other in one session: each file is told by
# its own transfer. The two phones' files are created before either transfer goes active.
TWO_PUSHES = [
    ('two phones: complete and DISCONNECT', 'phones', 'complete', 'disconnect'),
    ('two phones: DISCONNECT and complete', 'phones', 'disconnect', 'complete'),
    ('two phones: both complete', 'phones', 'complete', 'complete'),
    ('one session: complete, then DISCONNECT', 'session', 'complete', 'disconnect'),
    ('one session: ABORT, then complete', 'session', 'abort', 'complete'),
]


def run_up(push, ending):
    """Written as far as the ending takes it, and closed (an ABORT's file deleted then)."""
    push.write(1.0 if ending == 'complete' else 0.4)
    push.close()
    if ending == 'abort':
        push.delete()


def verdict(push, ending):
    """The server's verdict on a push ended that way, and the transfer removed."""
    if ending == 'complete':
        push.complete()
    else:
        push.error()
    push.remove()


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('where, first, second', [case[1:] for case in TWO_PUSHES], ids=[case[0] for case in TWO_PUSHES])
def test_two_pushes_each_by_its_own_verdict(receiving, ui, obex, where, first, second):
    service = receiving
    data = {'a.pdf': content(DOC_SIZE, 3), 'b.pdf': content(DOC_SIZE * 2 // 3, 4)}
    endings = {'a.pdf': first, 'b.pdf': second}
    if where == 'phones':
        sessions = [obex.session(), obex.session(harness.SECOND_PHONE_ADDRESS)]
        a, b = (s.push(name, data[name]) for s, name in zip(sessions, data))
        a.create()
        b.create()
        a.activate()
        b.activate()
        a.progress(0.3)
        b.progress(0.3)
        run_up(a, first)
        run_up(b, second)
        marker_first(service, ui, a)
        verdict(b, second)
        verdict(a, first)
        for s in sessions:
            s.end()
    else:
        session = obex.session()
        for name in data:
            push = session.push(name, data[name])
            push.begin()
            run_up(push, endings[name])
            verdict(push, endings[name])
        session.end()

    whole = [n for n in data if endings[n] == 'complete']
    kept = [n for n in data if endings[n] == 'disconnect']
    for name in kept:
        wait_removed(service, name)
    harness.run_until(lambda: {s.args[0] for s in ui.signals if s.name == 'TransferComplete'} >= set(whole),
                      what='the whole documents announced')
    marker = [b'marker\n'] if where == 'phones' else []
    assert spooled_data(service) == sorted([data[n] for n in whole] + marker)
    assert completed(ui) == collections.Counter(whole)   # the marker's was taken by marker_first
    assert listing(service.obex) == []
    removed = obex_lines(service, 'removed')
    assert len(removed) == len(kept) and all(sum(n in m for m in removed) == 1 for n in kept), removed
    if 'abort' in endings.values():
        assert set(upload_errors(service)) <= DELETED_UNDER_IT
    else:
        assert upload_errors(service) == []
    assert_only_read(obex)


# A file written by hand into the receive directory while a push is under way has no transfer:
# it takes the path it always took, and the push its own.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('when', ['queued', 'active', 'closed', 'complete'],
                         ids=['the push queued, its file not yet made', 'the push active, its file open',
                              'the push closed, its verdict to come', 'the push complete, its file still open'])
def test_file_written_by_hand_beside_a_push(receiving, ui, obex, when):
    service = receiving
    data, by_hand = content(DOC_SIZE, 5), content(7000, 6)
    push = obex.session().push(DOC, data)

    def by_hand_now():
        service.receive('hand.txt', by_hand)
        assert ui.wait_for_signal('TransferComplete').args == ['hand.txt']

    if when == 'queued':
        by_hand_now()
    push.begin(0.5)
    if when == 'active':
        by_hand_now()
    push.write(1.0)
    if when == 'complete':
        push.complete()
        by_hand_now()
        push.close()
    else:
        push.close()
        if when == 'closed':
            by_hand_now()
        push.complete()
    push.remove()
    push.session.end()

    assert ui.wait_for_signal('TransferComplete').args == [DOC]
    assert spooled_data(service) == sorted([data, by_hand])
    assert completed(ui) == collections.Counter()
    assert listing(service.obex) == []
    assert obex_lines(service, 'removed') == [] and upload_errors(service) == []
    assert_only_read(obex)


# A signal about a transfer counts only from the owner of org.bluez.obex: another connection on
# that bus that says a transfer's verdict changes nothing.
@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('stranger_says, server_says, outcome', [
    ('complete', 'error', 'removed'),
    ('error', 'complete', 'spooled'),
])
def test_a_verdict_from_another_connection_does_not_count(receiving, ui, obex, obex_bus, stranger_says, server_says,
                                                          outcome):
    service = receiving
    data = content(DOC_SIZE, 7)
    push = obex.session().push(DOC, data)
    push.begin()
    push.write(1.0)   # whole by its size: only the verdict tells
    push.close()
    stranger = obex_bus.connect()
    changes = {'Transferred': dbus.UInt64(0), 'Status': dbus.String(stranger_says)}
    message = dbus.lowlevel.SignalMessage(push.path, 'org.freedesktop.DBus.Properties', 'PropertiesChanged')
    message.append(harness.OBEX_TRANSFER_IFACE, dbus.Dictionary(changes, signature='sv'), dbus.Array([], signature='s'),
                   signature='sa{sv}as')
    stranger.send_message(message)
    stranger.flush()
    marker_first(service, ui, push)
    verdict(push, server_says)
    push.session.end()
    assert_marker_and(service, ui, data, outcome)


# The OBEX server gone and back, its bus restarted, or its bus there only after the service
# started: the service finds it again by itself, and follows the new server as it did the first.
@pytest.mark.service(ready='watch', start=False)
@pytest.mark.obex(absent=True)
@pytest.mark.parametrize('how', ['server restarted', 'server back later', 'bus restarted', 'bus there later'])
def test_server_found_again_by_itself(service, bluez, ui, obex, obex_bus, how):
    if how == 'bus there later':
        obex_bus.stop()
    else:
        obex.start()
    service.start()
    service.wait_started(bluez)
    service.wait_for_watch()
    calls = len(obex.calls)
    if how == 'server restarted':
        obex.wait_followed()
        calls = len(obex.calls)
        obex.restart()
    elif how == 'server back later':
        obex.wait_followed()
        obex.kill()
        # Without a server the service goes on as before it had one.
        service.receive('meanwhile.txt', b'meanwhile')
        assert ui.wait_for_signal('TransferComplete').args == ['meanwhile.txt']
        calls = len(obex.calls)
        obex.start()
    elif how == 'bus restarted':
        obex.wait_followed()
        obex.kill()
        obex_bus.stop()
        obex_bus.start()
        calls = len(obex.calls)
        obex.start()
    else:
        obex_bus.start()
        obex.start()
    obex.wait_followed(since=calls, timeout=BUS_BACK_TIMEOUT if how.startswith('bus') else harness.TIMEOUT)
    obex.follow_looks(service)

    partial = obex.session().push(DOC, content(DOC_SIZE, 8))
    partial.disconnect()
    wait_removed(service, DOC)
    whole = content(DOC_SIZE // 3, 9)
    obex.push(AFTER, whole)
    assert ui.wait_for_signal('TransferComplete').args == [AFTER]
    expected = [whole] + ([b'meanwhile'] if how == 'server back later' else [])
    assert spooled_data(service) == sorted(expected)
    assert completed(ui) == collections.Counter()
    assert listing(service.obex) == []
    assert service.running
    assert_only_read(obex)


# Pushes one right after the other, nobody waiting for the service's looks: each look must
# follow the server's word at once, whatever the notes cost on disk, or it finds the file of a
# later push, and a whole document is kept aside. Under an emulator, which runs the service
# about an order of magnitude slower than the board does, a push follows the last one's end
# after PUSH_GAP (the shape of the load: a phone's next session over the link takes longer
# still), not a wait.
BURST = 40
# The longest a transfer that ended without a file of its own is waited for (TransferLedger's
# window for a named one, 60 s), and a little more.
NOTE_WINDOW = 70
PUSH_GAP = 0.1 if os.environ.get('SOTREL_EMULATOR') else 0
@pytest.mark.service(ready='watch')
def test_pushes_back_to_back_each_whole(service, ui, obex):
    obex.wait_followed()
    docs = {f'burst-{n:02d}.pdf': content(3000 + 997 * n, 20 + n) for n in range(BURST)}
    for name, data in docs.items():
        obex.push(name, data)
        if PUSH_GAP:
            next_push = time.monotonic() + PUSH_GAP
            harness.run_until(lambda: time.monotonic() >= next_push, scaled=False, poll=0.01, what='the next push')
    harness.run_until(lambda: len([s for s in ui.signals if s.name == 'TransferComplete']) >= BURST,
                      what=f'{BURST} TransferComplete')
    assert completed(ui) == collections.Counter(list(docs))
    assert spooled_data(service) == sorted(docs.values())
    assert listing(service.obex) == []
    assert obex_lines(service, 'kept aside') == []
    # Every note settled once its document is spooled, or once its transfer, which found no file
    # of its own under load, has waited out the ledger's window for a file (a minute at most): the
    # server's own note alone is left.
    harness.run_until(lambda: [n.split(' ')[1] for n in notes(service)] == [harness.OBEX_MANAGER_PATH.encode().hex()],
                      timeout=NOTE_WINDOW, what="the transfer notes gone but the server's", poll=0.01)


# A push under way when the service starts: it is found among the server's objects, and its
# file, still open then, waits for the verdict.
@pytest.mark.service(ready='watch', start=False)
@pytest.mark.parametrize('ending, outcome', [('complete', 'spooled'), ('disconnect', 'removed')])
def test_push_under_way_at_start(service, bluez, ui, obex, ending, outcome):
    data = content(DOC_SIZE, 10)
    push = obex.session().push(DOC, data)
    push.begin(0.4)
    service.start()
    service.wait_started(bluez)
    service.wait_for_watch()
    obex.wait_followed()
    obex.follow_looks(service)
    obex.looked_at.wait(push.path)

    push.write(1.0 if ending == 'complete' else 0.5)
    push.close()
    marker_first(service, ui, push)
    verdict(push, ending)
    push.session.end()
    assert_marker_and(service, ui, data, outcome)
    assert_only_read(obex)


# No OBEX server to follow: the service works as it always did (a received file is spooled once
# the rename margin has passed) and says so once, at warning.
RENAME_MARGIN = 0.2
@pytest.mark.service(start=False, journal_stream='stderr')
@pytest.mark.parametrize('where', ['no session bus', 'a bus without the server', 'an address with no bus'])
def test_without_a_server_as_before_and_said_once(service, bluez, ui, journal, workdir, where):
    bus = None
    if where == 'a bus without the server':
        bus = harness.obex_bus(workdir).start()
        service.session_bus = bus
    elif where == 'an address with no bus':
        service.session_bus = f'unix:path={os.path.join(workdir, "nobus")}'
    arrived = {}
    ui.conn.add_signal_receiver(lambda name: arrived.setdefault(str(name), time.monotonic()), 'TransferComplete',
                                harness.AGENT_IFACE, path=harness.AGENT_PATH)
    try:
        service.start()
        service.wait_started(bluez)
        service.wait_for_watch()
        for name in ('first.pdf', 'second.txt'):
            service.receive(name, content(4000, len(name)))
            closed = time.monotonic()
            assert ui.wait_for_signal('TransferComplete').args == [name]
            # Not before the margin that lets an aborted transfer's deletion be seen.
            assert arrived[name] - closed >= RENAME_MARGIN
        assert listing(service.obex) == []
        assert len(spooled_data(service)) == 2
        # Said once it has gone without a server for a while (one starting beside it takes that).
        harness.run_until(lambda: [e for e in journal.drain() if text(e).startswith(OBEX_LINES['no server'])],
                          what='the warning that no server is followed')
        service.stop()   # every line is written once it has ended
    finally:
        if bus is not None:
            bus.stop()
    warnings = [e for e in journal.drain() if text(e).startswith(OBEX_LINES['no server'])]
    assert [e['PRIORITY'] for e in warnings] == ['4'], [text(e) for e in journal.entries]


# A power cut (here the service and then the server killed, so that nothing is said between)
# in mid-transfer: at the next start, with a new server, a file whose transfer was under way has
# a note, and is whole only when it has its declared size: one cut short is kept aside, not
# spooled; one whose bytes are all there is spooled, whether or not its "complete" came (the
# server's word and its note are a moment apart), even when the service was busy copying it. A
# file received while the service was stopped has no note and is spooled as ever.
POWER_CUTS = [
    ('in mid-transfer', 'kept aside'),
    ('closed, before its verdict', 'spooled'),
    ('complete, while it was copied', 'spooled'),
    ('complete, the file cut short by the cut', 'kept aside'),
]


@pytest.mark.service(ready='watch')
@pytest.mark.parametrize('when, outcome', POWER_CUTS, ids=[case[0] for case in POWER_CUTS])
def test_power_cut_in_mid_transfer(receiving, bluez, ui, obex, when, outcome):
    service = receiving
    data = content(DOC_SIZE, 11)
    push = obex.session().push(DOC, data)
    push.begin(0.4)
    hold = None
    if when != 'in mid-transfer':
        push.write(1.0)
        if when.startswith('complete'):
            hold = harness.FileAccessHold(push.host_path, harness.FileAccessHold.READ)   # the copy's first read
        push.close()
    try:
        if hold is not None:
            push.complete()
            hold.wait(what='the copy of the whole document')
            wait_noted_whole(service, DOC)
        else:
            # Once a file written by hand after the server's last word is spooled, the service
            # has heard that word, and noted what it notes.
            marker_first(service, ui, push)
        os.kill(service.proc.pid, signal.SIGKILL)
        assert service.wait_exit() == -signal.SIGKILL
    finally:
        if hold is not None:
            hold.release()
    service.name.wait_unowned()
    obex.kill()   # its open file closed by the kernel, no verdict
    left = data[:len(data) * 4 // 10] if when == 'in mid-transfer' else data
    if when.endswith('cut short by the cut'):
        os.truncate(push.host_path, DOC_SIZE // 2)   # what the page cache held is lost
        left = data[:DOC_SIZE // 2]
    with open(push.host_path, 'rb') as f:
        assert f.read() == left
    later = content(6000, 12)
    service.receive('later.pdf', later)   # received while the service was stopped

    followed = len(obex.calls)
    obex.start()
    calls = len(bluez.method_calls)
    service.start()
    service.wait_started(bluez)
    bluez.wait_for_call(harness.AGENT_MANAGER_PATH, 'RequestDefaultAgent', start=calls)
    obex.wait_followed(since=followed)
    names = [ui.wait_for_signal('TransferComplete').args[0] for _ in range(1 + (outcome == 'spooled'))]
    assert sorted(names) == sorted(['later.pdf'] + ([DOC] if outcome == 'spooled' else []))
    harness.run_until(lambda: not [n for n in listing(service.www) if n.startswith('.')],
                      what='the hidden copy of before the cut removed')
    marker = [] if hold is not None else [b'marker\n']
    aside = os.path.join(service.obex, INCOMPLETE)
    if outcome == 'kept aside':
        harness.run_until(lambda: not os.path.exists(push.host_path) and obex_lines(service, 'kept aside'),
                          what='the incomplete file kept aside, with its line')
        assert len(os.listdir(aside)) == 1
        with open(os.path.join(aside, os.listdir(aside)[0]), 'rb') as f:
            assert f.read() == left
        assert len(obex_lines(service, 'kept aside')) == 1 and DOC in obex_lines(service, 'kept aside')[0]
        assert spooled_data(service) == sorted([later] + marker)
    else:
        assert spooled_data(service) == sorted([data, later] + marker)
        assert obex_lines(service, 'kept aside') == []
        assert not os.path.exists(aside) or os.listdir(aside) == []
    assert [n for n in listing(service.obex) if n != INCOMPLETE] == []
    assert completed(ui) == collections.Counter()
    assert obex_lines(service, 'removed') == [] and upload_errors(service) == []
